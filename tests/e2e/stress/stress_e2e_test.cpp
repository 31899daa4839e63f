// Many threads through the eight loader entry points of a host with the real
// qorn.dll, beside threads that set exception filters and lock and unlock
// them, while the load filter is removed midway: no crash, no wrong answer
// before the removal, the system's own answer after it.
// The run lasts QORN_STRESS_SECONDS (2.5 unless set; ./dev stress sets 10).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "support/host_process.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

long StressMilliseconds() {
  wchar_t text[32] = {};
  if (GetEnvironmentVariableW(L"QORN_STRESS_SECONDS", text, 32) == 0) return 2500;
  const double seconds = std::wcstod(text, nullptr);
  return seconds > 0 ? static_cast<long>(seconds * 1000) : 2500;
}

class Stress : public SuiteRegistryTest {
 protected:
  // The stress run in a host with the real qorn.dll; its "stress: " line.
  HostResult RunStress(bool collectDebugStrings) {
    const std::wstring exe = PlaceHost(dir.path(), L"stresshost.exe", L"stress_host.exe");
    EXPECT_TRUE(CopyFileTo(BinFile(L"lf_no_version.dll"), dir / L"menushell.dll"));
    EXPECT_TRUE(CopyFileTo(BinFile(L"lf_no_version.dll"), dir / L"shcore.dll"));
    EXPECT_TRUE(CopyFileTo(BinFile(L"lf_no_version.dll"), dir / L"plain.dll"));
    EXPECT_TRUE(CopyFileTo(BinFile(L"lf_version_1234.dll"), dir / L"lf_version_1234.dll"));
    EXPECT_TRUE(WriteFileBytes(dir / L"qorn.ini", ";extension\nlf_version_1234*1.2.3.4\n"));
    EXPECT_TRUE(reg::SetString(reg::kPlugins, L"qornpath", dir.path()));

    const long milliseconds = StressMilliseconds();
    HostOptions options =
        WithActions(L"loadqorn|stress," + std::to_wstring(milliseconds) + L",16");
    options.collectDebugStrings = collectDebugStrings;
    options.timeoutMs = static_cast<DWORD>(milliseconds) * 7 + 60000;
    HostResult run = RunHost(exe, Quoted(exe), options);
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_EQ(run.Line("loadqorn: "), "ok");
    const std::string result = run.Line("stress: ");
    EXPECT_EQ(result.rfind("ok ", 0), 0u) << result;
    std::printf("%s\n", result.c_str());
    // Every kind of name was checked exactly on both sides of the removal.
    for (const char* kind : {"blocked", "redirected", "pattern", "ordinary"}) {
      SCOPED_TRACE(kind);
      const size_t at = result.find(std::string(" ") + kind + "=");
      if (at == std::string::npos) {
        ADD_FAILURE() << result;
        continue;
      }
      const std::string counts = result.substr(at + std::strlen(kind) + 2);
      EXPECT_GT(std::stol(counts), 0) << result;
      EXPECT_GT(std::stol(counts.substr(counts.find('/') + 1)), 0) << result;
    }
    return run;
  }

  TempDir dir;
};

TEST_F(Stress, SixteenLoaderThreadsThroughTheFilterAndItsRemoval) { RunStress(false); }

// The same with every refusal reported and the ordinary name on the
// report-only list: the answers stay exact, and however many threads report
// at once, no name is reported more than 16 times and one suppression line.
TEST_F(Stress, ReportsFromSixteenThreadsStayBounded) {
  ASSERT_TRUE(reg::SetString(reg::kCommon, L"reportrefusals", L"1"));
  ASSERT_TRUE(reg::SetString(reg::kPlugins + L"\\qorn", L"ExtensionReport", L"plain"));
  const HostResult run = RunStress(true);
  std::map<std::string, int> reports, suppressions;
  for (const std::string& text : run.debugStrings) {
    if (text.rfind("qorn: further reports of ", 0) == 0) {
      ++suppressions[text];
    } else if (text.rfind("qorn: ", 0) == 0) {
      ++reports[text];
    }
  }
  EXPECT_FALSE(reports.empty());
  for (const auto& [text, count] : reports) EXPECT_LE(count, 16) << text;
  for (const auto& [text, count] : suppressions) EXPECT_EQ(count, 1) << text;
}

}  // namespace
