// Reading a file version for a name-and-version pattern, in a real host with
// the real qorn.dll: the loads the version functions make pass on the thread
// that reads, and only there; every other thread's loads are decided as
// always meanwhile. A request with a pattern is decided again by the view
// the loader maps, whose file need not be the one the version functions
// read.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "load_filter_host_fixture.h"
#include "support/registry_fixture.h"

namespace {

class VersionQueryThreads : public LoadFilterHost {
 protected:
  void SetUp() override {
    LoadFilterHost::SetUp();
    PlaceDll(L"menushell.dll");
    PlaceDll(L"foo.dll", L"lf_version_1235.dll");  // loads: the pattern names another version
    PlaceDll(L"bar.dll", L"lf_version_1234.dll");  // refused: the pattern names its version
    PlaceDll(L"lf_nested_load.dll", L"lf_nested_load.dll");
    WriteIni(";extension\nfoo*1.2.3.4\nbar*1.2.3.4\n");
  }
  std::string At(const std::wstring& name) const { return DirA() + "\\" + Utf8(name); }

  // The race's threads are started before qorn.dll is loaded, so that they
  // are threads the module finds already running.
  std::string Race(const std::string& entry, const std::string& blocked, int rounds) {
    const HostResult run = Run("racestart," + entry + "," + At(L"foo.dll") + ";" + At(L"bar.dll") + "," +
                               blocked + "|loadqorn|racego," + std::to_string(rounds));
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    return run.Line("race: ");
  }
};

// Two threads keep loading names with patterns, so that one or the other is
// nearly always reading a version, their queries overlapping; a third loads
// the built-in blocked name thousands of times meanwhile, directly and from
// a DllMain. Not one of its loads gets through, and each querying thread's
// own loads pass: foo.dll loads every time, bar.dll is refused every time
// (the version was read).
TEST_F(VersionQueryThreads, NoBlockedLoadGetsThroughWhileOtherThreadsReadVersions) {
  const struct {
    const char* entry;
    std::string blocked;
    int rounds;
    int loadsEach;  // blocked loads each round makes
  } cases[] = {
      {"k32w", At(L"menushell.dll"), 4000, 1},
      {"kbexa", At(L"menushell.dll"), 4000, 1},
      {"k32exw", "nested:menushell.dll", 500, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " " + c.blocked);
    const std::string line = Race(c.entry, c.blocked, c.rounds);
    long through = -1, rounds = 0, fooLoaded = 0, fooRefused = -1, barLoaded = -1, barRefused = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%ld %ld %ld/%ld %ld/%ld", &through, &rounds, &fooLoaded,
                          &fooRefused, &barLoaded, &barRefused),
              6)
        << line;
    EXPECT_EQ(through, 0) << "blocked loads that got through, of " << rounds * c.loadsEach;
    EXPECT_GT(fooLoaded, 0);
    EXPECT_EQ(fooRefused, 0) << "a version that the pattern does not name";
    EXPECT_EQ(barLoaded, 0) << "a version that the pattern names";
    EXPECT_GT(barRefused, 0);
  }
}

// The version functions' own loads pass on the querying thread even when
// the list blocks them: the version library, bound by the first query,
// is loaded while the pattern for bar.dll is tested. A request of its own
// for it is refused.
TEST_F(VersionQueryThreads, TheQuerysOwnLoadsPass) {
  WriteIni(";extension\nversion\nbar*1.2.3.4\n");
  const HostResult run = Run("loaded,version.dll|call,k32w," + At(L"bar.dll") +
                             "|loaded,version.dll|call,k32w,version.dll|call,kbexw," +
                             At(L"foo.dll"));
  EXPECT_EQ(run.Lines("loaded: "), (std::vector<std::string>{"no", "yes"})) << run.output;
  EXPECT_EQ(FoldedLines(run, "call: "),
            (std::vector<std::string>{"null 1260", "null 1260", "ok " + Lower(At(L"foo.dll"))}))
      << run.output;
}

// Two copies of verpick.dll: the version functions find the one beside the
// executable (1.2.3.5); a request with LOAD_LIBRARY_SEARCH_USER_DIRS makes
// the loader map the one in a folder added with AddDllDirectory (1.2.3.4).
// The pattern that names 1.2.3.4 refuses the mapped view.
TEST_F(VersionQueryThreads, APatternRequestIsDecidedByTheViewTheLoaderMaps) {
  PlaceDll(L"verpick.dll", L"lf_version_1235.dll");
  PlaceDll(L"user\\verpick.dll", L"lf_version_1234.dll");
  ASSERT_TRUE(reg::SetString(reg::kCommon, L"reportrefusals", L"1"));
  CollectDebugStrings();
  const std::string user = "adddlldir," + At(L"user");
  WriteIni(";extension\nverpick*1.2.3.4\n");
  HostResult run = Run(user + "|call,k32exw,verpick.dll,400|call,kbexa,verpick.dll,400|"
                              "call,k32w,verpick.dll");
  EXPECT_EQ(run.Line("adddlldir: "), "ok");
  EXPECT_EQ(FoldedLines(run, "call: "),
            (std::vector<std::string>{"null 1260", "null 1260", "ok " + Lower(At(L"verpick.dll"))}))
      << run.output;
  std::vector<std::string> reports;
  for (const std::string& text : run.debugStrings) {
    if (text.rfind("qorn: ", 0) == 0) reports.push_back(Lower(text));
  }
  const std::string refused = "qorn: refused " + Lower(At(L"user\\verpick.dll")) +
                              " (qorn.ini version pattern) in lfhost.exe\r\n";
  EXPECT_EQ(reports, (std::vector<std::string>{refused, refused}));
  // The other way round: the entry point refuses by the version the version
  // functions read, before anything is mapped.
  WriteIni(";extension\nverpick*1.2.3.5\n");
  run = Run(user + "|call,k32exw,verpick.dll,400|call,k32w," + At(L"user\\verpick.dll"));
  EXPECT_EQ(FoldedLines(run, "call: "),
            (std::vector<std::string>{"null 1260", "ok " + Lower(At(L"user\\verpick.dll"))}))
      << run.output;
}

}  // namespace
