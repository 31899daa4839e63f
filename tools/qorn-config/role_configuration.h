#pragma once
// The settings a process of one role would build, together with the report of
// where each entry came from. Built by the module's own constructor, so the
// tool can never read the sources differently from the module.
#include <string>
#include <vector>

#include "settings/protection_settings.h"
#include "settings/settings_report.h"

struct RoleConfiguration {
  explicit RoleConfiguration(bool common) : commonProcess(common), settings(common, &report) {}
  RoleConfiguration(const RoleConfiguration&) = delete;
  RoleConfiguration& operator=(const RoleConfiguration&) = delete;

  bool commonProcess;
  SettingsReport report;  // before `settings`: filled while it is built
  ProtectionSettings settings;
};

// One entry of a set with every source that supplied it, in the order the
// sources were read.
struct ReportedName {
  std::wstring name;
  std::vector<NameOrigin> origins;
};
std::vector<ReportedName> ReportedNames(const SettingsReport& report, bool versionPatterns);

std::wstring RoleText(bool commonProcess);
std::wstring OriginsText(const ReportedName& entry, const SettingsReport& report);

// `policies`: beside each value of the administrative templates, the policy
// that sets it.
int Show(bool commonProcess, bool policies);
int Explain(const std::wstring& name, bool commonProcess);
// The image-mapping step's answer for the file a request names, as lines.
std::vector<std::wstring> ExplainImageMapping(const std::wstring& name,
                                              const ProtectionSettings& settings);
