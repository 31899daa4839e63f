// The floor of the module's start-up (floor_work.h), timed step by step and
// written as the steps host writes its own ("nanoseconds<TAB>step", the same
// step names), so that each step's own share is its time less its floor,
// from the same run. The second argument names the steps host's forms file:
// for each diversion, whether its commit holds threads and whether it
// writes a slot.
#include <windows.h>

#include <cstdio>
#include <string>

#include "floor_work.h"
#include "harness.h"
#include "own_file.h"

namespace {

std::string lines;
double last = 0;

void StepDone(const char* step) {
  const double now = bench::NowNs();
  lines += std::to_string(static_cast<long long>(now - last)) + "\t" + step + "\n";
  last = bench::NowNs();
}

std::string ReadText(const wchar_t* path) {
  std::string text;
  FILE* in = _wfopen(path, L"rb");
  if (in == nullptr) return text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
  std::fclose(in);
  return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 1;
  const std::string forms = ReadText(argv[2]);
  OpenOwnFileOnce();
  last = bench::NowNs();
  RunStartUpFloor(forms.c_str(), StepDone);
  FILE* out = _wfopen(argv[1], L"wb");
  if (out == nullptr) return 1;
  std::fputs(lines.c_str(), out);
  std::fclose(out);
  return 0;
}
