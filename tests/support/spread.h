// The minimum, median and maximum of a benchmark's repeated measurements.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

namespace testenv {

struct spread {
  double min, median, max;
};

inline spread spread_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t mid = v.size() / 2;
  double median = v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
  return {v.front(), median, v.back()};
}

// Prints the three through a printf format that takes three doubles.
inline void print_spread(const spread& s, const char* format) {
  std::printf(format, s.min, s.median, s.max);
}

}  // namespace testenv
