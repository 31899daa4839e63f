#pragma once
// The one process-wide settings object: switches, block lists, protected
// system DLLs and the system directory. Built once at module start-up and
// read-only afterwards, so the load path reads it from any thread unlocked.
#include <windows.h>

#include <string>

#include "settings/dll_name_set.h"
#include "settings/settings_report.h"

// Blocked in every process, whatever the lists say.
constexpr wchar_t kBuiltInBlockedName[] = L"menushell";

class ProtectionSettings {
 public:
  // Reads every source for the role of this process.
  ProtectionSettings();
  // Reads every source as a process of the given role would; `report`, when
  // given, learns where each entry came from.
  explicit ProtectionSettings(bool commonProcess, SettingsReport* report = nullptr);
  // Reads no source: every field at its default (no names, no system
  // directory), for a caller that fills in the fields itself and must not
  // see what others write into the registry meanwhile.
  struct NoSources {};
  explicit ProtectionSettings(NoSources) {}
  ProtectionSettings(const ProtectionSettings&) = delete;
  ProtectionSettings& operator=(const ProtectionSettings&) = delete;

  bool IsRuntimeProtectEnabled() const noexcept { return runtimeProtectEnabled; }

  // Load decisions (loadfilter). Null names are neither blocked nor protected.
  bool IsBlockedDll(const char* fileName) const;
  bool IsBlockedDll(const wchar_t* fileName) const;
  bool IsProtectedSystemDll(const char* fileName) const;
  bool IsProtectedSystemDll(const wchar_t* fileName) const;
  // `out` becomes the path inside the system directory, or empty when the
  // request must not be redirected. `fileName` is not null.
  void BuildSystemDllPath(const char* fileName, std::string& out) const;
  void BuildSystemDllPath(const wchar_t* fileName, std::wstring& out) const;
  // `out` is passed empty and set only when the fix applies.
  void FixRasadhlpPath(const wchar_t* fileName, std::wstring& out) const;

  // Fields in construction order; written only while the object is built.
  bool runtimeProtectEnabled = true;
  DllNameSet blockedNames;
  DllNameSet blockedVersionPatterns{DllNameSet::Key::namePart};
  std::wstring systemDirectory;
  std::string systemDirectoryAnsi;
  bool systemDllProtectEnabled = true;
  DllNameSet systemDllNames;
  bool rasadhlpFixerEnabled = true;
  // Refusal reports on the debugger channel: every refusal when
  // "reportrefusals" is "1"; loads of the report-only names (the role's
  // "CommonReport" or "ExtensionReport" list) go on and are reported always.
  bool refusalReportsEnabled = false;
  DllNameSet reportOnlyNames;
  // The blocked names that only the registry list added, so that a report
  // can name the list that refused; filled only in a process that can report.
  DllNameSet registryListNames;
  // Switch for the load filter's step at the mapping of an image: when
  // false, nothing diverts ntdll's NtMapViewOfSection.
  bool imageFilterEnabled = true;
};

const ProtectionSettings& GetProtectionSettings();

// Construction steps, called only by the constructor.
void LoadProtectionSwitches(ProtectionSettings& settings);
std::wstring GetExtensionListFolder();
void LoadIniExtensionList(ProtectionSettings& settings);
void LoadRegistryExtensionList(ProtectionSettings& settings);
// The same for a given role, optionally reporting what was read. The INI
// list's step answers whether the plug-ins key that names its folder may be
// there (false only when it is absent, not when it is closed to this user):
// without it, the registry list's key below it is absent too, and
// `listKeyMayExist` false reads nothing from the registry.
bool LoadIniExtensionList(ProtectionSettings& settings, bool commonProcess,
                          SettingsReport* report);
void LoadRegistryExtensionList(ProtectionSettings& settings, bool commonProcess,
                               SettingsReport* report, bool listKeyMayExist = true);
