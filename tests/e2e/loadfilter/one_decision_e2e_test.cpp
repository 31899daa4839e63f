// A request is decided once on its way through the diverted entry points; the
// answers are those of a decision at every entry. Every entry point against
// every kind of request, loads made from a DllMain while another load is
// under way on the same thread, and DLLs asked for by their 8.3 short names.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "load_filter_host_fixture.h"

namespace {

const wchar_t kAppDefaults[] = L"Software\\Wine\\AppDefaults\\dovra.exe";
// A block list's refusal calls nothing and gives the policy block's error
// code, also when a version read decided it; the null-name rule of the
// Kernelbase Ex entries leaves the host's 7777.
const std::string kRefused = "null 1260";
const std::string kRefusedAfterRead = "null 1260";
const std::string kNullNameRefused = "null 7777";

bool Matches(const std::string& line, const std::string& expected) {
  if (!expected.empty() && expected.back() == '*') {
    return line.rfind(expected.substr(0, expected.size() - 1), 0) == 0;
  }
  return line == expected;
}

class OneDecision : public LoadFilterHost {
 protected:
  void SetUp() override {
    LoadFilterHost::SetUp();
    if (IsSkipped()) return;
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    systemRasadhlp_ = std::wstring(system) + L"\\rasadhlp.dll";
  }
  void TearDown() override {
    if (!systemRasadhlp_.empty()) DeleteFileW(systemRasadhlp_.c_str());
    reg::DeleteTree(kAppDefaults);
    LoadFilterHost::TearDown();
  }
  std::string System(const std::string& file) const {
    return "ok " + Lower(SystemDirectoryA()) + "\\" + file;
  }
  // The rasadhlp.dll fix's situation: Windows 7, the word processor started
  // for recovery, sorvanex.dll loaded, a rasadhlp.dll in the system folder.
  void PrepareRasadhlp() {
    ASSERT_TRUE(CopyFileTo(BinFile(L"lf_no_version.dll"), systemRasadhlp_));
    AlsoRemove(kAppDefaults);
    ASSERT_TRUE(reg::SetString(kAppDefaults, L"Version", L"win7"));
    PlaceDll(L"sorvanex.dll");
  }
  std::wstring systemRasadhlp_;
};

struct EntryCase {
  const char* why;
  std::string request;  // "-": a null name
  std::string expected;
};

TEST_F(OneDecision, EveryEntryPointGivesTheAnswerOfAFullDecision) {
  WriteIni(";extension\npatterned*1.2.3.4\n");
  PlaceDll(L"MenuShell.DLL");
  PlaceDll(L"patterned.dll", L"lf_version_1234.dll");
  PlaceDll(L"shcore.dll");
  PlaceDll(L"ordinary.dll");
  const std::string d = DirA();
  const std::vector<EntryCase> cases = {
      {"blocked name", d + "\\MenuShell.DLL", kRefused},
      {"version pattern", d + "\\patterned.dll", kRefusedAfterRead},
      {"protected system DLL, redirected", d + "\\shcore.dll", System("shcore.dll")},
      {"ordinary name", d + "\\ordinary.dll", "ok " + Lower(d) + "\\ordinary.dll"},
      // Wine's W and Ex forms hand a null name on to the diverted Kernelbase
      // Ex forms, which refuse it there; its LoadLibraryA forms report the
      // error themselves on x86 and x64, where they reach LoadLibraryExA's
      // code without its entry, and on ARM64 go through the entry too.
      {"null name", "-", kNullNameRefused},
  };
  for (const char* entry : kEntryPoints) {
    SCOPED_TRACE(entry);
    std::string actions;
    for (const EntryCase& c : cases) actions += std::string("call,") + entry + "," + c.request + "|free|";
    const std::vector<std::string> lines = FoldedLines(Run(actions), "call: ");
    ASSERT_EQ(lines.size(), cases.size());
#if defined(__aarch64__)
    const bool loadLibraryA = false;
#else
    const bool loadLibraryA = std::string(entry) == "k32a" || std::string(entry) == "kba";
#endif
    for (size_t i = 0; i < cases.size(); ++i) {
      const std::string expected =
          cases[i].request == "-" && loadLibraryA ? "null 126" : cases[i].expected;
      EXPECT_TRUE(Matches(lines[i], expected)) << cases[i].why << ": " << lines[i];
    }
  }
}

TEST_F(OneDecision, RasadhlpFixIsReachedFromEveryEntryPoint) {
  PrepareRasadhlp();
  // The kernel32 and Kernelbase A and W forms do not fix rasadhlp.dll
  // themselves, but the Kernelbase LoadLibraryExW form that the system's
  // code reaches for them does: so every entry loads the system's copy.
  std::string actions = "call,k32w," + DirA() + "\\sorvanex.dll|";
  for (const char* entry : kEntryPoints) {
    actions += std::string("call,") + entry + ",C:\\Any\\Dir\\RasAdHlp.DLL|free|";
  }
  const std::vector<std::string> lines =
      FoldedLines(Run(actions, L"dovra.exe", L" /sorvane"), "call: ");
  ASSERT_EQ(lines.size(), 9u);
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], System("rasadhlp.dll")) << kEntryPoints[i - 1];
  }
}

TEST_F(OneDecision, SwitchedOffEveryEntryPointLoadsAsAsked) {
  ASSERT_TRUE(reg::SetString(reg::kCommon, L"disableruntimeprotect", L"1"));
  PlaceDll(L"menushell.dll");
  const std::string d = DirA();
  for (const char* entry : kEntryPoints) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(Folded(Run(std::string("call,") + entry + "," + d + "\\menushell.dll").Line("call: ")),
              "ok " + Lower(d) + "\\menushell.dll");
  }
}

// A DLL's DllMain that loads other DLLs runs inside the outer load, on the
// same thread, behind the outer request's decision: its loads are requests
// of their own and are decided afresh, through every entry point.
TEST_F(OneDecision, LoadsFromADllMainAreDecidedAfresh) {
  WriteIni(";extension\npatterned*1.2.3.4\n");
  PlaceDll(L"menushell.dll");
  PlaceDll(L"patterned.dll", L"lf_version_1234.dll");
  PlaceDll(L"shcore.dll");
  PlaceDll(L"ordinary.dll");
  const std::string d = DirA();
  const std::string nested = d + "\\menushell.dll;" + d + "\\patterned.dll;" + d +
                             "\\shcore.dll;" + d + "\\ordinary.dll";
  std::string expected;
  for (const char* each : {"null 1260", "null 1260", "sys", "ok"}) {
    for (int i = 0; i < 8; ++i) expected += std::string(expected.empty() ? "" : ";") + each;
  }
  for (const char* entry : kEntryPoints) {
    SCOPED_TRACE(entry);
    const std::wstring copy = L"nest_" + std::wstring(entry, entry + strlen(entry)) + L".dll";
    PlaceDll(copy, L"lf_nested_load.dll");
    const HostResult run = Run("setenv,LF_NESTED_NAMES," + nested + "|call," + entry + "," + d +
                               "\\" + Utf8(copy) + "|getenv,LF_NESTED_RESULT");
    EXPECT_EQ(Folded(run.Line("call: ")), "ok " + Lower(d + "\\" + Utf8(copy)));
    EXPECT_EQ(run.Line("getenv: "), expected);
  }
}

std::string ShortName(const std::wstring& path) {
  wchar_t shortPath[MAX_PATH] = {};
  const DWORD units = GetShortPathNameW(path.c_str(), shortPath, MAX_PATH);
  return units > 0 && units < MAX_PATH ? Utf8(shortPath) : std::string();
}

std::string FileNamePart(const std::string& path) { return path.substr(path.rfind('\\') + 1); }

// The same file asked for by its 8.3 name is the same DLL: a blocked one is
// refused, a pattern's is tested, through every entry point, by full path
// and as a bare name found in the current folder.
TEST_F(OneDecision, ShortNamesAreKeyedByTheirLongNames) {
  WriteIni(";extension\nversionedlib*1.2.3.4\n");
  const std::wstring blocked = PlaceDll(L"sub\\menushell.dll");
  const std::wstring versioned = PlaceDll(L"sub\\versionedlib.dll", L"lf_version_1234.dll");
  const std::wstring ordinary = PlaceDll(L"sub\\ordinarylongname.dll");
  const std::string blockedShort = ShortName(blocked);
  const std::string versionedShort = ShortName(versioned);
  const std::string ordinaryShort = ShortName(ordinary);
  ASSERT_NE(FileNamePart(blockedShort).find('~'), std::string::npos) << blockedShort;
  ASSERT_NE(FileNamePart(versionedShort).find('~'), std::string::npos) << versionedShort;
  ASSERT_NE(FileNamePart(ordinaryShort).find('~'), std::string::npos) << ordinaryShort;
  const std::vector<EntryCase> cases = {
      {"blocked DLL by its short path", blockedShort, kRefused},
      {"blocked DLL by its bare short name", FileNamePart(blockedShort), kRefused},
      {"pattern's DLL by its short path", versionedShort, kRefusedAfterRead},
      {"ordinary DLL by its short path still loads", ordinaryShort,
       "ok " + Lower(ordinaryShort)},
      {"a '~' that names no file is keyed as written", DirA() + "\\sub\\NOSUCH~1.DLL", "null 126"},
  };
  for (const char* entry : kEntryPoints) {
    SCOPED_TRACE(entry);
    std::string actions;
    for (const EntryCase& c : cases) actions += std::string("call,") + entry + "," + c.request + "|free|";
    const std::vector<std::string> lines =
        FoldedLines(Run(actions, L"lfhost.exe", L"", dir() + L"\\sub"), "call: ");
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_TRUE(Matches(lines[i], cases[i].expected)) << cases[i].why << ": " << lines[i];
    }
  }
}

}  // namespace
