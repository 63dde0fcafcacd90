// The list kernel applied to arrays of values, for the transports that move
// values rather than nodes: a local sort and the merge of two sorted halves,
// both through node arrays, and the halves a list of values splits into.
#pragma once

#include <cstdint>
#include <vector>

// The values sorted by local_sort over a node array built from them.
std::vector<std::int32_t> sort_values(const std::vector<std::int32_t>& values);

// The stable merge (merge_lists) of two sorted arrays, left first on ties.
std::vector<std::int32_t> merge_sorted(const std::vector<std::int32_t>& left,
                                       const std::vector<std::int32_t>& right);

// The front ceil(n/2) and back floor(n/2) values, in input order: the halves
// that split_list makes of the list over these values. Their pages are
// mapped in one call each.
std::vector<std::int32_t> front_half(const std::vector<std::int32_t>& values);
std::vector<std::int32_t> back_half(const std::vector<std::int32_t>& values);
