// mmapsort's storage and sort: the values live as one plain array in an
// anonymous shared mapping made before the first fork. A child sorts its
// range of the array in place; its parent, once both children have said
// that their ranges are sorted, merges the two sorted neighbouring ranges in
// place. No value is copied between processes.
#pragma once

#include <cstdint>
#include <span>

#include "driver/input.h"
#include "driver/options.h"
#include "os/os.h"
#include "tree/in_place.h"

struct SharedArray {
  SharedMapping mapping;

  explicit SharedArray(const Options& options);
  std::span<std::int32_t> values() const;
  void fill(InputGenerator& generator) { fill_values(values(), generator); }
  std::span<const std::int32_t> sort(const SortRun& run);
};
