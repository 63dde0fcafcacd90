/*
 * Sorts the array in place on a tree of threads, and turns whatever a child threw into an error
 * that names only its side.
 */
#include "thread/thread_tree.h"

#include <stdexcept>
#include <string>

void refused_thread(const char* side, const std::system_error& error) {
  throw std::runtime_error(std::string("thread ") + side + ": " + error.code().message());
}

namespace {

// Waits for the child's end: true when its body returned.
bool succeeded(ThreadChild& child) {
  try {
    child.done.get();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void ThreadRunner::settle(ThreadChild& left, ThreadChild& right) const {
  // Both ends are awaited before either throw, so neither child still runs when the error leaves;
  // if both failed, the left is named.
  const bool left_done = succeeded(left);
  const bool right_done = succeeded(right);
  if (!left_done) throw std::runtime_error("left child failed");
  if (!right_done) throw std::runtime_error("right child failed");
}

std::span<const std::int32_t> ThreadArray::sort(const SortRun& run) {
  ThreadRunner runner;
  range_sort(std::span<std::int32_t>(values), Place{}, run, runner);
  // A view of the member itself, valid only while this array lives.
  return values;
}
