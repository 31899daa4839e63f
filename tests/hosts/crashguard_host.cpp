// A host process for the crash-guard cases. It loads qorn.dll beside itself
// at run time (so that a diversion of its own can be placed first), calls the
// module's exports by name, and prints one line per action, "<verb>: <result>".
//
// Actions are separated by "|", an action's fields by ",":
//   divertwer            places counting stand-ins under kernel32's WER
//                        registration and unregistration entry points, by
//                        rewriting kernel32's import slots: the entry points
//                        themselves stay as they are for the module to divert
//   loadqorn             LoadLibraryW of qorn.dll beside this executable
//   setfilter,A|B|null   SetUnhandledExceptionFilter; prints the previous
//                        filter: A, B, null or other
//   lock                 _qorn_RuntimeProtect
//   suspend              _qorn_SuspendRuntimeProtect -> 0 | 1
//   removeruntime        _qorn_RemoveRuntimeProtectDetour
//   crash                raises an exception nobody handles; filter A prints
//                        "filter: A" and exits with 161, filter B "filter: B"
//                        and 178
//   register             _qorn_RegisterWERHandler
//   unregister           _qorn_UnRegisterWERHandler
//   werregister,PATH     WerRegisterRuntimeExceptionModule(PATH) looked up in
//                        kernel32, as other code would -> the HRESULT in hex
//   wercount             calls that reached the stand-ins, and their paths
//   werret               the recorded "WerRet" value -> "[text] type" | "none"
//   delwerret            deletes "WerRet"
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_actions.h"
#include "import_slot.h"

namespace {

constexpr wchar_t kWerResultKey[] = L"Software\\Dravelin\\Tolvane\\6.0\\Common\\zendrup\\reginfo";
constexpr UINT kFilterAExit = 161;
constexpr UINT kFilterBExit = 178;

template <typename Fn>
Fn As(FARPROC proc) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}

// Filters print and end the process, so the exit code tells which one ran.
LONG WINAPI FilterA(EXCEPTION_POINTERS*) {
  std::printf("filter: A\n");
  std::fflush(stdout);
  ExitProcess(kFilterAExit);
}
LONG WINAPI FilterB(EXCEPTION_POINTERS*) {
  std::printf("filter: B\n");
  std::fflush(stdout);
  ExitProcess(kFilterBExit);
}

const char* FilterName(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  if (filter == FilterA) return "A";
  if (filter == FilterB) return "B";
  if (filter == nullptr) return "null";
  return "other";
}

// The WER stand-ins count and pass on to what the import slot held before.
using WerModuleFn = HRESULT(WINAPI*)(PCWSTR, PVOID);
WerModuleFn systemRegister = nullptr;
WerModuleFn systemUnregister = nullptr;
int registerCalls = 0;
int unregisterCalls = 0;
std::wstring lastRegistered;
std::wstring lastUnregistered;

HRESULT WINAPI CountingRegister(PCWSTR path, PVOID context) {
  ++registerCalls;
  lastRegistered = path ? path : L"<null>";
  return systemRegister(path, context);
}
HRESULT WINAPI CountingUnregister(PCWSTR path, PVOID context) {
  ++unregisterCalls;
  lastUnregistered = path ? path : L"<null>";
  return systemUnregister(path, context);
}

HMODULE qorn = nullptr;

void CallExport(const char* verb, const char* name) {
  auto fn = qorn ? As<void (*)()>(GetProcAddress(qorn, name)) : nullptr;
  if (!fn) {
    std::printf("%s: missing\n", verb);
    return;
  }
  fn();
  std::printf("%s: done\n", verb);
}

}  // namespace

int main() {
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  for (const std::vector<std::wstring>& field : ReadActions()) {
    const std::wstring& verb = field[0];
    const std::wstring arg = field.size() > 1 ? field[1] : std::wstring();
    if (verb == L"divertwer") {
      systemRegister = As<WerModuleFn>(reinterpret_cast<FARPROC>(ReplaceImport(
          kernel32, "WerRegisterRuntimeExceptionModule", reinterpret_cast<void*>(CountingRegister))));
      systemUnregister = As<WerModuleFn>(reinterpret_cast<FARPROC>(
          ReplaceImport(kernel32, "WerUnregisterRuntimeExceptionModule",
                        reinterpret_cast<void*>(CountingUnregister))));
      std::printf("divertwer: %s\n", systemRegister && systemUnregister ? "ok" : "fail");
    } else if (verb == L"loadqorn") {
      qorn = LoadQornBeside();
      if (qorn) {
        std::printf("loadqorn: ok\n");
      } else {
        std::printf("loadqorn: null %lu\n", static_cast<unsigned long>(GetLastError()));
      }
    } else if (verb == L"setfilter") {
      LPTOP_LEVEL_EXCEPTION_FILTER filter = nullptr;
      if (arg == L"A") filter = FilterA;
      if (arg == L"B") filter = FilterB;
      std::printf("setfilter: %s\n", FilterName(SetUnhandledExceptionFilter(filter)));
    } else if (verb == L"lock") {
      CallExport("lock", "_qorn_RuntimeProtect");
    } else if (verb == L"suspend") {
      auto fn = qorn ? As<bool (*)()>(GetProcAddress(qorn, "_qorn_SuspendRuntimeProtect")) : nullptr;
      if (fn) {
        std::printf("suspend: %d\n", fn() ? 1 : 0);
      } else {
        std::printf("suspend: missing\n");
      }
    } else if (verb == L"removeruntime") {
      CallExport("removeruntime", "_qorn_RemoveRuntimeProtectDetour");
    } else if (verb == L"crash") {
      std::fflush(stdout);
      RaiseException(0xE0C0FFEE, EXCEPTION_NONCONTINUABLE, 0, nullptr);
      std::printf("crash: survived\n");
    } else if (verb == L"register") {
      CallExport("register", "_qorn_RegisterWERHandler");
    } else if (verb == L"unregister") {
      CallExport("unregister", "_qorn_UnRegisterWERHandler");
    } else if (verb == L"werregister") {
      auto fn = As<WerModuleFn>(GetProcAddress(kernel32, "WerRegisterRuntimeExceptionModule"));
      std::printf("werregister: 0x%08lx\n",
                  fn ? static_cast<unsigned long>(fn(arg.c_str(), nullptr)) : 0xFFFFFFFFul);
    } else if (verb == L"wercount") {
      std::printf("wercount: reg=%d unreg=%d lastreg=[%s] lastunreg=[%s]\n", registerCalls,
                  unregisterCalls, Narrow(lastRegistered).c_str(),
                  Narrow(lastUnregistered).c_str());
    } else if (verb == L"werret") {
      wchar_t text[256] = {};
      DWORD type = 0;
      DWORD size = sizeof text - sizeof(wchar_t);
      if (RegGetValueW(HKEY_CURRENT_USER, kWerResultKey, L"WerRet", RRF_RT_ANY | RRF_NOEXPAND,
                       &type, text, &size) == ERROR_SUCCESS) {
        std::printf("werret: [%s] %lu\n", Narrow(text).c_str(), static_cast<unsigned long>(type));
      } else {
        std::printf("werret: none\n");
      }
    } else if (verb == L"delwerret") {
      std::printf("delwerret: %s\n",
                  RegDeleteKeyValueW(HKEY_CURRENT_USER, kWerResultKey, L"WerRet") == ERROR_SUCCESS
                      ? "ok"
                      : "fail");
    } else {
      std::printf("%s: unknown action\n", Narrow(verb).c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
