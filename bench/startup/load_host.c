/* Loads the DLL named on its command line once and leaves the time that
   LoadLibraryW took as its exit code, in units of 100 ns; 0 when the load
   failed. One load per process: qorn.dll pins itself and cannot be loaded
   afresh in the same process. With "map" after the name the DLL is only
   mapped and relocated (DONT_RESOLVE_DLL_REFERENCES: no import bound, no
   initialisation run). With "ws" the exit code is instead the growth of the
   process's working set across the load, in KiB (at least 1). */
#include <windows.h>
#include <psapi.h>

static SIZE_T WorkingSet(void) {
  PROCESS_MEMORY_COUNTERS counters;
  counters.cb = sizeof counters;
  return K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)
             ? counters.WorkingSetSize
             : 0;
}

int wmain(int argc, wchar_t** argv) {
  LARGE_INTEGER f, a, b;
  HMODULE module;
  SIZE_T before, after;
  const int ws = argc > 2 && lstrcmpW(argv[2], L"ws") == 0;
  if (argc < 2) return 0;
  if (argc > 1000) RegCloseKey(NULL); /* never: keeps the advapi32 import */
  QueryPerformanceFrequency(&f);
  before = WorkingSet();
  QueryPerformanceCounter(&a);
  module = argc > 2 && lstrcmpW(argv[2], L"map") == 0
               ? LoadLibraryExW(argv[1], NULL, DONT_RESOLVE_DLL_REFERENCES)
               : LoadLibraryW(argv[1]);
  QueryPerformanceCounter(&b);
  after = WorkingSet();
  if (!module) return 0;
  if (ws) return after > before && before != 0 ? (int)((after - before + 1023) / 1024) : 1;
  {
    const double ticks = (double)(b.QuadPart - a.QuadPart) * 1e7 / (double)f.QuadPart;
    return ticks < 1 ? 1 : (int)ticks;
  }
}
