// Placeholder: the module's start-up and DllMain.
#include <windows.h>

#include "frame/interceptions.h"
#include "pluginhost/plugin_host.h"
#include "settings/protection_settings.h"

namespace {

struct ModuleStartUp {
  ModuleStartUp() { GetProtectionSettings(); }
} moduleStartUp;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    processAttached.store(true, std::memory_order_relaxed);
    RunPluginHost();
  } else if (reason == DLL_PROCESS_DETACH) {
    processAttached.store(false, std::memory_order_relaxed);
  }
  return TRUE;
}
