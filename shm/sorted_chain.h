// drenmoor's result check: a sorted list of nodes scattered over its whole
// segment, tested by its links in storage order, spread over the CPUs,
// instead of a walk that costs one dependent load per node.
#pragma once

#include <cstdint>

#include "kernel/list_sort.h"

// True when the links of nodes[0, size) form one chain from head that is
// ordered by (value, index), as a stable sort of a list linked in index
// order leaves it: every node links to a node of a larger key or ends the
// list, exactly one node ends it, and no node has two predecessors nor the
// head one: then the list is sorted and whole, without a walk through it.
// False says only that this test cannot tell (a walk decides). It reads the
// nodes in storage order, so its loads do not wait on each other, and needs
// at most 12 MiB beside them: predecessors are counted for the targets in
// one window of `window` nodes at a time.
inline constexpr std::uint64_t sorted_chain_window = std::uint64_t{12} << 23;
bool links_form_sorted_chain(const Node* nodes, std::uint64_t size, std::int32_t head,
                             std::uint64_t window = sorted_chain_window);
