/*
 * Sizes the shared mapping for the requested number of 32-bit values, views it as one span, and
 * has forked children sort ranges of it.
 */
#include "mmap/mmap_tree.h"

SharedArray::SharedArray(const Options& options)
    : mapping(static_cast<std::size_t>(options.size) * sizeof(std::int32_t)) {}

std::span<std::int32_t> SharedArray::values() const {
  return {static_cast<std::int32_t*>(mapping.data()), mapping.size() / sizeof(std::int32_t)};
}

std::span<const std::int32_t> SharedArray::sort(const SortRun& run) {
  ForkRunner runner{descriptor_of(run.trace)};
  range_sort(values(), Place{}, run, runner);
  return values();
}
