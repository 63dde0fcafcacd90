#include <unistd.h>

#include "driver/sys.h"
#include "shm/shm_tree.h"

namespace {

// A child's whole life: sort its half one level down, publish the head in
// its own slot, exit. It never returns into the caller's frames.
[[noreturn]] void run_child(SharedData data, std::int32_t head, std::uint64_t run_length,
                            std::int32_t depth, const Options& options, std::int32_t slot) {
  try {
    // A fork copies no page-table entries of a shared mapping: map a half
    // that is a run of consecutive nodes in one call, not a fault per page.
    prefault(data.nodes + head, run_length * sizeof(Node));
    data.slots[slot] = parallel_sort(data, head, depth, options, slot);
    _exit(0);
  } catch (...) {
    _exit(2);
  }
}

// run_length is the half's length when its nodes are consecutive, else 0.
pid_t fork_child(const char* context, SharedData data, std::int32_t head, std::uint64_t run_length,
                 std::int32_t depth, const Options& options, std::int32_t slot) {
  const pid_t pid = ::fork();
  if (pid < 0) throw_errno(context);
  if (pid == 0) run_child(data, head, run_length, depth, options, slot);
  return pid;
}

struct Extent {
  std::uint64_t count;
  bool consecutive;  // the list is head, head + 1, ... in this order
};

// One walk of the list at head (not NIL): its length, and whether it is a
// run of consecutive nodes, as every list of an unsorted run is.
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
  Node* const nodes = data.nodes;
  const Extent extent = measure(nodes, head);
  const std::uint64_t n = extent.count;
  if (n == 1) return head;
  if (depth >= options.depth || n <= options.min_size) return local_sort(nodes, head, n);

  std::int32_t first = NIL;
  std::int32_t second = NIL;
  split_list(nodes, head, first, second);
  const std::int32_t left = 2 * slot + 1;
  const std::int32_t right = 2 * slot + 2;
  if (right >= slot_count) {
    const std::uint64_t count_first = n - n / 2;
    return merge_lists(nodes, local_sort(nodes, first, count_first),
                       local_sort(nodes, second, n / 2));
  }
  // Both halves of a run of consecutive nodes are runs too.
  const std::uint64_t run_left = extent.consecutive ? n - n / 2 : 0;
  const std::uint64_t run_right = extent.consecutive ? n / 2 : 0;
  const pid_t pid_left = fork_child("fork left", data, first, run_left, depth + 1, options, left);
  const pid_t pid_right = fork_child("fork right", data, second, run_right, depth + 1, options, right);
  reap_children(pid_left, pid_right);
  if (extent.consecutive) warm(nodes, first, n);
  return merge_lists(nodes, data.slots[left], data.slots[right]);
}
