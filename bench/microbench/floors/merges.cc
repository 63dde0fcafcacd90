// The merge of two sorted halves of a level's values as the programs lay
// them out: "copy" (two arrays into a new one), "in_place" (neighbouring
// ranges), "list" (two sorted lists whose nodes lie as a child's sort leaves
// them); and "read" (one sequential read of the same bytes, the physical
// floor of an array merge; "read_list" of a list's).
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "bench/microbench/floors/floors.h"
#include "bench/microbench/floors/harness.h"
#include "kernel/list_sort.h"
#include "kernel/value_sort.h"

namespace {

// Two sorted neighbouring ranges merged in place, as mmapsort's parent
// merges its children's: in a node array mapped beforehand (the parent maps
// it while its children sort). Mapping it within the time made the floor of
// mmapsort's merges at 10^7 depth 3 116 ms, where the path's took 106 ms.
double in_place_merge_time(std::span<const std::int32_t> halves, std::size_t first) {
  std::vector<std::int32_t> values(halves.begin(), halves.end());
  return floor_of([&] {
    std::copy(halves.begin(), halves.end(), values.begin());
    std::vector<Node> nodes = merge_nodes(values.size());
    const Instant before = start();
    merge_in_place(values, first, std::move(nodes));
    asm volatile("" : : "r"(values.data()) : "memory");
    return own_seconds(before, now());
  });
}

// Two sorted arrays merged into a new one, as a copying tree's parent
// merges its children's halves: into memory mapped beforehand (the parent
// maps it while its children sort), released after the time. Mapping it
// within the time made the floor of corvail's root merge at 10^7 77 ms,
// where the root merged in 61 ms.
double copy_merge_time(std::span<const std::int32_t> halves, std::size_t first) {
  return floor_of([&] {
    MergeSpace space = merge_space(halves.size());
    const Instant before = start();
    const std::vector<std::int32_t> merged =
        merge_sorted(halves.first(first), halves.subspan(first), std::move(space));
    asm volatile("" : : "r"(merged.data()) : "memory");
    return own_seconds(before, now());
  });
}

// Two sorted halves of a list of consecutive nodes, as two children leave
// them, merged. The halves are sorted once; each measurement restores their
// links from a copy and reads the nodes once more, outside its time, so
// that they, not the copy's source, are in the cache, as a child's sort
// leaves them (at 10^6 nodes, 8 MB against a 16 MB L3, sorting them
// again each time left the root's merge at 36 to 47 ms; restored, 13 to
// 30 ms, as drenmoor's root merges in 28 ms).
double list_merge_time(std::span<const std::int32_t> input) {
  std::vector<Node> sorted(input.size());
  const std::size_t first = input.size() - input.size() / 2;
  for (std::size_t i = 0; i < input.size(); ++i) {
    sorted[i] = {input[i], static_cast<std::int32_t>(i + 1)};
  }
  sorted[first - 1].next = NIL;
  sorted.back().next = NIL;
  const std::int32_t a = local_sort(sorted.data(), 0, first);
  const std::int32_t b = local_sort(sorted.data(), static_cast<std::int32_t>(first), input.size() - first);
  std::vector<Node> nodes(sorted);
  return floor_of([&] {
    std::copy(sorted.begin(), sorted.end(), nodes.begin());
    std::int32_t sum = 0;
    for (const Node& node : nodes) sum ^= node.next;
    asm volatile("" : : "r"(sum));
    const Instant before = start();
    const std::int32_t head = merge_lists(nodes.data(), a, b);
    asm volatile("" : : "r"(head) : "memory");
    return own_seconds(before, now());
  });
}

template <class Element>
double sequential_read(std::size_t count) {
  std::vector<Element> data(count);
  std::memset(data.data(), 1, count * sizeof(Element));
  return floor_of([&] {
    const Instant before = start();
    std::uint64_t sum = 0;
    const auto* words = reinterpret_cast<const std::uint64_t*>(data.data());
    for (std::size_t i = 0; i < count * sizeof(Element) / 8; ++i) sum += words[i];
    asm volatile("" : : "r"(sum));
    return own_seconds(before, now());
  });
}

}  // namespace

// A level's parents merge at once: 2^l peers at level l. The array merges
// take the level's sorted halves whoever measures them; the list merge
// sorts the halves of its own values.
std::vector<LevelFloor> merge_floors() {
  return {
      {"merge.copy", {"copy"}, Taken::above_leaves, true, 0,
       [](const LevelWork& level, std::span<const std::int32_t>) {
         return copy_merge_time(level.sorted_halves, level.first);
       }},
      {"merge.in_place", {"in_place"}, Taken::above_leaves, true, 0,
       [](const LevelWork& level, std::span<const std::int32_t>) {
         return in_place_merge_time(level.sorted_halves, level.first);
       }},
      {"merge.list", {"list"}, Taken::above_leaves, true, 0,
       [](const LevelWork&, std::span<const std::int32_t> values) { return list_merge_time(values); }},
      {"merge.read", {"copy", "in_place"}, Taken::above_leaves, false, 0,
       [](const LevelWork& level, std::span<const std::int32_t>) {
         return sequential_read<std::int32_t>(level.count);
       }},
      {"merge.read_list", {"list"}, Taken::above_leaves, false, 0,
       [](const LevelWork& level, std::span<const std::int32_t>) {
         return sequential_read<Node>(level.count);
       }},
  };
}
