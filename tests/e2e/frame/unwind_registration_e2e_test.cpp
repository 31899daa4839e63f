// The 32-bit module's unwind tables go to its own unwinder, also when a
// shared copy of the compiler's runtime is loaded in the process: the
// compiler's own start file would hand them to that copy, and the module's
// exceptions would then end the process instead of being caught.
#include <gtest/gtest.h>

#include <string>

#include "support/host_process.h"

namespace {

unsigned RunProbe(const wchar_t* probe) {
  const std::wstring host = BinFile(L"unwind_probe_host.exe");
  HostOptions options;
  options.collectDebugStrings = false;
  const HostResult run =
      RunHost(host,
              Quoted(host) + L" " + Quoted(BinFile(L"unwind_decoy\\libgcc_s_dw2-1.dll")) + L" " +
                  Quoted(BinFile(probe)),
              options);
  EXPECT_TRUE(run.started);
  EXPECT_FALSE(run.timedOut);
  return run.exitCode;
}

TEST(UnwindRegistration, TheModulesStartFileKeepsExceptionsCaughtBesideASharedRuntime) {
  EXPECT_EQ(RunProbe(L"unwind_probe_module_start.dll"), 0u);
}

// The case the module's start file exists for: the same probe, linked with
// the compiler's start file, does not survive its own exception: nothing
// catches it, and std::terminate aborts (exit code 3).
TEST(UnwindRegistration, TheCompilersStartFileHandsTheTablesToTheSharedRuntime) {
  EXPECT_EQ(RunProbe(L"unwind_probe_compiler_start.dll"), 3u);
}

}  // namespace
