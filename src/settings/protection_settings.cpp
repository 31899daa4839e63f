#include "settings/protection_settings.h"

#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "role/process_role.h"
#include "settings/utilities.h"

namespace {

// Only the one-character text "1" flips a switch: an administrator's "0",
// "true" or a REG_DWORD must leave the protection on (and reports off).
bool IsSwitchSet(const std::wstring& value) { return value == L"1"; }

void AddBuiltIn(ProtectionSettings& settings, const wchar_t* name, SettingsReport* report) {
  settings.blockedNames.insert(name);
  if (report) report->entries.push_back({name, NameOrigin::builtIn, false});
}

void LoadSystemDirectory(ProtectionSettings& settings) {
  // Left zero when the call fails or the directory does not fit, so both
  // strings stay empty and no load is redirected.
  wchar_t buffer[MAX_PATH];
  std::memset(buffer, 0, sizeof buffer);
  GetSystemDirectoryW(buffer, MAX_PATH);
  buffer[MAX_PATH - 1] = L'\0';
  // Both forms are built before either is stored, so that a failure in
  // between never leaves one without the other.
  std::wstring wide(buffer);
  std::string ansi;
  ToNarrow(wide.c_str(), ansi);
  settings.systemDirectory = std::move(wide);
  settings.systemDirectoryAnsi = std::move(ansi);
}

// Each source is read on its own. Running short of memory in one (a huge INI
// file, say) costs that source's entries and nothing else: the switches, the
// built-in names and the other sources still count, and no exception leaves
// the module's start-up, where it would end the process under the loader lock.
template <typename Step>
void ReadSource(Step step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

// `role` null: the role of this process, first asked for where the lists
// need it.
void Construct(ProtectionSettings& settings, const bool* role, SettingsReport* report) {
  ReadSource([&] { LoadProtectionSwitches(settings); });
  ReadSource([&] { AddBuiltIn(settings, kBuiltInBlockedName, report); });
  const bool commonProcess = role ? *role : IsCommonProcess();
  // The registry list's key lies below the key that names the INI file's
  // folder: when that one is absent, so is the list's (one round trip less
  // under Wine at every start of a process without them).
  bool listKeyMayExist = true;
  ReadSource([&] { listKeyMayExist = LoadIniExtensionList(settings, commonProcess, report); });
  ReadSource([&] { LoadRegistryExtensionList(settings, commonProcess, report, listKeyMayExist); });
  ReadSource([&] { LoadSystemDirectory(settings); });
  ReadSource([&] {
    settings.systemDllNames.insert(L"shcore");
    settings.systemDllNames.insert(L"winhttp");
  });
}

}  // namespace

ProtectionSettings::ProtectionSettings() { Construct(*this, nullptr, nullptr); }

ProtectionSettings::ProtectionSettings(bool commonProcess, SettingsReport* report) {
  Construct(*this, &commonProcess, report);
}

const ProtectionSettings& GetProtectionSettings() {
  static const ProtectionSettings settings;
  return settings;
}

void LoadProtectionSwitches(ProtectionSettings& settings) {
  static constexpr const wchar_t* kSwitches[] = {L"disableruntimeprotect",
                                                 L"disablesystemdllprotect",
                                                 L"disablerasadhlpfixer",
                                                 L"reportrefusals",
                                                 L"disableimagefilter"};
  std::wstring values[std::size(kSwitches)];
  ReadRegStrings(HKEY_CURRENT_USER, kSuiteCommonKey, kSwitches, values, std::size(kSwitches),
                 false);
  if (IsSwitchSet(values[0])) settings.runtimeProtectEnabled = false;
  if (IsSwitchSet(values[1])) settings.systemDllProtectEnabled = false;
  if (IsSwitchSet(values[2])) settings.rasadhlpFixerEnabled = false;
  // The same exact "1" turns reports on: anything else keeps them off.
  if (IsSwitchSet(values[3])) settings.refusalReportsEnabled = true;
  if (IsSwitchSet(values[4])) settings.imageFilterEnabled = false;
}
