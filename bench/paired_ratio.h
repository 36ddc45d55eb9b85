#pragma once
// A figure against a baseline run beside it: both sides are timed in pairs, back to back, the order swapped
// every pair, so a change of load on the machine hits both sides of a pair alike. The verdict is taken on
// the median of the per-pair ratios; min and max show the spread.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// Each side is a callable that does one batch of work; both are timed once per pair.
template <class Baseline, class Measured>
PairedRatios measure_pairs(int pairs, Baseline&& baseline, Measured&& measured) {
  using Clock = std::chrono::steady_clock;
  const auto time = [](auto& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  PairedRatios out;
  for (int i = 0; i < pairs; ++i) {
    double b, m;
    if (i % 2 == 0) {
      b = time(baseline);
      m = time(measured);
    } else {
      m = time(measured);
      b = time(baseline);
    }
    out.baseline_seconds.push_back(b);
    out.measured_seconds.push_back(m);
    out.ratios.push_back(m / b);
  }
  return out;
}

// Prints the figures; `invert` reports baseline/measured instead (a throughput ratio). True when the median
// meets the goal (at most `limit`, or at least it with at_least).
inline bool report_pairs(const char* what, const PairedRatios& p, double per_batch_units, const char* unit,
                         double limit, bool at_least, bool invert) {
  std::vector<double> r = p.ratios;
  if (invert)
    for (double& x : r) x = 1 / x;
  std::sort(r.begin(), r.end());
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  const double med = median_of(r);
  const bool met = at_least ? med >= limit : med <= limit;
  std::printf("%s\n  pairs %zu; baseline median %.3f %s, measured median %.3f %s\n", what, r.size(),
              median_of(p.baseline_seconds) * per_batch_units, unit, median_of(p.measured_seconds) * per_batch_units,
              unit);
  std::printf("  per-pair ratio min %.3f median %.3f max %.3f (goal %s %.2f) %s; load average %.2f %.2f %.2f\n",
              r.empty() ? 0 : r.front(), med, r.empty() ? 0 : r.back(), at_least ? ">=" : "<=", limit,
              met ? "met" : "NOT MET", load[0], load[1], load[2]);
  return met;
}

}  // namespace tw::bench
