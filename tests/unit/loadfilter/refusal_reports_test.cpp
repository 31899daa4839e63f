// The reports' texts and the bound on how often one name is reported.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "loadfilter/refusal_report_text.h"
#include "loadfilter/report_limit.h"

namespace {

// The buffer is exactly kReportBytes long, and the returned length must equal the distance to the
// terminator. So every text test that goes through here also checks that the report ends in a NUL
// and that the length leaves it out.
std::string Format(ReportKind kind, const std::string& name, RefusingList list,
                   const std::string& process) {
  char out[kReportBytes];
  const std::size_t length = FormatLoadReport(kind, name, list, process, out);
  EXPECT_EQ(length, std::char_traits<char>::length(out));
  return std::string(out, length);
}

// The list's words belong to refused reports alone: the reportOnly row passes registryList and
// still expects "(report only)", and the suppressed row shows neither list nor process.
TEST(ReportText, EachKindAndList) {
  struct Case {
    ReportKind kind;
    RefusingList list;
    const char* expected;
  };
  const Case cases[] = {
      {ReportKind::refused, RefusingList::builtIn,
       "qorn: refused C:\\x\\MenuShell.DLL (built-in) in dovra.exe\r\n"},
      {ReportKind::refused, RefusingList::iniFile,
       "qorn: refused C:\\x\\MenuShell.DLL (qorn.ini) in dovra.exe\r\n"},
      {ReportKind::refused, RefusingList::iniVersionPattern,
       "qorn: refused C:\\x\\MenuShell.DLL (qorn.ini version pattern) in dovra.exe\r\n"},
      {ReportKind::refused, RefusingList::registryList,
       "qorn: refused C:\\x\\MenuShell.DLL (registry) in dovra.exe\r\n"},
      {ReportKind::refused, RefusingList::plantedSystemDll,
       "qorn: refused C:\\x\\MenuShell.DLL (protected system DLL outside the system directory) "
       "in dovra.exe\r\n"},
      {ReportKind::reportOnly, RefusingList::registryList,
       "qorn: would refuse C:\\x\\MenuShell.DLL (report only) in dovra.exe\r\n"},
      {ReportKind::suppressed, RefusingList::builtIn,
       "qorn: further reports of C:\\x\\MenuShell.DLL suppressed\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Format(c.kind, "C:\\x\\MenuShell.DLL", c.list, "dovra.exe"), c.expected);
  }
}

TEST(ReportText, LongNamesAreCutVisiblyAndEveryReportFits) {
  // The limit is inclusive: a name of exactly kReportNameBytes stays whole. One byte more and the
  // name is cut to kReportNameBytes - 3 bytes plus three dots, so the shown name is never longer
  // than the limit.
  const std::string fits(kReportNameBytes, 'n');
  EXPECT_EQ(Format(ReportKind::reportOnly, fits, RefusingList::builtIn, "p.exe"),
            "qorn: would refuse " + fits + " (report only) in p.exe\r\n");
  const std::string longer(kReportNameBytes + 1, 'n');
  const std::string process(kReportProcessBytes + 50, 'p');
  const std::string got = Format(ReportKind::refused, longer, RefusingList::iniVersionPattern, process);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The " (" after the dots shows that nothing more of the name follows them.
  EXPECT_EQ(got.rfind("qorn: refused " + std::string(kReportNameBytes - 3, 'n') + "... (", 0), 0u);
  // Six characters: the last p that was kept, three dots, CR and LF. Finding them at the very end
  // shows that cutting the process name did not cost the report its line ending.
  EXPECT_EQ(got.substr(got.size() - 6), std::string("p...\r\n")) << "the process name is cut too";
  // Strictly less, because the terminator needs one byte of the buffer as well.
  EXPECT_LT(got.size(), kReportBytes);
  // Every list's words fit beside the longest name and process, the longest
  // of them too.
  for (const RefusingList list : {RefusingList::builtIn, RefusingList::iniFile, RefusingList::iniVersionPattern,
                                  RefusingList::registryList, RefusingList::plantedSystemDll}) {
    const std::string full = Format(ReportKind::refused, longer, list, process);
    EXPECT_EQ(full.substr(full.size() - 6), std::string("p...\r\n")) << RefusingListText(list);
  }
  // An empty name is not replaced by anything, which leaves the two blanks around it side by side.
  EXPECT_EQ(Format(ReportKind::suppressed, "", RefusingList::builtIn, ""),
            "qorn: further reports of  suppressed\r\n");
}

// Verdicts are kept in call order, so index i holds the answer to call number i + 1.
std::vector<ReportVerdict> CountTimes(ReportLimiter& limiter, const std::string& name, int times) {
  std::vector<ReportVerdict> verdicts;
  for (int i = 0; i < times; ++i) verdicts.push_back(limiter.Count(name));
  return verdicts;
}

TEST(ReportLimit, SixteenReportsThenOneSuppressionLineThenSilence) {
  static ReportLimiter limiter;
  const std::vector<ReportVerdict> first = CountTimes(limiter, "a.dll", 40);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    // With i counted from 0, calls 0 to 15 are the sixteen reports, call 16 yields the suppression
    // line, and 17 to 39 stay silent.
    const ReportVerdict expected = i < 16    ? ReportVerdict::report
                                   : i == 16 ? ReportVerdict::reportSuppression
                                             : ReportVerdict::silent;
    EXPECT_EQ(first[i], expected);
  }
  EXPECT_EQ(limiter.Count("b.dll"), ReportVerdict::report) << "another name has its own count";
  EXPECT_EQ(limiter.Count("A.DLL"), ReportVerdict::report) << "names are told apart as written";
}

// Once every slot is taken, the names left over share one count: the
// channel and the table stay bounded however many names a process tries.
TEST(ReportLimit, NamesBeyondTheTableShareOneBound) {
  static ReportLimiter limiter;
  // Distinct names, one per slot, fill the table. The assertion stops the test here on failure,
  // since the counts below mean nothing unless every slot is taken.
  for (std::size_t i = 0; i < ReportLimiter::kSlots; ++i) {
    ASSERT_EQ(limiter.Count("slot" + std::to_string(i)), ReportVerdict::report);
  }
  int reported = 0, suppression = 0;
  // Each of these names is new, so with counts of their own they would give 1000 reports. Sharing
  // one count they give 16 reports, 1 suppression line and 983 silent verdicts.
  for (int i = 0; i < 1000; ++i) {
    const ReportVerdict v = limiter.Count("extra" + std::to_string(i));
    reported += v == ReportVerdict::report;
    suppression += v == ReportVerdict::reportSuppression;
  }
  EXPECT_EQ(reported, 16);
  EXPECT_EQ(suppression, 1);
  // The shared count is used up by now, while this name was counted just once during the filling
  // and still has reports left.
  EXPECT_EQ(limiter.Count("slot7"), ReportVerdict::report) << "a slotted name keeps its own count";
}

// Threads reporting the same names together: each name gets exactly its 16
// reports and one suppression line, none lost or doubled by a race for a slot.
TEST(ReportLimit, ThreadsTogetherKeepTheBoundExactly) {
  static ReportLimiter limiter;
  constexpr int kThreads = 8, kNames = 20, kRounds = 50;
  // Every name is counted 8 * 50 = 400 times over all threads, so 383 of its verdicts must be
  // silent. The tallies are atomic because several threads can raise the same one at once.
  std::atomic<int> reported[kNames] = {}, suppression[kNames] = {};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Threads started early spin here until all have been created, so that their first calls,
      // the ones that claim slots, overlap.
      while (!go.load()) {
      }
      for (int r = 0; r < kRounds; ++r) {
        for (int n = 0; n < kNames; ++n) {
          const ReportVerdict v = limiter.Count("name" + std::to_string(n));
          if (v == ReportVerdict::report) ++reported[n];
          if (v == ReportVerdict::reportSuppression) ++suppression[n];
        }
      }
    });
  }
  go.store(true);
  for (std::thread& t : threads) t.join();
  // The threads have been joined, so the tallies are final.
  for (int n = 0; n < kNames; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(reported[n].load(), 16);
    EXPECT_EQ(suppression[n].load(), 1);
  }
}

}  // namespace
