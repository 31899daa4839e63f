/* The entry of a wmain program for aarch64: Zig's mingw start file calls
 * main only (-municode has no start file there), so main takes the wide
 * arguments from the CRT and calls wmain. tools/arm64/zig-tool links this
 * into every program linked with -municode. */
#include <wchar.h>

typedef struct {
  int newmode;
} qorn_startupinfo;

int wmain(int argc, wchar_t** argv, wchar_t** envp);
int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** envp, int expand, qorn_startupinfo* info);

int main(void) {
  int argc = 0;
  wchar_t** argv = 0;
  wchar_t** envp = 0;
  qorn_startupinfo info = {0};
  if (__wgetmainargs(&argc, &argv, &envp, 0, &info) != 0) return 255;
  return wmain(argc, argv, envp);
}
