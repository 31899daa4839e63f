/* Loads the DLL named on its command line once and leaves the time that
   LoadLibraryW took as its exit code, in units of 100 ns; 0 when the load
   failed. One load per process: qorn.dll pins itself and cannot be loaded
   afresh in the same process. With "map" after the name the DLL is only
   mapped and relocated (DONT_RESOLVE_DLL_REFERENCES: no import bound, no
   initialisation run). */
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  LARGE_INTEGER f, a, b;
  HMODULE module;
  if (argc < 2) return 0;
  if (argc > 1000) RegCloseKey(NULL); /* never: keeps the advapi32 import */
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&a);
  module = argc > 2 && lstrcmpW(argv[2], L"map") == 0
               ? LoadLibraryExW(argv[1], NULL, DONT_RESOLVE_DLL_REFERENCES)
               : LoadLibraryW(argv[1]);
  QueryPerformanceCounter(&b);
  if (!module) return 0;
  {
    const double ticks = (double)(b.QuadPart - a.QuadPart) * 1e7 / (double)f.QuadPart;
    return ticks < 1 ? 1 : (int)ticks;
  }
}
