/*
 * Checks the list operations by comparing the order of node indices, since values alone cannot
 * show whether equal ones kept their places. A typical test builds an array with make_nodes, works
 * out the expected order, lets the kernel relink the nodes and walks the result from the returned
 * head. The expected order comes from a hand-written table or from std::stable_sort. Lengths and
 * values are picked to reach the different paths of the sort, from the short-list cases to the
 * four-way merge.
 */
#include "kernel/list_sort.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "kernel/test_values.h"

namespace {

// Returns indices, not values, so that nodes with equal values stay distinguishable. NIL gives an
// empty vector; the links must end in NIL, as a cycle would make the walk grow the vector without
// end.
std::vector<std::int32_t> walk_indices(const std::vector<Node>& nodes, std::int32_t head) {
  std::vector<std::int32_t> order;
  for (std::int32_t at = head; at != NIL; at = nodes[at].next) order.push_back(at);
  return order;
}

// The range is half-open: 3 to 5 gives 3, 4, and equal bounds give an empty vector. Needs from <=
// to, because a negative difference would turn into a huge size.
std::vector<std::int32_t> iota_indices(std::int32_t from, std::int32_t to) {
  std::vector<std::int32_t> indices(static_cast<std::size_t>(to - from));
  std::iota(indices.begin(), indices.end(), from);
  return indices;
}

// The node order a stable sort must produce for the list in `order`.
std::vector<std::int32_t> stable_order(const std::vector<Node>& nodes,
                                       std::vector<std::int32_t> order) {
  // The comparison looks at the value alone, so ties keep their place in the list: values 7, -3, 7
  // in order 0, 1, 2 give 1, 0, 2.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::int32_t a, std::int32_t b) { return nodes[a].value < nodes[b].value; });
  return order;
}

TEST(MakeNodes, LinksEachNodeToTheNextAndEndsWithNil) {
  EXPECT_TRUE(make_nodes({}).empty());
  const std::vector<Node> nodes = make_nodes({7, -3, 7});
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].value, 7);
  EXPECT_EQ(nodes[1].value, -3);
  EXPECT_EQ(walk_indices(nodes, 0), (std::vector<std::int32_t>{0, 1, 2}));
}

TEST(SplitList, FirstHalfGetsTheCeilingAndBothKeepTheirOrder) {
  // Covers the empty list, the single node and both parities; for n = 5 the cut is 5 - 2 = 3, so
  // nodes 0 to 2 go first and 3 and 4 second.
  for (std::int32_t n = 0; n <= 5; ++n) {
    SCOPED_TRACE(n);
    std::vector<Node> nodes = make_nodes(random_values(static_cast<std::size_t>(n), 9, 1));
    const std::vector<Node> before = nodes;
    // Neither start value is NIL, so an output that split_list left unset cannot pass for an empty
    // list.
    std::int32_t first = 123;
    std::int32_t second = 456;
    split_list(nodes, n == 0 ? NIL : 0, first, second);
    const std::int32_t cut = n - n / 2;
    EXPECT_EQ(walk_indices(nodes, first), iota_indices(0, cut));
    EXPECT_EQ(walk_indices(nodes, second), iota_indices(cut, n));
    // With fewer than two nodes there is nothing to cut, so no link may change.
    if (n <= 1) {
      EXPECT_EQ(second, NIL);
      for (std::size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(nodes[i].next, before[i].next);
    }
  }
}

TEST(SplitList, FollowsLinksRatherThanStorageOrder) {
  std::vector<Node> nodes = {{0, NIL}, {1, 0}, {2, 1}, {3, 2}};  // list 3 2 1 0
  std::int32_t first = NIL;
  std::int32_t second = NIL;
  split_list(nodes, 3, first, second);
  EXPECT_EQ(walk_indices(nodes, first), (std::vector<std::int32_t>{3, 2}));
  EXPECT_EQ(walk_indices(nodes, second), (std::vector<std::int32_t>{1, 0}));
}

// A merge of two lists, and the order of the nodes it links.
struct MergeCase {
  const char* name;
  std::vector<Node> nodes;
  std::int32_t a;
  std::int32_t b;
  std::vector<std::int32_t> order;  // from the merged head; none for NIL
};

// In the tie case a starts at node 3 and b at node 0, so a merge that settled ties by index
// instead of by list would fail.
const MergeCase merge_cases[] = {
    {"BothSidesEmpty", make_nodes({1, 2}), NIL, NIL, {}},
    {"EmptySecondSideReturnsTheFirst", make_nodes({1, 2}), 0, NIL, {0, 1}},
    {"EmptyFirstSideReturnsTheSecond", make_nodes({1, 2}), NIL, 0, {0, 1}},
    {"EqualValuesTakeAllOfTheFirstListFirst", {{5, 1}, {5, 2}, {5, NIL}, {5, 4}, {5, NIL}}, 3, 0,
     {3, 4, 0, 1, 2}},
    // a = 1 3 3 9 (nodes 0..3), b = 2 3 4 (nodes 4..6)
    {"InterleavesAndAppendsTheRest", {{1, 1}, {3, 2}, {3, 3}, {9, NIL}, {2, 5}, {3, 6}, {4, NIL}}, 0,
     4, {0, 4, 1, 2, 5, 6, 3}},
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of MergeCase.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class MergeLists : public testing::TestWithParam<MergeCase> {};

TEST_P(MergeLists, LinksBothListsInStableOrder) {
  // A copy, because the parameter is const and the merge rewrites links.
  std::vector<Node> nodes = GetParam().nodes;
  const std::int32_t head = merge_lists(nodes, GetParam().a, GetParam().b);
  EXPECT_EQ(walk_indices(nodes, head), GetParam().order);
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Table, MergeLists, testing::ValuesIn(merge_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The local sort of a short list, and the order of the nodes it links.
struct ShortSortCase {
  const char* name;
  std::vector<std::int32_t> values;  // node i holds values[i], linked in index order
  std::int32_t head;                 // the list sorted: 0, or NIL for none
  std::vector<std::int32_t> order;   // from the sorted head; none for NIL
};

// The lists of five and seven nodes go through the sorting network; the empty and single ones
// return before any link is written.
const ShortSortCase short_sort_cases[] = {
    {"SortedListKeepsHeadAndOrder", {-4, -4, 0, 3, 8, 8, 9}, 0, {0, 1, 2, 3, 4, 5, 6}},
    {"ReversedListOfFiveStartsAtTheFormerLastNode", {5, 4, 3, 2, 1}, 0, {4, 3, 2, 1, 0}},
    {"EmptyListComesBackEmpty", {42}, NIL, {}},
    {"SingleListComesBackUnchanged", {42}, 0, {0}},
};

void PrintTo(const ShortSortCase& c, std::ostream* os) { *os << c.name; }

class ShortLists : public testing::TestWithParam<ShortSortCase> {};

TEST_P(ShortLists, LocalSortLinksTheStableOrder) {
  std::vector<Node> nodes = make_nodes(GetParam().values);
  const std::int32_t head = local_sort(nodes, GetParam().head);
  EXPECT_EQ(walk_indices(nodes, head), GetParam().order);
}

INSTANTIATE_TEST_SUITE_P(Table, ShortLists, testing::ValuesIn(short_sort_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every length up to a few hundred exercises each shape of the recursion,
// and the long ones merges far larger than the caches; a narrow value range
// makes ties common, so stability is really tested.
TEST(LocalSort, IsAStableSortForEveryLengthAndSpread) {
  // Length 2 is swapped directly, 3 to 16 use the network and 17 is the first to be halved. From
  // 262144 on the last merge is four-way, and 1048583 splits into quarters of 262146, 262146,
  // 262146 and 262145, each long enough for a four-way merge of its own.
  for (std::size_t n : {2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 100u, 257u, 1000u, 4097u,
                        262144u, 262147u, 1048583u}) {
    for (std::int32_t spread : {0, 2, 1000000}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " spread=" << spread);
      std::vector<Node> nodes = make_nodes(random_values(n, spread, static_cast<unsigned>(n)));
      // Must be computed before the sort, which rewrites the links that this walk follows.
      const auto expected = stable_order(nodes, walk_indices(nodes, 0));
      const std::int32_t head = local_sort(nodes, 0);
      EXPECT_EQ(walk_indices(nodes, head), expected);
    }
  }
}

TEST(LocalSort, LongListsOrderTheExtremesAndKeepTiesInListOrder) {
  // Long enough for the four-way merge, whose keys must keep INT32_MAX below the mark of an
  // exhausted list.
  std::vector<std::int32_t> values(300001);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::int32_t extremes[] = {INT32_MAX, INT32_MIN, 0, -1, INT32_MAX, INT32_MIN + 1};
    // 7919 leaves 5 when divided by 6, so the index runs 0, 5, 4, 3, 2, 1 and repeats, using the
    // whole table.
    values[i] = extremes[(i * 7919) % 6];
  }
  std::vector<Node> nodes = make_nodes(values);
  const auto expected = stable_order(nodes, walk_indices(nodes, 0));
  EXPECT_EQ(walk_indices(nodes, local_sort(nodes, 0)), expected);
}

TEST(LocalSort, SortsAListWhoseLinksAreScattered) {
  const std::size_t n = 777;
  std::vector<Node> nodes = make_nodes(random_values(n, 50, 3));
  std::vector<std::int32_t> order = iota_indices(0, static_cast<std::int32_t>(n));
  std::shuffle(order.begin(), order.end(), std::mt19937(4));
  for (std::size_t i = 0; i < n; ++i) nodes[order[i]].next = i + 1 < n ? order[i + 1] : NIL;
  const auto expected = stable_order(nodes, order);
  EXPECT_EQ(walk_indices(nodes, local_sort(nodes, order[0])), expected);
  // Two disjoint lists in one array sort independently.
  std::vector<Node> pair = make_nodes({9, 1, 8, 2});
  // Makes the lists 0, 2 (values 9, 8) and 1, 3 (values 1, 2); node 3 already ends in NIL.
  pair[0].next = 2;
  pair[2].next = NIL;
  pair[1].next = 3;
  EXPECT_EQ(walk_indices(pair, local_sort(pair, 0)), (std::vector<std::int32_t>{2, 0}));
  EXPECT_EQ(walk_indices(pair, local_sort(pair, 1)), (std::vector<std::int32_t>{1, 3}));
}

TEST(CollectValues, AfterLocalSortGivesTheValuesSorted) {
  std::vector<std::int32_t> values = random_values(5000, 100, 7);
  std::vector<Node> nodes = make_nodes(values);
  const std::vector<std::int32_t> collected = collect_values(nodes, local_sort(nodes, 0));
  std::sort(values.begin(), values.end());
  EXPECT_EQ(collected, values);
  // Shows that the space was reserved once, up front: growth by doubling would end at 8192 instead
  // of 5000.
  EXPECT_EQ(collected.capacity(), nodes.size());
  EXPECT_TRUE(collect_values(nodes, NIL).empty());
}

// The one-pass form must match local_sort then collect_values exactly, node
// links included, on the paths where a merge only joins its two lists
// (sorted and reversed input) as well as where it interleaves them.
TEST(SortedValues, MatchesLocalSortThenCollectValues) {
  // Up to 16 nodes the values are collected after the sort; from 17 on the last merge writes them
  // itself.
  for (std::size_t n : {0u, 1u, 5u, 16u, 17u, 1000u, 262144u, 262147u}) {
    std::vector<std::vector<std::int32_t>> inputs;
    for (std::int32_t spread : {0, 2, 1000000}) {
      inputs.push_back(random_values(n, spread, static_cast<unsigned>(n) + 1));
    }
    std::vector<std::int32_t> ascending(n);
    std::iota(ascending.begin(), ascending.end(), -7);
    inputs.push_back(ascending);
    inputs.emplace_back(ascending.rbegin(), ascending.rend());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " input " << i);
      std::vector<Node> expected_nodes = make_nodes(inputs[i]);
      const std::int32_t head = n == 0 ? NIL : 0;
      const std::vector<std::int32_t> expected =
          collect_values(expected_nodes, local_sort(expected_nodes, head));
      // A fresh array, since the first one has already been relinked.
      std::vector<Node> nodes = make_nodes(inputs[i]);
      EXPECT_EQ(sorted_values(nodes), expected);
      // Node has no operator==, hence the comparison by field; passing both ends also makes
      // differing lengths fail.
      EXPECT_TRUE(std::equal(nodes.begin(), nodes.end(), expected_nodes.begin(), expected_nodes.end(),
                             [](const Node& a, const Node& b) {
                               return a.value == b.value && a.next == b.next;
                             }));
    }
  }
}

}  // namespace
