// threadsort's storage and sort: mmapsort's tree on threads of one process
// instead of forked processes, over one plain array. What it saves against
// mmapsort is what separate processes cost.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "driver/run.h"
#include "tree/tree.h"

// A child thread, as its parent holds it: joined when it goes, before the
// flag it may still set is released (members go in reverse order).
struct ThreadChild {
  std::unique_ptr<bool> failed;  // set by the thread when its body raised; read after the join
  std::jthread thread;
};

// range_sort's children as threads. A thread that cannot be created raises
// "thread left: ..." or "thread right: ..." with the system's text.
struct ThreadRunner {
  template <class Body>
  ThreadChild start(const char* side, std::span<std::int32_t> /*range*/, Body&& body) {
    ThreadChild child{std::make_unique<bool>(false), {}};
    bool* failed = child.failed.get();
    child.thread = start_thread(side, [failed, body = std::forward<Body>(body)] {
      try {
        body();
      } catch (...) {
        *failed = true;
      }
    });
    return child;
  }
  void settle(ThreadChild& left, ThreadChild& right) const;

 private:
  template <class Function>
  static std::jthread start_thread(const char* side, Function function);
};

struct ThreadArray {
  std::vector<std::int32_t> values;

  explicit ThreadArray(const Options& options) : values(options.size) {}
  void fill(InputGenerator& generator) { fill_values(values, generator); }
  std::span<const std::int32_t> sort(const Options& options);
};

// Raises the system's refusal in words that name the thread.
[[noreturn]] void refused_thread(const char* side, const std::system_error& error);

template <class Function>
std::jthread ThreadRunner::start_thread(const char* side, Function function) {
  try {
    return std::jthread(std::move(function));
  } catch (const std::system_error& error) {
    refused_thread(side, error);
  }
}
