// The list kernel applied to arrays of values, for the transports that move
// values rather than nodes: a local sort and the merge of two sorted halves,
// both through node arrays, into new arrays or in place.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kernel/list_sort.h"

// The values sorted by local_sort over a node array built from them.
std::vector<std::int32_t> sort_values(std::span<const std::int32_t> values);

// The stable merge (merge_lists) of two sorted arrays, left first on ties.
std::vector<std::int32_t> merge_sorted(std::span<const std::int32_t> left,
                                       std::span<const std::int32_t> right);

// The memory one merge_sorted of count values writes: its node array and its
// result, both mapped before they are written. A parent that makes it while
// its children sort takes the page faults off the merge.
struct MergeSpace {
  std::vector<Node> nodes;           // empty, with room for count nodes
  std::vector<std::int32_t> merged;  // count values
};
MergeSpace merge_space(std::size_t count);

// merge_sorted into space, made for left.size() + right.size() values.
std::vector<std::int32_t> merge_sorted(std::span<const std::int32_t> left,
                                       std::span<const std::int32_t> right, MergeSpace space);

// sort_values written to out, which holds values.size() values.
void sort_values_into(std::span<const std::int32_t> values, std::span<std::int32_t> out);

// merge_sorted written to out, which holds left.size() + right.size()
// values, in nodes made by merge_nodes for as many.
void merge_sorted_into(std::span<const std::int32_t> left, std::span<const std::int32_t> right,
                       std::vector<Node> nodes, std::span<std::int32_t> out);

// sort_values with the result written over the input.
void sort_in_place(std::span<std::int32_t> values);

// merge_sorted of values[0, first) and values[first, end), both sorted, with
// the result written over them.
void merge_in_place(std::span<std::int32_t> values, std::size_t first);

// The node array one merge_in_place of count values works in, empty and
// mapped: a parent that makes it while its children sort takes the page
// faults off the merge.
std::vector<Node> merge_nodes(std::size_t count);

// merge_in_place in nodes, made by merge_nodes for values.size().
void merge_in_place(std::span<std::int32_t> values, std::size_t first, std::vector<Node> nodes);
