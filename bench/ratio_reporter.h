// The console reporter of the benchmarks that compare our code with a minimal loop: it keeps the
// counters "minimal_ms", "ours_ms" and "ratio" of each run for the summary printed after the runs.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace benchreport {

struct Result {
  double minimalMs = 0.0;
  double oursMs = 0.0;
  double ratio = 0.0;
};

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
      m_results[name] = Result{counter("minimal_ms"), counter("ours_ms"), counter("ratio")};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // name: the benchmark's function name, with "/" and its argument when it has one.
  Result Get(const std::string& name) const {
    const auto found = m_results.find(name);
    return found == m_results.end() ? Result{} : found->second;
  }
  Result Get(const std::string& function, int argument) const {
    return Get(function + "/" + std::to_string(argument));
  }

 private:
  std::map<std::string, Result> m_results;
};

}  // namespace benchreport
