#include "mpi/mpi_tree.h"

#include <cstddef>
#include <new>
#include <stdexcept>

#include <mpi.h>

#include "driver/sys.h"
#include "kernel/value_sort.h"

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
void send_batch(int to, int tag, int room_tag, const std::vector<std::int32_t>& values) {
  const auto count = static_cast<std::int64_t>(values.size());
  send_header(to, tag, count);
  if (recv_header(to, room_tag) == 0 || count == 0) return;
  // Halves and their results hold at most 2^30 values, within an int count.
  MPI_Send(values.data(), static_cast<int>(count), MPI_INT32_T, to, tag, MPI_COMM_WORLD);
}

// A batch received after its header: its values, or no_room when they could
// not be allocated (the sender was told so and sent none).
struct Received {
  std::vector<std::int32_t> values;
  bool no_room = false;
};

Received recv_values(int from, int tag, int room_tag, std::int64_t count) {
  Received received;
  try {
    received.values = prefaulted_vector<std::int32_t>(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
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
    result.half = recv_values(child, up_tag, room_down_tag, count);
  }
  return result;
}

void release(std::vector<std::int32_t>& values) { std::vector<std::int32_t>().swap(values); }

}  // namespace

std::int32_t depth_of(int k) {
  std::int32_t depth = 0;
  for (unsigned position = static_cast<unsigned>(k) + 1; position > 1; position >>= 1U) ++depth;
  return depth;
}

void stop_children(const Rank& rank) {
  for (const int child : {2 * rank.id + 1, 2 * rank.id + 2}) {
    if (child < rank.count) send_header(child, down_tag, stop_count);
  }
}

std::vector<std::int32_t> rank_sort(const std::vector<std::int32_t>& values, std::int32_t depth,
                                    const Options& options, const Rank& rank) {
  const std::size_t n = values.size();
  const int left = 2 * rank.id + 1;
  const int right = 2 * rank.id + 2;
  if (n <= 1 || depth >= options.depth || n <= options.min_size) {
    stop_children(rank);
    return n <= 1 ? values : sort_values(values);
  }
  if (right >= rank.count) {
    // Past the last rank: both halves here, merged as a parent would.
    stop_children(rank);
    return merge_sorted(sort_values(front_half(values)), sort_values(back_half(values)));
  }
  std::vector<std::int32_t> front;
  std::vector<std::int32_t> back;
  try {
    front = front_half(values);
    back = back_half(values);
  } catch (...) {
    stop_children(rank);
    throw;
  }
  // A child without room answers so, then sends its failure like any other.
  send_batch(left, down_tag, room_up_tag, front);
  release(front);
  send_batch(right, down_tag, room_up_tag, back);
  release(back);
  const Result sorted_left = recv_result(left);
  const Result sorted_right = recv_result(right);
  if (sorted_left.failed) throw std::runtime_error("left child failed");
  if (sorted_right.failed) throw std::runtime_error("right child failed");
  if (sorted_left.half.no_room || sorted_right.half.no_room) throw std::bad_alloc();
  return merge_sorted(sorted_left.half.values, sorted_right.half.values);
}

void serve_parent(const Options& options, const Rank& rank) {
  const int parent = (rank.id - 1) / 2;
  const std::int64_t count = recv_header(parent, down_tag);
  if (count == stop_count) {
    stop_children(rank);
    return;
  }
  Received batch = recv_values(parent, down_tag, room_up_tag, count);
  if (batch.no_room) {
    stop_children(rank);
    send_header(parent, up_tag, failed_count);
    return;
  }
  std::vector<std::int32_t> sorted;
  try {
    sorted = rank_sort(batch.values, depth_of(rank.id), options, rank);
  } catch (...) {
    send_header(parent, up_tag, failed_count);
    return;
  }
  release(batch.values);
  // A parent without room for the result is told nothing more; it fails itself.
  send_batch(parent, up_tag, room_down_tag, sorted);
}
