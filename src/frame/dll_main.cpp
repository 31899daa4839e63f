// The module's entry: start-up as its static initialisation, then DllMain.
// Part of qorn.dll alone, so that test programs linking the module's code
// never divert their own entry points.
#include <windows.h>

#include "frame/interceptions.h"
#include "pluginhost/plugin_host.h"

namespace {

// The runtime's entry point runs this before DllMain at process attach.
struct ModuleStartUp {
  ModuleStartUp() { RunModuleStartUp(); }
} moduleStartUp;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // Before the plug-in host runs, so that its loads are filtered.
      processAttached.store(true, std::memory_order_relaxed);
      RunPluginHost();
      break;
    case DLL_PROCESS_DETACH:
      // Interceptions stay attached: every body still reached passes calls
      // straight through from here on.
      processAttached.store(false, std::memory_order_relaxed);
      break;
    default:
      break;
  }
  // Never FALSE: the module never makes its own load fail.
  return TRUE;
}
