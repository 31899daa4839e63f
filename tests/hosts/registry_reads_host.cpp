// A host that records which registry keys and values qorn.dll itself reads
// and writes: advapi32's registry functions are diverted (with our
// interception library) before the module is loaded, and every call whose
// return address lies in qorn.dll is kept. Then the module is loaded beside
// this executable (its start-up and the plug-in host run), its WER
// registration export is called, and one line is printed per call:
//   read: ROOT\KEY|VALUE     RegQueryValueExW
//   enum: ROOT\KEY           RegEnumKeyExW or RegEnumValueW (every name in it)
//   write: ROOT\KEY|VALUE    RegSetValueExW
// ROOT is HKCU or HKLM; a key opened from a handle the module did not open
// shows as "?".
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <map>
#include <string>

#include "host_actions.h"
#include "intercept/intercept.h"

namespace {

enum class Kind { open, query, enumerate, write };

struct Call {
  void* returnAddress;
  Kind kind;
  HKEY key;
  HKEY opened;  // open: the handle it gave
  wchar_t name[260];
};

// No allocation inside the replacements: the loader lock may be held.
Call g_calls[4096];
std::atomic<long> g_count{0};

void Record(void* returnAddress, Kind kind, HKEY key, const wchar_t* name, HKEY opened = nullptr) {
  const long index = g_count.fetch_add(1, std::memory_order_relaxed);
  if (index >= static_cast<long>(sizeof g_calls / sizeof g_calls[0])) return;
  Call& call = g_calls[index];
  call.returnAddress = returnAddress;
  call.kind = kind;
  call.key = key;
  call.opened = opened;
  call.name[0] = L'\0';
  if (name != nullptr) {
    std::wcsncpy(call.name, name, 259);
    call.name[259] = L'\0';
  }
}

using OpenFn = LONG(WINAPI*)(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY);
using CreateFn = LONG(WINAPI*)(HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM,
                               const LPSECURITY_ATTRIBUTES, PHKEY, LPDWORD);
using QueryFn = LONG(WINAPI*)(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
using EnumKeyFn = LONG(WINAPI*)(HKEY, DWORD, LPWSTR, LPDWORD, LPDWORD, LPWSTR, LPDWORD, PFILETIME);
using EnumValueFn = LONG(WINAPI*)(HKEY, DWORD, LPWSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
using SetFn = LONG(WINAPI*)(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD);

OpenFn g_open;
CreateFn g_create;
QueryFn g_query;
EnumKeyFn g_enumKey;
EnumValueFn g_enumValue;
SetFn g_set;

LONG WINAPI Open(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result) {
  const LONG status = g_open(key, subKey, options, access, result);
  Record(__builtin_return_address(0), Kind::open, key, subKey,
         status == ERROR_SUCCESS ? *result : nullptr);
  return status;
}

LONG WINAPI Create(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                   REGSAM access, const LPSECURITY_ATTRIBUTES security, PHKEY result,
                   LPDWORD disposition) {
  const LONG status =
      g_create(key, subKey, reserved, keyClass, options, access, security, result, disposition);
  Record(__builtin_return_address(0), Kind::open, key, subKey,
         status == ERROR_SUCCESS ? *result : nullptr);
  return status;
}

LONG WINAPI Query(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                  LPDWORD size) {
  Record(__builtin_return_address(0), Kind::query, key, name);
  return g_query(key, name, reserved, type, data, size);
}

LONG WINAPI EnumKey(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD reserved,
                    LPWSTR keyClass, LPDWORD classSize, PFILETIME written) {
  Record(__builtin_return_address(0), Kind::enumerate, key, nullptr);
  return g_enumKey(key, index, name, nameSize, reserved, keyClass, classSize, written);
}

LONG WINAPI EnumValue(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  Record(__builtin_return_address(0), Kind::enumerate, key, nullptr);
  return g_enumValue(key, index, name, nameSize, reserved, type, data, dataSize);
}

LONG WINAPI Set(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  Record(__builtin_return_address(0), Kind::write, key, name);
  return g_set(key, name, reserved, type, data, size);
}

template <typename Fn>
bool Divert(HMODULE advapi, const char* name, Fn& real, Fn replacement) {
  real = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(advapi, name)));
  if (real == nullptr) return false;
  return DetourAttach(reinterpret_cast<PVOID*>(&real), reinterpret_cast<PVOID>(replacement)) ==
         NO_ERROR;
}

bool DivertRegistry() {
  const HMODULE advapi = LoadLibraryW(L"advapi32.dll");
  if (advapi == nullptr || DetourTransactionBegin() != NO_ERROR) return false;
  DetourUpdateThread(GetCurrentThread());
  const bool all = Divert(advapi, "RegOpenKeyExW", g_open, Open) &&
                   Divert(advapi, "RegCreateKeyExW", g_create, Create) &&
                   Divert(advapi, "RegQueryValueExW", g_query, Query) &&
                   Divert(advapi, "RegEnumKeyExW", g_enumKey, EnumKey) &&
                   Divert(advapi, "RegEnumValueW", g_enumValue, EnumValue) &&
                   Divert(advapi, "RegSetValueExW", g_set, Set);
  return DetourTransactionCommit() == NO_ERROR && all;
}

bool Inside(HMODULE module, void* address) {
  const auto* base = reinterpret_cast<const BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const auto* at = static_cast<const BYTE*>(address);
  return at >= base && at < base + nt->OptionalHeader.SizeOfImage;
}

void PrintCalls(HMODULE qorn) {
  std::map<HKEY, std::wstring> keys = {{HKEY_CURRENT_USER, L"HKCU"}, {HKEY_LOCAL_MACHINE, L"HKLM"}};
  const long count = g_count.load(std::memory_order_relaxed);
  for (long i = 0; i < count && i < static_cast<long>(sizeof g_calls / sizeof g_calls[0]); ++i) {
    const Call& call = g_calls[i];
    if (!Inside(qorn, call.returnAddress)) continue;
    const auto found = keys.find(call.key);
    const std::wstring path = found != keys.end() ? found->second : L"?";
    switch (call.kind) {
      case Kind::open:
        if (call.opened != nullptr) keys[call.opened] = path + L"\\" + call.name;
        break;
      case Kind::query:
        std::printf("read: %s|%s\n", Narrow(path).c_str(), Narrow(call.name).c_str());
        break;
      case Kind::enumerate:
        std::printf("enum: %s\n", Narrow(path).c_str());
        break;
      case Kind::write:
        std::printf("write: %s|%s\n", Narrow(path).c_str(), Narrow(call.name).c_str());
        break;
    }
  }
}

}  // namespace

int main() {
  if (!DivertRegistry()) {
    std::printf("divert: failed\n");
    return 1;
  }
  const HMODULE qorn = LoadQornBeside();
  if (qorn == nullptr) {
    std::printf("loadqorn: null %lu\n", GetLastError());
    return 1;
  }
  auto* registerWer = reinterpret_cast<void (*)()>(
      reinterpret_cast<void*>(GetProcAddress(qorn, "_qorn_RegisterWERHandler")));
  if (registerWer != nullptr) registerWer();
  PrintCalls(qorn);
  std::printf("done: %ld calls\n", g_count.load(std::memory_order_relaxed));
  std::fflush(stdout);
  // The diversions stay: the process ends here.
  ExitProcess(0);
}
