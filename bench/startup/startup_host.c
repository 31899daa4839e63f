/* A small host process. Built twice: bound to qorn.dll at load time through
   its binding export (QORN_BOUND), and bound to nothing more. Both import
   advapi32, as every program of the suite does, so that the module's own
   import of it costs nothing extra. */
#include <windows.h>

#ifdef QORN_BOUND
__declspec(dllimport) void __stdcall _force_link_qorn(void);
#endif

int main(int argc, char** argv) {
  (void)argv;
  /* Never true; keeps the imports. */
  if (argc > 1000) {
    RegCloseKey(NULL);
#ifdef QORN_BOUND
    _force_link_qorn();
#endif
  }
  return 0;
}
