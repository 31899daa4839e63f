// A host process for end-to-end cases. Tests copy it under the executable
// name a case needs and start it with the command line the case needs; it
// runs the actions listed in QORN_HOST_ACTIONS and prints one line per
// action, "<verb>: <result>".
//
// Actions are separated by "|", an action's fields by ",":
//   role                 the process role as the module's code sees it
//   loadqorn             LoadLibraryW of qorn.dll beside this executable
//   loadw,NAME           LoadLibraryW(NAME)           -> "ok <module path>" | "null <error>"
//   loada,NAME           LoadLibraryA(NAME)
//   suitedir             GetSuiteDirectory()
//   touch,PATH           creates an empty file
//   diverted             per entry point the module diverts, in row order:
//                        1 leads into qorn.dll, 0 does not, - missing
//   entrycode            the first bytes of those entry points
//   freeqorn             FreeLibrary of qorn.dll; then whether it is still mapped
//   removefilter         qorn.dll's _qorn_RemoveDllFilterProtectDetour
//   removeruntime        qorn.dll's _qorn_RemoveRuntimeProtectDetour
//   exit,CODE            ends the process with CODE
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "diversion_probe.h"
#include "role/process_role.h"
#include "settings/utilities.h"

#include "host_actions.h"

namespace {

std::string ModulePath(HMODULE module) {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(module, path, MAX_PATH);
  return Narrow(path);
}

void PrintLoad(const char* verb, HMODULE module) {
  const DWORD error = GetLastError();
  if (module) {
    std::printf("%s: ok %s\n", verb, ModulePath(module).c_str());
  } else {
    std::printf("%s: null %lu\n", verb, static_cast<unsigned long>(error));
  }
}

// Calls an export of the loaded qorn.dll (not this program's own copy of the
// module's code).
void CallQornExport(const char* verb, const char* name) {
  const HMODULE qorn = GetModuleHandleW(L"qorn.dll");
  auto* fn = qorn ? reinterpret_cast<void (*)()>(reinterpret_cast<void*>(GetProcAddress(qorn, name)))
                  : nullptr;
  if (fn == nullptr) {
    std::printf("%s: missing\n", verb);
    return;
  }
  fn();
  std::printf("%s: done\n", verb);
}

}  // namespace

int main() {
  for (const std::vector<std::wstring>& field : ReadActions()) {
    const std::wstring& verb = field[0];
    const std::wstring arg = field.size() > 1 ? field[1] : std::wstring();
    if (verb == L"role") {
      std::printf("role: common=%d sorvane=%d\n", IsCommonProcess() ? 1 : 0,
                  IsSorvaneProcess() ? 1 : 0);
    } else if (verb == L"loadqorn") {
      PrintLoad("loadqorn", LoadQornBeside());
    } else if (verb == L"loadw") {
      PrintLoad("loadw", LoadLibraryW(arg.c_str()));
    } else if (verb == L"loada") {
      PrintLoad("loada", LoadLibraryA(Narrow(arg).c_str()));
    } else if (verb == L"suitedir") {
      std::printf("suitedir: [%s]\n", Narrow(GetSuiteDirectory()).c_str());
    } else if (verb == L"touch") {
      HANDLE file = CreateFileW(arg.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
      std::printf("touch: %s\n", file != INVALID_HANDLE_VALUE ? "ok" : "fail");
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    } else if (verb == L"diverted") {
      std::printf("diverted: %s\n", DivertedRows(GetModuleHandleW(L"qorn.dll")).c_str());
    } else if (verb == L"entrycode") {
      std::printf("entrycode: %s\n", EntryCode().c_str());
    } else if (verb == L"freeqorn") {
      const BOOL freed = FreeLibrary(GetModuleHandleW(L"qorn.dll"));
      std::printf("freeqorn: freed=%d mapped=%d\n", freed ? 1 : 0,
                  GetModuleHandleW(L"qorn.dll") != nullptr ? 1 : 0);
    } else if (verb == L"removefilter") {
      CallQornExport("removefilter", "_qorn_RemoveDllFilterProtectDetour");
    } else if (verb == L"removeruntime") {
      CallQornExport("removeruntime", "_qorn_RemoveRuntimeProtectDetour");
    } else if (verb == L"exit") {
      std::fflush(stdout);
      ExitProcess(static_cast<UINT>(std::wcstoul(arg.c_str(), nullptr, 10)));
    } else {
      std::printf("%s: unknown action\n", Narrow(verb).c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
