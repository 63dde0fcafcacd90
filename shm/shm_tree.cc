#include <unistd.h>

#include "driver/sys.h"
#include "shm/shm_tree.h"

namespace {

// A child's whole life: sort its half one level down, publish the head in
// its own slot, exit. It never returns into the caller's frames.
[[noreturn]] void run_child(SharedData data, std::int32_t head, std::int32_t depth,
                            const Options& options, std::int32_t slot) {
  try {
    data.slots[slot] = parallel_sort(data, head, depth, options, slot);
    _exit(0);
  } catch (...) {
    _exit(2);
  }
}

pid_t fork_child(const char* context, SharedData data, std::int32_t head, std::int32_t depth,
                 const Options& options, std::int32_t slot) {
  const pid_t pid = ::fork();
  if (pid < 0) throw_errno(context);
  if (pid == 0) run_child(data, head, depth, options, slot);
  return pid;
}

}  // namespace

std::int32_t parallel_sort(SharedData data, std::int32_t head, std::int32_t depth,
                           const Options& options, std::int32_t slot) {
  if (head == NIL) return NIL;
  Node* const nodes = data.nodes;
  const std::uint64_t n = count_list(nodes, head);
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
  const pid_t pid_left = fork_child("fork left", data, first, depth + 1, options, left);
  const pid_t pid_right = fork_child("fork right", data, second, depth + 1, options, right);
  reap_children(pid_left, pid_right);
  return merge_lists(nodes, data.slots[left], data.slots[right]);
}
