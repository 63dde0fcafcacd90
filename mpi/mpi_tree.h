// tarnwick's sort: the tree of corvail spread over the ranks of one MPI job.
// Tree position k is rank k; its children are ranks 2k+1 and 2k+2.
//
// Every message goes between a parent and a child. A batch is a header, one
// 64-bit signed count, then, once the receiver has answered that it has room
// (a 64-bit 1, or 0 for none), the count 32-bit values in one message.
// Batches go down with `down_tag` and up with `up_tag`; the answers travel
// the other way with `room_up_tag` and `room_down_tag`. A header of
// `stop_count` tells a child that no work comes (it tells its own children
// the same and ends); `failed_count` tells the parent that the child's sort
// failed, or that the child had no room for its batch.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "driver/input.h"
#include "driver/options.h"

inline constexpr int down_tag = 1;
inline constexpr int up_tag = 2;
inline constexpr int room_up_tag = 3;    // a child's answer to its batch
inline constexpr int room_down_tag = 4;  // a parent's answer to a child's result
inline constexpr std::int64_t stop_count = -2;
inline constexpr std::int64_t failed_count = -1;

// This rank's place in the job.
struct Rank {
  int id = 0;     // tree position
  int count = 1;  // ranks in the job
};

// The depth of tree position k: the number of edges up to the root.
std::int32_t depth_of(int k);

// Sorts values at this rank, handing halves to the child ranks while depth
// < run.depth, there are more than run.min_size values, and rank
// 2k+2 exists (else the halves are sorted here and merged, as drenmoor does
// past its last slot). On every path, including an exception, each child
// rank has either been told to stop or has had its whole result taken in.
std::vector<std::int32_t> rank_sort(std::span<const std::int32_t> values, std::int32_t depth,
                                    const SortRun& run, const Rank& rank);

// Tells the existing children of this rank that no work comes.
void stop_children(const Rank& rank);

// The life of every rank but the root: wait for the parent's header; on
// stop, pass it on and end; else take in the batch, sort it, and send the
// result (or the failure header) back.
void serve_parent(const SortRun& run, const Rank& rank);

// The children's end that a rank owes until its sort has dealt with them:
// stops them when it goes unsettled, such as when the storage of a root
// that could not hold its input unwinds.
struct ChildrenOwed {
  const Rank* rank;
  bool settled = false;

  explicit ChildrenOwed(const Rank* this_rank) : rank(this_rank) {}
  ChildrenOwed(const ChildrenOwed&) = delete;
  ChildrenOwed& operator=(const ChildrenOwed&) = delete;
  ~ChildrenOwed() {
    if (!settled) stop_children(*rank);
  }
};

// Every rank meets every other once its part of the job is over, whether it
// succeeded or failed, and only then does the root write anything: so no
// line comes out while a rank still works, and a rank that dies before it
// is done leaves no line (mpirun ends the job). A rank that has met the
// others only finalizes and exits.
void meet_all_ranks();

// The meeting the root owes: held until the root has finished its sort, or
// paid when the root's storage unwinds.
struct MeetingOwed {
  bool met = false;

  MeetingOwed() = default;
  MeetingOwed(const MeetingOwed&) = delete;
  MeetingOwed& operator=(const MeetingOwed&) = delete;
  ~MeetingOwed() {
    if (!met) meet_all_ranks();
  }
};

// tarnwick's storage for run_program on the root: an owned array of values,
// after the debt to the children, so that a failed allocation pays it, and
// both after the meeting, which comes last.
struct RankArray {
  MeetingOwed meeting;
  ChildrenOwed children;
  std::vector<std::int32_t> values;

  RankArray(const Options& options, const Rank* rank) : children(rank), values(options.size) {}
  void fill(InputGenerator& generator) {
    fill_values(values, generator);
  }
  std::vector<std::int32_t> sort(const SortRun& run) {
    children.settled = true;
    return rank_sort(values, 0, run, *children.rank);
  }
  // Called once the result is checked, before anything is written.
  void finish() {
    meeting.met = true;
    meet_all_ranks();
  }
};
