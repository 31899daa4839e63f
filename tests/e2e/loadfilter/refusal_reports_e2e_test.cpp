// Refusal reports and report-only lists as a host process shows them: what
// its loads give and what the debugger channel carries, with the real
// qorn.dll in an extension process (lfhost.exe) or a common one
// (haldrin.exe).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "load_filter_host_fixture.h"

namespace {

const std::wstring kListKey = reg::kPlugins + L"\\qorn";

class RefusalReports : public LoadFilterHost {
 protected:
  void SetUp() override {
    LoadFilterHost::SetUp();
    CollectDebugStrings();
  }
  // The module's reports in the order sent; nothing else on the channel.
  static std::vector<std::string> Reports(const HostResult& run) {
    std::vector<std::string> reports;
    for (const std::string& text : run.debugStrings) {
      if (text.rfind("qorn: ", 0) == 0) reports.push_back(text);
    }
    return reports;
  }
  static std::string Refused(const std::string& name, const std::string& list,
                             const std::string& process = "lfhost.exe") {
    return "qorn: refused " + name + " (" + list + ") in " + process + "\r\n";
  }
  static std::string WouldRefuse(const std::string& name,
                                 const std::string& process = "lfhost.exe") {
    return "qorn: would refuse " + name + " (report only) in " + process + "\r\n";
  }
  std::string Loaded(const std::string& path) const { return "ok " + Lower(path); }
  static std::string Repeat(const std::string& action, int times) {
    std::string actions;
    for (int i = 0; i < times; ++i) actions += action;
    return actions;
  }
};

// Every entry point, ANSI and UTF-16: the name loads, as if on no list, and
// each request is reported once, by the first entry that decides it. A
// protected system DLL on the report-only list is still redirected.
TEST_F(RefusalReports, ReportOnlyNameLoadsAndIsReportedOncePerRequest) {
  ASSERT_TRUE(reg::SetString(kListKey, L"ExtensionReport", L"Watched;shcore"));
  PlaceDll(L"Watched.DLL");
  PlaceDll(L"shcore.dll");
  const std::string watched = DirA() + "\\Watched.DLL";
  const std::string shcore = DirA() + "\\shcore.dll";
  std::string actions;
  for (const char* entry : kEntryPoints) {
    actions += std::string("call,") + entry + "," + watched + "|free|";
    actions += std::string("call,") + entry + "," + shcore + "|free|";
  }
  const HostResult run = Run(actions);
  const std::vector<std::string> lines = FoldedLines(run, "call: ");
  ASSERT_EQ(lines.size(), 16u) << run.output;
  std::vector<std::string> expected;
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(kEntryPoints[i]);
    EXPECT_EQ(lines[2 * i], Loaded(watched));
    EXPECT_EQ(lines[2 * i + 1], "ok " + Lower(SystemDirectoryA()) + "\\shcore.dll");
    expected.push_back(WouldRefuse(watched));
    expected.push_back(WouldRefuse(shcore));
  }
  EXPECT_EQ(Reports(run), expected);
}

// With the switch on, each refusal names the list that refused it; the
// caller still gets the policy block's error code.
TEST_F(RefusalReports, EachRefusingListNamedWithTheSwitchOn) {
  ASSERT_TRUE(reg::SetString(reg::kCommon, L"reportrefusals", L"1"));
  WriteIni(";extension\nIniEntry\npatterned*1.2.3.4\nshared\n");
  ASSERT_TRUE(reg::SetString(kListKey, L"Extension", L"RegEntry;shared;menushell"));
  PlaceDll(L"patterned.dll", L"lf_version_1234.dll");
  PlaceDll(L"ordinary.dll");
  const std::string d = DirA();
  struct Case {
    std::string name;
    const char* list;
  };
  const std::vector<Case> cases = {
      {d + "\\MenuShell.DLL", "built-in"},
      {"inientry.dll", "qorn.ini"},
      {d + "\\patterned.dll", "qorn.ini version pattern"},
      {"..\\REGENTRY", "registry"},
      {"shared.dll", "qorn.ini"},  // the first list that named it
  };
  std::string actions;
  std::vector<std::string> expected;
  for (const char* entry : {"k32w", "kbexa"}) {
    for (const Case& c : cases) {
      actions += std::string("call,") + entry + "," + c.name + "|";
      expected.push_back(Refused(c.name, c.list));
    }
    actions += std::string("call,") + entry + "," + d + "\\ordinary.dll|free|";
  }
  const HostResult run = Run(actions);
  const std::vector<std::string> lines = FoldedLines(run, "call: ");
  ASSERT_EQ(lines.size(), 2 * (cases.size() + 1)) << run.output;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i], i % (cases.size() + 1) == cases.size() ? Loaded(d + "\\ordinary.dll")
                                                                : "null 1260");
  }
  EXPECT_EQ(Reports(run), expected) << "a load that passes is not reported";
}

// Without the switch refusals are as silent as ever, but a report-only name
// is reported, and so is its refusal when a refusing list holds it too.
TEST_F(RefusalReports, SwitchOffOnlyReportOnlyNamesAreReported) {
  ASSERT_TRUE(reg::SetString(kListKey, L"Extension", L"both"));
  ASSERT_TRUE(reg::SetString(kListKey, L"ExtensionReport", L"both;watched"));
  PlaceDll(L"watched.dll");
  PlaceDll(L"both.dll");
  const std::string d = DirA();
  const HostResult run = Run("call,k32w," + d + "\\menushell.dll|call,k32a," + d +
                             "\\both.dll|call,kbw," + d + "\\watched.dll|free");
  EXPECT_EQ(FoldedLines(run, "call: "),
            (std::vector<std::string>{"null 1260", "null 1260", Loaded(d + "\\watched.dll")}));
  EXPECT_EQ(Reports(run), (std::vector<std::string>{Refused(d + "\\both.dll", "registry"),
                                                    WouldRefuse(d + "\\watched.dll")}));
}

// A process reads the report-only list of its own role only.
TEST_F(RefusalReports, TheOtherRolesReportOnlyListIsIgnored) {
  ASSERT_TRUE(reg::SetString(kListKey, L"CommonReport", L"forcommon"));
  ASSERT_TRUE(reg::SetString(kListKey, L"ExtensionReport", L"forextension"));
  PlaceDll(L"forcommon.dll");
  PlaceDll(L"forextension.dll");
  const std::string d = DirA();
  const std::string actions =
      "call,k32w," + d + "\\forcommon.dll|free|call,k32w," + d + "\\forextension.dll|free";
  const HostResult extension = Run(actions);
  EXPECT_EQ(Reports(extension),
            (std::vector<std::string>{WouldRefuse(d + "\\forextension.dll")}));
  const HostResult common = Run(actions, L"haldrin.exe");
  EXPECT_EQ(Reports(common),
            (std::vector<std::string>{WouldRefuse(d + "\\forcommon.dll", "haldrin.exe")}));
  EXPECT_EQ(FoldedLines(common, "call: "),
            (std::vector<std::string>{Loaded(d + "\\forcommon.dll"),
                                      Loaded(d + "\\forextension.dll")}));
}

// A process that repeats a request in a loop reports each name 16 times,
// then once that further reports are suppressed; other names keep theirs.
TEST_F(RefusalReports, SixteenReportsOfANameThenOneSuppressionLine) {
  ASSERT_TRUE(reg::SetString(reg::kCommon, L"reportrefusals", L"1"));
  ASSERT_TRUE(reg::SetString(kListKey, L"ExtensionReport", L"watched"));
  PlaceDll(L"watched.dll");
  const std::string watched = DirA() + "\\watched.dll";
  const HostResult run = Run(Repeat("call,k32w," + watched + "|free|", 30) +
                             Repeat("call,kbexa,menushell|", 30) + "call,k32a,menushell.dll");
  std::vector<std::string> expected;
  for (int i = 0; i < 16; ++i) expected.push_back(WouldRefuse(watched));
  expected.push_back("qorn: further reports of " + watched + " suppressed\r\n");
  for (int i = 0; i < 16; ++i) expected.push_back(Refused("menushell", "built-in"));
  expected.push_back("qorn: further reports of menushell suppressed\r\n");
  expected.push_back(Refused("menushell.dll", "built-in"));
  EXPECT_EQ(Reports(run), expected);
  const std::vector<std::string> lines = FoldedLines(run, "call: ");
  ASSERT_EQ(lines.size(), 61u);
  EXPECT_EQ(lines[29], Loaded(watched)) << "a suppressed report still loads";
  EXPECT_EQ(lines[59], "null 1260") << "a suppressed report still refuses";
}

// Values that give no names report nothing and change no load.
TEST_F(RefusalReports, EmptyOrOversizedReportOnlyValuesReportNothing) {
  PlaceDll(L"watched.dll");
  const std::string watched = DirA() + "\\watched.dll";
  for (const std::wstring& value : {std::wstring(L""), std::wstring(L";;"),
                                    L"watched;" + std::wstring(1024, L'x')}) {
    SCOPED_TRACE(value.size());
    ASSERT_TRUE(reg::SetString(kListKey, L"ExtensionReport", value));
    const HostResult run = Run("call,k32w," + watched + "|free|call,k32w,menushell.dll");
    EXPECT_EQ(FoldedLines(run, "call: "),
              (std::vector<std::string>{Loaded(watched), "null 1260"}));
    EXPECT_TRUE(Reports(run).empty());
  }
}

}  // namespace
