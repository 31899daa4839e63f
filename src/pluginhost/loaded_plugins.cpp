#include "pluginhost/loaded_plugins.h"

namespace {

// A function-local static: built once, thread-safely, on first use, and
// destroyed with the module's other statics at detach (no FreeLibrary).
std::vector<HMODULE>& LoadedPluginList() {
  static std::vector<HMODULE> list;
  return list;
}

}  // namespace

void AppendLoadedPlugin(HMODULE module) { LoadedPluginList().push_back(module); }

std::vector<HMODULE> CopyLoadedPluginList() { return LoadedPluginList(); }
