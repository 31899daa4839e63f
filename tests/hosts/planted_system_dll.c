/* A planted copy of a protected system DLL (shcore.dll, winhttp.dll): it
   exports the function its importers take from the system's copy, and its
   DllMain leaves its own path in QORN_PLANT_RAN, so a case sees whether it
   ever ran. Built under another name, so that nothing in the build folder
   finds it; the cases copy it under the system DLL's name. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t path[MAX_PATH] = {0};
    GetModuleFileNameW(instance, path, MAX_PATH);
    SetEnvironmentVariableW(L"QORN_PLANT_RAN", path);
  }
  return TRUE;
}

/* Never called: the importers only bind to it. */
__declspec(dllexport) int PLANTED_EXPORT(void) { return 0; }
