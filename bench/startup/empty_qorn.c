/* A DLL that does nothing, under the module's name and with its load-time
   binding export: what binding one more DLL costs a process by itself. */
#include <windows.h>

void __stdcall _force_link_qorn(void) {}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
