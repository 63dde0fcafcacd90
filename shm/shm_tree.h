// drenmoor's storage and sort: every node of a run lives in one System V
// shared-memory segment, laid out as
//   [0, 16384)               4096 slots, int32 list heads, NIL at the start
//   [16384, 16384 + 8*size)  the node array
// Children inherit the attachment through fork, relink the nodes of their own
// half in place and leave the head of their sorted half in their slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/input.h"
#include "driver/options.h"
#include "kernel/list_sort.h"

inline constexpr std::int32_t slot_count = 4096;
inline constexpr std::size_t slots_bytes = slot_count * sizeof(std::int32_t);

// The most levels a tree splits into children: a position forks only while
// its right child's slot exists, so the first position of level l (2^l - 1)
// forks only while 2^(l+1) < slot_count (11 levels of 4096 slots).
inline constexpr std::int32_t slot_levels = [] {
  std::int32_t levels = 0;
  for (std::int64_t first = 0; 2 * first + 2 < slot_count; first = 2 * first + 1) ++levels;
  return levels;
}();

// A view of an attached segment.
struct SharedData {
  std::int32_t* slots;
  Node* nodes;
};

// Bytes of a segment for size nodes; raises an error when that would not fit.
std::size_t segment_bytes(std::uint64_t size);

// The length of a list, and whether its nodes are head, head + 1, ... in
// this order, as every list of an unsorted run is.
struct Extent {
  std::uint64_t count;
  bool consecutive;
};

// Sorts the non-empty list at head inside data.nodes, whose extent is known
// (no walk is needed to find it), and returns the sorted head. Both must be
// true of the list: a count too large walks past NIL, and a list said to be
// consecutive has its storage range mapped and read ahead. The calling
// process owns slot `slot`; its children, when it forks, own slots 2*slot+1
// and 2*slot+2, and it forks only while 2*slot+2 < slot_count.
std::int32_t parallel_sort(SharedData data, std::int32_t head, Extent extent, std::int32_t depth,
                           const SortRun& run, std::int32_t slot);

// The segment of one run: created private with mode 0600, attached, and
// marked for removal at once, so that the system destroys it when the last
// process of the run detaches, however that process ends.
class Segment {
 public:
  explicit Segment(const Options& options);
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  ~Segment();

  SharedData data() const;
  // Slots to NIL, then node i = {i-th input value, i+1}, the last NIL.
  void fill(InputGenerator& generator);
  // The sorted list, walkable by check_result and print_values.
  ListView sort(const SortRun& run);
  // check_result's flag for the sorted list, mostly without walking it.
  bool check_result(const ListView& sorted) const;

 private:
  std::uint64_t size_;
  void* base_;
};
