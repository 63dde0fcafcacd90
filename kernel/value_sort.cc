#include "kernel/value_sort.h"

#include <cstddef>

#include "driver/sys.h"
#include "kernel/list_sort.h"

namespace {

// Appends values to nodes as one chain; returns its head (NIL when empty).
std::int32_t append_chain(std::vector<Node>& nodes, const std::vector<std::int32_t>& values) {
  if (values.empty()) return NIL;
  const auto head = static_cast<std::int32_t>(nodes.size());
  for (std::int32_t value : values) {
    nodes.push_back({value, static_cast<std::int32_t>(nodes.size() + 1)});
  }
  nodes.back().next = NIL;
  return head;
}

// A copy of [first, last) in a buffer whose pages are mapped in one call.
std::vector<std::int32_t> copy_of(std::vector<std::int32_t>::const_iterator first,
                                  std::vector<std::int32_t>::const_iterator last) {
  std::vector<std::int32_t> values;
  reserve_prefaulted(values, static_cast<std::size_t>(last - first));
  values.assign(first, last);
  return values;
}

std::vector<std::int32_t>::const_iterator cut_of(const std::vector<std::int32_t>& values) {
  return values.begin() + static_cast<std::ptrdiff_t>(values.size() - values.size() / 2);
}

}  // namespace

std::vector<std::int32_t> sort_values(const std::vector<std::int32_t>& values) {
  std::vector<Node> nodes = make_nodes(values);
  return sorted_values(nodes);
}

std::vector<std::int32_t> merge_sorted(const std::vector<std::int32_t>& left,
                                       const std::vector<std::int32_t>& right) {
  std::vector<Node> nodes;
  reserve_prefaulted(nodes, left.size() + right.size());
  const std::int32_t head_left = append_chain(nodes, left);
  const std::int32_t head_right = append_chain(nodes, right);
  const std::int32_t head = merge_lists(nodes, head_left, head_right);
  return collect_values(nodes, head);
}

std::vector<std::int32_t> front_half(const std::vector<std::int32_t>& values) {
  return copy_of(values.begin(), cut_of(values));
}

std::vector<std::int32_t> back_half(const std::vector<std::int32_t>& values) {
  return copy_of(cut_of(values), values.end());
}
