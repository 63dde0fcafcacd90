// stdsort's storage and sort: the baseline that the process trees are held
// against. One process sorts a plain array with std::stable_sort; depth and
// minimum size are accepted and reported but change nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "driver/input.h"
#include "driver/options.h"

struct PlainArray {
  std::vector<std::int32_t> values;

  explicit PlainArray(const Options& options) : values(options.size) {}
  void fill(InputGenerator& generator) {
    fill_values(values, generator);
  }
  // A view, so that handing the result over copies nothing inside the timing.
  std::span<const std::int32_t> sort(const SortRun&) {
    std::stable_sort(values.begin(), values.end());
    return values;
  }
};
