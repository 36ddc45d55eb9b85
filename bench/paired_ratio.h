#pragma once
// A figure against a baseline run beside it: both sides are timed in pairs, back to back, the order swapped
// every pair, so a change of load on the machine hits both sides of a pair alike. The verdict is taken on
// the median of the per-pair ratios; min and max show the spread.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <type_traits>
#include <vector>

namespace tw::bench {

struct PairedRatios {
  std::vector<double> ratios;  // measured / baseline time, one per pair
  std::vector<double> baseline_seconds, measured_seconds;
};

inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One side's time in seconds: a side that returns a double times itself (and can leave out its own set-up
// and tear-down); any other side is timed around the call.
template <class Side>
double seconds_of(Side& side) {
  using Clock = std::chrono::steady_clock;
  if constexpr (std::is_same_v<std::invoke_result_t<Side&>, double>) {
    return side();
  } else {
    const auto t0 = Clock::now();
    side();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
}

// Each side is a callable that does one batch of work; both run once per pair.
template <class Baseline, class Measured>
PairedRatios measure_pairs(int pairs, Baseline&& baseline, Measured&& measured) {
  PairedRatios out;
  for (int i = 0; i < pairs; ++i) {
    double b, m;
    if (i % 2 == 0) {
      b = seconds_of(baseline);
      m = seconds_of(measured);
    } else {
      m = seconds_of(measured);
      b = seconds_of(baseline);
    }
    out.baseline_seconds.push_back(b);
    out.measured_seconds.push_back(m);
    out.ratios.push_back(m / b);
  }
  return out;
}

// The number of pairs: the program's first argument when it is a positive number, else `fallback`.
inline int pair_count(int argc, char** argv, int fallback) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 0;
  return n > 0 ? n : fallback;
}

// What a figure is held to.
struct PairGoal {
  double limit;
  bool at_least = false;  // true: the ratio must be at least the limit; false: at most
  bool invert = false;    // report baseline/measured (a throughput ratio) instead of measured/baseline
  bool figure_only = false;  // shown for reading, with no verdict of its own
};

// Prints the figures: both sides' median times per batch in `unit` (seconds times `per_batch_units`), the
// per-pair ratios' min, median and max, the verdict and the load average. True when the median meets the goal.
inline bool report_pairs(const char* what, const PairedRatios& p, double per_batch_units, const char* unit,
                         PairGoal goal) {
  std::vector<double> r = p.ratios;
  if (goal.invert)
    for (double& x : r) x = 1 / x;
  std::sort(r.begin(), r.end());
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  const double med = median_of(r);
  const bool met = !r.empty() && (goal.at_least ? med >= goal.limit : med <= goal.limit);
  std::printf("%s\n  pairs %zu; baseline median %.3f %s, measured median %.3f %s\n", what, r.size(),
              median_of(p.baseline_seconds) * per_batch_units, unit, median_of(p.measured_seconds) * per_batch_units,
              unit);
  char verdict[64] = "no goal";
  if (!goal.figure_only)
    std::snprintf(verdict, sizeof verdict, "goal %s %.2f) %s", goal.at_least ? ">=" : "<=", goal.limit,
                  met ? "met" : "NOT MET");
  std::printf("  per-pair ratio min %.3f median %.3f max %.3f (%s%s; load average %.2f %.2f %.2f\n",
              r.empty() ? 0 : r.front(), med, r.empty() ? 0 : r.back(), verdict, goal.figure_only ? ")" : "", load[0],
              load[1], load[2]);
  std::fflush(stdout);
  return met;
}

}  // namespace tw::bench
