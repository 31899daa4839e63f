// Every allocation of the plug-in host's run, with records present, made to
// fail in turn. The instance mutex lives as long as the process that made
// it, so each run is a fresh host process: it must stay up, nothing may
// escape, and a failure costs at most the one plug-in being handled.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pluginhost/file_checksum.h"
#include "pluginhost/plugin_record.h"
#include "support/host_process.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

const std::wstring kTamsk = reg::kPlugins + L"\\tamsk";
const std::wstring kVolatile = reg::kPlugins + L"\\tamsk_volatile";

class PluginHostFaults : public SuiteRegistryTest {
 protected:
  void SetUp() override {
    SuiteRegistryTest::SetUp();
    reg::SetDword(kTamsk, L"enabletamsk", 1);
    reg::SetDword(reg::kCommon, L"DefaultLanguage", 2052);
    reg::SetString(reg::kCommon, L"category", L"personal");
    exe = PlaceHost(dir.path(), L"dovra.exe", L"faults_host.exe", false);
  }

  void Register(const std::wstring& subkey, const std::wstring& path, std::uint32_t checksum) {
    const std::vector<unsigned char> stored = EncodePluginRecord(checksum, path);
    ASSERT_TRUE(reg::SetRaw(kTamsk + L"\\sorvanex\\" + subkey, L"pat", REG_BINARY, stored.data(),
                            static_cast<DWORD>(stored.size())));
  }

  HostResult Run(long n) {
    // Each qualifying start leaves the crash flag behind.
    reg::DeleteTree(kVolatile);
    HostOptions options = WithActions(L"host," + std::to_wstring(n));
    // Not as a debuggee: the case reads no debugger text, and 64-bit Wine now
    // and then corrupts a debuggee's registers while it unwinds a C++
    // exception that it then catches (seen in every run with +seh tracing,
    // never without the debugger).
    options.collectDebugStrings = false;
    const HostResult run = RunHost(exe, Quoted(exe) + L" /sorvane ", options);
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.timedOut);
    return run;
  }

  TempDir dir;
  std::wstring exe;
};

TEST_F(PluginHostFaults, EveryAllocationFailingLeavesTheHostUp) {
  const std::wstring first = dir / L"first_plugin.dll";
  const std::wstring second = dir / L"second_plugin_with_a_longer_name.dll";
  ASSERT_TRUE(CopyFileTo(BinFile(L"pluginhost_term_plugin.dll"), first));
  ASSERT_TRUE(CopyFileTo(BinFile(L"pluginhost_plain_plugin.dll"), second));
  Register(L"a", first, FileChecksum(first));
  Register(L"b", dir / L"missing.dll", 1234);
  Register(L"c", second, FileChecksum(second));

  const HostResult counted = Run(0);
  ASSERT_EQ(counted.exitCode, 0u) << counted.output;
  const std::string line = counted.Line("host: ");
  ASSERT_NE(line.find(" escaped=0 listed=2"), std::string::npos) << line;
  const long allocations = std::stol(line.substr(line.find('=') + 1));
  ASSERT_GT(allocations, 0);

  // Before the walk reaches a plug-in a failure costs the group (nothing is
  // listed); from then on it costs the plug-in being handled, and the walk
  // goes on with the next.
  bool walkReached = false;
  for (long n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations));
    const HostResult run = Run(n);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    const std::string result = run.Line("host: ");
    EXPECT_NE(result.find(" failed=1 escaped=0 "), std::string::npos) << result;
    const bool none = result.find(" listed=0") != std::string::npos;
    if (!none) walkReached = true;
    EXPECT_FALSE(none && walkReached) << "a failure inside the walk cost every plug-in";
  }
  EXPECT_TRUE(walkReached);
}

}  // namespace
