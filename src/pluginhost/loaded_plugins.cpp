#include "pluginhost/loaded_plugins.h"

#include <atomic>

namespace {

// Trivially destructible, so still readable by a caller that arrives after
// the module's statics were destroyed at detach.
std::atomic<bool> listAlive{false};

struct PluginList {
  PluginList() { listAlive.store(true, std::memory_order_relaxed); }
  ~PluginList() { listAlive.store(false, std::memory_order_relaxed); }
  std::vector<HMODULE> handles;
};

// A function-local static: built once, thread-safely, on first use, and
// destroyed with the module's other statics at detach (no FreeLibrary).
PluginList& LoadedPluginList() {
  static PluginList list;
  return list;
}

}  // namespace

void AppendLoadedPlugin(HMODULE module) { LoadedPluginList().handles.push_back(module); }

std::vector<HMODULE> CopyLoadedPluginList() {
  // Never built means nothing was loaded; destroyed means the module is
  // detaching and its plug-ins may be gone already.
  if (!listAlive.load(std::memory_order_relaxed)) return {};
  return LoadedPluginList().handles;
}
