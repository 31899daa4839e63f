// The exception-filter lock as a host process sees it: the previous filter
// each SetUnhandledExceptionFilter returns, and which filter runs when an
// exception goes unhandled (each ends the process with its own code).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

constexpr DWORD kFilterAExit = 161;
constexpr DWORD kFilterBExit = 178;

struct FilterCase {
  const char* name;
  bool disableRuntimeProtect;
  const wchar_t* actions;
  std::vector<std::string> previousFilters;  // the "setfilter: " lines
  std::vector<std::string> suspends;         // the "suspend: " lines
  const char* filterRan;                     // the "filter: " line
  DWORD exitCode;
};

// Every case starts with "loadqorn|setfilter,A": the previous filter is the
// runtime's own ("other").
const FilterCase kCases[] = {
    {"before the lock the filter is replaced", false, L"setfilter,B|crash", {"other", "A"}, {},
     "B", kFilterBExit},
    {"locked: a new filter and null are swallowed, the old one runs", false,
     L"lock|setfilter,B|setfilter,null|crash", {"other", "null", "null"}, {}, "A", kFilterAExit},
    {"suspended: the filter in force is the one from before the lock", false,
     L"lock|setfilter,B|suspend|setfilter,B|crash", {"other", "null", "A"}, {"1"}, "B",
     kFilterBExit},
    {"suspend then lock again: swallowed again", false,
     L"lock|suspend|lock|setfilter,B|crash", {"other", "null"}, {"1"}, "A", kFilterAExit},
    {"after removing the interception the filter is replaced while locked", false,
     L"lock|removeruntime|setfilter,B|crash", {"other", "A"}, {}, "B", kFilterBExit},
    {"switched off: the lock flips but guards nothing", true,
     L"lock|setfilter,B|suspend|suspend|crash", {"other", "A"}, {"1", "0"}, "B", kFilterBExit},
};

class ExceptionFilterLock : public SuiteRegistryTest {
 protected:
  HostResult Run(const std::wstring& actions) {
    HostOptions options;
    options.collectDebugStrings = false;  // a debugger would keep the filter from running
    return RunHost(exe, Quoted(exe), WithActions(L"loadqorn|" + actions, options));
  }
  TempDir dir;
  std::wstring exe = PlaceHost(dir.path(), L"tool.exe", L"crashguard_host.exe");
};

TEST_F(ExceptionFilterLock, PreviousFilterAndTheFilterThatRuns) {
  for (const FilterCase& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.disableRuntimeProtect) {
      reg::SetString(reg::kCommon, L"disableruntimeprotect", L"1");
    } else {
      reg::DeleteValue(reg::kCommon, L"disableruntimeprotect");
    }
    const HostResult run = Run(std::wstring(L"setfilter,A|") + c.actions);
    ASSERT_TRUE(run.started);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.Line("loadqorn: "), "ok");
    EXPECT_EQ(run.Lines("setfilter: "), c.previousFilters);
    EXPECT_EQ(run.Lines("suspend: "), c.suspends);
    EXPECT_EQ(run.Line("filter: "), c.filterRan) << run.output;
    EXPECT_EQ(run.exitCode, c.exitCode);
  }
}

TEST_F(ExceptionFilterLock, SuspendReportsTheLockAsItWas) {
  const HostResult run = Run(L"suspend|lock|lock|suspend|suspend|lock|suspend");
  EXPECT_EQ(run.Lines("suspend: "), (std::vector<std::string>{"0", "1", "0", "1"}));
}

}  // namespace
