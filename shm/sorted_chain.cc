#include "shm/sorted_chain.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The order of a stable sort of a list linked in index order.
inline bool key_less(const Node* nodes, std::int32_t a, std::int32_t b) {
  const std::int32_t value_a = nodes[a].value;
  const std::int32_t value_b = nodes[b].value;
  return value_a < value_b || (value_a == value_b && a < b);
}

// The first test in [begin, end): every node links to a larger key in the
// array or ends the list. Adds the ends it sees to `ends`.
bool links_ascend(const Node* nodes, std::uint64_t size, std::uint64_t begin, std::uint64_t end,
                  std::uint64_t& ends) {
  for (std::uint64_t i = begin; i < end; ++i) {
    const std::int32_t next = nodes[i].next;
    if (next == NIL) {
      ++ends;
    } else if (next < 0 || static_cast<std::uint64_t>(next) >= size ||
               !key_less(nodes, static_cast<std::int32_t>(i), next)) {
      return false;
    }
  }
  return true;
}

// The second test in [begin, end): marks in `seen` the targets in [low, low
// + window) of the links of these nodes; false when one was marked already.
bool targets_distinct(const Node* nodes, std::uint64_t begin, std::uint64_t end,
                      std::uint64_t low, std::uint64_t window, std::uint64_t* seen) {
  for (std::uint64_t i = begin; i < end; ++i) {
    const std::int32_t next = nodes[i].next;
    const std::uint64_t at = static_cast<std::uint64_t>(next) - low;  // NIL wraps far out
    if (next == NIL || at >= window) continue;
    const std::uint64_t bit = std::uint64_t{1} << (at % 64);
    if ((std::atomic_ref<std::uint64_t>(seen[at / 64]).fetch_or(bit, std::memory_order_relaxed) &
         bit) != 0) {
      return false;
    }
  }
  return true;
}

// Runs test(begin, end, part) over `parts` consecutive parts of [0, size),
// one thread each but the first, which runs here; true when every part
// passed. Where no thread can be had, the parts run here in turn.
template <class Test>
bool all_parts(std::uint64_t size, unsigned parts, Test test) {
  std::vector<unsigned char> passed(parts, 0);
  const auto run = [&](unsigned part) {
    const std::uint64_t begin = size * part / parts;
    const std::uint64_t end = size * (part + 1) / parts;
    passed[part] = test(begin, end, part) ? 1 : 0;
  };
  {
    std::vector<std::jthread> threads;
    unsigned part = 1;
    try {
      for (; part < parts; ++part) threads.emplace_back(run, part);
    } catch (const std::system_error&) {
      for (; part < parts; ++part) run(part);
    }
    run(0);
  }  // joins every thread
  return std::all_of(passed.begin(), passed.end(), [](unsigned char p) { return p != 0; });
}

// Nodes worth one thread of the test.
inline constexpr std::uint64_t part_nodes = std::uint64_t{1} << 20;

}  // namespace

bool links_form_sorted_chain(const Node* nodes, std::uint64_t size, std::int32_t head,
                             std::uint64_t window_nodes) {
  // Windows keep the bitmap within window_nodes / 8 bytes whatever the size
  // (12 MiB by default, so a run's peak stays within 8 bytes a value and 16 MiB).
  if (window_nodes == 0) window_nodes = sorted_chain_window;
  if (size == 0 || head < 0 || static_cast<std::uint64_t>(head) >= size) return false;
  const unsigned cpus = std::max(1U, std::thread::hardware_concurrency());
  const auto parts = static_cast<unsigned>(std::min<std::uint64_t>({cpus, 16, size / part_nodes + 1}));
  std::vector<std::uint64_t> ends(parts, 0);
  const bool ascend = all_parts(size, parts, [&](std::uint64_t begin, std::uint64_t end, unsigned part) {
    return links_ascend(nodes, size, begin, end, ends[part]);
  });
  std::uint64_t total_ends = 0;
  for (const std::uint64_t e : ends) total_ends += e;
  if (!ascend || total_ends != 1) return false;
  // size - 1 links with distinct targets, none of them the head: every node
  // but the head has exactly one predecessor.
  const std::uint64_t window = size < window_nodes ? size : window_nodes;
  std::vector<std::uint64_t> seen((window + 63) / 64);
  for (std::uint64_t low = 0; low < size; low += window) {
    std::fill(seen.begin(), seen.end(), 0);
    const std::uint64_t at = static_cast<std::uint64_t>(head) - low;
    if (at < window) seen[at / 64] |= std::uint64_t{1} << (at % 64);
    const bool distinct = all_parts(size, parts, [&](std::uint64_t begin, std::uint64_t end, unsigned) {
      return targets_distinct(nodes, begin, end, low, window, seen.data());
    });
    if (!distinct) return false;
  }
  return true;
}
