#include <windows.h>

#include <vector>

#include "frame/exports.h"
#include "pluginhost/loaded_plugins.h"

namespace {

using PluginTermFn = void(__cdecl*)(void*);

}  // namespace

extern "C" void onTamskTerm(void* argument) {
  try {
    // A copy: a plug-in's handler may itself load modules or call back.
    const std::vector<HMODULE> plugins = CopyLoadedPluginList();
    for (HMODULE plugin : plugins) {
      const FARPROC entry = GetProcAddress(plugin, "onTamskTerm");
      if (entry) reinterpret_cast<PluginTermFn>(reinterpret_cast<void*>(entry))(argument);
    }
  } catch (...) {
  }
}
