// A host bound to qorn.dll at load time through its import of
// _force_link_qorn. Prints what of the module's start-up is in place before
// this program's own code runs, then calls the import.
#include <windows.h>

#include <cstdio>
#include <string>

#include "diversion_probe.h"

extern "C" __declspec(dllimport) void __stdcall _force_link_qorn(void);

namespace {

// This program's static initialisation: after every DLL it imports has
// started, before main.
const std::string divertedBeforeMain = DivertedRows(GetModuleHandleW(L"qorn.dll"));

}  // namespace

int main() {
  std::printf("beforemain: %s\n", divertedBeforeMain.c_str());
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(GetModuleHandleW(L"qorn.dll"), path, MAX_PATH);
  std::printf("bound: %ls\n", path);
  _force_link_qorn();
  _force_link_qorn();
  std::printf("forcelink: %s\n", DivertedRows(GetModuleHandleW(L"qorn.dll")).c_str());
  return 0;
}
