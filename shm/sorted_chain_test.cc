#include "shm/sorted_chain.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/check.h"
#include "kernel/test_values.h"

namespace {

// A whole sorted list's flag without a walk: the test of its links decides a
// correct (stable) result; for every other result it cannot tell, and the
// walk (check_result over the list, bounded by size) gives the flag.
struct ChainCase {
  const char* name;
  std::vector<Node> nodes;
  std::int32_t head;
  bool links_decide;  // links_form_sorted_chain
  bool walk_valid;    // check_result of the list
};

TEST(WholeListCheck, LinksDecideACorrectResultAndTheWalkTheRest) {
  // Values 5, 3, 5, 1 at indices 0..3; stable order 3(1), 1(3), 0(5), 2(5).
  const auto with_links = [](std::vector<std::int32_t> next) {
    const std::int32_t values[] = {5, 3, 5, 1};
    std::vector<Node> nodes;
    for (std::size_t i = 0; i < next.size(); ++i) nodes.push_back({values[i], next[i]});
    return nodes;
  };
  const ChainCase cases[] = {
      {"sorted and stable", with_links({2, 0, NIL, 1}), 3, true, true},
      {"one node", {{7, NIL}}, 0, true, true},
      {"sorted but unstable (equal values swapped)", with_links({NIL, 2, 0, 1}), 3, false, true},
      {"unsorted", with_links({NIL, 3, 0, 2}), 1, false, false},
      {"short: ends after two nodes", with_links({2, NIL, NIL, 1}), 3, false, false},
      {"a cycle", with_links({2, 0, 1, 1}), 3, false, false},
      {"a cycle through every node", with_links({2, 0, 3, 1}), 3, false, false},
      {"a cycle of equal values, sorted for ever", {{4, 1}, {4, 0}}, 0, false, false},
      {"two chains into one node", with_links({2, 2, NIL, 1}), 3, false, false},
      {"the head has a predecessor", with_links({2, 0, NIL, 1}), 1, false, false},
      {"a link out of the array", with_links({2, 0, 4, 1}), 3, false, false},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = static_cast<std::uint64_t>(c.nodes.size());
    EXPECT_EQ(links_form_sorted_chain(c.nodes.data(), size, c.head), c.links_decide);
    if (std::string(c.name) != "a link out of the array") {
      EXPECT_EQ(check_result(ListView{c.nodes.data(), c.head}, size), c.walk_valid);
    }
  }
}

// Large enough that the test runs in parts on several threads: a sorted
// list passes, and faults that keep every link in order are still caught.
TEST(WholeListCheck, FindsOrderedFaultsInALargeList) {
  const std::size_t n = (std::size_t{1} << 21) + 5;
  std::vector<Node> nodes = make_nodes(random_values(n, 1000, 5));
  const std::int32_t head = local_sort(nodes, 0);
  EXPECT_TRUE(links_form_sorted_chain(nodes.data(), n, head));
  // A link that skips one node: the skipped node has no predecessor and
  // the next one two.
  std::int32_t before = head;
  for (std::size_t i = 0; i < n - 3; ++i) before = nodes[before].next;
  const std::int32_t skipped = nodes[before].next;
  nodes[before].next = nodes[skipped].next;
  EXPECT_FALSE(links_form_sorted_chain(nodes.data(), n, head));
  EXPECT_FALSE(check_result(ListView{nodes.data(), head}, n));
  nodes[before].next = skipped;
  EXPECT_TRUE(links_form_sorted_chain(nodes.data(), n, head));
  // A list that ends after its second node.
  nodes[nodes[head].next].next = NIL;
  EXPECT_FALSE(links_form_sorted_chain(nodes.data(), n, head));
}

// A run larger than one window (more than 100,663,296 nodes) counts
// predecessors window by window: the same verdicts with windows far
// smaller than the list, the head and the faults in windows of their own.
TEST(WholeListCheck, CountsPredecessorsWindowByWindow) {
  const std::size_t n = 100003;
  std::vector<Node> nodes = make_nodes(random_values(n, 1000, 7));
  const std::int32_t head = local_sort(nodes, 0);
  for (const std::uint64_t window : {std::uint64_t{64}, std::uint64_t{1000}, std::uint64_t{65537}}) {
    SCOPED_TRACE(window);
    EXPECT_TRUE(links_form_sorted_chain(nodes.data(), n, head, window));
    // A link that skips one node, near the front of the list, in its
    // middle and near its end: the skipped node has no predecessor and the
    // next one two, which only the window that holds it can see.
    for (const std::size_t steps : {std::size_t{3}, n / 2, n - 3}) {
      std::vector<Node> skipping = nodes;
      std::int32_t at = head;
      for (std::size_t i = 0; i < steps; ++i) at = skipping[at].next;
      const std::int32_t skipped = skipping[at].next;
      skipping[at].next = skipping[skipped].next;
      EXPECT_FALSE(links_form_sorted_chain(skipping.data(), n, head, window)) << steps;
    }
  }
}

}  // namespace
