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
#include <vector>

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
//   and may supply a type Space and:
//   ready(piece)             the memory merging piece's halves works in,
//                            mapped, made while the children sort;
//   merge(a, b, space)       merge in that memory;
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
//   start(side, region, body)  a child ("left" or "right") that runs
//                        body(said), which sorts its half in place and calls
//                        said() once it is there; returns its handle;
//   settle(left, right)  waits for both to end, and raises "left child
//                        failed" or "right child failed" for one that did
//                        not succeed;
// and may supply:
//   maps_ahead           true where the merge's memory (the pieces'
//                        ready) is best mapped while the children sort;
//   await(left, right)   waits until both have said that their halves are
//                        sorted, raising as settle does for one that ended
//                        first; settle then follows the merge and the
//                        parent's own said().
// A parent touches its children's halves only after await, or settle where
// there is none.
//
// A child's said() is a plain callback, so that every level of the tree
// runs the same instantiation of the sort.
struct Said {
  void (*call)(const void* context) = nullptr;
  const void* context = nullptr;
  void operator()() const {
    if (call != nullptr) call(context);
  }
};

struct RangeBody {
  void operator()(Said /*said*/) const {}
};

// A child's deliver: its sorted half where its parent finds it, then said().
template <class Pieces>
struct PublishThenSay {
  Pieces& pieces;
  const Place& at;
  Said said;
  void operator()(typename Pieces::Sorted sorted) const {
    pieces.publish(at, sorted);
    said();
  }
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

// Sorts piece at place and hands the sorted piece to deliver once it is in
// place. Children that say when their halves are sorted are merged on that
// word, and reaped only after deliver: their exits, and this process's
// reaping of them, are then off its parent's path. A child that failed after
// it said so is still refused before this call returns.
template <InPlacePieces Pieces, RangeRunner Runner, class Deliver>
void in_place_sort(typename Pieces::Piece piece, const Place& place, const SortRun& run,
                   Pieces& pieces, Runner& runner, Deliver&& deliver) {
  TraceBlock block(run.trace, place.position);
  const Split split = plan_split(pieces.count(piece), place, run, pieces.positions());
  // A child's word that its half is in place wakes its parent's wait; the
  // root's result goes to its caller, which waits for nothing.
  const auto deliver_traced = [&](typename Pieces::Sorted sorted) {
    if (place.position == 0) {
      deliver(sorted);
      return;
    }
    auto delivering = block.span("deliver", phase::wait);
    deliver(sorted);
  };
  if (split.step == Step::sort_here) {
    const typename Pieces::Sorted sorted = [&] {
      auto sorting = block.span("sort", phase::local_sort);
      return pieces.sort(piece);
    }();
    deliver_traced(sorted);
    return;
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
    const typename Pieces::Sorted sorted = [&] {
      auto sorting = block.span("sort", phase::local_sort);
      return pieces.merge(pieces.sort(first), pieces.sort(second));
    }();
    deliver_traced(sorted);
    return;
  }
  const Place left_at = place.left();
  const Place right_at = place.right();
  const auto body = [&](const typename Pieces::Piece& half, const Place& at) {
    return [&half, &at, &run, &pieces, &runner](Said said) {
      in_place_sort(half, at, run, pieces, runner, PublishThenSay<Pieces>{pieces, at, said});
    };
  };
  auto left = [&] {
    auto span = block.span("start L", phase::fork, static_cast<std::int64_t>(left_at.position));
    return runner.start("left", pieces.region(first), body(first, left_at));
  }();
  auto right = [&] {
    auto span = block.span("start R", phase::fork, static_cast<std::int64_t>(right_at.position));
    return runner.start("right", pieces.region(second), body(second, right_at));
  }();
  // The merge's memory is mapped while the children sort, off the merge.
  // A child that the scheduler put on this CPU would wait for it until this
  // process blocks: it goes first.
  constexpr bool has_space = requires {
    pieces.ready(piece);
    requires Runner::maps_ahead;
  };
  auto space = [&] {
    if constexpr (has_space) {
      auto span = block.span("ready merge", phase::wait);
      give_way();
      return pieces.ready(piece);
    } else {
      return 0;
    }
  }();
  constexpr bool says_done = requires { runner.await(left, right); };
  {
    auto span = block.span("wait", phase::wait);
    if constexpr (says_done) {
      runner.await(left, right);
    } else {
      runner.settle(left, right);
    }
  }
  const typename Pieces::Sorted merged = [&] {
    auto merging = block.span("merge", phase::merge);
    const auto [sorted_first, sorted_second] = pieces.collect(first, second, left_at, right_at);
    if constexpr (has_space) {
      return pieces.merge(sorted_first, sorted_second, std::move(space));
    } else {
      return pieces.merge(sorted_first, sorted_second);
    }
  }();
  deliver_traced(merged);
  if constexpr (says_done) {
    auto span = block.span("settle", phase::wait);
    runner.settle(left, right);
  }
}

// The same, returning the sorted piece (the root's call).
template <InPlacePieces Pieces, RangeRunner Runner>
typename Pieces::Sorted in_place_sort(typename Pieces::Piece piece, const Place& place,
                                      const SortRun& run, Pieces& pieces, Runner& runner) {
  typename Pieces::Sorted sorted{};
  in_place_sort(piece, place, run, pieces, runner,
                [&sorted](typename Pieces::Sorted result) { sorted = result; });
  return sorted;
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
  using Space = std::vector<Node>;
  static Space ready(Piece piece) { return merge_nodes(piece.size()); }
  static Sorted merge(Sorted a, Sorted b, Space space) {
    const Sorted both(a.data(), a.size() + b.size());
    merge_in_place(both, a.size(), std::move(space));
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
// one call maps what would otherwise fault a page at a time. Each child says
// that its half is sorted with one byte on a pipe of its own ("pipe" when
// none can be made) before it ends: its exit tears its address space down,
// which takes longer than the wake-up, and its parent merges meanwhile. A
// child that ends without that byte has failed; the pipe's end tells so at
// once, as a child holds no descriptor but its own end, the standard
// streams and the trace's (trace_descriptor, -1 when the run is not
// traced).
struct ForkRunner {
  // Each child maps its own memory: nothing it does waits for its parent's.
  static constexpr bool maps_ahead = true;
  int trace_descriptor = -1;

  template <class Body>
  ChannelChild start(const char* side, std::span<std::byte> region, Body&& body) {
    const std::string context = std::string("fork ") + side;
    Pipe done = make_pipe("pipe");
    ChildProcess process = fork_child(context.c_str(), [&] {
      keep_only_own_ends({done.write.get()}, trace_descriptor);
      if (!region.empty()) prefault(region.data(), region.size());
      const int channel = done.write.get();
      body(Said{[](const void* end) { say_done(*static_cast<const int*>(end)); }, &channel});
    });
    done.write.reset();
    return {std::move(process), std::move(done.read)};
  }
  void await(ChannelChild& left, ChannelChild& right) const { await_done(left, right); }
  void settle(ChannelChild& left, ChannelChild& right) const { reap_children(left, right); }
};
