// Registering the suite's WER module from a host process. The host places
// counting stand-ins beneath kernel32's WER entry points, so the cases see
// which registrations reach the system and which the module swallows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

const std::wstring kResultKey = reg::kCommon + L"\\zendrup\\reginfo";

class WerModuleRegistration : public SuiteRegistryTest {
 protected:
  HostResult Run(const std::wstring& actions) {
    const HostResult run =
        RunHost(exe, Quoted(exe), WithActions(L"divertwer|loadqorn|" + actions));
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.Line("divertwer: "), "ok");
    EXPECT_EQ(run.Line("loadqorn: "), "ok");
    return run;
  }
  // An empty file is enough: the cases depend on its presence beside the host, not on its content.
  void PutLorvinBesideTheHost() { ASSERT_TRUE(WriteFileBytes(dir / L"lorvin.dll", "")); }
  // The "wercount: " line the host prints.
  std::string Count(int registrations, const std::wstring& lastRegistered, int unregistrations = 0,
                    const std::wstring& lastUnregistered = L"") {
    // Count(1, handler) expects one registration, no unregistration, the handler's path in lastreg
    // and empty brackets for lastunreg.
    return "reg=" + std::to_string(registrations) + " unreg=" + std::to_string(unregistrations) +
           " lastreg=[" + Utf8(lastRegistered) + "] lastunreg=[" + Utf8(lastUnregistered) + "]";
  }

  // Declared first because the initializers of exe and handler use its path.
  TempDir dir;
  std::wstring exe = PlaceHost(dir.path(), L"tool.exe", L"crashguard_host.exe");
  // Used as the expected path in the counts.
  std::wstring handler = dir / L"werhandler.dll";
};

TEST_F(WerModuleRegistration, RegistersTheSuiteModuleAndRecordsZero) {
  PutLorvinBesideTheHost();
  const HostResult run = Run(L"register|wercount");
  EXPECT_EQ(run.Line("wercount: "), Count(1, handler));
  // The result is stored as the text "0", not as a DWORD.
  EXPECT_EQ(reg::GetType(kResultKey, L"WerRet"), static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(reg::GetString(kResultKey, L"WerRet").value_or(L"<none>"), L"0");
}

// The value is deleted between the two calls, so "none" at the end shows that the second call
// wrote nothing; the count of 1 shows that it registered nothing either.
TEST_F(WerModuleRegistration, SecondCallNeitherRegistersNorWrites) {
  PutLorvinBesideTheHost();
  const HostResult run = Run(L"register|werret|delwerret|register|wercount|werret");
  EXPECT_EQ(run.Lines("werret: "), (std::vector<std::string>{"[0] 1", "none"}));
  EXPECT_EQ(run.Line("delwerret: "), "ok");
  EXPECT_EQ(run.Line("wercount: "), Count(1, handler));
}

// Both foreign calls report success, so the return value can't tell them apart. The counts do: the
// total reaches 2 through first.dll and the handler, and lastreg still names the handler after
// second.dll was asked for.
TEST_F(WerModuleRegistration, OtherRegistrationsReachTheSystemOnlyBeforeIt) {
  PutLorvinBesideTheHost();
  const HostResult run = Run(
      L"werregister,C:\\Other\\first.dll|wercount|register|werregister,C:\\Other\\second.dll|"
      L"wercount");
  EXPECT_EQ(run.Lines("werregister: "), (std::vector<std::string>{"0x00000000", "0x00000000"}));
  EXPECT_EQ(run.Lines("wercount: "),
            (std::vector<std::string>{Count(1, L"C:\\Other\\first.dll"), Count(2, handler)}));
}

// Without lorvin.dll the register action reaches no system call and leaves no result key, yet the
// later foreign registration is still swallowed with a success code.
TEST_F(WerModuleRegistration, NoSuiteFolderRegistersNothingButTheGuardIsOn) {
  const HostResult run = Run(L"register|wercount|werregister,C:\\Other\\x.dll|wercount");
  EXPECT_EQ(run.Lines("wercount: "), (std::vector<std::string>{Count(0, L""), Count(0, L"")}));
  EXPECT_EQ(run.Line("werregister: "), "0x00000000");
  EXPECT_FALSE(reg::KeyExists(kResultKey));
}

TEST_F(WerModuleRegistration, UnregisterAsksTheSystemAndLeavesTheGuardAsItIs) {
  PutLorvinBesideTheHost();
  // Without a registration: the system is asked, the guard stays off.
  const HostResult before = Run(L"unregister|werregister,C:\\Other\\x.dll|wercount");
  // The unregistration reaches the system with the handler's path although this process never
  // registered it.
  EXPECT_EQ(before.Line("wercount: "), Count(1, L"C:\\Other\\x.dll", 1, handler));
  // After one: the guard stays on.
  const HostResult after = Run(L"register|unregister|werregister,C:\\Other\\x.dll|wercount");
  EXPECT_EQ(after.Line("wercount: "), Count(1, handler, 1, handler));
}

TEST_F(WerModuleRegistration, SwitchedOffRegistersButSwallowsNothing) {
  PutLorvinBesideTheHost();
  reg::SetString(reg::kCommon, L"disableruntimeprotect", L"1");
  // Two registrations arrive, the handler's and then x.dll's, so lastreg names x.dll.
  const HostResult run = Run(L"register|werregister,C:\\Other\\x.dll|wercount");
  EXPECT_EQ(run.Line("wercount: "), Count(2, L"C:\\Other\\x.dll"));
  EXPECT_EQ(reg::GetString(kResultKey, L"WerRet").value_or(L"<none>"), L"0");
}

}  // namespace
