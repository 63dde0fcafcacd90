#include "kernel/value_sort.h"

#include <cstddef>
#include <utility>

#include "kernel/list_sort.h"
#include "os/os.h"

namespace {

// Appends values to nodes as one chain; returns its head (NIL when empty).
std::int32_t append_chain(std::vector<Node>& nodes, std::span<const std::int32_t> values) {
  if (values.empty()) return NIL;
  const auto head = static_cast<std::int32_t>(nodes.size());
  for (std::int32_t value : values) {
    nodes.push_back({value, static_cast<std::int32_t>(nodes.size() + 1)});
  }
  nodes.back().next = NIL;
  return head;
}

// The index of the last node, NIL when there is none. Computed before the
// narrowing: a node array may hold 2^31 nodes, whose count is no int32.
std::int32_t last_index(const std::vector<Node>& nodes) {
  return nodes.empty() ? NIL : static_cast<std::int32_t>(nodes.size() - 1);
}

// The two sorted arrays as two chains of nodes (empty, with room for both),
// merged, with the merged values written to out (which may be where the
// arrays were: they are copied into the chains first).
void merge_chains(std::span<const std::int32_t> left, std::span<const std::int32_t> right,
                  std::vector<Node>& nodes, std::int32_t* out) {
  const std::int32_t head_left = append_chain(nodes, left);
  const std::int32_t tail_left = last_index(nodes);
  const std::int32_t head_right = append_chain(nodes, right);
  const std::int32_t tail_right = last_index(nodes);
  merge_chains_into(nodes.data(), head_left, tail_left, head_right, tail_right, out);
}

}  // namespace

std::vector<std::int32_t> sort_values(std::span<const std::int32_t> values) {
  std::vector<Node> nodes = make_nodes(values);
  return sorted_values(nodes);
}

MergeSpace merge_space(std::size_t count) {
  MergeSpace space;
  reserve_prefaulted(space.nodes, count);
  space.merged = prefaulted_vector<std::int32_t>(count);
  return space;
}

std::vector<std::int32_t> merge_sorted(std::span<const std::int32_t> left,
                                       std::span<const std::int32_t> right, MergeSpace space) {
  merge_chains(left, right, space.nodes, space.merged.data());
  return std::move(space.merged);
}

std::vector<std::int32_t> merge_sorted(std::span<const std::int32_t> left,
                                       std::span<const std::int32_t> right) {
  return merge_sorted(left, right, merge_space(left.size() + right.size()));
}

void sort_values_into(std::span<const std::int32_t> values, std::span<std::int32_t> out) {
  std::vector<Node> nodes = make_nodes(values);
  sorted_values_into(nodes, out.data());
}

void merge_sorted_into(std::span<const std::int32_t> left, std::span<const std::int32_t> right,
                       std::vector<Node> nodes, std::span<std::int32_t> out) {
  merge_chains(left, right, nodes, out.data());
}

void sort_in_place(std::span<std::int32_t> values) {
  std::vector<Node> nodes = make_nodes(values);
  sorted_values_into(nodes, values.data());
}

std::vector<Node> merge_nodes(std::size_t count) {
  std::vector<Node> nodes;
  reserve_prefaulted(nodes, count);
  return nodes;
}

void merge_in_place(std::span<std::int32_t> values, std::size_t first, std::vector<Node> nodes) {
  // The chains hold copies of the values, so the merge may write over them.
  merge_chains(values.first(first), values.subspan(first), nodes, values.data());
}

void merge_in_place(std::span<std::int32_t> values, std::size_t first) {
  merge_in_place(values, first, merge_nodes(values.size()));
}
