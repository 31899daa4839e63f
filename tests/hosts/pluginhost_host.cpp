// Host program for the plug-in host's end-to-end cases, started as dovra.exe
// (or any other name) with the command line a case needs. Actions in
// QORN_HOST_ACTIONS, separated by "|", fields by ",":
//   loadqorn        LoadLibraryW of qorn.dll beside this executable
//                   -> "ok" | "null <error>"
//   term,N          qorn.dll's onTamskTerm with the argument N -> "called" | "missing"
//   mutex           whether the host's instance mutex exists -> "exists" | "absent"
//   touch,PATH      creates an empty file -> "ok" | "fail"
//   wait,PATH       waits up to 60 s for PATH to appear -> "ok" | "timeout"
#include <windows.h>

#include <cstdio>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "host_actions.h"

namespace {

bool FileExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

int main() {
  for (const std::vector<std::wstring>& field : ReadActions()) {
    const std::wstring& verb = field[0];
    const std::wstring arg = field.size() > 1 ? field[1] : std::wstring();
    if (verb == L"loadqorn") {
      const HMODULE module = LoadQornBeside();
      if (module) {
        std::printf("loadqorn: ok\n");
      } else {
        std::printf("loadqorn: null %lu\n", static_cast<unsigned long>(GetLastError()));
      }
    } else if (verb == L"term") {
      using TermFn = void(__cdecl*)(void*);
      const HMODULE qorn = GetModuleHandleW(L"qorn.dll");
      const FARPROC entry = qorn ? GetProcAddress(qorn, "onTamskTerm") : nullptr;
      if (entry) {
        const std::uintptr_t value = std::wcstoul(arg.c_str(), nullptr, 10);
        reinterpret_cast<TermFn>(reinterpret_cast<void*>(entry))(
            reinterpret_cast<void*>(value));
      }
      std::printf("term: %s\n", entry ? "called" : "missing");
    } else if (verb == L"mutex") {
      HANDLE mutex =
          OpenMutexW(SYNCHRONIZE, FALSE, L"tamsk{5E2C7A91-0B43-4D6F-9A18-C3F07D2B6E45}");
      std::printf("mutex: %s\n", mutex ? "exists" : "absent");
      if (mutex) CloseHandle(mutex);
    } else if (verb == L"touch") {
      HANDLE file = CreateFileW(arg.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
      std::printf("touch: %s\n", file != INVALID_HANDLE_VALUE ? "ok" : "fail");
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    } else if (verb == L"wait") {
      bool appeared = false;
      for (int i = 0; i < 600 && !(appeared = FileExists(arg)); ++i) Sleep(100);
      std::printf("wait: %s\n", appeared ? "ok" : "timeout");
    } else {
      std::printf("%ls: unknown action\n", verb.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
