// threadsort's storage and sort: mmapsort's tree on threads of one process
// instead of forked processes, over one plain array. What it saves against
// mmapsort is what separate processes cost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "driver/input.h"
#include "driver/options.h"
#include "tree/in_place.h"

// Raises the system's refusal in words that name the thread.
[[noreturn]] void refused_thread(const char* side, const std::system_error& error);

// A child thread, as its parent holds it: the end of its body, which the
// parent waits for (also when it unwinds: the future of std::async waits).
struct ThreadChild {
  std::future<void> done;
};

// range_sort's children as threads. A thread that cannot be created raises
// "thread left: ..." or "thread right: ..." with the system's text.
struct ThreadRunner {
  // The threads share one address space, and mapping the merge's memory
  // ahead holds its lock while the sibling threads start and map theirs:
  // the default run took 1.07 times as long so.
  static constexpr bool maps_ahead = false;
  template <class Body>
  ThreadChild start(const char* side, std::span<std::byte> /*region*/, Body&& body) {
    try {
      return {std::async(std::launch::async,
                         [body = std::forward<Body>(body)]() mutable { body(Said{}); })};
    } catch (const std::system_error& error) {
      refused_thread(side, error);
    }
  }
  void settle(ThreadChild& left, ThreadChild& right) const;
};

struct ThreadArray {
  std::vector<std::int32_t> values;

  explicit ThreadArray(const Options& options) : values(options.size) {}
  void fill(InputGenerator& generator) { fill_values(values, generator); }
  std::span<const std::int32_t> sort(const SortRun& run);
};
