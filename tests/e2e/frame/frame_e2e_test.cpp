// The module's start-up, load-time binding and removal exports as a real
// host process with qorn.dll in it sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

// Rows in the module's order: 8 loader entry points, WER registration,
// exception filter, image mapping.
const std::string kAllDiverted = "11111111111";
// One character per row, '1' for diverted: character 0 is row 1, character 10 the image mapping.
const std::string kNoneDiverted = "00000000000";
constexpr std::size_t kRows = 11;

// Splits at each slash: "a/b" gives two rows, and an empty text gives one empty row. For the last
// piece end is npos, and substr cuts the oversized length to what remains.
std::vector<std::string> SplitRows(const std::string& entryCode) {
  std::vector<std::string> rows;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = entryCode.find('/', start);
    rows.push_back(entryCode.substr(start, end - start));
    if (end == std::string::npos) return rows;
    start = end + 1;
  }
}

class ModuleFrameInHost : public SuiteRegistryTest {
 protected:
  // Each call is a fresh process, so diversions from an earlier run never carry over.
  HostResult Run(const std::wstring& actions) {
    const std::wstring exe = PlaceHost(dir_.path(), L"host.exe");
    return RunHost(exe, Quoted(exe), WithActions(actions));
  }
  TempDir dir_;
};

TEST_F(ModuleFrameInHost, LoadingTheModuleDivertsAllElevenEntryPointsIntoIt) {
  // The first "diverted" runs before the module is loaded and gives the baseline of all zeros.
  const HostResult run = Run(L"diverted|loadqorn|diverted|loadw,version.dll");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 0u);
  const auto diverted = run.Lines("diverted: ");
  ASSERT_EQ(diverted.size(), 2u) << run.output;
  EXPECT_EQ(diverted[0], kNoneDiverted);
  EXPECT_EQ(diverted[1], kAllDiverted);
  EXPECT_EQ(run.Line("loadw: ").substr(0, 3), "ok ") << "loads pass through the diverted entries";
}

TEST_F(ModuleFrameInHost, ReleasingTheModuleLeavesItLoaded) {
  const HostResult run = Run(L"loadqorn|freeqorn|loadw,version.dll|diverted");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  // The release succeeds and the module stays mapped. If it were unmapped, the diverted entry
  // points would jump into memory that is gone, which the following load would hit.
  EXPECT_EQ(run.Line("freeqorn: "), "freed=1 mapped=1");
  EXPECT_EQ(run.Line("loadw: ").substr(0, 3), "ok ") << "the diverted entries still lead into it";
  EXPECT_EQ(run.Line("diverted: "), kAllDiverted);
}

struct RemovalCase {
  const char* name;
  const wchar_t* actions;  // after loadqorn
  // One expected text per "diverted" action, in order; the last also decides which rows must have
  // their original code back.
  std::vector<std::string> diverted;
};

// Each case repeats a removal to show that the second call changes nothing. "00000000110" means
// that rows 1 to 8 and 11 are gone while 9 (WER registration) and 10 (exception filter) remain.
TEST_F(ModuleFrameInHost, RemovalExportsRemoveTheirRowsOnce) {
  const RemovalCase cases[] = {
      {"loader rows and image mapping go, WER registration and filter stay",
       L"diverted|removefilter|diverted|removefilter|diverted",
       {kAllDiverted, "00000000110", "00000000110"}},
      {"filter row goes, the others stay", L"diverted|removeruntime|diverted|removeruntime|diverted",
       {kAllDiverted, "11111111101", "11111111101"}},
      {"both: only WER registration stays", L"removeruntime|removefilter|diverted|removefilter|diverted",
       {"00000000100", "00000000100"}},
  };
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry code is captured before the module loads and after the removals, within one
    // process, so the two captures can be compared row by row. The closing load shows that the
    // loader entry points still work in that state.
    const HostResult run =
        Run(std::wstring(L"entrycode|loadqorn|") + c.actions + L"|entrycode|loadw,version.dll");
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_EQ(run.Lines("diverted: "), c.diverted);
    const auto code = run.Lines("entrycode: ");
    ASSERT_EQ(code.size(), 2u) << run.output;
    const auto before = SplitRows(code[0]);
    const auto after = SplitRows(code[1]);
    // Both sizes are asserted because the loop below indexes the rows unchecked.
    ASSERT_EQ(before.size(), kRows);
    ASSERT_EQ(after.size(), kRows);
    const std::string& last = c.diverted.back();
    for (std::size_t row = 0; row < kRows; ++row) {
      SCOPED_TRACE(::testing::Message() << "row " << row + 1);
      if (last[row] == '0') {
        EXPECT_EQ(after[row], before[row]) << "a removed row runs its own code again";
      } else {
        // A row that stays diverted must still differ from its original code; otherwise the flags
        // and the code would disagree.
        EXPECT_NE(after[row], before[row]);
      }
    }
    EXPECT_EQ(run.Line("loadw: ").substr(0, 3), "ok ");
  }
}

TEST_F(ModuleFrameInHost, DisabledRuntimeProtectDivertsNothingAndRemovesNothing) {
  ASSERT_TRUE(reg::SetString(reg::kCommon, L"disableruntimeprotect", L"1"));
  const HostResult run =
      Run(L"entrycode|loadqorn|diverted|removefilter|removeruntime|diverted|entrycode");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  EXPECT_EQ(run.Line("loadqorn: ").substr(0, 3), "ok ");
  EXPECT_EQ(run.Lines("diverted: "), (std::vector<std::string>{kNoneDiverted, kNoneDiverted}));
  // The removal exports can still be called with nothing diverted.
  EXPECT_EQ(run.Line("removefilter: "), "done");
  EXPECT_EQ(run.Line("removeruntime: "), "done");
  const auto code = run.Lines("entrycode: ");
  ASSERT_EQ(code.size(), 2u);
  // Equal code before loading and at the end shows that neither the load nor the removals left a
  // change behind.
  EXPECT_EQ(code[0], code[1]);
}

// The image-mapping row has a switch of its own; the other rows do not
// depend on it.
TEST_F(ModuleFrameInHost, DisabledImageFilterLeavesOnlyTheImageMappingUndiverted) {
  ASSERT_TRUE(reg::SetString(reg::kCommon, L"disableimagefilter", L"1"));
  const HostResult run = Run(L"entrycode|loadqorn|diverted|removefilter|diverted|entrycode");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  // Row 11 is 0 from the start; removefilter then takes the eight loader rows and leaves 9 and 10.
  EXPECT_EQ(run.Lines("diverted: "), (std::vector<std::string>{"11111111110", "00000000110"}));
  const auto code = run.Lines("entrycode: ");
  ASSERT_EQ(code.size(), 2u);
  EXPECT_EQ(SplitRows(code[0])[kRows - 1], SplitRows(code[1])[kRows - 1]);
}

TEST_F(ModuleFrameInHost, ImportingForceLinkBindsTheModuleBeforeMain) {
  const std::wstring exe = PlaceHost(dir_.path(), L"bound.exe", L"bound_host.exe");
  // No actions are passed: the host binds the module through its import table, and "beforemain"
  // reports the rows as they stood before main ran.
  const HostResult run = RunHost(exe, Quoted(exe));
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  EXPECT_EQ(run.Line("beforemain: "), kAllDiverted);
  // The bound copy must be the one in the host's own folder.
  EXPECT_EQ(run.Line("bound: "), Utf8(dir_ / L"qorn.dll"));
  EXPECT_EQ(run.Line("forcelink: "), kAllDiverted) << "the import may be called any number of times";
}

TEST_F(ModuleFrameInHost, WithoutTheModuleTheBoundHostDoesNotStart) {
  // The last argument leaves qorn.dll out of the folder, so the import can't be resolved.
  const std::wstring exe = PlaceHost(dir_.path(), L"bound.exe", L"bound_host.exe", false);
  const HostResult run = RunHost(exe, Quoted(exe));
  // Checks that the host printed nothing from before main; whether the process counted as started
  // is left open.
  EXPECT_EQ(run.Line("beforemain: "), "<missing>") << "the binding is made by the loader";
}

}  // namespace
