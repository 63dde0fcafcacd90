#include <cstddef>
#include <span>
#include <utility>

#include "os/os.h"
#include "shm/shm_tree.h"
#include "trace/trace.h"
#include "tree/in_place.h"

namespace {

// Cuts a list of n >= 2 nodes that is a run of consecutive nodes from head
// into its first ceil(n/2) and its last floor(n/2) nodes, as split_list
// does, without walking it.
void split_run(Node* nodes, std::int32_t head, std::uint64_t n, std::int32_t& first,
               std::int32_t& second) {
  const std::int32_t last_of_first = head + static_cast<std::int32_t>(n - n / 2) - 1;
  first = head;
  second = nodes[last_of_first].next;
  nodes[last_of_first].next = NIL;
}

// Reads nodes[first, first + count) once in storage order. The children
// wrote these lines on other cores; a sequential pass brings them into this
// core's cache with the hardware prefetcher's help before the merge walks
// them in list order. Worth it only while the range fits in the cache.
void warm(const Node* nodes, std::int32_t first, std::uint64_t count) {
  constexpr std::uint64_t cached_nodes = (std::uint64_t{2} << 20) / sizeof(Node);
  if (count > cached_nodes) return;
  std::int32_t sum = 0;
  for (std::uint64_t i = 0; i < count; i += 8) sum ^= nodes[first + static_cast<std::int64_t>(i)].next;
  asm volatile("" : : "r"(sum));
}

// The pieces of drenmoor's tree: lists inside the segment's node array,
// cut and merged by relinking; a child leaves the head of its sorted half in
// the slot of its position, and only positions with a slot exist.
struct ListPieces {
  struct Piece {
    std::int32_t head;
    Extent extent;
  };
  using Sorted = std::int32_t;  // a head
  static constexpr bool traced_cut = true;

  SharedData data;

  std::uint64_t positions() const { return slot_count; }
  static std::uint64_t count(const Piece& piece) { return piece.extent.count; }
  std::pair<Piece, Piece> cut(const Piece& piece, const Split& split) const {
    std::int32_t first = NIL;
    std::int32_t second = NIL;
    if (piece.extent.consecutive) {
      split_run(data.nodes, piece.head, piece.extent.count, first, second);
    } else {
      split_list(data.nodes, piece.head, first, second);
    }
    // Both halves of a run of consecutive nodes are runs too.
    return {Piece{first, {split.first, piece.extent.consecutive}},
            Piece{second, {split.second, piece.extent.consecutive}}};
  }
  Sorted sort(const Piece& piece) const {
    return piece.extent.count == 1 ? piece.head : local_sort(data.nodes, piece.head, piece.extent.count);
  }
  // A half that is a run of consecutive nodes is mapped in one call.
  std::span<std::byte> region(const Piece& piece) const {
    if (!piece.extent.consecutive) return {};
    return std::as_writable_bytes(std::span(data.nodes + piece.head, piece.extent.count));
  }
  void publish(const Place& place, Sorted head) const {
    data.slots[place.position] = head;
  }
  std::pair<Sorted, Sorted> collect(const Piece& first, const Piece& second, const Place& left,
                                    const Place& right) const {
    if (first.extent.consecutive) warm(data.nodes, first.head, first.extent.count + second.extent.count);
    return {data.slots[left.position], data.slots[right.position]};
  }
  Sorted merge(Sorted a, Sorted b) const { return merge_lists(data.nodes, a, b); }
};

}  // namespace

std::int32_t parallel_sort(SharedData data, std::int32_t head, Extent extent, std::int32_t depth,
                           const SortRun& run, std::int32_t slot) {
  ListPieces pieces{data};
  ForkRunner runner{descriptor_of(run.trace)};
  return in_place_sort(ListPieces::Piece{head, extent}, Place{depth, static_cast<std::uint64_t>(slot)},
                       run, pieces, runner);
}
