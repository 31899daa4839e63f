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
  TempDir dir;
};

TEST_F(Stress, SixteenLoaderThreadsThroughTheFilterAndItsRemoval) {
  const std::wstring exe = PlaceHost(dir.path(), L"stresshost.exe", L"stress_host.exe");
  ASSERT_TRUE(CopyFileTo(BinFile(L"lf_no_version.dll"), dir / L"menushell.dll"));
  ASSERT_TRUE(CopyFileTo(BinFile(L"lf_no_version.dll"), dir / L"shcore.dll"));
  ASSERT_TRUE(CopyFileTo(BinFile(L"lf_no_version.dll"), dir / L"plain.dll"));
  ASSERT_TRUE(CopyFileTo(BinFile(L"lf_version_1234.dll"), dir / L"lf_version_1234.dll"));
  ASSERT_TRUE(WriteFileBytes(dir / L"qorn.ini", ";extension\nlf_version_1234*1.2.3.4\n"));
  ASSERT_TRUE(reg::SetString(reg::kPlugins, L"qornpath", dir.path()));

  const long milliseconds = StressMilliseconds();
  HostOptions options =
      WithActions(L"loadqorn|stress," + std::to_wstring(milliseconds) + L",16");
  options.collectDebugStrings = false;
  options.timeoutMs = static_cast<DWORD>(milliseconds) + 60000;
  const HostResult run = RunHost(exe, Quoted(exe), options);
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  EXPECT_EQ(run.Line("loadqorn: "), "ok");
  const std::string result = run.Line("stress: ");
  ASSERT_EQ(result.rfind("ok ", 0), 0u) << result;
  std::printf("%s\n", result.c_str());
  // Every kind of name was checked exactly on both sides of the removal.
  for (const char* kind : {"blocked", "redirected", "pattern", "ordinary"}) {
    SCOPED_TRACE(kind);
    const size_t at = result.find(std::string(" ") + kind + "=");
    ASSERT_NE(at, std::string::npos) << result;
    const std::string counts = result.substr(at + std::strlen(kind) + 2);
    EXPECT_GT(std::stol(counts), 0) << result;
    EXPECT_GT(std::stol(counts.substr(counts.find('/') + 1)), 0) << result;
  }
}

}  // namespace
