// The list kernel: a stable merge sort of index-linked nodes, and the
// merges the trees use on their children's sorted halves.
//
// The order of a sort of `count` nodes, top-down, halved by count: the
// first ceil(count/2) nodes of a run are its first half, so no walk looks
// for a middle (sort_run).
//   - A run of 1 or 2 nodes is linked directly; one of 3 to 16
//     (block_size) is sorted at once by a 16-input sorting network
//     (sort_block).
//   - Two neighbouring halves of at least 32 nodes each (pairs_size) are
//     halved in turn, and at each level their two merges are stepped side
//     by side (sort_two, merge_pairs).
//   - A run of 262,144 nodes or more (four_way_size) is cut into quarters,
//     sorted as two such pairs and joined by one four-way merge
//     (merge_four).
//   - Every other run is the two-way merge of its sorted halves
//     (merge_runs).
// Every merge is stable: ties go to the earlier run.
#include "kernel/list_sort.h"

#include <algorithm>
#include <cstdint>

#include "os/os.h"

namespace {

// A sorted list together with its last node, so that two lists that are
// already in order can be joined without walking either of them.
struct Run {
  std::int32_t head;
  std::int32_t tail;
};

// Where a merge puts the values of the nodes it takes, in the order taken:
// nowhere, or into an array that has room for all of them.
struct NoValues {
  void put(std::int32_t /*value*/) {}
  void put_rest(const Node* /*nodes*/, std::int32_t /*head*/) {}
};
struct ValuesTo {
  std::int32_t* out;
  void put(std::int32_t value) { *out++ = value; }
  // The values of the list at head, to its end.
  void put_rest(const Node* nodes, std::int32_t head) {
    for (; head != NIL; head = nodes[head].next) put(nodes[head].value);
  }
};

// Green's 16-input sorting network: 60 compare-exchanges in 10 layers.
constexpr std::uint8_t network16[60][2] = {
    {0, 13}, {1, 12}, {2, 15}, {3, 14}, {4, 8},   {5, 6},   {7, 11},  {9, 10},
    {0, 5},  {1, 7},  {2, 9},  {3, 4},  {6, 13},  {8, 14},  {10, 15}, {11, 12},
    {0, 1},  {2, 3},  {4, 5},  {6, 8},  {7, 9},   {10, 11}, {12, 13}, {14, 15},
    {0, 2},  {1, 3},  {4, 10}, {5, 11}, {6, 7},   {8, 9},   {12, 14}, {13, 15},
    {1, 2},  {3, 12}, {4, 6},  {5, 7},  {8, 10},  {9, 11},  {13, 14}, {1, 4},
    {2, 6},  {5, 8},  {7, 10}, {9, 13}, {11, 14}, {2, 4},   {3, 6},   {9, 12},
    {11, 13}, {3, 5}, {6, 8},  {7, 9},  {10, 12}, {3, 4},   {5, 6},   {7, 8},
    {9, 10}, {11, 12}, {6, 7}, {8, 9}};

inline constexpr std::uint64_t block_size = 16;

// A value as an unsigned number whose order is the values' signed order.
inline std::uint64_t biased(std::int32_t value) {
  return static_cast<std::uint32_t>(value) ^ 0x80000000u;
}

// Sorts the next `count` (3..16) nodes from `cursor` and moves `cursor`
// past them. Each key is the value (biased so that unsigned order is signed
// order) above the node's position in the block, so keys are unique and
// their order is the stable order; unused inputs hold the largest key and
// stay at the end.
Run sort_block(Node* nodes, std::int32_t& cursor, std::uint64_t count) {
  std::int32_t index[block_size];
  std::uint64_t key[block_size];
  for (std::uint64_t i = 0; i < block_size; ++i) {
    if (i < count) {
      index[i] = cursor;
      key[i] = (biased(nodes[cursor].value) << 32) | i;
      cursor = nodes[cursor].next;
    } else {
      index[i] = NIL;
      key[i] = ~std::uint64_t{0};
    }
  }
  for (const auto& pair : network16) {
    const std::uint64_t a = key[pair[0]];
    const std::uint64_t b = key[pair[1]];
    key[pair[0]] = a < b ? a : b;
    key[pair[1]] = a < b ? b : a;
  }
  const std::int32_t head = index[key[0] & 0xF];
  std::int32_t last = head;
  for (std::uint64_t i = 1; i < count; ++i) {
    const std::int32_t at = index[key[i] & 0xF];
    nodes[last].next = at;
    last = at;
  }
  nodes[last].next = NIL;
  return {head, last};
}

// Runs this long miss the caches in their merges, where one pass over four
// lists costs less than two passes of two-way merges.
inline constexpr std::uint64_t four_way_size = 262144;

// One list being merged: its front node's key (value biased so that
// unsigned order is signed order, above the list's number, so that ties go
// to the earlier list; the largest key once the list is exhausted), the
// front's index and successor, and the nodes left.
struct Front {
  std::uint64_t key;
  std::int32_t at;
  std::int32_t next;
  std::uint64_t left;
};

inline std::uint64_t key_of(std::int32_t value, std::uint64_t list) {
  return (biased(value) << 2) | list;
}

// The value that a front's key holds.
inline std::int32_t value_of(std::uint64_t key) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 2) ^ 0x80000000u);
}

// Moves f past its front node.
inline void advance_front(const Node* nodes, Front& f, std::uint64_t list) {
  if (--f.left == 0) {
    f.key = ~std::uint64_t{0};
    return;
  }
  const Node node = nodes[f.next];
  f.at = f.next;
  f.next = node.next;
  f.key = key_of(node.value, list);
}

// Merges four non-empty sorted lists of known lengths, stably (ties go to
// a, then b, c, d), as a tournament: the winners of (a, b) and (c, d) meet,
// and only the pair that gave the node is played again.
template <class Output>
Run merge_four(Node* nodes, const Run (&runs)[4], const std::uint64_t (&counts)[4],
               Output& output) {
  Front f[4];
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < 4; ++i) {
    const Node node = nodes[runs[i].head];
    f[i] = {key_of(node.value, i), runs[i].head, node.next, counts[i]};
    total += counts[i];
  }
  Front& a = f[0];
  Front& b = f[1];
  Front& c = f[2];
  Front& d = f[3];
  bool ab_b = b.key < a.key;
  bool cd_d = d.key < c.key;
  std::int32_t head = NIL;
  std::int32_t last = NIL;
  for (; total != 0; --total) {
    const std::uint64_t key_ab = ab_b ? b.key : a.key;
    const std::uint64_t key_cd = cd_d ? d.key : c.key;
    std::int32_t taken;
    if (key_cd < key_ab) {
      Front& w = cd_d ? d : c;
      taken = w.at;
      output.put(value_of(key_cd));
      advance_front(nodes, w, cd_d ? 3 : 2);
      cd_d = d.key < c.key;
    } else {
      Front& w = ab_b ? b : a;
      taken = w.at;
      output.put(value_of(key_ab));
      advance_front(nodes, w, ab_b ? 1 : 0);
      ab_b = b.key < a.key;
    }
    if (last == NIL) {
      head = taken;
    } else {
      nodes[last].next = taken;
    }
    last = taken;
  }
  nodes[last].next = NIL;
  return {head, last};
}

// The shortest runs whose merges are stepped in pairs.
inline constexpr std::uint64_t pairs_size = 32;

// A two-way merge of sorted lists a and b in progress: the fronts of what
// remains of each (index, value and successor, held in registers so that a
// step depends on one 8-byte load) and the `next` field that receives the
// next node taken. GCC compiles the selects in `step` to a branch on the
// comparison; a branch-free form (masks) lengthens the chain of dependent
// loads, which costs more than the mispredictions it saves.
struct Merge {
  std::int32_t ia;
  std::int32_t ib;
  std::int32_t va;
  std::int32_t vb;
  std::int32_t next_a;
  std::int32_t next_b;
  std::int32_t* link;
};

Merge start_merge(Node* nodes, Run a, Run b, std::int32_t& head) {
  const Node front_a = nodes[a.head];
  const Node front_b = nodes[b.head];
  return {a.head, b.head, front_a.value, front_b.value, front_a.next, front_b.next, &head};
}

// While both lists hold a node past their fronts, a step cannot run out,
// so it makes no end-of-list test.
inline bool both_go_on(const Merge& m) { return m.next_a != NIL && m.next_b != NIL; }

// Takes the smaller front (a's on a tie), links it after the last taken and
// hands its value to output; the list it comes from must have a node after
// it.
template <class Output>
inline void step(Node* nodes, Merge& m, Output& output) {
  const bool take_b = m.vb < m.va;
  const std::int32_t taken = take_b ? m.ib : m.ia;
  *m.link = taken;
  m.link = &nodes[taken].next;
  output.put(take_b ? m.vb : m.va);
  const std::int32_t following = take_b ? m.next_b : m.next_a;
  const Node front = nodes[following];
  m.ia = take_b ? m.ia : following;
  m.ib = take_b ? following : m.ib;
  m.va = take_b ? m.va : front.value;
  m.vb = take_b ? front.value : m.vb;
  m.next_a = take_b ? m.next_a : front.next;
  m.next_b = take_b ? front.next : m.next_b;
}

// Runs a merge of a and b to its end; returns the merged list's tail.
template <class Output>
std::int32_t finish_merge(Node* nodes, Merge& m, Run a, Run b, Output& output) {
  while (both_go_on(m)) step(nodes, m, output);
  for (;;) {
    if (m.vb < m.va) {
      *m.link = m.ib;
      output.put(m.vb);
      if (m.next_b == NIL) {  // b is used up: the rest of a follows
        nodes[m.ib].next = m.ia;
        output.put_rest(nodes, m.ia);
        return a.tail;
      }
      m.link = &nodes[m.ib].next;
      m.ib = m.next_b;
      const Node front = nodes[m.ib];
      m.vb = front.value;
      m.next_b = front.next;
    } else {
      *m.link = m.ia;
      output.put(m.va);
      if (m.next_a == NIL) {  // a is used up: the rest of b follows
        nodes[m.ia].next = m.ib;
        output.put_rest(nodes, m.ib);
        return b.tail;
      }
      m.link = &nodes[m.ia].next;
      m.ia = m.next_a;
      const Node front = nodes[m.ia];
      m.va = front.value;
      m.next_a = front.next;
    }
  }
}

// Stable merge of two non-empty sorted lists (ties go to a), handing the
// merged values to output. Lists of which one lies wholly before the other
// are joined without a merge. Out of line for the same reason as
// merge_pairs: inlined into the recursion, it makes the recursion slower.
template <class Output>
[[gnu::noinline]] Run merge_runs(Node* nodes, Run a, Run b, Output& output) {
  if (nodes[a.tail].value <= nodes[b.head].value) {
    nodes[a.tail].next = b.head;
    output.put_rest(nodes, a.head);
    return {a.head, b.tail};
  }
  if (nodes[b.tail].value < nodes[a.head].value) {
    nodes[b.tail].next = a.head;
    output.put_rest(nodes, b.head);
    return {b.head, a.tail};
  }
  Run merged{NIL, NIL};
  Merge m = start_merge(nodes, a, b, merged.head);
  merged.tail = finish_merge(nodes, m, a, b, output);
  return merged;
}

// Merges runs[0] with runs[1] and runs[2] with runs[3] (all non-empty, ties
// to the earlier run), stepping the two merges in turn: each waits on one
// load per step, and the other's step runs meanwhile. Kept out of line: when
// inlined into the recursion it is slower than two plain merges.
[[gnu::noinline]] void merge_pairs(Node* nodes, const Run (&runs)[4], Run& first, Run& second) {
  NoValues nowhere;
  Merge m = start_merge(nodes, runs[0], runs[1], first.head);
  Merge n = start_merge(nodes, runs[2], runs[3], second.head);
  while (both_go_on(m) && both_go_on(n)) {
    step(nodes, m, nowhere);
    step(nodes, n, nowhere);
  }
  first.tail = finish_merge(nodes, m, runs[0], runs[1], nowhere);
  second.tail = finish_merge(nodes, n, runs[2], runs[3], nowhere);
}

Run sort_run(Node* nodes, std::int32_t& cursor, std::uint64_t count);

// Sorts the next count_a nodes from cursor into a and the count_b nodes
// after them into b (count_a is count_b or count_b + 1), and moves cursor
// past both. a and b are halved alike, so that the merges that make them
// are of one length and can be stepped together.
void sort_two(Node* nodes, std::int32_t& cursor, std::uint64_t count_a, std::uint64_t count_b,
              Run& a, Run& b) {
  if (count_b < pairs_size || count_a >= four_way_size) {
    a = sort_run(nodes, cursor, count_a);
    b = sort_run(nodes, cursor, count_b);
    return;
  }
  Run runs[4];
  sort_two(nodes, cursor, count_a - count_a / 2, count_a / 2, runs[0], runs[1]);
  sort_two(nodes, cursor, count_b - count_b / 2, count_b / 2, runs[2], runs[3]);
  merge_pairs(nodes, runs, a, b);
}

// sort_run for count > block_size, handing the merged values to output.
template <class Output>
Run sort_and_merge(Node* nodes, std::int32_t& cursor, std::uint64_t count, Output& output) {
  const std::uint64_t count_first = count - count / 2;
  const std::uint64_t count_second = count / 2;
  if (count >= four_way_size) {
    const std::uint64_t counts[4] = {count_first - count_first / 2, count_first / 2,
                                     count_second - count_second / 2, count_second / 2};
    Run runs[4];
    sort_two(nodes, cursor, counts[0], counts[1], runs[0], runs[1]);
    sort_two(nodes, cursor, counts[2], counts[3], runs[2], runs[3]);
    return merge_four(nodes, runs, counts, output);
  }
  Run first;
  Run second;
  sort_two(nodes, cursor, count_first, count_second, first, second);
  return merge_runs(nodes, first, second, output);
}

// Sorts the next `count` (>= 1) nodes of a list, starting at `cursor`, and
// moves `cursor` past them.
Run sort_run(Node* nodes, std::int32_t& cursor, std::uint64_t count) {
  if (count == 1) {
    const std::int32_t only = cursor;
    cursor = nodes[only].next;
    nodes[only].next = NIL;
    return {only, only};
  }
  if (count == 2) {
    const std::int32_t x = cursor;
    const std::int32_t y = nodes[x].next;
    cursor = nodes[y].next;
    if (nodes[y].value < nodes[x].value) {
      nodes[y].next = x;
      nodes[x].next = NIL;
      return {y, x};
    }
    nodes[y].next = NIL;
    return {x, y};
  }
  if (count <= block_size) return sort_block(nodes, cursor, count);
  NoValues nowhere;
  return sort_and_merge(nodes, cursor, count, nowhere);
}

}  // namespace

std::vector<Node> make_nodes(std::span<const std::int32_t> values) {
  std::vector<Node> nodes;
  const std::size_t n = values.size();
  if (n == 0) return nodes;
  reserve_prefaulted(nodes, n);
  for (std::size_t i = 0; i < n; ++i) {
    nodes.push_back({values[i], static_cast<std::int32_t>(i + 1)});
  }
  nodes.back().next = NIL;
  return nodes;
}

std::vector<std::int32_t> collect_values(const std::vector<Node>& nodes, std::int32_t head) {
  std::vector<std::int32_t> values;
  if (head == NIL) return values;
  reserve_prefaulted(values, nodes.size());
  for (std::int32_t value : ListView{nodes.data(), head}) values.push_back(value);
  return values;
}

void split_list(Node* nodes, std::int32_t head, std::int32_t& first, std::int32_t& second) {
  if (head == NIL || nodes[head].next == NIL) {
    first = head;
    second = NIL;
    return;
  }
  std::int32_t slow = head;
  std::int32_t fast = nodes[head].next;
  while (fast != NIL) {
    if (nodes[fast].next == NIL) break;
    fast = nodes[nodes[fast].next].next;
    slow = nodes[slow].next;
  }
  first = head;
  second = nodes[slow].next;
  nodes[slow].next = NIL;
}

// Asks for the node at index to be brought near, to be read and relinked
// (a hint: nothing waits for it, and NIL asks for nothing).
inline void prefetch_node(const Node* nodes, std::int32_t index) {
  if (index != NIL) __builtin_prefetch(&nodes[index], 1);
}

std::int32_t merge_lists(Node* nodes, std::int32_t a, std::int32_t b) {
  if (a == NIL) return b;
  if (b == NIL) return a;
  // Each list's front is held here, and its successor is asked for as soon
  // as its index is known, so that the loads of the two lists overlap. A
  // parent of drenmoor merges halves that its children left in the caches
  // of other cores: at 10^5, depth 3, this makes the run 0.95 times as
  // long; at 10^7, where the halves are in memory, it changes nothing.
  Node front_a = nodes[a];
  Node front_b = nodes[b];
  prefetch_node(nodes, front_a.next);
  prefetch_node(nodes, front_b.next);
  std::int32_t head = NIL;
  std::int32_t* link = &head;  // the `next` field that receives the next taken node
  for (;;) {
    if (front_b.value < front_a.value) {
      *link = b;
      link = &nodes[b].next;
      b = front_b.next;
      if (b == NIL) break;
      front_b = nodes[b];
      prefetch_node(nodes, front_b.next);
    } else {
      *link = a;
      link = &nodes[a].next;
      a = front_a.next;
      if (a == NIL) break;
      front_a = nodes[a];
      prefetch_node(nodes, front_a.next);
    }
  }
  *link = (a == NIL) ? b : a;
  return head;
}

std::int32_t local_sort(Node* nodes, std::int32_t head, std::uint64_t count) {
  if (count <= 1) return head;
  std::int32_t cursor = head;
  return sort_run(nodes, cursor, count).head;
}

std::vector<std::int32_t> sorted_values(std::vector<Node>& nodes) {
  const std::uint64_t count = nodes.size();
  if (count == 0) return {};
  if (count <= block_size) return collect_values(nodes, local_sort(nodes.data(), 0, count));
  std::vector<std::int32_t> values = prefaulted_vector<std::int32_t>(count);
  sorted_values_into(nodes, values.data());
  return values;
}

void sorted_values_into(std::vector<Node>& nodes, std::int32_t* out) {
  const std::uint64_t count = nodes.size();
  if (count == 0) return;
  if (count <= block_size) {
    collect_values_into(nodes.data(), local_sort(nodes.data(), 0, count), out);
    return;
  }
  ValuesTo output{out};
  std::int32_t cursor = 0;
  sort_and_merge(nodes.data(), cursor, count, output);
}

std::int32_t merge_chains_into(Node* nodes, std::int32_t a, std::int32_t a_tail, std::int32_t b,
                               std::int32_t b_tail, std::int32_t* out) {
  ValuesTo output{out};
  if (a == NIL || b == NIL) {
    const std::int32_t only = a == NIL ? b : a;
    output.put_rest(nodes, only);
    return only;
  }
  return merge_runs(nodes, Run{a, a_tail}, Run{b, b_tail}, output).head;
}

void collect_values_into(const Node* nodes, std::int32_t head, std::int32_t* out) {
  ValuesTo output{out};
  output.put_rest(nodes, head);
}

std::uint64_t count_list(const Node* nodes, std::int32_t head) {
  std::uint64_t count = 0;
  for (std::int32_t at = head; at != NIL; at = nodes[at].next) ++count;
  return count;
}

std::int32_t local_sort(Node* nodes, std::int32_t head) {
  return local_sort(nodes, head, count_list(nodes, head));
}
