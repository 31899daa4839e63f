/* The DLL that the load-filter benchmark asks for, already loaded: an
   ordinary name, neither blocked nor a protected system DLL. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
