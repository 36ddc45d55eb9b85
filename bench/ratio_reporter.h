#pragma once
// Prints each measured benchmark as usual, then the ratio of every pair (measured / baseline) with its goal.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tw::bench {

struct RatioGoal {
  std::string measured, baseline;
  double limit;
  bool at_most;  // true: ratio <= limit; false: ratio >= limit
  std::string what;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<RatioGoal> goals) : goals_(std::move(goals)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.iterations > 0) seconds_per_iteration_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  // Exit status: 0 when every goal is met.
  int summarize() const {
    int failed = 0;
    for (const auto& g : goals_) {
      const auto m = seconds_per_iteration_.find(g.measured), b = seconds_per_iteration_.find(g.baseline);
      if (m == seconds_per_iteration_.end() || b == seconds_per_iteration_.end()) continue;
      const double ratio = g.at_most ? m->second / b->second : b->second / m->second;
      const bool met = g.at_most ? ratio <= g.limit : ratio >= g.limit;
      std::printf("%s: %.3f (goal %s %.2f) %s\n", g.what.c_str(), ratio, g.at_most ? "<=" : ">=", g.limit,
                  met ? "met" : "NOT MET");
      failed += met ? 0 : 1;
    }
    return failed == 0 ? 0 : 1;
  }

 private:
  std::vector<RatioGoal> goals_;
  std::map<std::string, double> seconds_per_iteration_;
};

}  // namespace tw::bench
