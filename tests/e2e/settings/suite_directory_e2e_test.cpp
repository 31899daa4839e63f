// Where a host process finds the suite's folder: beside its executable
// (lorvin.dll), else through InstallRoot or Version in HKCU, then HKLM.
#include <gtest/gtest.h>

#include "support/host_process.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

// Runs a probe host in a fresh temporary folder and compares the folder it prints with the one
// expected from the registry values and the folders on disk. A test sets the values and creates
// the folders first and calls RunSuiteDir last, because the host process starts only there. The
// expected path goes through Bracketed, so finding no folder reads as "[]".
class SuiteDirectory : public SuiteRegistryTest {
 protected:
  std::string RunSuiteDir(const std::wstring& actions = L"suitedir") {
    const HostResult run = RunHost(exe, Quoted(exe), WithActions(actions));
    EXPECT_TRUE(run.started);
    return run.Line("suitedir: ");
  }
  std::string Bracketed(const std::wstring& path) { return "[" + Utf8(path) + "]"; }

  TempDir dir;
  // Built from dir.path(), so it must stay declared after dir: members are initialised in
  // declaration order.
  std::wstring exe = PlaceHost(dir.path(), L"tool.exe", L"probe_host.exe", false);
};

TEST_F(SuiteDirectory, LorvinBesideTheExecutableWins) {
  // An empty file is enough here, and it must win over the usable InstallRoot set below.
  WriteFileBytes(dir / L"lorvin.dll", "");
  TempDir other;
  MakeDirectories(other / L"tolvane6");
  reg::SetString(reg::kCommon, L"InstallRoot", other.path());
  EXPECT_EQ(RunSuiteDir(), Bracketed(dir.path()));
}

TEST_F(SuiteDirectory, InstallRootWithTolvane6) {
  TempDir root;
  MakeDirectories(root / L"tolvane6");
  reg::SetString(reg::kCommon, L"InstallRoot", root.path());
  EXPECT_EQ(RunSuiteDir(), Bracketed(root / L"tolvane6"));
}

TEST_F(SuiteDirectory, MissingInstallRootFallsBackToVersionBesideTheExecutable) {
  reg::SetString(reg::kCommon, L"InstallRoot", dir / L"no-such-folder");
  reg::SetString(reg::kCommon, L"Version", L"1.2");
  MakeDirectories(dir / L"1.2\\tolvane6");
  EXPECT_EQ(RunSuiteDir(), Bracketed(dir / L"1.2\\tolvane6"));
}

TEST_F(SuiteDirectory, VersionCandidateIsTestedWithTolvane6Appended) {
  reg::SetString(reg::kCommon, L"Version", L"1.2");
  MakeDirectories(dir / L"1.2");  // the candidate exists, its tolvane6 does not
  EXPECT_EQ(RunSuiteDir(), "[]");
}

TEST_F(SuiteDirectory, NothingFoundIsEmpty) { EXPECT_EQ(RunSuiteDir(), "[]"); }

TEST_F(SuiteDirectory, ComputedOnceEvenIfTheFolderAppearsLater) {
  const std::wstring lorvin = dir / L"lorvin.dll";
  // Both queries run in one process, with lorvin.dll's path touched in between, so the second
  // shows whether the first answer was kept.
  const HostResult run = RunHost(
      exe, Quoted(exe), WithActions(L"suitedir|touch," + lorvin + L"|suitedir"));
  const auto lines = run.Lines("suitedir: ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[]");
  EXPECT_EQ(lines[1], "[]");
}

}  // namespace
