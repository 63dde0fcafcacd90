// The kernel's local sort of a level's values, alone in one process, in
// each layout the trees sort: "copy" (into a new array, as copying trees
// sort), "in_place" (mmapsort, threadsort), "list" (a run of consecutive
// nodes, as drenmoor's leaves); and "stable" (std::stable_sort of all the
// values, for reference).
#include <algorithm>
#include <vector>

#include "bench/microbench/floors/floors.h"
#include "bench/microbench/floors/harness.h"
#include "kernel/list_sort.h"
#include "kernel/value_sort.h"

namespace {

// A fresh copy of the input before each measurement, outside its time.
template <class Work>
double timed_on_copy(std::span<const std::int32_t> input, Work work) {
  std::vector<std::int32_t> values(input.begin(), input.end());
  return floor_of([&] {
    std::copy(input.begin(), input.end(), values.begin());
    const Instant before = start();
    work(values);
    asm volatile("" : : "r"(values.data()) : "memory");
    return own_seconds(before, now());
  });
}

double list_sort_time(std::span<const std::int32_t> input) {
  std::vector<Node> nodes(input.size());
  return floor_of([&] {
    for (std::size_t i = 0; i < input.size(); ++i) {
      nodes[i] = {input[i], static_cast<std::int32_t>(i + 1)};
    }
    nodes.back().next = NIL;
    const Instant before = start();
    const std::int32_t head = local_sort(nodes.data(), 0, nodes.size());
    asm volatile("" : : "r"(head) : "memory");
    return own_seconds(before, now());
  });
}

}  // namespace

// The leaves sort at once: 2^l peers at level l.
std::vector<LevelFloor> sort_floors() {
  return {
      {"sort.copy", {"copy"}, Taken::leaves, true, 0,
       [](const LevelWork&, std::span<const std::int32_t> values) {
         return timed_on_copy(values, [](std::span<std::int32_t> v) {
           const std::vector<std::int32_t> sorted = sort_values(v);
           asm volatile("" : : "r"(sorted.data()) : "memory");
         });
       }},
      {"sort.in_place", {"in_place"}, Taken::leaves, true, 0,
       [](const LevelWork&, std::span<const std::int32_t> values) {
         return timed_on_copy(values, [](std::span<std::int32_t> v) { sort_in_place(v); });
       }},
      {"sort.list", {"list"}, Taken::leaves, true, 0,
       [](const LevelWork&, std::span<const std::int32_t> values) { return list_sort_time(values); }},
      {"sort.stable", {"stable"}, Taken::root, false, 0,
       [](const LevelWork&, std::span<const std::int32_t> values) {
         return timed_on_copy(values, [](std::span<std::int32_t> v) {
           std::stable_sort(v.begin(), v.end());
         });
       }},
  };
}
