// The role tests as a table of command lines.
#include "role/role_patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// `common` is the answer expected from IsCommonCommandLine for the full command line, program name
// included.
struct RoleCase {
  const char* why;
  const wchar_t* commandLine;
  bool common;
};

// Several independent rules make a line common. A switch counts with its slash and the blank after
// it, wherever it stands. A suite executable counts when a closing quote follows ".exe", or when
// "recover" occurs somewhere in the line, even as part of a folder name. The launcher counts only
// as the very end of the line, so one trailing blank is enough to lose it. Case matters in all of
// them.
const RoleCase kRoleCases[] = {
    {"sorvane switch", L"\"C:\\S\\dovra.exe\" /sorvane /x", true},
    {"cartu switch", L"x.exe /cartu file.xls", true},
    {"dovra switch", L"x.exe /dovra a", true},
    {"pelno switch", L"x.exe /pelno a", true},
    {"pagro switch", L"x.exe /pagro a", true},
    {"switch needs its blank", L"x.exe /sorvane", false},
    {"switch matches inside a longer word", L"x.exe a/cartu b", true},
    {"switch in capitals", L"x.exe /CARTU a", false},
    {"quoted word processor", L"\"C:\\S\\dovra.exe\"", true},
    {"quoted presentation with arguments", L"\"C:\\S\\pelno.exe\" a.ppt", true},
    {"quoted spreadsheet", L"\"C:\\S\\cartu.exe\" x", true},
    {"quoted pdf", L"\"pagro.exe\"", true},
    {"executable name in capitals", L"\"C:\\S\\DOVRA.EXE\"", false},
    {"unquoted executable alone", L"C:\\S\\dovra.exe a", false},
    {"unquoted executable with recover", L"C:\\S\\dovra.exe -recover", true},
    {"recover anywhere, also in a path", L"C:\\recovery\\pelno.exe x", true},
    {"recover before the executable", L"recover cartu.exe", true},
    {"pagro with recover", L"pagro.exe recover", true},
    {"recover without an executable", L"other.exe recover", false},
    {"Recover in capitals", L"dovra.exe Recover", false},
    {"launcher at the end", L"\"C:\\S\\haldrin.exe\"", true},
    {"launcher with an argument", L"\"C:\\S\\haldrin.exe\" /x", false},
    {"launcher with a trailing blank", L"\"C:\\S\\haldrin.exe\" ", false},
    {"misc tasks", L"\"mercotl.exe\"", true},
    {"crash dump tool", L"\"C:\\zendrup.exe\"", true},
    {"crash dump tool 64", L"\"C:\\zendrup64.exe\"", true},
    {"error transfer tool", L"\"quillon.exe\"", true},
    {"tool without closing quote", L"C:\\quillon.exe", false},
    {"shorter than every pattern", L"a", false},
    {"empty", L"", false},
    {"unrelated program", L"\"C:\\Windows\\notepad.exe\" x.txt", false},
};

TEST(IsCommonCommandLine, RoleTable) {
  for (const RoleCase& c : kRoleCases) {
    // Names the row in a failure, since all rows share the one check below.
    SCOPED_TRACE(c.why);
    EXPECT_EQ(IsCommonCommandLine(c.commandLine), c.common);
  }
}

// A text equal to the pattern matches, and a pattern longer than the text is a plain no. Without a
// length check, the start of a suffix would be 2 - 3, which wraps around in unsigned arithmetic.
TEST(RoleMatching, ContainsAndEndsWithAreExactAndBounded) {
  EXPECT_TRUE(Contains(L"abc", L"abc"));
  EXPECT_FALSE(Contains(L"ab", L"abc"));
  EXPECT_TRUE(EndsWith(L"xabc", L"abc"));
  EXPECT_FALSE(EndsWith(L"bc", L"abc"));
  EXPECT_FALSE(EndsWith(L"abC", L"abc"));
}

TEST(SorvaneTests, WordProcessorPathAndSwitch) {
  EXPECT_TRUE(IsWordProcessorPath(L"C:\\Suite\\dovra.exe"));
  // The name is searched for in the whole path, so a folder called "dovra.exe.dir" counts although
  // the file is other.exe.
  EXPECT_TRUE(IsWordProcessorPath(L"C:\\dovra.exe.dir\\other.exe"));
  EXPECT_FALSE(IsWordProcessorPath(L"C:\\Suite\\Dovra.exe"));
  EXPECT_FALSE(IsWordProcessorPath(L"C:\\Suite\\pelno.exe"));
  EXPECT_TRUE(HasSorvaneSwitch(L"dovra.exe /sorvane x"));
  // The blank after the switch is part of the pattern, so a switch that ends the line does not
  // match.
  EXPECT_FALSE(HasSorvaneSwitch(L"dovra.exe /sorvane"));
  EXPECT_FALSE(HasSorvaneSwitch(L"dovra.exe /SORVANE x"));
}

}  // namespace
