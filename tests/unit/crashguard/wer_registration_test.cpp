// Registering the suite's WER module in-process, the suite folder found
// through InstallRoot. Each case runs in a process of its own, so the suite
// folder (computed once per process) is the one the case set up.
#include "crashguard/wer_registration.h"

#include <gtest/gtest.h>

#include "frame/exports.h"
#include "frame/interceptions.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

const std::wstring kResultKey = kWerResultKey;

class WerRegistration : public SuiteRegistryTest {
 protected:
  void SetUp() override {
    SuiteRegistryTest::SetUp();
    werHandlerRegistered = false;
  }
  void TearDown() override {
    werHandlerRegistered = false;
    SuiteRegistryTest::TearDown();
  }
  // A suite folder <root>\tolvane6 named by InstallRoot.
  std::wstring MakeSuiteFolder() {
    MakeDirectories(root / L"tolvane6");
    reg::SetString(reg::kCommon, L"InstallRoot", root.path());
    return root / L"tolvane6";
  }
  TempDir root;
};

TEST_F(WerRegistration, RecordsTheResultAsDecimalTextAndSetsTheGuard) {
  const std::wstring suite = MakeSuiteFolder();
  EXPECT_EQ(GetWerHandlerPath(), suite + L"\\werhandler.dll");
  _qorn_RegisterWERHandler();
  EXPECT_TRUE(werHandlerRegistered);
  EXPECT_EQ(reg::GetType(kResultKey, L"WerRet"), static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(reg::GetString(kResultKey, L"WerRet").value_or(L"<none>"), L"0");
}

TEST_F(WerRegistration, SecondCallWritesNothing) {
  MakeSuiteFolder();
  _qorn_RegisterWERHandler();
  ASSERT_TRUE(reg::GetString(kResultKey, L"WerRet").has_value());
  reg::DeleteValue(kResultKey, L"WerRet");
  _qorn_RegisterWERHandler();
  EXPECT_FALSE(reg::GetString(kResultKey, L"WerRet").has_value());
  EXPECT_TRUE(werHandlerRegistered);
}

TEST_F(WerRegistration, NoSuiteFolderWritesNothingButSetsTheGuard) {
  EXPECT_EQ(GetWerHandlerPath(), L"");
  _qorn_RegisterWERHandler();
  EXPECT_TRUE(werHandlerRegistered);
  EXPECT_FALSE(reg::KeyExists(kResultKey));
}

TEST_F(WerRegistration, UnregisterLeavesTheFlagAsItIs) {
  MakeSuiteFolder();
  _qorn_UnRegisterWERHandler();
  EXPECT_FALSE(werHandlerRegistered);
  _qorn_RegisterWERHandler();
  _qorn_UnRegisterWERHandler();
  EXPECT_TRUE(werHandlerRegistered);
  reg::DeleteValue(kResultKey, L"WerRet");
  _qorn_RegisterWERHandler();  // still registered as far as the guard goes
  EXPECT_FALSE(reg::GetString(kResultKey, L"WerRet").has_value());
}

}  // namespace
