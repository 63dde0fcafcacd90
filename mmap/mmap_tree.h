// mmapsort's storage and sort: the values live as one plain array in an
// anonymous shared mapping made before the first fork. A child sorts its
// range of the array in place; its parent, once both children have exited,
// merges the two sorted neighbouring ranges in place. No value is copied
// between processes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "driver/run.h"
#include "os/os.h"
#include "tree/tree.h"

// range_sort's children as forked processes ("fork left", "fork right").
struct ForkRunner {
  template <class Body>
  ChildProcess start(const char* side, std::span<std::int32_t> range, Body&& body) {
    const std::string context = std::string("fork ") + side;
    return fork_child(context.c_str(), [range, body = std::forward<Body>(body)] {
      // A fork copies no page-table entries of a shared mapping: map the
      // child's range in one call, not a fault per page.
      prefault(range.data(), range.size_bytes());
      body();
    });
  }
  void settle(ChildProcess& left, ChildProcess& right) const { reap_children(left, right); }
};

struct SharedArray {
  SharedMapping mapping;

  explicit SharedArray(const Options& options);
  std::span<std::int32_t> values() const;
  void fill(InputGenerator& generator) { fill_values(values(), generator); }
  std::span<const std::int32_t> sort(const SortRun& options);
};
