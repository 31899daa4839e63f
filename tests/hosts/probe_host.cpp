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
//   platform             "wow64=0|1 sysdir=<GetSystemDirectoryW>"
//   machine,MODULE       the machine the loaded MODULE is built for: i386 | amd64 | other | absent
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

const char* MachineName(HMODULE module) {
  if (module == nullptr) return "absent";
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  switch (nt->FileHeader.Machine) {
    case IMAGE_FILE_MACHINE_I386: return "i386";
    case IMAGE_FILE_MACHINE_AMD64: return "amd64";
    case IMAGE_FILE_MACHINE_ARM64: return "arm64";
    default: return "other";
  }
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
    } else if (verb == L"platform") {
      BOOL wow64 = FALSE;
      IsWow64Process(GetCurrentProcess(), &wow64);
      wchar_t dir[MAX_PATH] = {};
      GetSystemDirectoryW(dir, MAX_PATH);
      std::printf("platform: wow64=%d sysdir=%s\n", wow64 ? 1 : 0, Narrow(dir).c_str());
    } else if (verb == L"machine") {
      std::printf("machine: %s\n", MachineName(GetModuleHandleW(arg.c_str())));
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
