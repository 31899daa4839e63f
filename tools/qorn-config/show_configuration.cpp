// qorn-config show: the effective configuration of one role.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "config_text.h"
#include "common/console_text.h"
#include "policy_values.h"
#include "role_configuration.h"
#include "settings/utilities.h"

namespace {

// The value as stored, whatever its type or size, so that what the module
// passes over can be named.
RawValue ReadRawValue(const wchar_t* subKey, const wchar_t* name) {
  RawValue raw;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return raw;
  DWORD type = 0;
  DWORD bytes = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS) {
    std::vector<BYTE> data(bytes + sizeof(wchar_t), 0);
    DWORD size = bytes;
    if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
      raw.exists = true;
      raw.type = type;
      raw.bytes = size;
      if (type == REG_SZ || type == REG_EXPAND_SZ) {
        raw.text = reinterpret_cast<const wchar_t*>(data.data());
      } else if (type == REG_DWORD && size == sizeof(DWORD)) {
        std::memcpy(&raw.number, data.data(), sizeof(DWORD));
      }
    }
  }
  RegCloseKey(key);
  return raw;
}

std::wstring ValuePath(const PolicyValue& value) {
  return std::wstring(L"HKCU\\") + value.key + L"\\" + value.name;
}

// Values the module passes over although they exist: the wrong type, too long.
std::wstring UnreadLines() {
  std::wstring lines;
  for (const PolicyValue& value : PolicyValues()) {
    if (auto reason = UnreadReason(value, ReadRawValue(value.key, value.name))) {
      lines += L"  " + ValuePath(value) + L": " + *reason + L"\n";
    }
  }
  if (lines.empty()) return lines;
  return L"values the module does not read (the wrong type, or too long):\n" + lines;
}

// Each value of the administrative templates, with the policy that sets it
// and the state of that policy the value shows.
std::wstring PolicyLines() {
  std::wstring lines =
      L"policies (administrative template qorn.admx, User Configuration > Administrative "
      L"Templates):\n";
  for (const PolicyValue& value : PolicyValues()) {
    const RawValue raw = ReadRawValue(value.key, value.name);
    lines += L"  " + ValuePath(value) + L" = " + RawText(raw) + L"  policy \"" + value.policy +
             L"\" (" + value.category + L"): " + PolicyState(value, raw) + L"\n";
    if (auto reason = UnreadReason(value, raw)) lines += L"      note: " + *reason + L"\n";
  }
  return lines;
}

// For switches that are on by default and that the value "1" turns off; the "1" is therefore shown
// only in the off state. The space after "on" keeps it as wide as "OFF", so the columns line up.
std::wstring Switch(const wchar_t* label, bool enabled, const wchar_t* valueName) {
  std::wstring line = L"  ";
  line += label;
  line += enabled ? L"on " : L"OFF";
  line += L"  (";
  line += valueName;
  line += enabled ? L")\n" : L" = \"1\")\n";
  return line;
}

// Gives one line per distinct name with its sources, and under it an indented note for each trap
// found in the way the entry is written.
std::wstring NameLines(const RoleConfiguration& config, bool versionPatterns) {
  std::wstring lines;
  for (const ReportedName& entry : ReportedNames(config.report, versionPatterns)) {
    lines += L"  " + Shown(entry.name) + L"  " + OriginsText(entry, config.report) + L"\n";
    std::vector<std::wstring> traps;
    if (versionPatterns) {
      const std::size_t star = entry.name.find(L'*');
      traps = PatternTraps(std::wstring_view(entry.name).substr(0, star),
                           std::wstring_view(entry.name).substr(star + 1));
    } else {
      traps = NameTraps(entry.name);
    }
    for (const std::wstring& trap : traps) lines += L"      note: " + trap + L"\n";
  }
  return lines.empty() ? L"  (none)\n" : lines;
}

std::wstring ReportOnlyLines(const ProtectionSettings& s) {
  // Copied and sorted so that the printed order does not depend on how the set stores its names.
  std::vector<std::wstring> names(s.reportOnlyNames.begin(), s.reportOnlyNames.end());
  std::sort(names.begin(), names.end());
  std::wstring lines;
  for (const std::wstring& name : names) {
    lines += L"  " + Shown(name);
    if (s.blockedNames.count(name)) lines += L"  (also a blocked name: refused, and reported)";
    lines += L"\n";
  }
  return lines.empty() ? L"  (none)\n" : lines;
}

// The report is wide text, so the ANSI copy of the directory has to be converted before it can be
// added.
std::wstring Widened(const std::string& ansi) {
  std::wstring out;
  ToWide(ansi.c_str(), out);
  return out;
}

}  // namespace

int Show(bool commonProcess, bool policies) {
  const RoleConfiguration config(commonProcess);
  const ProtectionSettings& s = config.settings;
  std::wstring text = L"role: " + RoleText(commonProcess) + L"\n";

  text += std::wstring(L"switches (REG_SZ values under HKCU\\") + kSuiteCommonKey +
          L"; only \"1\" changes one from its default):\n";
  text += Switch(L"runtime protection     ", s.runtimeProtectEnabled, L"disableruntimeprotect");
  text += Switch(L"system DLL protection  ", s.systemDllProtectEnabled, L"disablesystemdllprotect");
  text += Switch(L"rasadhlp fixer         ", s.rasadhlpFixerEnabled, L"disablerasadhlpfixer");
  text += std::wstring(L"  refusal reports        ") + (s.refusalReportsEnabled ? L"on " : L"off") +
          L"  (reportrefusals" + (s.refusalReportsEnabled ? L" = \"1\")\n" : L")\n");
  text += Switch(L"image mapping filter   ", s.imageFilterEnabled, L"disableimagefilter");
  if (!s.runtimeProtectEnabled) {
    text += L"  runtime protection is off: nothing is diverted, so no load is refused or "
            L"redirected; the lists below are read but unused\n";
  }

  const std::wstring folder = GetExtensionListFolder();
  text += L"INI file: " + config.report.iniPath + L"\n";
  if (folder.empty()) {
    text += std::wstring(L"  \"qornpath\" under HKCU\\") + kSuitePluginsKey +
            L" is not set: the file is looked for in the root of the current drive\n";
  }
  if (!config.report.iniOpened) {
    text += L"  not read: the file cannot be opened (missing, a folder, or no access)\n";
  } else if (!config.report.iniReadComplete) {
    text += L"  read up to a read error; the entries before it count\n";
  } else {
    text += std::wstring(L"  read, ") +
            (commonProcess ? L"the lines before the \";extension\" marker"
                           : L"the lines after the \";extension\" marker") +
            L"\n";
  }
  text += std::wstring(L"registry list: HKCU\\") + kSuitePluginsKey + L"\\qorn, value \"" +
          config.report.registryValue + L"\"\n";

  text += L"blocked names (" + std::to_wstring(s.blockedNames.size()) + L"):\n";
  text += NameLines(config, false);
  text += L"version patterns (" + std::to_wstring(s.blockedVersionPatterns.size()) + L"):\n";
  text += NameLines(config, true);

  text += std::wstring(L"report-only list: HKCU\\") + kSuitePluginsKey + L"\\qorn, value \"" +
          config.report.reportOnlyValue + L"\" (loaded and reported on the debugger channel, "
          L"never refused for it; a name a refusing list holds too is refused and reported)\n";
  text += L"report-only names (" + std::to_wstring(s.reportOnlyNames.size()) + L"):\n";
  text += ReportOnlyLines(s);
  text += s.refusalReportsEnabled
              ? L"refusals: every refusal is reported on the debugger channel\n"
              : L"refusals: reported only for report-only names (\"reportrefusals\" is not \"1\")\n";

  text += L"protected system DLLs:";
  std::vector<std::wstring> systemDlls(s.systemDllNames.begin(), s.systemDllNames.end());
  std::sort(systemDlls.begin(), systemDlls.end());
  for (const std::wstring& name : systemDlls) text += L" " + Shown(name);
  text += s.systemDllProtectEnabled ? L"\n" : L"  (protection OFF: loaded as asked)\n";
  text += L"system directory: " +
          (s.systemDirectory.empty() ? std::wstring(L"(unknown: nothing is redirected)")
                                     : s.systemDirectory) +
          L"\n";
  text += L"system directory, ANSI form: " + Widened(s.systemDirectoryAnsi) + L"\n";
  text += policies ? PolicyLines() : UnreadLines();
  Out(text);
  return 0;
}
