// Protected system DLLs as a host process sees them: requests from other
// folders load the system directory's copy.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "load_filter_host_fixture.h"

namespace {

struct SystemCase {
  const char* why;
  std::string name;
  std::string expected;  // lower-cased "ok <path>" or "null <error>"
};

class SystemDlls : public LoadFilterHost {
 protected:
  void Check(const std::vector<SystemCase>& cases, const std::string& entry) {
    std::string actions;
    for (const SystemCase& c : cases) actions += "call," + entry + "," + c.name + "|free|";
    const HostResult run = Run(actions);
    const std::vector<std::string> lines = FoldedLines(run, "call: ");
    ASSERT_EQ(lines.size(), cases.size()) << run.output;
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(std::string(cases[i].why) + " via " + entry);
      EXPECT_EQ(lines[i], cases[i].expected);
    }
  }
};

TEST_F(SystemDlls, RequestsFromElsewhereLoadTheSystemCopy) {
  PlaceDll(L"app\\shcore.dll");
  PlaceDll(L"app\\WinHttp.dll");
  const std::string d = DirA();
  const std::string sys = "ok " + Lower(SystemDirectoryA());
  const std::vector<SystemCase> cases = {
      {"other folder", d + "\\app\\shcore.dll", sys + "\\shcore.dll"},
      {"upper case", d + "\\APP\\SHCORE.DLL", sys + "\\shcore.dll"},
      {"forward slashes", Lower(d) + "/app/WinHttp.dll", sys + "\\winhttp.dll"},
      {"bare name", "winhttp", sys + "\\winhttp.dll"},
      {"already in the system directory", SystemDirectoryA() + "\\shcore.dll",
       sys + "\\shcore.dll"},
  };
  for (const char* entry : kEntryPoints) Check(cases, entry);
}

TEST_F(SystemDlls, SwitchedOffTheyLoadAsAsked) {
  ASSERT_TRUE(reg::SetString(reg::kCommon, L"disablesystemdllprotect", L"1"));
  PlaceDll(L"app\\shcore.dll");
  PlaceDll(L"app\\menushell.dll");
  const std::string d = DirA();
  const std::vector<SystemCase> cases = {
      {"protection off", d + "\\app\\shcore.dll", "ok " + Lower(d) + "\\app\\shcore.dll"},
      {"blocked names still refused", d + "\\app\\menushell.dll", "null 1260"},
  };
  for (const char* entry : kEntryPoints) Check(cases, entry);
}

// A short folder at the root of the drive, so that the requested file itself
// can exist while the joined system path would pass 259 units.
class LongSystemPath : public SystemDlls {
 protected:
  void SetUp() override {
    SystemDlls::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(MakeDirectories(kFolder));
  }
  void TearDown() override {
    RemoveTree(kFolder);
    SystemDlls::TearDown();
  }
  const std::wstring kFolder = L"C:\\qornlf";
};

TEST_F(LongSystemPath, JoinedPathOverTheLimitIsNotRedirected) {
  const std::string sys = SystemDirectoryA();
  // shcore.<a...>: the base name stays shcore however long the extension.
  const auto fileOfJoinedLength = [&](size_t joined) {
    return "shcore." + std::string(joined - sys.size() - 1 - 7, 'a');
  };
  const std::string fits = fileOfJoinedLength(259);
  const std::string tooLong = fileOfJoinedLength(260);
  const std::wstring tooLongPath = kFolder + L"\\" + std::wstring(tooLong.begin(), tooLong.end());
  ASSERT_TRUE(CopyFileTo(BinFile(L"lf_no_version.dll"), tooLongPath));
  const std::string folder = "C:\\qornlf\\";
  // Passed on as asked, the file it names is mapped, and the image step
  // refuses it as a protected name on a file that is not the system's copy;
  // with that step off it loads as asked.
  const std::vector<SystemCase> cases = {
      // Redirected to a system path that does not exist.
      {"joined path of 259 units", folder + fits, "null 126"},
      {"joined path of 260 units is passed on as asked", folder + tooLong, "null 1260"},
  };
  for (const char* entry : {"k32w", "k32exw", "kbw", "kbexw"}) Check(cases, entry);
  ASSERT_TRUE(reg::SetString(reg::kCommon, L"disableimagefilter", L"1"));
  const std::vector<SystemCase> stepOff = {
      {"joined path of 259 units", folder + fits, "null 126"},
      {"joined path of 260 units loads as asked", folder + tooLong,
       "ok " + Lower(folder + tooLong)},
  };
  for (const char* entry : {"k32w", "k32exw", "kbw", "kbexw"}) Check(stepOff, entry);
}

}  // namespace
