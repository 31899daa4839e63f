// qorn-config: what the module would configure in a process of either role
// (show), and what its load filter would do with one request and why
// (explain). Both are answered by the module's own code.
//
// Exit codes: 0 done, 2 bad arguments.
#include <windows.h>

#include <string>
#include <vector>

#include "config_text.h"
#include "common/console_text.h"
#include "role_configuration.h"

namespace {

constexpr int kBadArguments = 2;

const wchar_t kUsage[] =
    L"usage: qorn-config show [--role common|extension] [--policy]\n"
    L"           the switches, the INI file and the registry list read, the blocked names\n"
    L"           with the source of each, the version patterns, the protected system DLLs\n"
    L"           and the system directory, as a process of that role builds them, and\n"
    L"           the values the module passes over (the wrong type, too long)\n"
    L"           --policy: every value the administrative templates set, with the\n"
    L"           policy that sets it and the state of that policy it shows\n"
    L"       qorn-config explain NAME [--role common|extension]\n"
    L"           what the load filter does with a request for NAME in a process of that\n"
    L"           role (refused, redirected or passed on) and why\n"
    L"       qorn-config --version\n"
    L"           the version of the tool (and of the module it was built with)\n"
    L"       --role picks the role; without it: extension, the role of an ordinary\n"
    L"       process such as this tool's own. The registry of the current user and\n"
    L"       the files are read as they are now.\n";

// Writes to the error stream and returns the exit code, so a caller can end with "return
// Usage(...)". An empty problem prints the usage text alone, as for a call with no command.
int Usage(const std::wstring& problem) {
  if (!problem.empty()) Err(L"qorn-config: " + problem + L"\n");
  Err(kUsage);
  return kBadArguments;
}

}  // namespace

std::wstring RoleText(bool commonProcess) {
  return commonProcess ? L"common process" : L"extension process";
}

// Merges entries of one kind by exact name, keeping the order in which names and origins first
// appear. Entries foo from source A, bar from A, foo from B and foo from A again give foo with A
// and B, then bar with A.
std::vector<ReportedName> ReportedNames(const SettingsReport& report, bool versionPatterns) {
  std::vector<ReportedName> names;
  for (const SettingsReport::Entry& entry : report.entries) {
    if (entry.versionPattern != versionPatterns) continue;
    ReportedName* found = nullptr;
    for (ReportedName& known : names) {
      if (known.name == entry.name) found = &known;
    }
    // Growing the vector can move its elements, so this pointer is good only for the current
    // entry; it is searched for afresh on each round.
    if (!found) found = &names.emplace_back(ReportedName{entry.name, {}});
    bool seen = false;
    for (NameOrigin origin : found->origins) seen = seen || origin == entry.origin;
    if (!seen) found->origins.push_back(entry.origin);
  }
  return names;
}

std::wstring OriginsText(const ReportedName& entry, const SettingsReport& report) {
  std::wstring text;
  for (NameOrigin origin : entry.origins) {
    if (!text.empty()) text += L", ";
    text += OriginText(origin, report.registryValue);
  }
  return text;
}

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> args(argv + 1, argv + argc);
  if (args.empty()) return Usage(L"");
  const std::wstring command = args[0];
  if (command == L"help" || command == L"--help" || command == L"-h" || command == L"/?") {
    Out(kUsage);
    return 0;
  }
  // The build defines both texts from the project's VERSION file.
  if (command == L"--version") {
    if (args.size() != 1) return Usage(L"--version takes nothing else");
    Out(L"qorn-config " QORN_VERSION_TEXT L" (" QORN_ARCH_TEXT L")\n");
    return 0;
  }
  bool commonProcess = false;
  bool roleGiven = false;
  bool policies = false;
  std::vector<std::wstring> operands;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == L"--role") {
      if (roleGiven) return Usage(L"--role given twice");
      if (i + 1 == args.size()) return Usage(L"--role needs common or extension");
      const std::wstring& role = args[++i];
      if (role == L"common") {
        commonProcess = true;
      } else if (role != L"extension") {
        return Usage(L"unknown role \"" + role + L"\" (common or extension)");
      }
      roleGiven = true;
    } else if (args[i] == L"--policy") {
      if (policies) return Usage(L"--policy given twice");
      policies = true;
    } else if (args[i].starts_with(L"--")) {
      return Usage(L"unknown option " + args[i]);
    } else {
      operands.push_back(args[i]);
    }
  }
  if (command == L"show") {
    if (!operands.empty()) return Usage(L"show takes no NAME");
    return Show(commonProcess, policies);
  }
  if (command == L"explain") {
    if (operands.size() != 1) return Usage(L"explain takes exactly one NAME");
    if (operands[0].empty()) return Usage(L"NAME is empty");
    if (policies) return Usage(L"--policy is an option of show");
    return Explain(operands[0], commonProcess);
  }
  return Usage(L"unknown command \"" + command + L"\"");
}
