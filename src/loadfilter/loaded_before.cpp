#include "loadfilter/loaded_before.h"

#include <winternl.h>

#include <cstring>
#include <iterator>

#include "loadfilter/load_decision.h"
#include "loadfilter/refusal_reports.h"
#include "loadfilter/system_copy.h"
#include "settings/protection_settings.h"

namespace {

using RtlGetCurrentPebFn = PEB*(NTAPI*)();
using NtQueryVirtualMemoryFn = LONG(NTAPI*)(HANDLE process, PVOID address, int infoClass,
                                            PVOID buffer, SIZE_T length, PSIZE_T returned);

constexpr int kMemoryMappedFilenameInformation = 2;
constexpr std::size_t kMappedNameUnits = 1024;

// A view that bears a protected name is judged on the file it was mapped
// from, as the image step judges one, by the name the system gives that file.
bool IsSystemsOwnCopy(const ProtectionSettings& settings, const void* base, const NameKey& key) {
  alignas(UNICODE_STRING) unsigned char buffer[sizeof(UNICODE_STRING) +
                                               (kMappedNameUnits + 1) * sizeof(wchar_t)];
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto query = ntdll == nullptr ? nullptr
                                      : reinterpret_cast<NtQueryVirtualMemoryFn>(
                                            reinterpret_cast<void*>(
                                                GetProcAddress(ntdll, "NtQueryVirtualMemory")));
  const wchar_t* mappedFile = nullptr;
  if (query != nullptr &&
      query(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)), const_cast<void*>(base),
            kMemoryMappedFilenameInformation, buffer, sizeof buffer - sizeof(wchar_t), nullptr) >= 0) {
    auto* name = reinterpret_cast<UNICODE_STRING*>(buffer);
    if (name->Buffer != nullptr) {
      name->Buffer[name->Length / sizeof(wchar_t)] = L'\0';
      mappedFile = name->Buffer;
    }
  }
  return IsSystemDirectoryCopy(settings, base, mappedFile, key);
}

// The name lists only: a version pattern would read the file's version,
// which start-up under the loader lock does not.
const char* WouldRefuse(const ProtectionSettings& settings, const void* base, const wchar_t* path) {
  wchar_t longName[kLongNameUnits];
  const NameKey key = RequestKey(path, longName);
  if (settings.blockedNames.ContainsKey(key)) return "blocked DLL";
  if (IsProtectedKey(settings, key) && !IsSystemsOwnCopy(settings, base, key)) {
    return "protected system DLL outside the system directory";
  }
  return nullptr;
}

}  // namespace

void ReportModulesLoadedBefore(HMODULE self) noexcept {
  try {
    const ProtectionSettings& settings = GetProtectionSettings();
    if (!settings.IsRuntimeProtectEnabled()) return;
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto currentPeb = ntdll == nullptr ? nullptr
                                             : reinterpret_cast<RtlGetCurrentPebFn>(
                                                   reinterpret_cast<void*>(
                                                       GetProcAddress(ntdll, "RtlGetCurrentPeb")));
    const PEB* peb = currentPeb != nullptr ? currentPeb() : nullptr;
    if (peb == nullptr || peb->Ldr == nullptr) return;
    // The loader's own list, read under the loader lock that start-up runs
    // in: nothing asked of the system per module.
    const LIST_ENTRY* head = &peb->Ldr->InMemoryOrderModuleList;
    const HMODULE host = GetModuleHandleW(nullptr);
    for (const LIST_ENTRY* link = head->Flink; link != nullptr && link != head; link = link->Flink) {
      const auto* module = CONTAINING_RECORD(link, LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks);
      if (module->DllBase == self || module->DllBase == host) continue;
      const UNICODE_STRING& name = module->FullDllName;
      wchar_t path[1024];
      const std::size_t units = name.Length / sizeof(wchar_t);
      if (name.Buffer == nullptr || units == 0 || units >= std::size(path)) continue;
      std::memcpy(path, name.Buffer, units * sizeof(wchar_t));
      path[units] = L'\0';
      const char* reason = WouldRefuse(settings, module->DllBase, path);
      if (reason != nullptr) ReportUndiverted(path, "loaded before qorn.dll, not refused", reason);
    }
  } catch (...) {
    // Nothing to report is better than a start-up that fails.
  }
}
