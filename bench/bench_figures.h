// The figures every benchmark prints: the minimum and the median of its repetitions for our code
// and for the floor (a minimal loop that does the same work with the raw client libraries only),
// their ratio (of the medians) and whether the target was met. No dependency on Google Benchmark,
// so the benchmarks that start programs of their own print the same lines.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace benchreport {

// The minimum and the median of a series of repetitions.
struct Spread {
  double min = 0.0;
  double median = 0.0;
  size_t count = 0;
};

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Milliseconds since start.
inline double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Runs floor and ours once each, the floor first when floorFirst. A benchmark changes the order from
// one repetition to the next, so that neither side always meets what the other leaves behind
// (caches, the server's state).
template <typename Floor, typename Ours>
void RunBoth(bool floorFirst, const Floor& floor, const Ours& ours) {
  if (floorFirst) {
    floor();
    ours();
  } else {
    ours();
    floor();
  }
}

inline Spread SpreadOf(const std::vector<double>& values) {
  Spread spread;
  if (values.empty()) return spread;
  spread.min = *std::min_element(values.begin(), values.end());
  spread.median = Median(values);
  spread.count = values.size();
  return spread;
}

// Ours against the floor, repetition by repetition.
struct Comparison {
  Spread ours;
  Spread floor;
  double Ratio() const { return floor.median > 0.0 && ours.median > 0.0 ? ours.median / floor.median : 0.0; }
  bool Measured() const { return ours.count > 0 && floor.count > 0 && Ratio() > 0.0; }
};

inline Comparison Compare(const std::vector<double>& ours, const std::vector<double>& floor) {
  return Comparison{SpreadOf(ours), SpreadOf(floor)};
}

inline std::string Verdict(bool met, double target, const char* prefix, const char* suffix) {
  if (target <= 0.0) return "no target";
  char text[96];
  std::snprintf(text, sizeof(text), "%s%g%s", prefix, target, suffix);
  return std::string(text) + (met ? ": met" : ": MISSED");
}

// "what: ours min 1.23 / median 1.30 ms, floor min 1.00 / median 1.05 ms, ratio 1.24 (target 1.15:
// MISSED), 8 repetitions"; true when the ratio is within target (target 0: printed for information
// only). A comparison with fewer than three repetitions counts as not measured.
inline bool PrintRatio(const std::string& what, const Comparison& c, double target, const char* unit = "ms") {
  if (!c.Measured() || c.ours.count < 3 || c.floor.count < 3) {
    std::printf("%s: not measured (fewer than 3 repetitions)\n", what.c_str());
    return false;
  }
  const bool met = target <= 0.0 || c.Ratio() <= target;
  std::printf("%s: ours min %.3f / median %.3f %s, floor min %.3f / median %.3f %s, ratio %.2f (%s), "
              "%zu repetitions\n",
              what.c_str(), c.ours.min, c.ours.median, unit, c.floor.min, c.floor.median, unit, c.Ratio(),
              Verdict(met, target, "target ", "").c_str(), c.ours.count);
  return met;
}

// The same for a figure with an upper limit instead of a floor: met when the median is below limit
// (limit 0: for information only).
inline bool PrintLimit(const std::string& what, const Spread& s, double limit, const char* unit = "ms") {
  if (s.count < 3) {
    std::printf("%s: not measured (fewer than 3 repetitions)\n", what.c_str());
    return false;
  }
  const bool met = limit <= 0.0 || s.median < limit;
  const std::string suffix = std::string(" ") + unit;
  std::printf("%s: min %.3f / median %.3f %s (%s), %zu repetitions\n", what.c_str(), s.min, s.median, unit,
              Verdict(met, limit, "target under ", suffix.c_str()).c_str(), s.count);
  return met;
}

// A figure printed for information, without a target.
inline void PrintSpread(const std::string& what, const Spread& s, const char* unit = "ms") {
  if (s.count == 0) {
    std::printf("%s: not measured\n", what.c_str());
    return;
  }
  std::printf("%s: min %.3f / median %.3f %s, %zu repetitions\n", what.c_str(), s.min, s.median, unit, s.count);
}

}  // namespace benchreport
