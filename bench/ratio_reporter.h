// The console reporter of the benchmarks that compare our code with a floor: a benchmark records
// the time of each repetition of either side (Record) and the reporter keeps the min / median
// figures of each run for the summary printed after the runs (bench_figures.h prints them).
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "bench/bench_figures.h"

namespace benchreport {

// The counters of a run: ours_ms and floor_ms are medians, *_min_ms minima, ratio of the medians.
inline void Record(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& floor) {
  const Comparison c = Compare(ours, floor);
  state.counters["ours_ms"] = c.ours.median;
  state.counters["ours_min_ms"] = c.ours.min;
  state.counters["reps"] = static_cast<double>(c.ours.count);
  if (!floor.empty()) {
    state.counters["floor_ms"] = c.floor.median;
    state.counters["floor_min_ms"] = c.floor.min;
    state.counters["ratio"] = c.Ratio();
  }
}

class CRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration) continue;
      const auto counter = [&run](const char* name) {
        const auto found = run.counters.find(name);
        return found == run.counters.end() ? 0.0 : static_cast<double>(found->second);
      };
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      const auto count = static_cast<size_t>(counter("reps"));
      Comparison c;
      c.ours = Spread{counter("ours_min_ms"), counter("ours_ms"), count};
      if (counter("floor_ms") > 0.0) c.floor = Spread{counter("floor_min_ms"), counter("floor_ms"), count};
      m_results[name] = c;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // name: the benchmark's function name, with "/" and its argument when it has one.
  Comparison Get(const std::string& name) const {
    const auto found = m_results.find(name);
    return found == m_results.end() ? Comparison{} : found->second;
  }
  Comparison Get(const std::string& function, int argument) const {
    return Get(function + "/" + std::to_string(argument));
  }

 private:
  std::map<std::string, Comparison> m_results;
};

}  // namespace benchreport
