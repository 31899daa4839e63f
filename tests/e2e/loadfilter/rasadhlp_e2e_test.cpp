// The rasadhlp.dll fix in the word processor, with a small rasadhlp.dll in
// the prefix's system directory and Wine's per-application version setting
// choosing the system version the process sees.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "load_filter_host_fixture.h"

namespace {

// The executable's name is appended directly, so the closing backslash has to stay: "dovra.exe"
// gives Software\Wine\AppDefaults\dovra.exe.
const wchar_t kAppDefaults[] = L"Software\\Wine\\AppDefaults\\";
// Mixed case, to check that the name is matched without regard to case. No test here creates this
// folder, so an "ok" line for this path means that another copy was loaded.
const std::string kRequest = "C:\\Any\\Dir\\RasAdHlp.DLL";

// The DLLs are only placed here; the actions of each test decide which of them the host loads.
class Rasadhlp : public LoadFilterHost {
 protected:
  void SetUp() override {
    LoadFilterHost::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the system
    // directory would still be written to.
    if (IsSkipped()) return;
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    systemCopy_ = std::wstring(system) + L"\\rasadhlp.dll";
    ASSERT_TRUE(CopyFileTo(BinFile(L"lf_no_version.dll"), systemCopy_));
    PlaceDll(L"sorvanex.dll");
    PlaceDll(L"dovramain.dll");
    PlaceDll(L"pagromain.dll");
  }
  void TearDown() override {
    // This copy lies outside the case's folder, so it needs a deletion of its own.
    DeleteFileW(systemCopy_.c_str());
    LoadFilterHost::TearDown();
  }
  // Wine's version for one executable name; removed again after the case.
  void SetWindowsVersion(const std::wstring& exeName, const wchar_t* version) {
    const std::wstring key = kAppDefaults + exeName;
    AlsoRemove(key);
    ASSERT_TRUE(reg::SetString(key, L"Version", version));
  }
  std::string Fixed() const { return "ok " + Lower(SystemDirectoryA()) + "\\rasadhlp.dll"; }

 private:
  std::wstring systemCopy_;
};

struct FixCase {
  const char* why;
  const wchar_t* exeName;
  const wchar_t* arguments;
  std::vector<std::string> loadFirst;  // DLLs of the case folder loaded before the request
  const wchar_t* windowsVersion;       // null: the prefix's own
  bool fixerOff;
  std::string request;
  bool fixed;
};

TEST_F(Rasadhlp, FixedOnlyInItsNarrowSituation) {
  // Each row after the first departs from it in a single field, so a wrong result points to that
  // condition. All three DLLs lie in the case folder in every row, so the "not loaded" row shows
  // that a file on disk is not enough.
  const std::vector<FixCase> cases = {
      {"word processor, /sorvane, Windows 7", L"dovra.exe", L" /sorvane", {"sorvanex.dll"},
       L"win7", false, kRequest, true},
      {"recover instead of /sorvane", L"dovra.exe", L" recover", {"sorvanex.dll"}, L"win7", false,
       kRequest, true},
      {"/sorvane followed by more", L"dovra.exe", L" /sorvanefoo", {"sorvanex.dll"}, L"win7",
       false, kRequest, true},
      {"bare name", L"dovra.exe", L" /sorvane", {"sorvanex.dll"}, L"win7", false, "rasadhlp",
       true},
      {"neither word", L"dovra.exe", L" /other", {"sorvanex.dll"}, L"win7", false, kRequest,
       false},
      {"sorvanex.dll not loaded", L"dovra.exe", L" /sorvane", {}, L"win7", false, kRequest,
       false},
      {"an application module loaded", L"dovra.exe", L" /sorvane",
       {"sorvanex.dll", "dovramain.dll"}, L"win7", false, kRequest, false},
      {"another application module loaded", L"dovra.exe", L" /sorvane",
       {"pagromain.dll", "sorvanex.dll"}, L"win7", false, kRequest, false},
      {"other executable", L"cartu.exe", L" /sorvane", {"sorvanex.dll"}, L"win7", false, kRequest,
       false},
      {"Windows 10", L"dovra.exe", L" /sorvane", {"sorvanex.dll"}, L"win10", false, kRequest,
       false},
      {"Windows Vista (6.0)", L"dovra.exe", L" /sorvane", {"sorvanex.dll"}, L"vista", false,
       kRequest, false},
      {"fixer switched off", L"dovra.exe", L" /sorvane", {"sorvanex.dll"}, L"win7", true,
       kRequest, false},
      {"backup name is another base name", L"dovra.exe", L" /sorvane", {"sorvanex.dll"}, L"win7",
       false, "C:\\Any\\Dir\\rasadhlp.dll.bak", false},
  };
  for (const FixCase& c : cases) {
    SCOPED_TRACE(c.why);
    SetWindowsVersion(c.exeName, c.windowsVersion);
    if (c.fixerOff) {
      ASSERT_TRUE(reg::SetString(reg::kCommon, L"disablerasadhlpfixer", L"1"));
    } else {
      // The rows share one registry. The last row follows the switched-off one, and with the value
      // left behind it would pass because of the switch and not because of its name.
      reg::DeleteValue(reg::kCommon, L"disablerasadhlpfixer");
    }
    std::string actions = "os|";
    for (const std::string& dll : c.loadFirst) actions += "call,k32w," + DirA() + "\\" + dll + "|";
    actions += "call,k32exw," + c.request + "|free|call,kbexw," + c.request + "|free";
    const HostResult run = Run(actions, c.exeName, c.arguments);
    const std::vector<std::string> lines = FoldedLines(run, "call: ");
    ASSERT_EQ(lines.size(), c.loadFirst.size() + 2) << run.output;
    for (size_t i = 0; i < c.loadFirst.size(); ++i) {
      // A preload that failed could let a row that expects no fix pass for the wrong reason.
      EXPECT_EQ(lines[i].rfind("ok ", 0), 0u) << lines[i];
    }
    for (size_t i = c.loadFirst.size(); i < lines.size(); ++i) {
      SCOPED_TRACE(i == c.loadFirst.size() ? "kernel32 LoadLibraryExW" : "Kernelbase LoadLibraryExW");
      // 126 is ERROR_MOD_NOT_FOUND: the request went on as asked and found no file. A refusal by
      // policy would show as 1260.
      EXPECT_EQ(lines[i], c.fixed ? Fixed() : "null 126");
    }
  }
}

// The version rows above mean something only if the setting takes effect in the host. The expected
// flags fit "at least 6.1" and "at least 6.2": Windows 7 is 6.1, so 1 and 0; Vista is 6.0, so 0
// and 0.
TEST_F(Rasadhlp, WindowsVersionSettingReachesTheHost) {
  const struct {
    const wchar_t* version;
    const char* expected;
  } versions[] = {{L"win7", "61=1 62=0"}, {L"win10", "61=1 62=1"}, {L"vista", "61=0 62=0"}};
  for (const auto& v : versions) {
    SCOPED_TRACE(Utf8(v.version));
    SetWindowsVersion(L"dovra.exe", v.version);
    EXPECT_EQ(Run("os", L"dovra.exe").Line("os: "), v.expected);
  }
}

// The fix is the Ex W forms' own step: called directly, the other forms pass
// the request on. End to end every entry point reaches the fix, because the
// system hands each of them on to the diverted Kernelbase LoadLibraryExW.
TEST_F(Rasadhlp, OnlyTheExWFormsFixButEveryEntryPointReachesThem) {
  SetWindowsVersion(L"dovra.exe", L"win7");
  std::string actions = "call,k32w," + DirA() + "\\sorvanex.dll|";
  for (const char* entry : kEntryPoints) {
    actions += std::string("direct,") + entry + "," + kRequest + "|";
  }
  for (const char* entry : kEntryPoints) {
    actions += std::string("call,") + entry + "," + kRequest + "|free|";
  }
  const HostResult run = Run(actions, L"dovra.exe", L" /sorvane");
  const std::vector<std::string> direct = run.Lines("direct: ");
  ASSERT_EQ(direct.size(), 8u) << run.output;
  const std::string redirect = "redirect " + SystemDirectoryA() + "\\rasadhlp.dll";
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(kEntryPoints[i]);
    // Picks names such as k32exw and kbexw; k32w and kbexa do not contain "exw".
    const bool exW = std::string(kEntryPoints[i]).find("exw") != std::string::npos;
    EXPECT_EQ(direct[i], exW ? redirect : "pass");
  }
  const std::vector<std::string> calls = FoldedLines(run, "call: ");
  ASSERT_EQ(calls.size(), 9u) << run.output;
  for (size_t i = 1; i < 9; ++i) {
    SCOPED_TRACE(kEntryPoints[i - 1]);
    EXPECT_EQ(calls[i], Fixed());
  }
}

}  // namespace
