#include "mpi/mpi_tree.h"

#include <cstddef>
#include <new>
#include <span>
#include <utility>
#include <stdexcept>

#include <mpi.h>

#include "os/os.h"
#include "tree/tree.h"

namespace {

void send_header(int to, int tag, std::int64_t count) {
  MPI_Send(&count, 1, MPI_INT64_T, to, tag, MPI_COMM_WORLD);
}

std::int64_t recv_header(int from, int tag) {
  std::int64_t count = 0;
  MPI_Recv(&count, 1, MPI_INT64_T, from, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  return count;
}

// Sends a batch: its header, then its values if the receiver has room for
// them (one without room reports that its own way).
void send_batch(int to, int tag, int room_tag, std::span<const std::int32_t> values) {
  const auto count = static_cast<std::int64_t>(values.size());
  send_header(to, tag, count);
  if (recv_header(to, room_tag) == 0 || count == 0) return;
  // Halves and their results hold at most 2^30 values, within an int count.
  MPI_Send(values.data(), static_cast<int>(count), MPI_INT32_T, to, tag, MPI_COMM_WORLD);
}

// A batch received after its header: its values, or no_room when this rank
// could not take them in, for whatever reason (the sender was told so and
// sent none).
struct Received {
  std::vector<std::int32_t> values;
  bool no_room = false;
};

Received recv_batch(int from, int tag, int room_tag, std::int64_t count) {
  Received received;
  try {
    received.values = prefaulted_vector<std::int32_t>(static_cast<std::size_t>(count));
  } catch (...) {
    received.no_room = true;
  }
  send_header(from, room_tag, received.no_room ? 0 : 1);
  if (!received.no_room && count != 0) {
    MPI_Recv(received.values.data(), static_cast<int>(count), MPI_INT32_T, from, tag,
             MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  }
  return received;
}

// A child's answer: its sorted half, or that it failed.
struct Result {
  Received half;
  bool failed = false;
};

Result recv_result(int child) {
  Result result;
  const std::int64_t count = recv_header(child, up_tag);
  if (count == failed_count) {
    result.failed = true;
  } else {
    result.half = recv_batch(child, up_tag, room_down_tag, count);
  }
  return result;
}

// The MPI transport for copy_tree_sort: a child is the rank at the child's
// tree position; its half goes as a batch, and its result comes back as one.
struct RankChild {
  int id;
  bool failed = false;   // it sent the failure header
  bool no_room = false;  // this rank could not take its result in
};

struct MpiLink {
  Rank rank;

  std::uint64_t positions() const { return static_cast<std::uint64_t>(rank.count); }
  void no_children(const Place&) const { stop_children(rank); }
  // A child without room answers so, then sends its failure like any other.
  RankChild start(std::span<const std::int32_t> half, const Place& place, const SortRun&) const {
    const auto id = static_cast<int>(place.position);
    send_batch(id, down_tag, room_up_tag, half);
    return {id};
  }
  std::vector<std::int32_t> take(RankChild& child) const {
    Result result = recv_result(child.id);
    child.failed = result.failed;
    child.no_room = result.half.no_room;
    return std::move(result.half.values);
  }
  void settle(const RankChild& left, const RankChild& right) const {
    if (left.failed) throw std::runtime_error("left child failed");
    if (right.failed) throw std::runtime_error("right child failed");
    if (left.no_room || right.no_room) throw std::bad_alloc();
  }
};

}  // namespace

std::int32_t depth_of(int k) {
  std::int32_t depth = 0;
  for (unsigned position = static_cast<unsigned>(k) + 1; position > 1; position >>= 1U) ++depth;
  return depth;
}

void meet_all_ranks() { MPI_Barrier(MPI_COMM_WORLD); }

void stop_children(const Rank& rank) {
  for (const int child : {2 * rank.id + 1, 2 * rank.id + 2}) {
    if (child < rank.count) send_header(child, down_tag, stop_count);
  }
}

std::vector<std::int32_t> rank_sort(std::span<const std::int32_t> values, std::int32_t depth,
                                    const SortRun& run, const Rank& rank) {
  MpiLink link{rank};
  const Place place{depth, static_cast<std::uint64_t>(rank.id)};
  return copy_tree_sort(values, place, run, link);
}

void serve_parent(const SortRun& run, const Rank& rank) {
  const int parent = (rank.id - 1) / 2;
  const std::int64_t count = recv_header(parent, down_tag);
  if (count == stop_count) {
    stop_children(rank);
    return;
  }
  Received batch = recv_batch(parent, down_tag, room_up_tag, count);
  if (batch.no_room) {
    stop_children(rank);
    send_header(parent, up_tag, failed_count);
    return;
  }
  std::vector<std::int32_t> sorted;
  try {
    sorted = rank_sort(batch.values, depth_of(rank.id), run, rank);
  } catch (...) {
    send_header(parent, up_tag, failed_count);
    return;
  }
  std::vector<std::int32_t>().swap(batch.values);
  // A parent without room for the result is told nothing more; it fails itself.
  send_batch(parent, up_tag, room_down_tag, sorted);
}
