#include <unistd.h>

#include "os/os.h"
#include "shm/shm_tree.h"
#include "trace/trace.h"
#include "tree/tree.h"

namespace {

// A child that sorts its half one level down and publishes the head in its
// own slot.
ChildProcess start_child(const char* context, SharedData data, std::int32_t head, Extent extent,
                        std::int32_t depth, const SortRun& options, std::int32_t slot) {
  return fork_child(context, [=, &options] {
    // A fork copies no page-table entries of a shared mapping: map a half
    // that is a run of consecutive nodes in one call, not a fault per page.
    if (extent.consecutive) prefault(data.nodes + head, extent.count * sizeof(Node));
    data.slots[slot] = parallel_sort(data, head, extent, depth, options, slot);
  });
}

// One walk of the list at head (not NIL): its length, and whether it is a
// run of consecutive nodes.
Extent measure(const Node* nodes, std::int32_t head) {
  Extent extent{1, true};
  for (std::int32_t at = head; nodes[at].next != NIL; at = nodes[at].next) {
    extent.consecutive = extent.consecutive && nodes[at].next == at + 1;
    ++extent.count;
  }
  return extent;
}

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

}  // namespace

std::int32_t parallel_sort(SharedData data, std::int32_t head, std::int32_t depth,
                           const SortRun& options, std::int32_t slot) {
  if (head == NIL) return NIL;
  return parallel_sort(data, head, measure(data.nodes, head), depth, options, slot);
}

std::int32_t parallel_sort(SharedData data, std::int32_t head, Extent extent, std::int32_t depth,
                           const SortRun& options, std::int32_t slot) {
  Node* const nodes = data.nodes;
  const std::uint64_t n = extent.count;
  const Place place{depth, static_cast<std::uint64_t>(slot)};
  TraceBlock block(options.trace, place.position);
  const Split split = plan_split(n, place, options, slot_count);
  if (split.step == Step::sort_here) {
    auto sorting = block.span("sort", phase::local_sort);
    return n == 1 ? head : local_sort(nodes, head, n);
  }

  std::int32_t first = NIL;
  std::int32_t second = NIL;
  {
    auto splitting = block.span("split", phase::local_sort);
    if (extent.consecutive) {
      split_run(nodes, head, n, first, second);
    } else {
      split_list(nodes, head, first, second);
    }
  }
  if (split.step == Step::split_here) {
    auto sorting = block.span("sort", phase::local_sort);
    return merge_lists(nodes, local_sort(nodes, first, split.first),
                       local_sort(nodes, second, split.second));
  }
  const auto left = static_cast<std::int32_t>(place.left().position);
  const auto right = static_cast<std::int32_t>(place.right().position);
  // Both halves of a run of consecutive nodes are runs too.
  const Extent half_left{split.first, extent.consecutive};
  const Extent half_right{split.second, extent.consecutive};
  ChildProcess child_left = [&] {
    auto span = block.span("start L", phase::fork, left);
    return start_child("fork left", data, first, half_left, depth + 1, options, left);
  }();
  ChildProcess child_right = [&] {
    auto span = block.span("start R", phase::fork, right);
    return start_child("fork right", data, second, half_right, depth + 1, options, right);
  }();
  {
    auto span = block.span("wait", phase::wait);
    reap_children(child_left, child_right);
  }
  auto merging = block.span("merge", phase::merge);
  if (extent.consecutive) warm(nodes, first, n);
  return merge_lists(nodes, data.slots[left], data.slots[right]);
}
