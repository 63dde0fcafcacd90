#include "thread/thread_tree.h"

#include <stdexcept>
#include <string>

void refused_thread(const char* side, const std::system_error& error) {
  throw std::runtime_error(std::string("thread ") + side + ": " + error.code().message());
}

void ThreadRunner::settle(ThreadChild& left, ThreadChild& right) const {
  left.thread.join();
  right.thread.join();
  if (*left.failed) throw std::runtime_error("left child failed");
  if (*right.failed) throw std::runtime_error("right child failed");
}

std::span<const std::int32_t> ThreadArray::sort(const Options& options) {
  ThreadRunner runner;
  range_sort(std::span<std::int32_t>(values), Place{}, options, runner);
  return values;
}
