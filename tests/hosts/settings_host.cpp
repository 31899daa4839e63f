// A host process that shows what GetProtectionSettings() built in it. Tests
// copy it under the executable name a case needs and start it with the
// command line the case needs. It runs the actions listed in
// QORN_HOST_ACTIONS ("|"-separated) and prints one line per action,
// "<verb>: <result>"; without the variable it runs all of them:
//   role        the process role after construction
//   switches    runtime=<0|1> systemdll=<0|1> rasadhlp=<0|1>
//   blocked     blockedNames, sorted, each in brackets
//   patterns    blockedVersionPatterns, sorted, each in brackets
//   systemdlls  systemDllNames, sorted, each in brackets
//   systemdir   [systemDirectory] [systemDirectoryAnsi]
// Units outside printable ASCII are printed as \xHHHH.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "role/process_role.h"
#include "settings/protection_settings.h"

#include "host_actions.h"

namespace {

std::string Escaped(const std::wstring& text) {
  std::string out;
  for (wchar_t unit : text) {
    if (unit >= 0x20 && unit < 0x7F && unit != L'\\') {
      out.push_back(static_cast<char>(unit));
    } else if (unit == L'\\') {
      out += "\\\\";
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%04X", static_cast<unsigned>(unit));
      out += hex;
    }
  }
  return out;
}

std::string Sorted(const DllNameSet& names) {
  std::vector<std::wstring> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (const std::wstring& name : sorted) {
    if (!out.empty()) out.push_back(' ');
    out += "[" + Escaped(name) + "]";
  }
  return out;
}

}  // namespace

int main() {
  const ProtectionSettings& settings = GetProtectionSettings();
  wchar_t buffer[32768] = {};
  GetEnvironmentVariableW(L"QORN_HOST_ACTIONS", buffer, 32767);
  std::wstring actions(buffer);
  if (actions.empty()) actions = L"role|switches|blocked|patterns|systemdlls|systemdir";
  for (const std::wstring& verb : Split(actions, L'|')) {
    if (verb == L"role") {
      std::printf("role: common=%d\n", IsCommonProcess() ? 1 : 0);
    } else if (verb == L"switches") {
      std::printf("switches: runtime=%d systemdll=%d rasadhlp=%d\n",
                  settings.runtimeProtectEnabled ? 1 : 0,
                  settings.systemDllProtectEnabled ? 1 : 0, settings.rasadhlpFixerEnabled ? 1 : 0);
    } else if (verb == L"blocked") {
      std::printf("blocked: %s\n", Sorted(settings.blockedNames).c_str());
    } else if (verb == L"patterns") {
      std::printf("patterns: %s\n", Sorted(settings.blockedVersionPatterns).c_str());
    } else if (verb == L"systemdlls") {
      std::printf("systemdlls: %s\n", Sorted(settings.systemDllNames).c_str());
    } else if (verb == L"systemdir") {
      std::wstring ansi;
      for (char byte : settings.systemDirectoryAnsi) ansi.push_back(static_cast<unsigned char>(byte));
      std::printf("systemdir: [%s] [%s]\n", Escaped(settings.systemDirectory).c_str(),
                  Escaped(ansi).c_str());
    } else {
      std::printf("%s: unknown action\n", Escaped(verb).c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
