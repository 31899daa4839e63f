// Every allocation one load request makes, made to fail in turn, through each
// of the eight replacement bodies: the request must fail open, that is reach
// the real entry point with the caller's own arguments, and nothing may
// escape. A host process (started as the word processor on Windows 7, so
// that the rasadhlp.dll fix applies) runs the sweep on its own copy of the
// module's code.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "support/host_process.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

const wchar_t kAppDefaults[] = L"Software\\Wine\\AppDefaults\\dovra.exe";

struct NameCase {
  const char* kind;
  std::wstring name;
  // Outcome when nothing fails, and whether the request allocates at all;
  // the rasadhlp.dll fix is taken by the LoadLibraryEx W bodies only.
  const char* outcome;
  bool allocates;
  const char* exWOutcome = nullptr;
  bool exWAllocates = false;
};

class LoadRequestFaults : public SuiteRegistryTest {
 protected:
  void TearDown() override {
    reg::DeleteTree(kAppDefaults);
    SuiteRegistryTest::TearDown();
  }
  TempDir dir;
};

TEST_F(LoadRequestFaults, EveryAllocationFailingFailsOpen) {
  const std::wstring longBlocked(200, L'x');
  ASSERT_TRUE(WriteFileBytes(dir / L"qorn.ini",
                             "lf_version_1234*1.2.3.4\n" + Utf8(longBlocked) + "\n"));
  ASSERT_TRUE(reg::SetString(reg::kPlugins, L"qornpath", dir.path()));
  ASSERT_TRUE(reg::SetString(reg::kPlugins + L"\\qorn", L"Common", L"listed"));
  ASSERT_TRUE(reg::SetString(kAppDefaults, L"Version", L"win7"));
  ASSERT_TRUE(CopyFileTo(BinFile(L"lf_no_version.dll"), dir / L"sorvanex.dll"));

  const std::wstring longPath = L"C:\\" + std::wstring(600, L'd') + L"\\plain.dll";
  const NameCase cases[] = {
      // The design's promise: no allocation on the load path but for a
      // version read (a pattern naming the DLL) or an ANSI name longer than
      // a path buffer: keys are hashed in place, redirected paths are built
      // in the replacement's frame, however long the name.
      {"ordinary", L"C:\\apps\\ordinary.dll", "pass", false},
      {"built-in-blocked", L"C:\\apps\\MenuShell.DLL", "refuse", false},
      {"listed-blocked", L"listed.dll", "refuse", false},
      {"protected", L"D:\\app\\ShCore.dll", "redirect", false},
      {"version-pattern", BinFile(L"lf_version_1234.dll"), "refuse", true},
      {"rasadhlp", L"C:\\any\\RasAdHlp.DLL", "pass", false, "redirect", false},
      {"long-base-name", L"C:\\x\\" + std::wstring(300, L'q') + L".dll", "pass", false},
      {"long-blocked", L"C:\\x\\" + longBlocked + L".dll", "refuse", false},
      {"long-path", longPath, "pass", true},
  };
  std::wstring actions = L"sorvanex";
  for (const NameCase& c : cases) {
    actions += L"|body," + std::wstring(c.kind, c.kind + strlen(c.kind)) + L"," + c.name;
  }
  const std::wstring exe = PlaceHost(dir.path(), L"dovra.exe", L"faults_host.exe", false);
  HostOptions options = WithActions(actions);
  options.collectDebugStrings = false;
  options.timeoutMs = 120000;
  const HostResult run = RunHost(exe, Quoted(exe) + L" /sorvane ", options);
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  EXPECT_EQ(run.Line("sorvanex: "), "ok");

  std::map<std::string, std::string> lines;
  for (const std::string& line : run.Lines("body: ")) {
    lines[line.substr(0, line.find(" allocations="))] = line;
  }
  for (const NameCase& c : cases) {
    for (const char* entry : {"k32a", "k32w", "k32exa", "k32exw", "kba", "kbw", "kbexa", "kbexw"}) {
      const std::string key = std::string(entry) + " " + c.kind;
      SCOPED_TRACE(key);
      const bool exW = std::string(entry).find("exw") != std::string::npos;
      const bool ansi = entry[std::strlen(entry) - 1] == 'a';
      const char* outcome = exW && c.exWOutcome ? c.exWOutcome : c.outcome;
      // An ANSI name is converted into bounded storage of its own unless it
      // is longer than a path buffer.
      bool allocates = exW && c.exWOutcome ? c.exWAllocates : c.allocates;
      if (std::string(c.kind) == "long-path" && !ansi) allocates = false;
      const auto found = lines.find(key);
      ASSERT_NE(found, lines.end()) << run.output;
      const std::string& line = found->second;
      EXPECT_NE(line.find(std::string(" outcome=") + outcome + " "), std::string::npos) << line;
      EXPECT_NE(line.find(" faults=ok"), std::string::npos) << line;
      const bool none = line.find(" allocations=0 ") != std::string::npos;
      EXPECT_EQ(!none, allocates) << line;
    }
  }
}

}  // namespace
