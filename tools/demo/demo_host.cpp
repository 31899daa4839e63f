// The demo's host process: an executable bound to qorn.dll at load time by its
// import of _force_link_qorn, as the suite's own programs are, so that the
// module and its plug-in host are in place before main runs. The demo copies
// it as dovra.exe. It runs the actions listed in QORN_HOST_ACTIONS ("|"
// between actions, "," between fields) and prints one line per action,
// "<verb>: <result>":
//   loadw,PATH / loada,PATH  LoadLibraryW / LoadLibraryA -> "ok <loaded file>" | "null <error>"
//   setfilter,A|B            SetUnhandledExceptionFilter -> the previous filter: A, B, null, other
//   lock                     _qorn_RuntimeProtect
//   suspend                  _qorn_SuspendRuntimeProtect -> 0 | 1
//   countwer                 counts the WER registrations that reach the system, by
//                            taking over kernel32's import slot beneath the entry point
//   register                 _qorn_RegisterWERHandler
//   werregister,PATH         WerRegisterRuntimeExceptionModule, as foreign code calls it
//                            -> the HRESULT in hex
//   wercount                 registrations that reached the system, and the last path
//   term,N                   onTamskTerm(N)
//   bits                     this process's pointer width and the qorn.dll in it
//   machine                  the machine its executable and its qorn.dll are built for
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "host_actions.h"
#include "import_slot.h"

extern "C" __declspec(dllimport) void __stdcall _force_link_qorn(void);

namespace {

template <typename Fn>
Fn As(FARPROC proc) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}

void PrintLoad(const char* verb, HMODULE module) {
  const DWORD error = GetLastError();
  if (module) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(module, path, MAX_PATH);
    std::printf("%s: ok %s\n", verb, Narrow(path).c_str());
  } else {
    std::printf("%s: null %lu\n", verb, static_cast<unsigned long>(error));
  }
}

// The machine field of a loaded image's headers, by name.
std::string MachineOf(HMODULE module) {
  if (module == nullptr) return "none";
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  switch (nt->FileHeader.Machine) {
    case IMAGE_FILE_MACHINE_I386: return "x86";
    case IMAGE_FILE_MACHINE_AMD64: return "x64";
    case 0xAA64: return "ARM64";
    default: {
      char text[16];
      std::snprintf(text, sizeof text, "0x%04X", nt->FileHeader.Machine);
      return text;
    }
  }
}

LONG WINAPI FilterA(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }
LONG WINAPI FilterB(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }

const char* FilterName(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  if (filter == FilterA) return "A";
  if (filter == FilterB) return "B";
  if (filter == nullptr) return "null";
  return "other";
}

using WerModuleFn = HRESULT(WINAPI*)(PCWSTR, PVOID);
WerModuleFn systemRegister = nullptr;
int registerCalls = 0;
std::wstring lastRegistered;

HRESULT WINAPI CountingRegister(PCWSTR path, PVOID context) {
  ++registerCalls;
  lastRegistered = path ? path : L"<null>";
  return systemRegister(path, context);
}

}  // namespace

int main() {
  _force_link_qorn();
  const HMODULE qorn = GetModuleHandleW(L"qorn.dll");
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  for (const std::vector<std::wstring>& field : ReadActions()) {
    const std::wstring& verb = field[0];
    const std::wstring arg = field.size() > 1 ? field[1] : std::wstring();
    if (verb == L"loadw") {
      PrintLoad("loadw", LoadLibraryW(arg.c_str()));
    } else if (verb == L"loada") {
      PrintLoad("loada", LoadLibraryA(Narrow(arg).c_str()));
    } else if (verb == L"setfilter") {
      const LPTOP_LEVEL_EXCEPTION_FILTER filter =
          arg == L"A" ? FilterA : (arg == L"B" ? FilterB : nullptr);
      std::printf("setfilter: %s\n", FilterName(SetUnhandledExceptionFilter(filter)));
    } else if (verb == L"lock" || verb == L"register") {
      const char* name = verb == L"lock" ? "_qorn_RuntimeProtect" : "_qorn_RegisterWERHandler";
      auto fn = As<void (*)()>(GetProcAddress(qorn, name));
      if (fn) fn();
      std::printf("%s: %s\n", Narrow(verb).c_str(), fn ? "done" : "missing");
    } else if (verb == L"suspend") {
      auto fn = As<bool (*)()>(GetProcAddress(qorn, "_qorn_SuspendRuntimeProtect"));
      std::printf("suspend: %s\n", fn ? (fn() ? "1" : "0") : "missing");
    } else if (verb == L"countwer") {
      systemRegister = reinterpret_cast<WerModuleFn>(ReplaceImport(
          kernel32, "WerRegisterRuntimeExceptionModule", reinterpret_cast<void*>(CountingRegister)));
      std::printf("countwer: %s\n", systemRegister ? "ok" : "fail");
    } else if (verb == L"werregister") {
      auto fn = As<WerModuleFn>(GetProcAddress(kernel32, "WerRegisterRuntimeExceptionModule"));
      std::printf("werregister: 0x%08lx\n",
                  fn ? static_cast<unsigned long>(fn(arg.c_str(), nullptr)) : 0xFFFFFFFFul);
    } else if (verb == L"wercount") {
      std::printf("wercount: %d [%s]\n", registerCalls, Narrow(lastRegistered).c_str());
    } else if (verb == L"bits") {
      wchar_t path[MAX_PATH] = {};
      GetModuleFileNameW(qorn, path, MAX_PATH);
      std::printf("bits: %u %s\n", static_cast<unsigned>(sizeof(void*) * 8), Narrow(path).c_str());
    } else if (verb == L"machine") {
      std::printf("machine: %s, qorn.dll %s\n", MachineOf(GetModuleHandleW(nullptr)).c_str(),
                  MachineOf(qorn).c_str());
    } else if (verb == L"term") {
      auto fn = As<void(__cdecl*)(void*)>(GetProcAddress(qorn, "onTamskTerm"));
      if (fn) fn(reinterpret_cast<void*>(static_cast<std::uintptr_t>(std::wcstoul(arg.c_str(), nullptr, 10))));
      std::printf("term: %s\n", fn ? "called" : "missing");
    } else {
      std::printf("%s: unknown action\n", Narrow(verb).c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
