// The plug-in host's start-up gates, end to end: a host started as the word
// processor (or not), qorn.dll loaded into it, the debugger strings and the
// registry observed afterwards.
#include <gtest/gtest.h>

#include <thread>
#include <optional>
#include <ostream>

#include "tamsk_fixture.h"

namespace {

// The messages are compared whole, so the blank before the line end counts.
const std::string kNotSorvane = "Tamsk not sorvane \r\n";
const std::string kNotEnable = "Tamsk not enable \r\n";
const std::string kNotPersonal = "Tamsk not personal \r\n";
const std::string kExistInstance = "Tamsk exist instance \r\n";
const std::string kExistCrashFlag = "Tamsk exist crash flag \r\n";
const std::string kNotExistCrashFlag = "Tamsk not exist crash flag \r\n";
const std::string kWriteCrashFlagFail = "Tamsk write crash flag fail \r\n";

struct GateCase {
  const char* name;
  const wchar_t* exeName;
  const wchar_t* tail;
  // Changes to the qualifying registry.
  void (*arrange)();
  // In the order sent, without the plug-in's load message, which the test appends when loads is
  // true.
  std::vector<std::string> gateMessages;
  bool loads;
  std::optional<DWORD> crashFlagAfter;
};

void Nothing() {}

// Names the case in test output instead of dumping its bytes.
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

// A row that fails a gate expects that gate's message alone, as the host stops there.
// VolatileKeyWithSubkey expects two: the flag counts as absent but then cannot be written, so
// nothing loads. A value of the wrong type counts as missing: text "1" neither enables the host
// nor acts as a crash flag.
const GateCase kGateCases[] = {
    {"Qualifying", L"dovra.exe", L" /sorvane ", Nothing, {kNotExistCrashFlag}, true, 1},
    {"OtherExecutable", L"pelno.exe", L" /sorvane ", Nothing, {kNotSorvane}, false, {}},
    {"SwitchWithoutBlank", L"dovra.exe", L" /sorvane", Nothing, {kNotSorvane}, false, {}},
    {"SwitchInCapitals", L"dovra.exe", L" /SORVANE ", Nothing, {kNotSorvane}, false, {}},
    {"HostKeyMissing", L"dovra.exe", L" /sorvane ", [] { reg::DeleteTree(kTamskKey); },
     {kNotEnable}, false, {}},
    {"EnableMissing", L"dovra.exe", L" /sorvane ",
     [] { reg::DeleteValue(kTamskKey, L"enabletamsk"); }, {kNotEnable}, false, {}},
    {"EnableAsText", L"dovra.exe", L" /sorvane ",
     [] { reg::SetString(kTamskKey, L"enabletamsk", L"1"); }, {kNotEnable}, false, {}},
    {"EnableTwo", L"dovra.exe", L" /sorvane ", [] { reg::SetDword(kTamskKey, L"enabletamsk", 2); },
     {kNotEnable}, false, {}},
    {"LanguageOther", L"dovra.exe", L" /sorvane ",
     [] { reg::SetDword(reg::kCommon, L"DefaultLanguage", 1033); }, {kNotPersonal}, false, {}},
    {"LanguageAsText", L"dovra.exe", L" /sorvane ",
     [] { reg::SetString(reg::kCommon, L"DefaultLanguage", L"2052"); }, {kNotPersonal}, false,
     {}},
    {"CategoryMissing", L"dovra.exe", L" /sorvane ",
     [] { reg::DeleteValue(reg::kCommon, L"category"); }, {kNotPersonal}, false, {}},
    {"CategoryOther", L"dovra.exe", L" /sorvane ",
     [] { reg::SetString(reg::kCommon, L"category", L"business"); }, {kNotPersonal}, false, {}},
    {"CategoryExpandSz", L"dovra.exe", L" /sorvane ",
     [] { reg::SetString(reg::kCommon, L"category", L"personal", REG_EXPAND_SZ); },
     {kNotPersonal}, false, {}},
    {"CategoryOtherCase", L"dovra.exe", L" /sorvane ",
     [] { reg::SetString(reg::kCommon, L"category", L"PerSONAL"); }, {kNotExistCrashFlag}, true,
     1},
    {"CrashFlagTwoCountsAsAbsent", L"dovra.exe", L" /sorvane ",
     [] { reg::SetDword(kTamskVolatile, L"crashflag", 2); }, {kNotExistCrashFlag}, true, 1},
    {"CrashFlagAsTextCountsAsAbsent", L"dovra.exe", L" /sorvane ",
     [] { reg::SetString(kTamskVolatile, L"crashflag", L"1"); }, {kNotExistCrashFlag}, true, 1},
    {"CrashFlagPresent", L"dovra.exe", L" /sorvane ",
     [] { reg::SetDword(kTamskVolatile, L"crashflag", 1); }, {kExistCrashFlag}, false, 1},
    {"VolatileKeyWithSubkey", L"dovra.exe", L" /sorvane ",
     [] { reg::CreateKey(kTamskVolatile + L"\\child"); },
     {kNotExistCrashFlag, kWriteCrashFlagFail}, false, {}},
};

// The TEST_F cases below share this fixture without a parameter, so GetParam may be called only in
// the TEST_P body.
class HostGates : public TamskTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(HostGates, MessagesRegistryAndLoads) {
  const GateCase& c = GetParam();
  // Qualify has to come before arrange: a row's change is made to a registry that already
  // qualifies, and Qualify run afterwards could undo it.
  Qualify();
  const std::wstring plugin = PlaceFile(L"alpha.dll");
  RegisterGood(L"alpha", plugin);
  c.arrange();
  const HostResult run = Start(L"loadqorn|term,3", c.tail, c.exeName);

  std::vector<std::string> expected = c.gateMessages;
  if (c.loads) expected.push_back(LoadOk(plugin));
  EXPECT_EQ(TamskMessages(run), expected);
  EXPECT_EQ(TermLog(), c.loads ? "alpha:3\n" : "");
  EXPECT_EQ(reg::GetDword(kTamskVolatile, L"crashflag"), c.crashFlagAfter);
  // Tied to the row's name: if the row is renamed, enablefailflag is expected to be absent and the
  // case fails.
  const bool crashFlagFound = std::string(c.name) == "CrashFlagPresent";
  EXPECT_EQ(reg::GetDword(kTamskKey, L"enablefailflag"),
            crashFlagFound ? std::optional<DWORD>(1) : std::nullopt);
}

// GoogleTest allows only letters, digits and underscores in these names and wants them unique, so
// a new row's name must keep to that.
INSTANTIATE_TEST_SUITE_P(Table, HostGates, ::testing::ValuesIn(kGateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostGates, CrashFlagFoundMakesTheVolatileKeyAnew) {
  Qualify();
  reg::SetDword(kTamskVolatile, L"crashflag", 1);
  // A marker: crashflag is 1 both before and after, so only the loss of this value shows that the
  // key was made again and not just left alone.
  reg::SetDword(kTamskVolatile, L"leftover", 5);
  Start();
  EXPECT_EQ(reg::GetDword(kTamskVolatile, L"crashflag"), 1u);
  EXPECT_EQ(reg::GetType(kTamskVolatile, L"leftover"), static_cast<DWORD>(REG_NONE));
}

TEST_F(HostGates, ASecondStartFindsTheFirstStartsFlag) {
  Qualify();
  const std::wstring plugin = PlaceFile(L"alpha.dll");
  RegisterGood(L"alpha", plugin);
  // The flag outlives the first host, so the second start takes it for a crash and loads no
  // plug-in.
  EXPECT_EQ(TamskMessages(Start()), (std::vector<std::string>{kNotExistCrashFlag, LoadOk(plugin)}));
  EXPECT_EQ(TamskMessages(Start()), std::vector<std::string>{kExistCrashFlag});
  EXPECT_EQ(reg::GetDword(kTamskKey, L"enablefailflag"), 1u);
}

TEST_F(HostGates, MutexOutlivesTheAttach) {
  Qualify();
  // The mutex action runs after loadqorn. A named mutex exists only while a handle to it is open,
  // so "exists" shows that a handle was kept after attach.
  const HostResult run = Start(L"loadqorn|mutex");
  EXPECT_EQ(run.Line("mutex: "), "exists");
}

// Two live qualifying processes: the first holds the mutex while it waits.
TEST_F(HostGates, SecondInstanceStopsAtTheMutex) {
  Qualify();
  const std::wstring plugin = PlaceFile(L"alpha.dll");
  RegisterGood(L"alpha", plugin);
  const std::wstring ready = dir / L"first.ready";
  const std::wstring go = dir / L"first.go";

  HostResult first;
  // Start returns only when its host has ended, hence the thread, which owns first until join. No
  // ASSERT may stand in between: returning while the thread is still joinable would terminate the
  // test program.
  std::thread firstRun(
      [&] { first = Start(L"loadqorn|touch," + ready + L"|wait," + go); });
  // Waits at most 600 times 100 ms, about one minute, and then goes on regardless.
  for (int i = 0; i < 600 && GetFileAttributesW(ready.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
    Sleep(100);
  }
  // Whatever the second process writes would show against a clean slate.
  reg::DeleteValue(kTamskVolatile, L"crashflag");
  TempDir secondDir;
  const std::wstring secondExe = PlaceHost(secondDir.path(), L"dovra.exe", L"pluginhost_host.exe");
  const HostResult second =
      RunHost(secondExe, Quoted(secondExe) + L" /sorvane ", WithActions(L"loadqorn"));
  // Written only once the second host has ended, so that the first still waits, holding the mutex,
  // while the second runs. It must precede join, which waits for the first host.
  WriteFileBytes(go, "");
  firstRun.join();

  // The gate stops the plug-in host, not the DLL: qorn.dll itself still loads.
  EXPECT_EQ(second.Line("loadqorn: "), "ok");
  EXPECT_EQ(TamskMessages(second), std::vector<std::string>{kExistInstance});
  EXPECT_EQ(reg::GetDword(kTamskVolatile, L"crashflag"), std::nullopt);
  EXPECT_EQ(reg::GetDword(kTamskKey, L"enablefailflag"), std::nullopt);
  EXPECT_EQ(TamskMessages(first), (std::vector<std::string>{kNotExistCrashFlag, LoadOk(plugin)}));
  EXPECT_EQ(first.Line("wait: "), "ok");
}

}  // namespace
