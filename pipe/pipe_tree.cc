/*
 * Runs the shared copy_tree_sort over a PipeLink.
 */
#include "pipe/pipe_tree.h"

std::vector<std::int32_t> parallel_sort(std::vector<std::int32_t> values, std::int32_t depth,
                                        const SortRun& options) {
  PipeLink link;
  const Place place{depth, 0};
  // The span borrows values, which this frame keeps alive throughout the sort.
  return copy_tree_sort(std::span<const std::int32_t>(values), place, options, link);
}
