/* An ordinary DLL that imports a protected system DLL (shcore.dll or
   winhttp.dll, by USES_SHCORE or USES_WINHTTP): the loader finds that import
   by its own search, which looks beside the importer first when it is
   loaded with LOAD_WITH_ALTERED_SEARCH_PATH. */
#include <windows.h>

#ifdef USES_SHCORE
/* Declared here: the headers declare it only for newer Windows targets. */
__declspec(dllimport) HRESULT WINAPI GetProcessDpiAwareness(HANDLE process, int* awareness);
__declspec(dllexport) int UsesSystemDll(void) {
  int awareness = 0;
  return GetProcessDpiAwareness(NULL, &awareness) == S_OK;
}
#endif
#ifdef USES_WINHTTP
#include <winhttp.h>
__declspec(dllexport) int UsesSystemDll(void) { return WinHttpCheckPlatform() != FALSE; }
#endif

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
