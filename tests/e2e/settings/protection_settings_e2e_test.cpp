// What GetProtectionSettings() builds in a real host process: each role reads
// its own part of the same INI file and its own registry list.
#include <gtest/gtest.h>

#include "support/host_process.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

const std::wstring kListKey = reg::kPlugins + L"\\qorn";

// The expected strings are what the host prints after each label: entries in lower case, each in
// brackets.
struct RoleCase {
  const char* why;
  const wchar_t* exeName;
  const wchar_t* arguments;  // after the quoted executable path
  const char* role;
  const char* blocked;
  const char* patterns;
};

// [menushell] is in neither the INI file nor the registry lists below; it is built in and appears
// for both roles.
const RoleCase kRoleCases[] = {
    {"switch of a suite application", L"other.exe", L" /cartu ", "common=1",
     "[common-ini] [common-reg] [menushell]", "[common*1.2.3.4]"},
    {"launcher with nothing after it", L"haldrin.exe", L"", "common=1",
     "[common-ini] [common-reg] [menushell]", "[common*1.2.3.4]"},
    {"switch without its blank", L"other.exe", L" /cartu", "common=0",
     "[ext *1.0.0.0] [ext-ini] [ext-reg] [menushell]", "[ext*5.6.7.8]"},
    {"anything else", L"stranger.exe", L" a b", "common=0",
     "[ext *1.0.0.0] [ext-ini] [ext-reg] [menushell]", "[ext*5.6.7.8]"},
};

class SettingsInHost : public SuiteRegistryTest {};

TEST_F(SettingsInHost, EachRoleReadsItsOwnParts) {
  TempDir config;
  WriteFileBytes(config / L"qorn.ini",
                 "Common-Ini\r\nCommon*1.2.3.4\r\n;extension\r\nExt-Ini\r\nExt*5.6.7.8\r\n");
  reg::SetString(reg::kPlugins, L"qornpath", config.path());
  reg::SetString(kListKey, L"Common", L"Common-Reg;;");
  reg::SetString(kListKey, L"Extension", L";Ext-Reg;Ext *1.0.0.0");
  for (const RoleCase& c : kRoleCases) {
    SCOPED_TRACE(c.why);
    // A new folder per role, while the INI folder and the registry stay the same for all rows.
    TempDir dir;
    const std::wstring exe = PlaceHost(dir.path(), c.exeName, L"settings_host.exe", false);
    const HostResult run = RunHost(exe, Quoted(exe) + c.arguments);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.Line("role: "), c.role);
    EXPECT_EQ(run.Line("blocked: "), c.blocked);
    EXPECT_EQ(run.Line("patterns: "), c.patterns);
    EXPECT_EQ(run.Line("switches: "), "runtime=1 systemdll=1 rasadhlp=1");
  }
}

TEST_F(SettingsInHost, DefaultsAndSwitchesWithoutLists) {
  TempDir dir;
  const std::wstring exe = PlaceHost(dir.path(), L"pelno.exe", L"settings_host.exe", false);
  // No INI path and no lists are set yet, so this run shows the defaults: the protections on, and
  // only the built-in name blocked.
  HostResult run = RunHost(exe, Quoted(exe));
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.Line("role: "), "common=1");
  EXPECT_EQ(run.Line("switches: "), "runtime=1 systemdll=1 rasadhlp=1");
  EXPECT_EQ(run.Line("blocked: "), "[menushell]");
  EXPECT_EQ(run.Line("patterns: "), "");
  EXPECT_EQ(run.Line("systemdlls: "), "[shcore] [winhttp]");
  // The literal's escaped backslashes stand for doubled ones in the output.
  EXPECT_EQ(run.Line("systemdir: "), "[C:\\\\windows\\\\system32] [C:\\\\windows\\\\system32]");

  reg::SetString(reg::kCommon, L"disablesystemdllprotect", L"1");
  // Only an exact "1" counts. The trailing blank leaves rasadhlp at 1, while the plain "1" above
  // turns systemdll to 0.
  reg::SetString(reg::kCommon, L"disablerasadhlpfixer", L"1 ");
  // Settings are read by the new process, so the host is started again after the registry change.
  run = RunHost(exe, Quoted(exe));
  EXPECT_EQ(run.Line("switches: "), "runtime=1 systemdll=0 rasadhlp=1");
}

}  // namespace
