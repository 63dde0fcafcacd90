// corvail's sort: a tree of forked processes that pass value batches over
// pipes (tree/pipe_link.h), written into them with write.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/options.h"
#include "tree/pipe_link.h"

// Sorts values, forking two children per level while depth < options.depth
// and there are more than options.min_size values.
std::vector<std::int32_t> parallel_sort(std::vector<std::int32_t> values, std::int32_t depth,
                                        const SortRun& options);
