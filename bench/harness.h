#pragma once
// A small benchmark harness on QueryPerformanceCounter. Every figure is a
// ratio of a candidate against its own baseline, measured side by side in
// one run: samples of the two alternate, so drift and noise of the machine
// fall on both sides alike.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

struct Stats {
  double median = 0;  // per operation, nanoseconds
  double spread = 0;  // interquartile range, nanoseconds
};

inline double NowNs() {
  static const double nsPerTick = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return 1e9 / static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) * nsPerTick;
}

inline Stats Summarise(std::vector<double> samples) {
  Stats s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  s.median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  s.spread = samples[(3 * n) / 4 < n ? (3 * n) / 4 : n - 1] - samples[n / 4];
  return s;
}

// One sample: `inner` calls of f, per-call time.
template <class F>
double Sample(F& f, int inner) {
  const double start = NowNs();
  for (int i = 0; i < inner; ++i) f();
  return (NowNs() - start) / inner;
}

struct Pair {
  Stats candidate;
  Stats baseline;
  double ratio = 0;
};

// Alternates samples of candidate and baseline after a warm-up of each.
template <class C, class B>
Pair Compare(C&& candidate, B&& baseline, int samples = 41, int inner = 2000) {
  for (int i = 0; i < 3; ++i) {
    Sample(candidate, inner);
    Sample(baseline, inner);
  }
  std::vector<double> c, b;
  for (int i = 0; i < samples; ++i) {
    if (i % 2) {
      c.push_back(Sample(candidate, inner));
      b.push_back(Sample(baseline, inner));
    } else {
      b.push_back(Sample(baseline, inner));
      c.push_back(Sample(candidate, inner));
    }
  }
  Pair p;
  p.candidate = Summarise(c);
  p.baseline = Summarise(b);
  p.ratio = p.baseline.median > 0 ? p.candidate.median / p.baseline.median : 0;
  return p;
}

// One line per figure on stdout, "FIGURE {json}"; bench/run.sh gathers them.
// target <= 0 means no target.
inline void Report(const std::string& name, const Pair& p, double target, const char* sense,
                   const std::string& baseline, const std::string& unit = "ns") {
  char targetText[32];
  if (target > 0) {
    std::snprintf(targetText, sizeof targetText, "%.3f", target);
  } else {
    std::snprintf(targetText, sizeof targetText, "null");
  }
  std::printf(
      "FIGURE {\"name\": \"%s\", \"ratio\": %.4f, \"target\": %s, \"sense\": \"%s\", "
      "\"baseline\": \"%s\", \"unit\": \"%s\", \"candidate_median\": %.2f, "
      "\"candidate_spread\": %.2f, \"baseline_median\": %.2f, \"baseline_spread\": %.2f}\n",
      name.c_str(), p.ratio, targetText, sense, baseline.c_str(), unit.c_str(),
      p.candidate.median, p.candidate.spread, p.baseline.median, p.baseline.spread);
  std::fflush(stdout);
}

// A value without a baseline (sizes, absolute times): ratio 1 against itself.
inline void ReportValue(const std::string& name, double value, const std::string& unit) {
  std::printf(
      "FIGURE {\"name\": \"%s\", \"ratio\": null, \"target\": null, \"sense\": null, "
      "\"baseline\": null, \"unit\": \"%s\", \"candidate_median\": %.2f, "
      "\"candidate_spread\": 0, \"baseline_median\": null, \"baseline_spread\": null}\n",
      name.c_str(), unit.c_str(), value);
  std::fflush(stdout);
}

}  // namespace bench
