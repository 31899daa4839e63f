// The process role as a real host process sees it, started under the
// executable name and command line of each case.
#include <gtest/gtest.h>

#include "support/host_process.h"
#include "support/temp_dir.h"

namespace {

// One row: the name the host runs under, how its command line is built, and the role line it must
// print.
struct HostRoleCase {
  const char* why;
  const wchar_t* exeName;
  const wchar_t* arguments;  // after the quoted executable path; null: path alone
  bool quoted;
  const char* expected;
};

// Neighbouring rows differ in one detail. "/sorvane " with its closing blank gives sorvane=1, but
// without the blank only common=1 is left; the same switch under other.exe also gives common=1
// alone.
const HostRoleCase kCases[] = {
    {"word processor in plug-in host mode", L"dovra.exe", L" /sorvane ", true,
     "common=1 sorvane=1"},
    {"word processor without the switch blank", L"dovra.exe", L" /sorvane", true,
     "common=1 sorvane=0"},
    {"word processor unquoted with recover", L"dovra.exe", L" recover", false,
     "common=1 sorvane=0"},
    {"word processor unquoted, nothing else", L"dovra.exe", L" x", false, "common=0 sorvane=0"},
    {"spreadsheet switch in another program", L"other.exe", L" /cartu ", true,
     "common=1 sorvane=0"},
    {"sorvane switch outside the word processor", L"other.exe", L" /sorvane ", true,
     "common=1 sorvane=0"},
    {"launcher alone", L"haldrin.exe", nullptr, true, "common=1 sorvane=0"},
    {"launcher with an argument", L"haldrin.exe", L" /x", true, "common=0 sorvane=0"},
    {"plug-in-like stranger", L"stranger.exe", L" a b", true, "common=0 sorvane=0"},
};

TEST(ProcessRoleInHost, EachCommandLineGetsItsRole) {
  for (const HostRoleCase& c : kCases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    // Each row runs a copy of the same probe_host.exe, so a different role can come only from the
    // name and the command line.
    const std::wstring exe = PlaceHost(dir.path(), c.exeName, L"probe_host.exe", false);
    std::wstring commandLine = c.quoted ? Quoted(exe) : exe;
    // With null the command line ends at the path. For haldrin.exe that gives common=1, while "
    // /x" after it gives common=0.
    if (c.arguments) commandLine += c.arguments;
    const HostResult run = RunHost(exe, commandLine, WithActions(L"role"));
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.Line("role: "), c.expected);
  }
}

}  // namespace
