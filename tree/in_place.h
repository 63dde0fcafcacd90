// The skeleton of the transports that sort in place, in storage that every
// child shares: a parent cuts its piece of the input in two, each child sorts
// its half where it lies, and the parent joins the two sorted halves once
// both children have ended. Nothing is copied between children and parents.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "driver/options.h"
#include "kernel/value_sort.h"
#include "os/os.h"
#include "trace/trace.h"
#include "tree/children.h"
#include "tree/tree.h"

// What a piece of the input is, and how it is cut, sorted and joined.
// Pieces supplies the types Piece and Sorted and:
//   positions()              tree positions that exist;
//   count(piece)             its values;
//   cut(piece, split)        its halves of split.first and split.second values;
//   sort(piece)              sorted in this process, with the kernel;
//   region(piece)            the bytes a child given it touches first (for a
//                            forked child to map ahead; may be empty);
//   publish(place, sorted)   in the child at place: leaves its result where
//                            its parent finds it;
//   collect(first, second, left, right)
//                            in the parent, after both children have ended:
//                            their sorted halves;
//   merge(a, b)              two sorted halves, the first before the second,
//                            as one;
//   traced_cut               whether cutting is a phase of the timeline
//                            ("split") or too cheap to be one.
template <class Pieces>
concept InPlacePieces =
    requires(Pieces& pieces, const Pieces& held, typename Pieces::Piece piece,
             typename Pieces::Sorted sorted, Split split, const Place& place) {
      { held.positions() } -> std::convertible_to<std::uint64_t>;
      { pieces.count(piece) } -> std::convertible_to<std::uint64_t>;
      { pieces.cut(piece, split) } ->
          std::same_as<std::pair<typename Pieces::Piece, typename Pieces::Piece>>;
      { pieces.sort(piece) } -> std::same_as<typename Pieces::Sorted>;
      { pieces.region(piece) } -> std::convertible_to<std::span<std::byte>>;
      pieces.publish(place, sorted);
      { pieces.collect(piece, piece, place, place) } ->
          std::same_as<std::pair<typename Pieces::Sorted, typename Pieces::Sorted>>;
      { pieces.merge(sorted, sorted) } -> std::same_as<typename Pieces::Sorted>;
      { Pieces::traced_cut } -> std::convertible_to<bool>;
    };

// How a child runs. Runner supplies:
//   start(side, region, body)  a child ("left" or "right") that runs body(),
//                        which sorts its half in place; returns its handle;
//   settle(left, right)  waits for both, and raises "left child failed" or
//                        "right child failed" for one that did not succeed.
// A parent touches its children's halves only after settle.
struct RangeBody {
  void operator()() const {}
};

template <class Runner>
using RunnerChild = decltype(std::declval<Runner&>().start("left", std::span<std::byte>{},
                                                             RangeBody{}));

template <class Runner>
concept RangeRunner =
    requires(Runner& runner, std::span<std::byte> region) {
      runner.start("left", region, RangeBody{});
    } &&
    requires(Runner& runner, RunnerChild<Runner>& left, RunnerChild<Runner>& right) {
      runner.settle(left, right);
    };

template <InPlacePieces Pieces, RangeRunner Runner>
typename Pieces::Sorted in_place_sort(typename Pieces::Piece piece, const Place& place,
                                      const SortRun& run, Pieces& pieces, Runner& runner) {
  TraceBlock block(run.trace, place.position);
  const Split split = plan_split(pieces.count(piece), place, run, pieces.positions());
  if (split.step == Step::sort_here) {
    auto sorting = block.span("sort", phase::local_sort);
    return pieces.sort(piece);
  }
  // Not a structured binding: the children's bodies capture the halves.
  const std::pair<typename Pieces::Piece, typename Pieces::Piece> halves = [&] {
    if constexpr (Pieces::traced_cut) {
      auto splitting = block.span("split", phase::local_sort);
      return pieces.cut(piece, split);
    } else {
      return pieces.cut(piece, split);
    }
  }();
  const typename Pieces::Piece& first = halves.first;
  const typename Pieces::Piece& second = halves.second;
  if (split.step == Step::split_here) {
    auto sorting = block.span("sort", phase::local_sort);
    return pieces.merge(pieces.sort(first), pieces.sort(second));
  }
  const Place left_at = place.left();
  const Place right_at = place.right();
  auto left = [&] {
    auto span = block.span("start L", phase::fork, static_cast<std::int64_t>(left_at.position));
    return runner.start("left", pieces.region(first), [&] {
      pieces.publish(left_at, in_place_sort(first, left_at, run, pieces, runner));
    });
  }();
  auto right = [&] {
    auto span = block.span("start R", phase::fork, static_cast<std::int64_t>(right_at.position));
    return runner.start("right", pieces.region(second), [&] {
      pieces.publish(right_at, in_place_sort(second, right_at, run, pieces, runner));
    });
  }();
  {
    auto span = block.span("wait", phase::wait);
    runner.settle(left, right);
  }
  auto merging = block.span("merge", phase::merge);
  const auto [sorted_first, sorted_second] = pieces.collect(first, second, left_at, right_at);
  return pieces.merge(sorted_first, sorted_second);
}

// The pieces of one array: neighbouring ranges of it, sorted and merged
// where they lie; every position exists.
struct ArrayPieces {
  using Piece = std::span<std::int32_t>;
  using Sorted = std::span<std::int32_t>;
  static constexpr bool traced_cut = false;

  std::uint64_t positions() const { return unlimited_positions; }
  static std::uint64_t count(Piece piece) { return piece.size(); }
  static std::pair<Piece, Piece> cut(Piece piece, const Split& split) {
    return {piece.first(split.first), piece.subspan(split.first)};
  }
  static Sorted sort(Piece piece) {
    if (piece.size() > 1) sort_in_place(piece);
    return piece;
  }
  static std::span<std::byte> region(Piece piece) { return std::as_writable_bytes(piece); }
  static void publish(const Place& /*place*/, Sorted /*sorted*/) {}
  static std::pair<Sorted, Sorted> collect(Piece first, Piece second, const Place& /*left*/,
                                           const Place& /*right*/) {
    return {first, second};
  }
  static Sorted merge(Sorted a, Sorted b) {
    const Sorted both(a.data(), a.size() + b.size());
    merge_in_place(both, a.size());
    return both;
  }
};

// One array sorted in place by a tree whose children Runner runs.
template <RangeRunner Runner>
void range_sort(std::span<std::int32_t> values, const Place& place, const SortRun& run,
                Runner& runner) {
  ArrayPieces pieces;
  in_place_sort(values, place, run, pieces, runner);
}

// Children as forked processes ("fork left", "fork right"), which map their
// region first: a fork copies no page-table entries of a shared mapping, so
// one call maps what would otherwise fault a page at a time.
struct ForkRunner {
  template <class Body>
  ChildProcess start(const char* side, std::span<std::byte> region, Body&& body) {
    const std::string context = std::string("fork ") + side;
    return fork_child(context.c_str(), [region, body = std::forward<Body>(body)] {
      if (!region.empty()) prefault(region.data(), region.size());
      body();
    });
  }
  void settle(ChildProcess& left, ChildProcess& right) const { reap_children(left, right); }
};
