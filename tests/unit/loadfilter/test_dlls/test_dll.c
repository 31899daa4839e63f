/* A DLL that does nothing: the load-filter tests copy it under the names
   their cases need. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}

__declspec(dllexport) int LoadFilterTestDll(void) { return 1; }
