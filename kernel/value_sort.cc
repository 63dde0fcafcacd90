#include "kernel/value_sort.h"

#include <cstddef>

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

// The two sorted arrays as two chains of one node array, merged: returns the
// merged list's head.
std::int32_t merge_chains(std::vector<Node>& nodes, std::span<const std::int32_t> left,
                          std::span<const std::int32_t> right) {
  reserve_prefaulted(nodes, left.size() + right.size());
  const std::int32_t head_left = append_chain(nodes, left);
  const std::int32_t head_right = append_chain(nodes, right);
  return merge_lists(nodes, head_left, head_right);
}

}  // namespace

std::vector<std::int32_t> sort_values(std::span<const std::int32_t> values) {
  std::vector<Node> nodes = make_nodes(values);
  return sorted_values(nodes);
}

std::vector<std::int32_t> merge_sorted(std::span<const std::int32_t> left,
                                       std::span<const std::int32_t> right) {
  std::vector<Node> nodes;
  const std::int32_t head = merge_chains(nodes, left, right);
  return collect_values(nodes, head);
}

void sort_in_place(std::span<std::int32_t> values) {
  std::vector<Node> nodes = make_nodes(values);
  sorted_values_into(nodes, values.data());
}

void merge_in_place(std::span<std::int32_t> values, std::size_t first) {
  std::vector<Node> nodes;
  const std::int32_t head = merge_chains(nodes, values.first(first), values.subspan(first));
  collect_values_into(nodes.data(), head, values.data());
}
