// Every allocation of the settings' construction, with an INI file and the
// registry lists present, made to fail in turn: nothing escapes, the switches
// hold, and what is lost is lost from one source only, the one that was
// being read; everything else is as a construction with memory to spare
// builds it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "alloc_hook.h"
#include "role/process_role.h"
#include "settings/protection_settings.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

class SettingsFaults : public SuiteRegistryTest {
 protected:
  void SetUp() override {
    SuiteRegistryTest::SetUp();
    ASSERT_TRUE(WriteFileBytes(dir / L"qorn.ini",
                               "commonname\n;extension\nIniOne\nini-two-with-a-long-name.dll\n"
                               "inipat*1.2.3.4\n"));
    ASSERT_TRUE(reg::SetString(reg::kPlugins, L"qornpath", dir.path()));
    ASSERT_TRUE(reg::SetString(reg::kPlugins + L"\\qorn", L"Extension",
                               L"RegOne;;reg-two-with-a-long-name;"));
    ASSERT_TRUE(reg::SetString(reg::kCommon, L"disablerasadhlpfixer", L"1"));
  }
  TempDir dir;
};

bool Has(const DllNameSet& set, const wchar_t* name) { return set.count(name) == 1; }

bool SubsetOf(const DllNameSet& part, const DllNameSet& whole) {
  for (const std::wstring& name : part) {
    if (!whole.count(name)) return false;
  }
  return true;
}

// Which of the construction's sources lost something against `full`.
std::vector<std::string> SourcesShort(const ProtectionSettings& s, const ProtectionSettings& full) {
  std::vector<std::string> shortOf;
  if (s.runtimeProtectEnabled != full.runtimeProtectEnabled ||
      s.systemDllProtectEnabled != full.systemDllProtectEnabled ||
      s.rasadhlpFixerEnabled != full.rasadhlpFixerEnabled) {
    shortOf.push_back("switches");
  }
  if (!Has(s.blockedNames, L"menushell")) shortOf.push_back("built-in name");
  if (!Has(s.blockedNames, L"inione") || !Has(s.blockedNames, L"ini-two-with-a-long-name.dll") ||
      s.blockedVersionPatterns != full.blockedVersionPatterns) {
    shortOf.push_back("INI file");
  }
  if (!Has(s.blockedNames, L"regone") || !Has(s.blockedNames, L"reg-two-with-a-long-name")) {
    shortOf.push_back("registry list");
  }
  if (s.systemDirectory != full.systemDirectory ||
      s.systemDirectoryAnsi != full.systemDirectoryAnsi) {
    shortOf.push_back("system directory");
  }
  if (s.systemDllNames != full.systemDllNames) shortOf.push_back("system DLL names");
  return shortOf;
}

TEST_F(SettingsFaults, EveryAllocationFailingCostsOneSourceAtMost) {
  const ProtectionSettings full(false);
  ASSERT_EQ(full.blockedNames.size(), 5u);
  ASSERT_EQ(full.blockedVersionPatterns.size(), 1u);
  ASSERT_FALSE(full.rasadhlpFixerEnabled);
  ASSERT_FALSE(full.systemDirectory.empty());

  std::optional<ProtectionSettings> settings;
  const long allocations = alloc_hook::Count([&] { settings.emplace(false); });
  ASSERT_GT(allocations, 0);
  for (long n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations));
    settings.reset();
    bool reached = false;
    try {
      reached = alloc_hook::FailAt(n, [&] { settings.emplace(false); });
    } catch (...) {
      ADD_FAILURE() << "an exception left the construction";
      continue;
    }
    EXPECT_TRUE(reached);
    ASSERT_TRUE(settings.has_value());
    // Never more than was there to read, and never more than one source short.
    EXPECT_TRUE(SubsetOf(settings->blockedNames, full.blockedNames));
    EXPECT_TRUE(SubsetOf(settings->blockedVersionPatterns, full.blockedVersionPatterns));
    const std::vector<std::string> shortOf = SourcesShort(*settings, full);
    EXPECT_LE(shortOf.size(), 1u) << ::testing::PrintToString(shortOf);
    // A failed directory read leaves both forms empty, never one of them.
    EXPECT_EQ(settings->systemDirectory.empty(), settings->systemDirectoryAnsi.empty());
  }
}

TEST_F(SettingsFaults, TheRoleIsWorkedOutWithoutAllocating) {
  // Its first call runs inside the module's start-up.
  EXPECT_EQ(alloc_hook::Count([] { IsCommonProcess(); }), 0);
}

}  // namespace
