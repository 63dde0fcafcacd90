// Merge sort over a singly linked list whose links are indices into one
// contiguous array of Node records. Every operation rewrites `next` fields
// only; values never move, so a list sorts in place inside any node array,
// including one that several processes share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

inline constexpr std::int32_t NIL = -1;

struct Node {
  std::int32_t value;
  std::int32_t next;  // index of the following node in the same array, or NIL
};
static_assert(sizeof(Node) == 8, "Node is two packed 32-bit fields");

// Node i holds values[i] and links to i+1; the last node ends with NIL.
// The list it forms has head 0 (NIL when values is empty).
std::vector<Node> make_nodes(std::span<const std::int32_t> values);
inline std::vector<Node> make_nodes(std::initializer_list<std::int32_t> values) {
  return make_nodes(std::span<const std::int32_t>(values.begin(), values.size()));
}

// The values met walking from head to NIL, in walk order. Reserves
// nodes.size() up front, so appending never reallocates.
std::vector<std::int32_t> collect_values(const std::vector<Node>& nodes, std::int32_t head);

// Cuts the list at head into its front ceil(n/2) and back floor(n/2) nodes.
void split_list(Node* nodes, std::int32_t head, std::int32_t& first, std::int32_t& second);

// Stable merge of two sorted lists: on equal values nodes of a come first.
std::int32_t merge_lists(Node* nodes, std::int32_t a, std::int32_t b);

// Number of nodes in the list at head (0 for NIL).
std::uint64_t count_list(const Node* nodes, std::int32_t head);

// Sorts the list at head completely, stably; returns the new head.
std::int32_t local_sort(Node* nodes, std::int32_t head);
// The same for a list whose length is already known: count must be exactly
// the number of nodes from head to NIL (a larger one walks past the end of
// the list and reads nodes[NIL]).
std::int32_t local_sort(Node* nodes, std::int32_t head, std::uint64_t count);

// Sorts the list that make_nodes formed (head 0, every node of the array)
// and returns its values in sorted order: the result of local_sort followed
// by collect_values, nodes left linked the same way, but the last merge
// writes out each value as it links the node, so the sorted list, scattered
// over the array, is not walked a second time.
std::vector<std::int32_t> sorted_values(std::vector<Node>& nodes);
// The same, writing the nodes.size() sorted values to out.
void sorted_values_into(std::vector<Node>& nodes, std::int32_t* out);

// merge_lists of the chains a (ending at a_tail) and b (ending at b_tail),
// NIL for an empty one, writing the merged list's values in order to out
// as it links them, so that the merged list is not walked again.
std::int32_t merge_chains_into(Node* nodes, std::int32_t a, std::int32_t a_tail, std::int32_t b,
                               std::int32_t b_tail, std::int32_t* out);

// collect_values writing to out, which has room for the whole list.
void collect_values_into(const Node* nodes, std::int32_t head, std::int32_t* out);

inline void split_list(std::vector<Node>& nodes, std::int32_t head, std::int32_t& first,
                       std::int32_t& second) {
  split_list(nodes.data(), head, first, second);
}
inline std::int32_t merge_lists(std::vector<Node>& nodes, std::int32_t a, std::int32_t b) {
  return merge_lists(nodes.data(), a, b);
}
inline std::int32_t local_sort(std::vector<Node>& nodes, std::int32_t head) {
  return local_sort(nodes.data(), head);
}

// A read-only walk of one list, usable in range-for.
struct ListView {
  const Node* nodes;
  std::int32_t head;

  struct End {};
  struct Iterator {
    const Node* nodes;
    std::int32_t at;
    std::int32_t operator*() const { return nodes[at].value; }
    Iterator& operator++() {
      at = nodes[at].next;
      return *this;
    }
    bool operator!=(End) const { return at != NIL; }
  };
  Iterator begin() const { return {nodes, head}; }
  End end() const { return {}; }
};
