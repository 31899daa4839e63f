#pragma once
// The eight loader entry points as other code in a process reaches them:
// through the exports of kernel32.dll and KernelBase.dll.
#include <windows.h>

#include <string>

struct LoaderEntry {
  const wchar_t* label;  // as the host actions name it
  const wchar_t* module;
  const char* function;
  bool ansi;
  bool ex;
};

inline constexpr LoaderEntry kLoaderEntries[] = {
    {L"k32a", L"kernel32.dll", "LoadLibraryA", true, false},
    {L"k32w", L"kernel32.dll", "LoadLibraryW", false, false},
    {L"k32exa", L"kernel32.dll", "LoadLibraryExA", true, true},
    {L"k32exw", L"kernel32.dll", "LoadLibraryExW", false, true},
    {L"kba", L"kernelbase.dll", "LoadLibraryA", true, false},
    {L"kbw", L"kernelbase.dll", "LoadLibraryW", false, false},
    {L"kbexa", L"kernelbase.dll", "LoadLibraryExA", true, true},
    {L"kbexw", L"kernelbase.dll", "LoadLibraryExW", false, true},
};

inline const LoaderEntry* FindLoaderEntry(const std::wstring& label) {
  for (const LoaderEntry& entry : kLoaderEntries) {
    if (label == entry.label) return &entry;
  }
  return nullptr;
}

// The export's address, looked up now (null when it is missing).
inline void* LoaderEntryAddress(const LoaderEntry& entry) {
  return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(entry.module), entry.function));
}

// Calls the entry at `address` with the name in the entry's own text form
// (either pointer may be null) and, for the Ex forms, `flags`.
inline HMODULE CallLoaderEntry(const LoaderEntry& entry, void* address, const char* ansiName,
                               const wchar_t* wideName, DWORD flags = 0) {
  using AFn = HMODULE(WINAPI*)(LPCSTR);
  using WFn = HMODULE(WINAPI*)(LPCWSTR);
  using ExAFn = HMODULE(WINAPI*)(LPCSTR, HANDLE, DWORD);
  using ExWFn = HMODULE(WINAPI*)(LPCWSTR, HANDLE, DWORD);
  if (entry.ansi && entry.ex) return reinterpret_cast<ExAFn>(address)(ansiName, nullptr, flags);
  if (entry.ansi) return reinterpret_cast<AFn>(address)(ansiName);
  if (entry.ex) return reinterpret_cast<ExWFn>(address)(wideName, nullptr, flags);
  return reinterpret_cast<WFn>(address)(wideName);
}
