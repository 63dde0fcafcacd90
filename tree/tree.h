// The tree that every transport shares: where a call stands in it, the rule
// that decides whether it hands its halves down, and the two skeletons that
// run it. A transport supplies only how a half reaches a child and how the
// child's sorted half comes back.
//
// A call on n values hands them down when n > 1, its depth is below
// options.depth, n > options.min_size and its right child's position exists;
// the left child gets the first ceil(n/2) values, the right the other
// floor(n/2). Positions are numbered like a binary heap: the root is 0, the
// children of k are 2k+1 and 2k+2.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "driver/input.h"
#include "driver/options.h"
#include "kernel/value_sort.h"
#include "os/os.h"
#include "trace/trace.h"
#include "tree/children.h"

// For trees whose every position exists.
inline constexpr std::uint64_t unlimited_positions = std::numeric_limits<std::uint64_t>::max();

struct Place {
  std::int32_t depth = 0;
  std::uint64_t position = 0;

  Place left() const { return {depth + 1, 2 * position + 1}; }
  Place right() const { return {depth + 1, 2 * position + 2}; }
};

enum class Step {
  sort_here,   // a leaf: the whole list in this process
  split_here,  // the children's positions do not exist: both halves here, then the merge
  hand_down,   // both halves to children, then the merge
};

struct Split {
  Step step;
  std::uint64_t first;   // values of the first half: ceil(n/2)
  std::uint64_t second;  // of the second: floor(n/2)
};

// What a call at `place` does with n values in a tree of `positions` positions.
inline Split plan_split(std::uint64_t n, const Place& place, const Options& options,
                        std::uint64_t positions) {
  Split split{Step::hand_down, n - n / 2, n / 2};
  if (n <= 1 || place.depth >= options.depth || n <= options.min_size) {
    split.step = Step::sort_here;
  } else if (place.right().position >= positions) {
    // Positions stay below 2^33: a tree of at most 2^31 values forks at most 31 levels deep.
    split.step = Step::split_here;
  }
  return split;
}

// Called first in a child of a channel tree: closes every descriptor the
// child inherited but its own channel ends and the run's trace file
// (trace_descriptor, -1 when the run is not traced). Without it every
// descendant would hold its ancestors' ends, and the end of file that tells
// a parent its child failed would wait for the whole subtree.
inline void keep_only_own_ends(std::initializer_list<int> ends, int trace_descriptor) {
  std::vector<int> keep(ends);
  if (trace_descriptor >= 0) keep.push_back(trace_descriptor);
  close_all_except(keep);
}

// The skeleton of the transports that copy values. Link supplies:
//   positions()                     tree positions that exist;
//   no_children(place)              what a call that hands nothing down owes
//                                   its children's positions (most: nothing);
//   start(half, place, run)         a child at place that sorts half with
//                                   copy_tree_sort and delivers the result;
//                                   returns the parent's handle of it;
//   take(child)                     the child's sorted half: its values
//                                   in an array of their own, or in
//                                   anything that owns them and shows them
//                                   as a span (a SortedHalf);
//   result_space(count, place)      optional: the memory a call at place
//                                   writes its count sorted values into, an
//                                   owner whose values() is their span
//                                   (a ResultSpace), which copy_tree_sort
//                                   returns; without it, a new vector;
//   settle(left, right)             after both takes (and, for children
//                                   that are processes, the merge): reaps,
//                                   and raises "left child failed" or
//                                   "right child failed" for a child that
//                                   did not succeed.
// The left child is started (and its half delivered) before the right one.
template <class Link>
using LinkChild = decltype(std::declval<Link&>().start(std::span<const std::int32_t>{},
                                                         std::declval<const Place&>(),
                                                         std::declval<const SortRun&>()));

template <class Link>
using LinkHalf = decltype(std::declval<Link&>().take(std::declval<LinkChild<Link>&>()));

// What a take gives: an owner of sorted values (a vector, or a mapping of
// memory the child handed over) that shows them as a span for the merge.
template <class Half>
concept SortedHalf = std::default_initializable<Half> && std::movable<Half> &&
                     std::convertible_to<const Half&, std::span<const std::int32_t>>;

// What a link's result_space gives: an owner of writable room for sorted
// values, movable, that can be walked as the result check walks a vector.
template <class Space>
concept ResultSpace = std::movable<Space> && requires(Space& space, const Space& held) {
  { space.values() } -> std::same_as<std::span<std::int32_t>>;
  held.begin();
  held.end();
};

template <class Link>
concept SuppliesResults = requires(Link& link, const Place& place) {
  { link.result_space(std::size_t{}, place) } -> ResultSpace;
};

// What copy_tree_sort returns for Link: the link's own result space, or a
// vector.
template <class Link>
struct LinkResultOf {
  using type = std::vector<std::int32_t>;
};
// cppcheck takes a constrained specialization for a second definition.
template <SuppliesResults Link>
// cppcheck-suppress ctuOneDefinitionRuleViolation
struct LinkResultOf<Link> {
  using type = decltype(std::declval<Link&>().result_space(std::size_t{}, std::declval<const Place&>()));
};
template <class Link>
using LinkResult = typename LinkResultOf<Link>::type;

template <class Link>
concept CopyLink =
    requires(Link& link, const Link& held, std::span<const std::int32_t> half, const Place& place,
             const SortRun& run) {
      { held.positions() } -> std::convertible_to<std::uint64_t>;
      link.no_children(place);
      link.start(half, place, run);
    } &&
    requires(Link& link, LinkChild<Link>& left, LinkChild<Link>& right) {
      { link.take(left) } -> SortedHalf;
      link.settle(left, right);
    };

template <CopyLink Link>
LinkResult<Link> copy_tree_sort(std::span<const std::int32_t> values, const Place& place,
                                const SortRun& run, Link& link) {
  TraceBlock block(run.trace, place.position);
  const Split split = plan_split(values.size(), place, run, link.positions());
  if (split.step != Step::hand_down) {
    link.no_children(place);
    auto sorting = block.span("sort", phase::local_sort);
    if constexpr (SuppliesResults<Link>) {
      LinkResult<Link> out = link.result_space(values.size(), place);
      if (split.step == Step::sort_here) {
        sort_values_into(values, out.values());
      } else {
        merge_sorted_into(sort_values(values.first(split.first)), sort_values(values.subspan(split.first)),
                          merge_nodes(values.size()), out.values());
      }
      return out;
    } else {
      if (split.step == Step::sort_here) return sort_values(values);
      return merge_sorted(sort_values(values.first(split.first)),
                          sort_values(values.subspan(split.first)));
    }
  }
  const auto left_at = static_cast<std::int64_t>(place.left().position);
  const auto right_at = static_cast<std::int64_t>(place.right().position);
  auto left = [&] {
    auto span = block.span("hand down L", phase::transfer, left_at);
    return link.start(values.first(split.first), place.left(), run);
  }();
  auto right = [&] {
    auto span = block.span("hand down R", phase::transfer, right_at);
    return link.start(values.subspan(split.first), place.right(), run);
  }();
  // The merge's memory is mapped while the children sort, off the merge.
  // A child that the scheduler put on this CPU would wait for it until this
  // process blocks: it goes first.
  // (A link that supplies the result's memory gives it here, beside the
  // merge's nodes.)
  struct Room {
    MergeSpace space;
    std::optional<LinkResult<Link>> out;
  };
  Room room = [&] {
    auto span = block.span("ready merge", phase::wait);
    give_way();
    if constexpr (SuppliesResults<Link>) {
      return Room{MergeSpace{merge_nodes(values.size()), {}}, link.result_space(values.size(), place)};
    } else {
      return Room{merge_space(values.size()), std::nullopt};
    }
  }();
  // The child that is ready first is taken first, where the handles can
  // tell (channels can): a child that has gone is then noticed at once.
  bool right_first = false;
  if constexpr (requires { right_ready_first(left, right); }) {
    auto span = block.span("wait", phase::wait);
    right_first = right_ready_first(left, right);
  }
  LinkHalf<Link> sorted_left;
  LinkHalf<Link> sorted_right;
  const auto take_left = [&] {
    auto span = block.span("take L", phase::wait, left_at);
    sorted_left = link.take(left);
  };
  const auto take_right = [&] {
    auto span = block.span("take R", phase::wait, right_at);
    sorted_right = link.take(right);
  };
  if (right_first) {
    take_right();
    take_left();
  } else {
    take_left();
    take_right();
  }
  const auto settle = [&] {
    auto span = block.span("settle", phase::wait);
    link.settle(left, right);
  };
  // Children that are processes have delivered their halves whole, so the
  // merge need not wait for their exits: they end while it runs, and the
  // reaping after it finds them gone. A child that failed after it
  // delivered is still refused before this call returns. Ranks tell of a
  // failure in their result, so theirs is checked before the merge.
  constexpr bool reap_after_merge = std::same_as<LinkChild<Link>, ChannelChild>;
  if constexpr (!reap_after_merge) settle();
  LinkResult<Link> merged = [&] {
    auto merging = block.span("merge", phase::merge);
    if constexpr (SuppliesResults<Link>) {
      LinkResult<Link> out = std::move(*room.out);
      merge_sorted_into(std::span<const std::int32_t>(sorted_left),
                        std::span<const std::int32_t>(sorted_right), std::move(room.space.nodes),
                        out.values());
      return out;
    } else {
      return merge_sorted(std::span<const std::int32_t>(sorted_left),
                          std::span<const std::int32_t>(sorted_right), std::move(room.space));
    }
  }();
  if constexpr (reap_after_merge) settle();
  return merged;
}

// The storage of a transport that copies values, for run_program: an owned
// array of values, handed to the tree and released before the sort returns.
template <CopyLink Link>
struct LinkedArray {
  std::vector<std::int32_t> values;
  Link link;

  // Mapped up front, in huge pages where the system gives them: the fill
  // pays the faults, and each fork copies a few page-table entries per 2 MiB.
  explicit LinkedArray(const Options& options, Link with = {})
      : values(prefaulted_vector<std::int32_t>(options.size)), link(with) {}
  void fill(InputGenerator& generator) { fill_values(values, generator); }
  LinkResult<Link> sort(const SortRun& run) {
    const std::vector<std::int32_t> input = std::move(values);
    return copy_tree_sort(std::span<const std::int32_t>(input), Place{}, run, link);
  }
};
