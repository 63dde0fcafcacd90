#include <unistd.h>

#include "driver/sys.h"
#include "shm/shm_tree.h"

namespace {

// A child's whole life: sort its half one level down, publish the head in
// its own slot, exit. It never returns into the caller's frames.
[[noreturn]] void run_child(SharedData data, std::int32_t head, Extent extent, std::int32_t depth,
                            const Options& options, std::int32_t slot) {
  try {
    // A fork copies no page-table entries of a shared mapping: map a half
    // that is a run of consecutive nodes in one call, not a fault per page.
    if (extent.consecutive) prefault(data.nodes + head, extent.count * sizeof(Node));
    data.slots[slot] = parallel_sort(data, head, extent, depth, options, slot);
    _exit(0);
  } catch (...) {
    _exit(2);
  }
}

pid_t fork_child(const char* context, SharedData data, std::int32_t head, Extent extent,
                 std::int32_t depth, const Options& options, std::int32_t slot) {
  const pid_t pid = ::fork();
  if (pid < 0) throw_errno(context);
  if (pid == 0) run_child(data, head, extent, depth, options, slot);
  return pid;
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
                           const Options& options, std::int32_t slot) {
  if (head == NIL) return NIL;
  return parallel_sort(data, head, measure(data.nodes, head), depth, options, slot);
}

std::int32_t parallel_sort(SharedData data, std::int32_t head, Extent extent, std::int32_t depth,
                           const Options& options, std::int32_t slot) {
  Node* const nodes = data.nodes;
  const std::uint64_t n = extent.count;
  if (n == 1) return head;
  if (depth >= options.depth || n <= options.min_size) return local_sort(nodes, head, n);

  std::int32_t first = NIL;
  std::int32_t second = NIL;
  split_list(nodes, head, first, second);
  const std::int32_t left = 2 * slot + 1;
  const std::int32_t right = 2 * slot + 2;
  const std::uint64_t count_first = n - n / 2;
  if (right >= slot_count) {
    return merge_lists(nodes, local_sort(nodes, first, count_first),
                       local_sort(nodes, second, n / 2));
  }
  // Both halves of a run of consecutive nodes are runs too.
  const Extent half_left{count_first, extent.consecutive};
  const Extent half_right{n / 2, extent.consecutive};
  const pid_t pid_left = fork_child("fork left", data, first, half_left, depth + 1, options, left);
  const pid_t pid_right = fork_child("fork right", data, second, half_right, depth + 1, options, right);
  reap_children(pid_left, pid_right);
  if (extent.consecutive) warm(nodes, first, n);
  return merge_lists(nodes, data.slots[left], data.slots[right]);
}
