#pragma once
// Quantiles of measured values (delays, rates) for the stream tests and benchmarks.

#include <algorithm>
#include <vector>

namespace tavrin::test {

// Quantile q (0..1) of the values: the value at that rank, rounded to the nearest; 0 for none.
template <typename T>
T quantile(std::vector<T> values, double q) {
  if (values.empty()) return T{};
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(q * double(values.size() - 1) + 0.5))];
}

}  // namespace tavrin::test
