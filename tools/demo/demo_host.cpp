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
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

extern "C" __declspec(dllimport) void __stdcall _force_link_qorn(void);

namespace {

std::vector<std::wstring> Split(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return parts;
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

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

// kernel32's entry point hands the call on through its own import slot; a
// stand-in there sees exactly the calls that got past the module's guard,
// which diverts the entry point above it.
void* TakeImportSlot(HMODULE module, const char* function, void* replacement) {
  auto* base = reinterpret_cast<unsigned char*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return nullptr;
  for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
       imp->Name != 0; ++imp) {
    if (imp->OriginalFirstThunk == 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
      DWORD old = 0;
      if (!VirtualProtect(&slots->u1.Function, sizeof(void*), PAGE_READWRITE, &old)) return nullptr;
      void* previous = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<DWORD_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof(void*), old, &old);
      return previous;
    }
  }
  return nullptr;
}

}  // namespace

int main() {
  _force_link_qorn();
  const HMODULE qorn = GetModuleHandleW(L"qorn.dll");
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  wchar_t buffer[32768] = {};
  GetEnvironmentVariableW(L"QORN_HOST_ACTIONS", buffer, 32767);
  const std::wstring actions(buffer);
  if (actions.empty()) return 0;
  for (const std::wstring& action : Split(actions, L'|')) {
    const std::vector<std::wstring> field = Split(action, L',');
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
      systemRegister = reinterpret_cast<WerModuleFn>(TakeImportSlot(
          kernel32, "WerRegisterRuntimeExceptionModule", reinterpret_cast<void*>(CountingRegister)));
      std::printf("countwer: %s\n", systemRegister ? "ok" : "fail");
    } else if (verb == L"werregister") {
      auto fn = As<WerModuleFn>(GetProcAddress(kernel32, "WerRegisterRuntimeExceptionModule"));
      std::printf("werregister: 0x%08lx\n",
                  fn ? static_cast<unsigned long>(fn(arg.c_str(), nullptr)) : 0xFFFFFFFFul);
    } else if (verb == L"wercount") {
      std::printf("wercount: %d [%s]\n", registerCalls, Narrow(lastRegistered).c_str());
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
