// An in-place tree's child at its start: "list" (drenmoor's nodes) and
// "in_place" (mmapsort's values).
#include <algorithm>
#include <cstring>

#include "bench/microbench/floors/floors.h"
#include "bench/microbench/floors/harness.h"
#include "kernel/list_sort.h"
#include "os/os.h"

namespace {

// Forked by a process whose values lie in a shared mapping, from where a
// fork's floor ends (the earlier of the parent's return from fork and the
// child's first instruction) to the child's first instruction after it has
// mapped its region of `bytes`, as a child of drenmoor or mmapsort maps its
// half (a fork copies no page-table entries of a shared mapping). The child
// needs a CPU and those entries before its part begins, while its parent
// waits. (Counted from the parent's return alone, a child that ran first,
// as under a sanitizer's slow fork, made the floor 0.)
double child_begin(std::size_t bytes) {
  const SharedMapping region(std::max<std::size_t>(bytes, 4096));
  std::memset(region.data(), 1, region.size());
  const SharedStamps shared;
  Stamps* stamps = shared.get();
  return floor_of([&] {
    ChildProcess child = fork_measuring([&] {
      stamps->child_start = monotonic_ns();
      prefault(region.data(), bytes);
      stamps->done = monotonic_ns();
    });
    const std::int64_t returned = monotonic_ns();
    reap(child);
    return seconds_between(std::min(returned, stamps->child_start), stamps->done);
  });
}

}  // namespace

// A level's children begin at once: 2^(l-1) peers into level l.
std::vector<LevelFloor> begin_floors() {
  return {
      {"begin.list", {"list"}, Taken::below_root, true, 1,
       [](const LevelWork&, std::span<const std::int32_t> values) {
         return child_begin(values.size() * sizeof(Node));
       }},
      {"begin.in_place", {"in_place"}, Taken::below_root, true, 1,
       [](const LevelWork&, std::span<const std::int32_t> values) {
         return child_begin(values.size_bytes());
       }},
  };
}
