// Refusals as a host process sees them: blocked names and name-and-version
// patterns through the diverted loader entry points of the real qorn.dll.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "load_filter_host_fixture.h"

namespace {

// A refusal returns NULL without calling the system and tells the caller why
// with the policy block's code, whatever the host set before (7777).
const std::string kRefused = "null 1260";
// The same after the version read that decided a pattern refusal.
const std::string kRefusedAfterVersionRead = "null 1260";

struct LoadCase {
  const char* why;
  std::string name;      // relative names are looked up from dir()\sub
  std::string expected;  // kRefused, "ok <lower-case path>" or "null <error>"
};

class BlockedNames : public LoadFilterHost {
 protected:
  // Runs each case through `entry`, freeing what loaded before the next one.
  void Check(const std::vector<LoadCase>& cases, const std::string& entry,
             const std::wstring& exeName = L"lfhost.exe") {
    std::string actions;
    for (const LoadCase& c : cases) actions += "call," + entry + "," + c.name + "|free|";
    const HostResult run = Run(actions, exeName, L"", dir() + L"\\sub");
    const std::vector<std::string> lines = FoldedLines(run, "call: ");
    ASSERT_EQ(lines.size(), cases.size()) << run.output;
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(std::string(cases[i].why) + " via " + entry);
      const std::string& expected = cases[i].expected;
      if (!expected.empty() && expected.back() == '*') {
        EXPECT_EQ(lines[i].rfind(expected.substr(0, expected.size() - 1), 0), 0u) << lines[i];
      } else {
        EXPECT_EQ(lines[i], expected);
      }
    }
  }
};

TEST_F(BlockedNames, BuiltInNameRefusedThroughEveryEntryPoint) {
  PlaceDll(L"MenuShell.DLL");
  PlaceDll(L"menushell.foo");
  PlaceDll(L"menushell.dat");
  PlaceDll(L"ordinary.dll");
  MakeDirectories(dir() + L"\\sub");
  const std::string d = DirA();
  const std::vector<LoadCase> cases = {
      {"upper case with extension", d + "\\MenuShell.DLL", kRefused},
      {"other extension", d + "\\menushell.foo", kRefused},
      {"relative path", "..\\menushell.dat", kRefused},
      {"forward slashes", Lower(d) + "/MENUSHELL.DLL", kRefused},
      {"no such file, still refused without a system call", d + "\\missing\\menushell.dll",
       kRefused},
      {"the same file under another name loads", d + "\\ordinary.dll",
       "ok " + Lower(d) + "\\ordinary.dll"},
      {"an ordinary missing file reaches the system", d + "\\missing\\ordinary.dll", "null 126"},
  };
  for (const char* entry : kEntryPoints) Check(cases, entry);
}

TEST_F(BlockedNames, DataFileAndImageResourceLoadsAreRefusedToo) {
  PlaceDll(L"menushell.dll");
  MakeDirectories(dir() + L"\\sub");
  const std::string name = DirA() + "\\menushell.dll";
  for (const char* entry : {"k32exa", "k32exw", "kbexa", "kbexw"}) {
    SCOPED_TRACE(entry);
    // LOAD_LIBRARY_AS_DATAFILE, LOAD_LIBRARY_AS_IMAGE_RESOURCE
    const HostResult run = Run(std::string("call,") + entry + "," + name + ",2|call," + entry +
                               "," + name + ",20");
    EXPECT_EQ(run.Lines("call: "), (std::vector<std::string>{kRefused, kRefused}));
  }
}

// An extension process reads the ";extension" half of the INI file and the
// "Extension" registry list; a common process the other halves.
TEST_F(BlockedNames, ListsOfTheProcessRoleAreRefused) {
  WriteIni("commonentry\n;extension\nIniEntry\n");
  ASSERT_TRUE(reg::SetString(reg::kPlugins + L"\\qorn", L"Extension", L"RegEntry;;shcore;"));
  ASSERT_TRUE(reg::SetString(reg::kPlugins + L"\\qorn", L"Common", L"commonreg"));
  for (const wchar_t* name :
       {L"inientry.dll", L"regentry.dll", L"shcore.dll", L"commonentry.dll", L"commonreg.dll"}) {
    PlaceDll(name);
  }
  MakeDirectories(dir() + L"\\sub");
  const std::string d = DirA();
  const std::vector<LoadCase> cases = {
      {"INI entry of the role", d + "\\IniEntry.dll", kRefused},
      {"registry entry of the role", d + "\\regentry.dll", kRefused},
      {"blocked and protected: refused", d + "\\shcore.dll", kRefused},
      {"INI entry of the other role", d + "\\commonentry.dll",
       "ok " + Lower(d) + "\\commonentry.dll"},
      {"registry entry of the other role", d + "\\commonreg.dll",
       "ok " + Lower(d) + "\\commonreg.dll"},
  };
  for (const char* entry : {"k32w", "k32a", "kbexw", "kbexa"}) Check(cases, entry);
}

// Patterns from the INI file, read against real files with and without
// version information.
TEST_F(BlockedNames, VersionPatternsReadTheRequestedFile) {
  WriteIni(";extension\nfoo*1.2.3.4\nbar*\n");
  PlaceDll(L"v1234\\foo.dll", L"lf_version_1234.dll");
  PlaceDll(L"v1235\\foo.dll", L"lf_version_1235.dll");
  PlaceDll(L"v1234\\bar.dll", L"lf_version_1234.dll");
  PlaceDll(L"sub\\bar.dll");
  PlaceDll(L"sub\\foo.dll", L"lf_version_1234.dll");
  const std::string d = DirA();
  const std::string l = Lower(d);
  const std::vector<LoadCase> cases = {
      {"matching version refused", d + "\\v1234\\foo.dll", kRefusedAfterVersionRead},
      {"folded base name matches", d + "\\v1234\\fOO.DLL", kRefusedAfterVersionRead},
      {"other version loads", d + "\\v1235\\foo.dll", "ok " + l + "\\v1235\\foo.dll"},
      {"empty version part: versioned file loads", d + "\\v1234\\bar.dll",
       "ok " + l + "\\v1234\\bar.dll"},
      {"empty version part: no version information", d + "\\sub\\bar.dll", kRefusedAfterVersionRead},
      {"empty version part: missing file", d + "\\missing\\bar.dll", kRefusedAfterVersionRead},
      {"bare name found by the version functions' own search", "foo.dll", kRefusedAfterVersionRead},
  };
  for (const char* entry : kEntryPoints) Check(cases, entry);
}

// The version library is bound by its full path in the system directory: a
// version.dll planted beside the executable changes nothing.
TEST_F(BlockedNames, PlantedVersionLibraryIsNotUsed) {
  WriteIni(";extension\nfoo*1.2.3.4\n");
  PlaceDll(L"version.dll");
  PlaceDll(L"v1234\\foo.dll", L"lf_version_1234.dll");
  MakeDirectories(dir() + L"\\sub");
  Check({{"pattern still read", DirA() + "\\v1234\\foo.dll", kRefusedAfterVersionRead}}, "k32w");
}

TEST_F(BlockedNames, NullNames) {
  // The Kernelbase Ex instances refuse at once, with no error code of their
  // own: no block list refused it. The others pass the null name
  // on; the system then reports the error itself (Wine's kernel32 forms hand
  // it on to the diverted Kernelbase LoadLibraryExW, which refuses it there).
  for (const char* entry : kEntryPoints) {
    SCOPED_TRACE(entry);
    const HostResult run = Run(std::string("call,") + entry + ",-");
    const std::string line = run.Line("call: ");
    if (std::string(entry) == "kbexa" || std::string(entry) == "kbexw") {
      EXPECT_EQ(line, "null 7777");
    } else {
      EXPECT_EQ(line.rfind("null ", 0), 0u) << line;
    }
  }
}

TEST_F(BlockedNames, ThreadsLoadingTogetherGetTheirAnswers) {
  WriteIni(";extension\nfoo*1.2.3.4\n");
  PlaceDll(L"menushell.dll");
  PlaceDll(L"shcore.dll");
  PlaceDll(L"ordinary.dll");
  PlaceDll(L"other.dll");
  MakeDirectories(dir() + L"\\sub");
  const std::string d = DirA();
  const std::string cases = "k32w~" + d + "\\menushell.dll~null;kbw~" + d +
                            "\\shcore.dll~sys;k32a~" + d + "\\ordinary.dll~as;k32exw~" + d +
                            "\\other.dll~as;kba~" + d + "\\MenuShell.DLL~null;kbexa~" + d +
                            "\\shcore.dll~sys";
  const HostResult run = Run("hammer,6,60," + cases);
  EXPECT_EQ(run.Line("hammer: ").rfind("ok ", 0), 0u) << run.Line("hammer: ");
}

// While one thread reads a version, every request on every thread passes;
// so with the pattern's own name in the mix any answer between "refused" and
// "loaded as asked" is right. What counts: no crash and no other answer.
TEST_F(BlockedNames, ThreadsReadingVersionsTogetherDoNotCrash) {
  WriteIni(";extension\nfoo*1.2.3.4\n");
  PlaceDll(L"v1234\\foo.dll", L"lf_version_1234.dll");
  PlaceDll(L"v1235\\foo.dll", L"lf_version_1235.dll");
  PlaceDll(L"menushell.dll");
  MakeDirectories(dir() + L"\\sub");
  const std::string d = DirA();
  const std::string cases = "k32w~" + d + "\\v1234\\foo.dll~any;kbexw~" + d +
                            "\\v1235\\foo.dll~as;k32a~" + d + "\\menushell.dll~any";
  const HostResult run = Run("hammer,6,40," + cases);
  EXPECT_EQ(run.Line("hammer: ").rfind("ok ", 0), 0u) << run.Line("hammer: ");
  EXPECT_EQ(run.exitCode, 0u);
}

}  // namespace
