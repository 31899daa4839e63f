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
  double median = 0;  // per operation, in the figure's unit
  double spread = 0;  // interquartile range, same unit
  int samples = 0;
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

inline double Quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const double pos = q * static_cast<double>(sorted.size() - 1);
  const size_t lo = static_cast<size_t>(pos);
  const size_t hi = std::min(lo + 1, sorted.size() - 1);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - static_cast<double>(lo));
}

inline Stats Summarise(std::vector<double> samples) {
  Stats s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  s.median = Quantile(samples, 0.5);
  s.spread = Quantile(samples, 0.75) - Quantile(samples, 0.25);
  s.samples = static_cast<int>(samples.size());
  return s;
}

// One sample: `inner` calls of f, per-call time in nanoseconds.
template <class F>
double Sample(F& f, int inner) {
  const double start = NowNs();
  for (int i = 0; i < inner; ++i) f();
  return (NowNs() - start) / inner;
}

// How many calls of f make one sample of about `sampleNs`: long enough for
// the counter's resolution, short enough for many samples.
template <class F>
int Calibrate(F& f, double sampleNs = 2e6, int most = 1 << 20) {
  int inner = 1;
  for (;;) {
    const double perCall = Sample(f, inner);
    if (perCall * inner >= sampleNs / 4 || inner >= most) {
      const double wanted = perCall > 0 ? sampleNs / perCall : most;
      return static_cast<int>(std::max(1.0, std::min<double>(wanted, most)));
    }
    inner *= 4;
  }
}

struct Pair {
  Stats candidate;
  Stats baseline;
  // The median of the ratios of samples taken next to each other: a change
  // of the machine's pace in mid-run (another load, a core of another
  // speed) then falls on both sides of each ratio instead of shifting one
  // side's median.
  double ratio = 0;
};

// From per-operation samples of both sides, in the unit they were taken in;
// sample i of one side was taken next to sample i of the other.
inline Pair PairOf(const std::vector<double>& candidate, const std::vector<double>& baseline) {
  Pair p;
  p.candidate = Summarise(candidate);
  p.baseline = Summarise(baseline);
  std::vector<double> ratios;
  for (size_t i = 0; i < candidate.size() && i < baseline.size(); ++i) {
    if (baseline[i] > 0) ratios.push_back(candidate[i] / baseline[i]);
  }
  p.ratio = Summarise(ratios).median;
  return p;
}

// Time samples (ns per operation) turned into throughput samples: `amount`
// per second, e.g. MiB/s. The ratio then reads "candidate is x times as fast".
inline std::vector<double> PerSecond(const std::vector<double>& nsSamples, double amount) {
  std::vector<double> out;
  for (double ns : nsSamples) out.push_back(ns > 0 ? amount * 1e9 / ns : 0);
  return out;
}

struct Samples {
  std::vector<double> candidate;
  std::vector<double> baseline;
};

// Alternates samples of candidate and baseline after a warm-up of each;
// raw per-operation times in nanoseconds.
template <class C, class B>
Samples Alternate(C&& candidate, B&& baseline, int samples, int inner, int warmup = 3) {
  for (int i = 0; i < warmup; ++i) {
    Sample(candidate, inner);
    Sample(baseline, inner);
  }
  Samples s;
  for (int i = 0; i < samples; ++i) {
    if (i % 2) {
      s.candidate.push_back(Sample(candidate, inner));
      s.baseline.push_back(Sample(baseline, inner));
    } else {
      s.baseline.push_back(Sample(baseline, inner));
      s.candidate.push_back(Sample(candidate, inner));
    }
  }
  return s;
}

template <class C, class B>
Pair Compare(C&& candidate, B&& baseline, int samples = 41, int inner = 2000) {
  const Samples s = Alternate(candidate, baseline, samples, inner);
  return PairOf(s.candidate, s.baseline);
}

inline std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out + "\"";
}

inline std::string JsonNumber(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.4g", v);
  return text;
}

struct Figure {
  int group = 0;             // the numbered figure this line belongs to
  std::string name;
  double target = 0;         // <= 0: no target
  const char* sense = "at_most";
  std::string baseline;      // what the ratio is measured against
  std::string unit = "ns";   // unit of both medians and spreads
  // What the target bounds: the ratio (default), or the candidate's median
  // in the figure's unit (an absolute cost read against a floor of the run).
  const char* targetOn = "ratio";
};

// One line per figure on stdout, "FIGURE {json}"; bench/run.sh gathers them.
// `withRatio` false: the line holds no ratio (an added time).
inline void WriteFigure(const Figure& f, const Pair& p, bool withRatio = true) {
  std::string line = "FIGURE {\"figure\": " + std::to_string(f.group) +
                     ", \"name\": " + JsonString(f.name) +
                     ", \"ratio\": " + (withRatio ? JsonNumber(p.ratio) : "null") +
                     ", \"target\": " + (f.target > 0 ? JsonNumber(f.target) : "null") +
                     ", \"sense\": " + JsonString(f.sense) +
                     ", \"target_on\": " + JsonString(f.targetOn) +
                     ", \"baseline\": " + JsonString(f.baseline) +
                     ", \"unit\": " + JsonString(f.unit) +
                     ", \"candidate_median\": " + JsonNumber(p.candidate.median) +
                     ", \"candidate_spread\": " + JsonNumber(p.candidate.spread) +
                     ", \"baseline_median\": " + JsonNumber(p.baseline.median) +
                     ", \"baseline_spread\": " + JsonNumber(p.baseline.spread) +
                     ", \"samples\": " + std::to_string(p.candidate.samples) + "}\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}
inline void Report(const Figure& f, const Pair& p) { WriteFigure(f, p); }

// What the candidate adds over its baseline, per operation: the median of the
// differences of samples taken next to each other, beside the baseline's own
// median. No ratio: the target, if any, bounds the added time.
inline void ReportAdded(const Figure& f, const std::vector<double>& candidate,
                        const std::vector<double>& baseline) {
  std::vector<double> added;
  for (size_t i = 0; i < candidate.size() && i < baseline.size(); ++i) {
    added.push_back(candidate[i] - baseline[i]);
  }
  Pair p;
  p.candidate = Summarise(added);
  p.baseline = Summarise(baseline);
  WriteFigure(f, p, false);
}

// A value without a baseline (a size, an absolute time): no ratio.
inline void ReportValue(int group, const std::string& name, const Stats& s,
                        const std::string& unit) {
  std::string line = "FIGURE {\"figure\": " + std::to_string(group) +
                     ", \"name\": " + JsonString(name) +
                     ", \"ratio\": null, \"target\": null, \"sense\": null, \"baseline\": null" +
                     ", \"unit\": " + JsonString(unit) +
                     ", \"candidate_median\": " + JsonNumber(s.median) +
                     ", \"candidate_spread\": " + JsonNumber(s.spread) +
                     ", \"baseline_median\": null, \"baseline_spread\": null" +
                     ", \"samples\": " + std::to_string(s.samples) + "}\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// The short forms: no figure number. target <= 0 means no target.
inline void Report(const std::string& name, const Pair& p, double target, const char* sense,
                   const std::string& baseline, const std::string& unit = "ns") {
  Figure f;
  f.name = name;
  f.target = target;
  f.sense = sense;
  f.baseline = baseline;
  f.unit = unit;
  Report(f, p);
}
inline void ReportValue(const std::string& name, double value, const std::string& unit) {
  Stats s;
  s.median = value;
  s.samples = 1;
  ReportValue(0, name, s, unit);
}

// A note on stdout that run.sh passes on to the terminal: why a figure is
// missing, what was measured.
inline void Note(const std::string& text) {
  std::printf("NOTE %s\n", text.c_str());
  std::fflush(stdout);
}

}  // namespace bench
