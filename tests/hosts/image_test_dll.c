/* The DLLs of the image-mapping cases: one that exports a function under
   its own file name (menushell.dll, plainexp.dll, verdep.dll; the export
   directory then names that file), and importers, each of which imports that
   function, so that the loader maps the imported DLL with no loader entry
   point ever asked for it. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}

#ifdef IMAGE_TEST_EXPORT
__declspec(dllexport) int IMAGE_TEST_EXPORT(void) { return 1; }
#endif

#ifdef IMAGE_TEST_IMPORT
__declspec(dllimport) int IMAGE_TEST_IMPORT(void);
__declspec(dllexport) int ImageTestCallImport(void) { return IMAGE_TEST_IMPORT(); }
#endif
