// qorn-config explain on the image-mapping step: for each file, whether the
// step refuses it and by which name, as the real qorn.dll in a host decides
// the same file reached through LdrLoadDll, which no entry point sees.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

class ExplainImageMapping : public SuiteRegistryTest {
 protected:
  void SetUp() override {
    SuiteRegistryTest::SetUp();
    reg::SetString(reg::kPlugins, L"qornpath", config.path());
    ASSERT_TRUE(WriteFileBytes(config / L"qorn.ini", ";extension\r\nskin*1.2.3.4\r\n"));
    ASSERT_TRUE(CopyFileTo(BinFile(L"menushell.dll"), dlls / L"menushell.dll"));
    ASSERT_TRUE(CopyFileTo(BinFile(L"menushell.dll"), dlls / L"harmless.dll"));
    ASSERT_TRUE(CopyFileTo(BinFile(L"lf_no_version.dll"), dlls / L"plain.dll"));
    ASSERT_TRUE(CopyFileTo(BinFile(L"lf_version_1234.dll"), dlls / L"skin.dll"));
    ASSERT_TRUE(CopyFileTo(BinFile(L"lf_version_1235.dll"), dlls / L"other.dll"));
    ASSERT_TRUE(CopyFileTo(BinFile(L"planted_shcore.dll"), dlls / L"shcore.dll"));
  }

  // The tool's "image mapping: " verdict line for `name` (the second one;
  // the first says what was read).
  std::string ToolLine(const std::wstring& name) {
    const std::wstring tool = BinFile(L"qorn-config.exe");
    HostOptions options;
    options.collectDebugStrings = false;
    const HostResult run = RunHost(tool, Quoted(tool) + L" explain " + Quoted(name), options);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    return run.Line("image mapping: ");
  }

  // Whether the module refused `names` through LdrLoadDll, in an extension
  // process.
  std::vector<bool> ModuleRefuses(const std::vector<std::wstring>& names) {
    TempDir dir;
    const std::wstring exe = PlaceHost(dir.path(), L"stranger.exe", L"loadfilter_host.exe");
    std::wstring actions = L"loadqorn";
    for (const std::wstring& name : names) actions += L"|ldr," + name;
    HostOptions options;
    options.collectDebugStrings = false;
    const HostResult run = RunHost(exe, Quoted(exe), WithActions(actions, options));
    const std::vector<std::string> lines = run.Lines("ldr: ");
    EXPECT_EQ(lines.size(), names.size()) << run.output;
    std::vector<bool> refused;
    for (const std::string& line : lines) refused.push_back(line.rfind("status ", 0) == 0);
    return refused;
  }

  TempDir config;
  TempDir dlls;
};

TEST_F(ExplainImageMapping, SaysWhichNameRefusesAndAgreesWithTheModule) {
  struct Case {
    const wchar_t* file;
    const char* line;  // the start of the verdict line
    bool refused;
  };
  wchar_t system[MAX_PATH] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  const std::wstring systemShcore = std::wstring(system) + L"\\shcore.dll";
  const Case cases[] = {
      {L"menushell.dll", "refused by the file name: \"menushell\"", true},
      // A planted protected system DLL, then the system directory's own.
      {L"shcore.dll", "refused as a planted protected DLL: \"shcore\"", true},
      {systemShcore.c_str(), "passed", false},
      {L"harmless.dll", "refused by the export name: the image calls itself \"menushell.dll\"", true},
      {L"skin.dll", "refused by the file name: \"skin\"", true},
      {L"other.dll", "passed", false},
      {L"plain.dll", "passed", false},
  };
  std::vector<std::wstring> names;
  for (const Case& c : cases) {
    names.push_back(c.file[1] == L':' ? std::wstring(c.file) : dlls / c.file);
  }
  const std::vector<bool> module = ModuleRefuses(names);
  ASSERT_EQ(module.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(Utf8(cases[i].file));
    const std::string line = ToolLine(names[i]);
    EXPECT_EQ(line.rfind(cases[i].line, 0), 0u) << line;
    EXPECT_EQ(module[i], cases[i].refused);
  }
}

TEST_F(ExplainImageMapping, SaysWhenTheStepIsOff) {
  reg::SetString(reg::kCommon, L"disableimagefilter", L"1");
  EXPECT_EQ(ToolLine(dlls / L"harmless.dll").rfind("not decided: the step is off", 0), 0u);
  const std::wstring tool = BinFile(L"qorn-config.exe");
  HostOptions options;
  options.collectDebugStrings = false;
  const HostResult run = RunHost(tool, Quoted(tool) + L" show", options);
  EXPECT_NE(run.output.find("image mapping filter   OFF  (disableimagefilter = \"1\")"),
            std::string::npos)
      << run.output;
}

}  // namespace
