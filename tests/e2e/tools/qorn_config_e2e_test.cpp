// qorn-config explain must give the answer the module gives: for a table of
// names, a host process of each role with the real qorn.dll loads each name,
// and the tool is asked about the same name for the same role.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

// Compares two answers to the same question: what a host process with the module loaded does with
// a DLL path, and what the tool says it would do. SetUp writes the INI file, the registry lists
// and the DLLs that both sides work from. ExpectAgreement then takes the paths from Names, has one
// host load them all, runs the tool once for each path and matches the verdicts by position. A
// test that changes a switch sets it before that call, since the processes start inside it. The
// remaining tests check the tool's own wording and exit codes.
const std::wstring kListKey = reg::kPlugins + L"\\qorn";

// One role as each side learns it: ModuleVerdicts starts a host with exeName and arguments, while
// ToolVerdict passes only name. All three must describe the same role, or the two sides would be
// judging by different lists.
struct Role {
  const char* name;         // --role
  const wchar_t* exeName;
  const wchar_t* arguments;  // after the quoted executable path
};

const Role kCommon{"common", L"other.exe", L" /cartu "};
const Role kExtension{"extension", L"stranger.exe", L" a b"};

// CompareStringA returns CSTR_EQUAL for a match and 0 on failure, so a failed comparison counts as
// different.
bool SameNoCase(const std::string& a, const std::string& b) {
  return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.c_str(), -1, b.c_str(), -1) ==
         CSTR_EQUAL;
}

std::string SystemDirectory() {
  wchar_t dir[MAX_PATH] = {};
  GetSystemDirectoryW(dir, MAX_PATH);
  return Utf8(dir);
}

class ExplainAgreesWithModule : public SuiteRegistryTest {
 protected:
  void SetUp() override {
    SuiteRegistryTest::SetUp();
    reg::SetString(reg::kPlugins, L"qornpath", config.path());
    ASSERT_TRUE(WriteFileBytes(config / L"qorn.ini",
                               "Common-Ini\r\nwritten.dll\r\nblank \r\nskin*1.2.3.4\r\nnover*\r\n"
                               ";extension\r\next-ini\r\nskin*1.2.3.5\r\n"));
    reg::SetString(kListKey, L"Common", L"common-reg;WinHttp");
    reg::SetString(kListKey, L"Extension", L"Ext-Reg;skin*1.2.3.4");
    // Report-only names change no verdict: one that no list refuses, one
    // that a refusing list holds too.
    reg::SetString(kListKey, L"CommonReport", L"plain;Common-Ini");
    reg::SetString(kListKey, L"ExtensionReport", L"plain;ext-ini");
    MakeDirectories(dlls / L"v5");
    for (const wchar_t* name :
         {L"menushell.dll", L"Common-Ini.DLL", L"ext-ini.dll", L"common-reg.dll", L"ext-reg.dll",
          L"written.dll", L"blank.dll", L"nover.dll", L"shcore.dll", L"WinHttp.DLL", L"plain.dll"}) {
      // One file is copied under all these names, so its content cannot be what makes their
      // verdicts differ.
      ASSERT_TRUE(CopyFileTo(BinFile(L"lf_no_version.dll"), dlls / name));
    }
    ASSERT_TRUE(CopyFileTo(BinFile(L"lf_version_1234.dll"), dlls / L"skin.dll"));
    ASSERT_TRUE(CopyFileTo(BinFile(L"lf_version_1235.dll"), dlls / L"v5\\skin.dll"));
  }

  // The full paths both sides are asked about; their order pairs the verdicts later. Apart from
  // the last, each path must be one that SetUp creates, so a new name has to be added in both
  // places.
  std::vector<std::wstring> Names() const {
    std::vector<std::wstring> names;
    for (const wchar_t* name :
         {L"menushell.dll", L"Common-Ini.DLL", L"ext-ini.dll", L"common-reg.dll", L"ext-reg.dll",
          L"written.dll", L"blank.dll", L"skin.dll", L"v5\\skin.dll", L"nover.dll", L"shcore.dll",
          L"WinHttp.DLL", L"plain.dll"}) {
      names.push_back(dlls / name);
    }
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    // The system directory's own shcore.dll, as a counterpart to the copy in dlls.
    names.push_back(std::wstring(system) + L"\\shcore.dll");
    return names;
  }

  // What the module did with each name in a host of `role`: "refused",
  // "passed on" or "redirected <path>".
  std::vector<std::string> ModuleVerdicts(const Role& role, const std::vector<std::wstring>& names) {
    TempDir dir;
    const std::wstring exe = PlaceHost(dir.path(), role.exeName);
    std::wstring actions = L"loadqorn";
    // All loads happen in one host, in the order of names, so the n-th "loadw: " line belongs to
    // the n-th name.
    for (const std::wstring& name : names) actions += L"|loadw," + name;
    const HostResult run = RunHost(exe, Quoted(exe) + role.arguments, WithActions(actions));
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.Line("loadqorn: ").rfind("ok", 0), 0u);
    const std::vector<std::string> loads = run.Lines("loadw: ");
    std::vector<std::string> verdicts;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // If the host printed too few lines, the placeholder ends up as "redirected <missing>",
      // which agrees with no verdict of the tool, so the case fails without reading past the end.
      const std::string load = i < loads.size() ? loads[i] : "<missing>";
      if (load.rfind("null", 0) == 0) {
        verdicts.push_back("refused");
        continue;
      }
      const std::string loaded = load.rfind("ok ", 0) == 0 ? load.substr(3) : load;
      // The host prints the path it really loaded. The requested path, letter case aside, means
      // the load went through; another one, such as the system directory's shcore.dll for the copy
      // in dlls, means a redirection.
      if (SameNoCase(loaded, Utf8(names[i]))) {
        verdicts.push_back("passed on");
      } else {
        verdicts.push_back("redirected " + loaded);
      }
    }
    return verdicts;
  }

  std::string ToolVerdict(const Role& role, const std::wstring& name) {
    const std::wstring tool = BinFile(L"qorn-config.exe");
    HostOptions options;
    options.collectDebugStrings = false;
    // The role name is widened character by character, which is right only for ASCII names such as
    // the two above.
    const HostResult run = RunHost(
        tool,
        Quoted(tool) + L" explain " + Quoted(name) + L" --role " +
            std::wstring(role.name, role.name + std::char_traits<char>::length(role.name)),
        options);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    return run.Line("verdict: ");
  }

  void ExpectAgreement(const Role& role) {
    const std::vector<std::wstring> names = Names();
    const std::vector<std::string> module = ModuleVerdicts(role, names);
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(std::string(role.name) + " " + Utf8(names[i]));
      const std::string tool = ToolVerdict(role, names[i]);
      // Verdicts must be equal as text except where a path is involved, since the two sides may
      // spell its letter case differently. The 11 skipped in the next branch is the length of
      // "redirected " with its space.
      if (module[i].rfind("redirected ", 0) == 0 && tool.rfind("redirected ", 0) == 0) {
        EXPECT_TRUE(SameNoCase(tool, module[i])) << tool << " vs " << module[i];
      } else if (module[i] == "passed on" && tool.rfind("redirected ", 0) == 0) {
        // Redirected to the very file asked for, differing in letter case only.
        EXPECT_TRUE(SameNoCase(tool.substr(11), Utf8(names[i]))) << tool;
      } else {
        EXPECT_EQ(tool, module[i]);
      }
    }
  }

  // Kept apart from dlls and from the host's own folder; the qornpath value set in SetUp points to
  // it.
  TempDir config;
  TempDir dlls;
};

TEST_F(ExplainAgreesWithModule, CommonProcess) { ExpectAgreement(kCommon); }

TEST_F(ExplainAgreesWithModule, ExtensionProcess) { ExpectAgreement(kExtension); }

TEST_F(ExplainAgreesWithModule, SystemDllProtectionOff) {
  // Set after SetUp and before any process starts, so the host and the tool both run with the
  // switch in place.
  reg::SetString(reg::kCommon, L"disablesystemdllprotect", L"1");
  ExpectAgreement(kExtension);
}

TEST_F(ExplainAgreesWithModule, RuntimeProtectionOff) {
  reg::SetString(reg::kCommon, L"disableruntimeprotect", L"1");
  ExpectAgreement(kCommon);
}

// The verdicts themselves, so that agreement cannot come from both sides
// failing alike.
TEST_F(ExplainAgreesWithModule, ToolNamesTheReasons) {
  const std::wstring tool = BinFile(L"qorn-config.exe");
  HostOptions options;
  options.collectDebugStrings = false;
  // One question to the tool with the exact verdict and a fragment of the explanation expected
  // with it.
  struct Case {
    const char* why;
    std::wstring arguments;
    std::string verdict;
    std::string reason;  // part of a "why: " line
  };
  // The first row asks for Common-Reg.dll although the list holds common-reg, so it also covers
  // letter case. Rows without --role rely on the tool's default; the ext-ini row shows that this
  // is extension, because only that role's lists refuse the name.
  const std::vector<Case> cases = {
      {"registry list", L"explain " + Quoted(dlls / L"Common-Reg.dll") + L" --role common",
       "refused", "registry list (value \"Common\")"},
      {"INI pattern with the version read", L"explain " + Quoted(dlls / L"skin.dll") + L" --role common",
       "refused", "\"skin*1.2.3.4\" matches: version 1.2.3.4, from: INI file"},
      {"pattern naming another version", L"explain " + Quoted(dlls / L"v5\\skin.dll") + L" --role common",
       "passed on", "but the file has version 1.2.3.5"},
      {"protected system DLL", L"explain " + Quoted(dlls / L"shcore.dll"),
       "redirected " + SystemDirectory() + "\\shcore.dll", "protected system DLL"},
      {"entry written with its extension", L"explain " + Quoted(dlls / L"written.dll") + L" --role common",
       "passed on", "\"written.dll\" (INI file) looks meant for it"},
      {"default role is extension", L"explain " + Quoted(dlls / L"ext-ini.dll"), "refused",
       "from: INI file"},
      {"report-only name", L"explain " + Quoted(dlls / L"plain.dll") + L" --role common",
       "passed on", "would be reported, not refused (report-only list, value \"CommonReport\")"},
      {"report-only name a refusing list holds too",
       L"explain " + Quoted(dlls / L"ext-ini.dll") + L" --role extension", "refused",
       "the refusal is reported on the debugger channel (\"ext-ini\" is on the report-only "
       "list, value \"ExtensionReport\")"},
      {"a refused name not on the report-only list is silent",
       L"explain " + Quoted(dlls / L"ext-reg.dll") + L" --role extension", "refused",
       "registry list (value \"Extension\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const HostResult run = RunHost(tool, Quoted(tool) + L" " + c.arguments, options);
    EXPECT_EQ(run.exitCode, 0u);
    // The verdict must match in full, while the reason may stand anywhere in the output.
    EXPECT_EQ(run.Line("verdict: "), c.verdict);
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
  }
}

// show lists the report-only names of the role and the switch.
TEST_F(ExplainAgreesWithModule, ShowListsReportOnlyNamesAndTheSwitch) {
  const std::wstring tool = BinFile(L"qorn-config.exe");
  HostOptions options;
  options.collectDebugStrings = false;
  reg::SetString(reg::kCommon, L"reportrefusals", L"1");
  const HostResult run = RunHost(tool, Quoted(tool) + L" show --role extension", options);
  EXPECT_EQ(run.exitCode, 0u);
  // Each text is searched for with a newline appended, so it must run to the end of its line. The
  // count of 2 comes from "plain;ext-ini" in SetUp, and ext-ini carries the extra note because the
  // INI file's extension part blocks it as well.
  for (const char* line : {"  refusal reports        on   (reportrefusals = \"1\")",
                           "report-only names (2):", "  \"ext-ini\"  (also a blocked name: refused, and reported)",
                           "  \"plain\"", "refusals: every refusal is reported on the debugger channel"}) {
    EXPECT_NE(run.output.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << run.output;
  }
  EXPECT_NE(run.output.find("value \"ExtensionReport\""), std::string::npos);
  EXPECT_EQ(run.output.find("common-ini"), std::string::npos) << "the other role's list";
}

// Needs no fixture, as only argument parsing is checked. Each text is appended straight after the
// quoted path and so brings its own leading space; the empty one means no arguments at all.
TEST(QornConfigArguments, BadArgumentsGiveUsageAndExitCodeTwo) {
  const std::wstring tool = BinFile(L"qorn-config.exe");
  HostOptions options;
  options.collectDebugStrings = false;
  for (const wchar_t* arguments :
       {L"", L" frobnicate", L" show extra", L" show --role", L" show --role admin",
        L" explain", L" explain a b", L" explain a --role common --role common", L" show --verbose"}) {
    SCOPED_TRACE(Utf8(arguments));
    const HostResult run = RunHost(tool, Quoted(tool) + arguments, options);
    EXPECT_EQ(run.exitCode, 2u);
    EXPECT_NE(run.output.find("usage: qorn-config"), std::string::npos);
  }
  // The counterpart to the loop: asking for help is not an error and exits with 0.
  const HostResult help = RunHost(tool, Quoted(tool) + L" help", options);
  EXPECT_EQ(help.exitCode, 0u);
}

}  // namespace
