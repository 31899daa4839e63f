// Which registry view the module reads its install location from, in the
// 64-bit prefix where 32-bit processes run under WoW64. The value is written in
// one view only; the host (of this test's architecture) reports what it found.
// Machine-wide values count only in the 32-bit view, where the suite's 32-bit
// installer writes them, for the 32-bit and the 64-bit module alike; the
// user's Software tree is one tree for both views.
#include <windows.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/host_process.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

const wchar_t kInstallKey[] = L"SOFTWARE\\Dravelin\\Tolvane\\6.0\\Common";
const wchar_t kMachineSuiteRoot[] = L"SOFTWARE\\Dravelin";

bool WriteInView(HKEY root, REGSAM view, const std::wstring& value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(root, kInstallKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE | view, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const LONG status = RegSetValueExW(key, L"InstallRoot", 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(value.c_str()),
                                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

bool ReadableInView(HKEY root, REGSAM view) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, kInstallKey, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) {
    return false;
  }
  const bool found =
      RegQueryValueExW(key, L"InstallRoot", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(key);
  return found;
}

void DeleteMachineTree(REGSAM view) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMachineSuiteRoot, 0, KEY_ALL_ACCESS | view, &key) ==
      ERROR_SUCCESS) {
    RegDeleteTreeW(key, nullptr);
    RegCloseKey(key);
  }
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kMachineSuiteRoot, view, 0);
}

struct ViewCase {
  const char* name;
  HKEY root;
  REGSAM writtenView;
  REGSAM otherView;
  bool found;
};
void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

class RegistryView : public SuiteRegistryTest, public ::testing::WithParamInterface<ViewCase> {
 protected:
  void SetUp() override {
    SuiteRegistryTest::SetUp();
    DeleteMachineTree(KEY_WOW64_32KEY);
    DeleteMachineTree(KEY_WOW64_64KEY);
  }
  void TearDown() override {
    DeleteMachineTree(KEY_WOW64_32KEY);
    DeleteMachineTree(KEY_WOW64_64KEY);
    SuiteRegistryTest::TearDown();
  }
  TempDir dir;
};

TEST_P(RegistryView, InstallRootIsFoundOnlyInTheSuitesView) {
  const ViewCase& c = GetParam();
  TempDir root;
  MakeDirectories(root / L"tolvane6");
  ASSERT_TRUE(WriteInView(c.root, c.writtenView, root.path()));
  // The machine's Software tree really has two views here; the user's has one.
  EXPECT_EQ(ReadableInView(c.root, c.otherView), c.root == HKEY_CURRENT_USER);

  const std::wstring exe = PlaceHost(dir.path(), L"tool.exe", L"probe_host.exe", false);
  const HostResult run = RunHost(exe, Quoted(exe), WithActions(L"suitedir"));
  ASSERT_TRUE(run.started);
  const std::string expected = c.found ? "[" + Utf8(root / L"tolvane6") + "]" : "[]";
  EXPECT_EQ(run.Line("suitedir: "), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Views, RegistryView,
    ::testing::Values(
        ViewCase{"MachineIn32BitView", HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, KEY_WOW64_64KEY, true},
        ViewCase{"MachineIn64BitView", HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, KEY_WOW64_32KEY, false},
        ViewCase{"UserThrough32BitView", HKEY_CURRENT_USER, KEY_WOW64_32KEY, KEY_WOW64_64KEY, true},
        ViewCase{"UserThrough64BitView", HKEY_CURRENT_USER, KEY_WOW64_64KEY, KEY_WOW64_32KEY, true}),
    [](const ::testing::TestParamInfo<ViewCase>& info) { return std::string(info.param.name); });

}  // namespace
