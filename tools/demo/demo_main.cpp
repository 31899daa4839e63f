// Demo driver: starts a host process with qorn.dll under several executable
// names and command lines and shows how the module classifies each.
#include <windows.h>

#include <cstdio>
#include <string>

#include "support/host_process.h"
#include "support/temp_dir.h"

namespace {

struct DemoCase {
  const wchar_t* exeName;
  const wchar_t* arguments;
};

const DemoCase kCases[] = {
    {L"dovra.exe", L" /sorvane "},
    {L"dovra.exe", L" report.doc"},
    {L"cartu.exe", L" /cartu book.xls"},
    {L"helper.exe", L" --plugin-task"},
};

}  // namespace

int main() {
  int failures = 0;
  for (const DemoCase& c : kCases) {
    TempDir dir;
    const std::wstring exe = PlaceHost(dir.path(), c.exeName);
    const std::wstring commandLine = Quoted(exe) + c.arguments;
    std::printf("== %s\n", Utf8(L"\"" + std::wstring(c.exeName) + L"\"" + c.arguments).c_str());
    const HostResult run = RunHost(exe, commandLine, WithActions(L"loadqorn|role"));
    if (!run.started) {
      std::printf("   could not start the host\n");
      ++failures;
      continue;
    }
    std::printf("   qorn.dll loaded: %s\n", run.Line("loadqorn: ").rfind("ok", 0) == 0 ? "yes" : "NO");
    std::printf("   role: %s\n", run.Line("role: ").c_str());
  }
  return failures == 0 ? 0 : 1;
}
