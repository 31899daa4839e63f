#include "loadfilter/loaded_before.h"

#include <winternl.h>

#include <cstring>
#include <iterator>

#include "loadfilter/load_decision.h"
#include "loadfilter/mapped_file_name.h"
#include "loadfilter/refusal_reports.h"
#include "loadfilter/system_copy.h"
#include "settings/protection_settings.h"

namespace {

using RtlGetCurrentPebFn = PEB*(NTAPI*)();

// A view that bears a protected name is judged on the file it was mapped
// from, as the image step judges one, by the name the system gives that file.
bool IsSystemsOwnCopy(const ProtectionSettings& settings, void* base, const NameKey& key) {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto query = ntdll == nullptr ? nullptr
                                      : reinterpret_cast<NtQueryVirtualMemoryFn>(
                                            reinterpret_cast<void*>(
                                                GetProcAddress(ntdll, "NtQueryVirtualMemory")));
  if (query == nullptr) return IsSystemDirectoryCopy(settings, base, nullptr, key);
  const MappedFileName mappedFile(query, base);
  return IsSystemDirectoryCopy(settings, base, mappedFile.text(), key);
}

// The name lists only: a version pattern would read the file's version,
// which start-up under the loader lock does not.
const char* WouldRefuse(const ProtectionSettings& settings, void* base, const wchar_t* path) {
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
