// One load decision alone, in a process that links the module's code and
// diverts nothing: what each filtered request pays on top of the loader's
// own work. Timed against a floor measured in the same run (a plain copy of
// the requested name into a buffer), so that a figure's nanoseconds can be
// read against what this machine does in that time.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "frame/interceptions.h"
#include "harness.h"
#include "loadfilter/base_name.h"
#include "loadfilter/load_request.h"
#include "loadfilter/version_query_mark.h"
#include "settings/protection_settings.h"

namespace {

volatile int sink;
constexpr wchar_t kName[] = L"loadtarget.dll";
constexpr char kNameA[] = "loadtarget.dll";

// Floor: the name copied into a buffer of the size a decision uses.
wchar_t floorBuffer[260];
void CopyName() {
  std::wcscpy(floorBuffer, kName);
  sink = floorBuffer[3];
}

// Per-call times of both sides, alternating; different call counts per side.
template <class C, class B>
bench::Pair Side(C&& candidate, B&& baseline, int samples = 101) {
  const int inner = bench::Calibrate(candidate, 5e5);
  const int base = bench::Calibrate(baseline, 5e5);
  std::vector<double> c, b;
  for (int i = 0; i < samples; ++i) {
    c.push_back(bench::Sample(candidate, inner));
    b.push_back(bench::Sample(baseline, base));
  }
  return bench::PairOf(c, b);
}

bench::Figure AgainstFloor(const std::string& name, double targetNs) {
  bench::Figure f;
  f.group = 1;
  f.name = name;
  f.target = targetNs;
  f.targetOn = "candidate";
  f.baseline = "floor: a plain copy of the requested name, same run";
  return f;
}

// The walk the patterns had before they were indexed by their name part:
// every entry split at its asterisk and its name part compared.
bool WalkPatterns(const ProtectionSettings& settings, std::wstring_view baseName) {
  bool any = false;
  for (std::size_t i = 0; i < settings.blockedVersionPatterns.size(); ++i) {
    const std::wstring_view entry = settings.blockedVersionPatterns.At(i);
    const std::size_t star = entry.find(L'*');
    if (star != std::wstring_view::npos && entry.substr(0, star) == baseName) any = true;
  }
  return any;
}

}  // namespace

// The gate every entry point asked first before a version query marked only
// its own thread: one process-wide flag (process_wide_flag.cpp).
extern std::atomic<bool> processWideQueryFlag;

int main() {
  // This program's own copy of the flag: its decisions run in full.
  processAttached.store(true, std::memory_order_relaxed);
  ProtectionSettings settings(false);
  // The same settings with the filter of their listed keys, as the module
  // builds it for its own at start-up. The other figures decide by the
  // questions alone, as before the filter.
  ProtectionSettings filtered(false);
  PrepareListedKeys(filtered);

  // 1. One decision of each form for an ordinary name, and its key alone.
  {
    const auto decideW = [&](const ProtectionSettings& s) {
      WideDecision d;
      sink = static_cast<int>(DecideWide(s, kName, false, d));
    };
    const auto decideExW = [&](const ProtectionSettings& s) {
      WideDecision d;
      sink = static_cast<int>(DecideWide(s, kName, true, d));
    };
    const auto decideA = [&](const ProtectionSettings& s) {
      AnsiDecision d(kNameA);
      sink = static_cast<int>(DecideAnsi(s, kNameA, d));
    };
    const auto key = [&] {
      bool shortName = false;
      sink = static_cast<int>(LoaderBaseNameKey(kName, shortName).hash);
    };
    const auto with = [&](auto decide, const ProtectionSettings& s) {
      return [decide, &s] { decide(s); };
    };
    bench::Report(AgainstFloor("one decision, UTF-16 name (LoadLibraryW form)", 60),
                  Side(with(decideW, filtered), CopyName));
    bench::Report(AgainstFloor("one decision, UTF-16 name (LoadLibraryExW form, rasadhlp step)", 0),
                  Side(with(decideExW, filtered), CopyName));
    bench::Report(AgainstFloor("one decision, ANSI name (converted first)", 0),
                  Side(with(decideA, filtered), CopyName));
    bench::Report(AgainstFloor("one decision, UTF-16 name (LoadLibraryW form), the questions "
                               "alone (no filter of the listed keys)", 0),
                  Side(with(decideW, settings), CopyName));
    bench::Report(AgainstFloor("one decision, ANSI name, the questions alone", 0),
                  Side(with(decideA, settings), CopyName));
    bench::Report(AgainstFloor("base name of the request alone (key found, folded, hashed)", 20),
                  Side(key, CopyName));
    bench::Report(AgainstFloor("floor: a plain copy of the requested name", 0),
                  Side(CopyName, CopyName));
  }

  // 2. The gate in front of a decision: this thread's version-query mark (a
  // slot of the thread's own block) against the process-wide flag it
  // replaced, each followed by the same decision.
  {
    PrepareVersionQueryMarks();
    const auto gatedNow = [&] {
      if (VersionQueryOnThisThread()) return;
      WideDecision d;
      sink = static_cast<int>(DecideWide(settings, kName, true, d));
    };
    const auto gatedBefore = [&] {
      if (processWideQueryFlag.load(std::memory_order_relaxed)) return;
      WideDecision d;
      sink = static_cast<int>(DecideWide(settings, kName, true, d));
    };
    bench::Figure f;
    f.group = 2;
    f.name = "one decision behind the version-query gate: the thread's own mark";
    f.target = 1.01;
    f.sense = "at_most";
    f.baseline = "the same decision behind the process-wide flag of before, same run";
    bench::Report(f, Side(gatedNow, gatedBefore));
    bench::Figure gate;
    gate.group = 2;
    gate.name = "the version-query gate alone: the thread's own mark";
    gate.baseline = "the process-wide flag of before, same run";
    bench::Report(gate, Side([] { sink = VersionQueryOnThisThread(); },
                             [] { sink = processWideQueryFlag.load(std::memory_order_relaxed); }));
    // While another thread reads a version, the gate reads this thread's
    // slot too; before, every request then passed undecided.
    std::atomic<bool> stop{false};
    std::atomic<bool> marked{false};
    std::thread querying([&] {
      const VersionQueryMark query;
      marked.store(true);
      while (!stop.load()) Sleep(1);
    });
    while (!marked.load()) Sleep(1);
    bench::Figure busy;
    busy.group = 2;
    busy.name = "one decision behind the gate while another thread reads a version";
    busy.baseline = "the same decision behind the process-wide flag of before, no query running";
    bench::Report(busy, Side(gatedNow, gatedBefore));
    stop.store(true);
    querying.join();
  }

  // 3. Growth with the sets, in this process: blocked names and patterns
  // that name other DLLs, against the decision with the default settings.
  const auto decide = [&](const ProtectionSettings& s) {
    WideDecision d;
    sink = static_cast<int>(DecideWide(s, kName, true, d));
  };
  const auto growth = [&](const std::string& name) {
    bench::Figure f;
    f.group = 3;
    f.name = name;
    f.baseline = "one decision with the default settings (no INI file), same run";
    return f;
  };
  for (int count : {10, 1000, 100000}) {
    ProtectionSettings grown(false);
    for (int i = 0; i < count; ++i) grown.blockedNames.insert(L"blocked" + std::to_wstring(i));
    bench::Report(growth("one decision, " + std::to_string(count) + " blocked names"),
                  Side([&] { decide(grown); }, [&] { decide(settings); }, 61));
  }
  for (int count : {100, 10000}) {
    ProtectionSettings grown(false);
    for (int i = 0; i < count; ++i) {
      grown.blockedVersionPatterns.insert(L"other" + std::to_wstring(i) + L"*1.2.3.4");
    }
    bench::Report(growth("one decision, " + std::to_string(count) +
                         " version patterns naming other DLLs (indexed by name part)"),
                  Side([&] { decide(grown); }, [&] { decide(settings); }, 61));
    bench::Figure walk = growth("one decision, " + std::to_string(count) +
                                " version patterns naming other DLLs, walked entry by entry");
    walk.baseline = "the indexed look-up of the same patterns, same answers, same run";
    bench::Report(walk, Side([&] { decide(grown); sink = WalkPatterns(grown, L"loadtarget"); },
                             [&] { decide(grown); }, 41));
  }
  return 0;
}
