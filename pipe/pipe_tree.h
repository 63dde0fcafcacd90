// corvail's sort: a tree of forked processes that pass value batches over
// pipes. A batch is an 8-byte unsigned count followed by count 32-bit values,
// in host byte order; each pipe carries exactly one batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "driver/run.h"
#include "os/os.h"
#include "tree/tree.h"

// Sorts values, forking two children per level while depth < options.depth
// and there are more than options.min_size values.
std::vector<std::int32_t> parallel_sort(std::vector<std::int32_t> values, std::int32_t depth,
                                        const Options& options);

void send_values(int fd, std::span<const std::int32_t> values);
std::vector<std::int32_t> recv_values(int fd);

// The largest batch count whose byte length still fits in 64 bits.
inline constexpr std::uint64_t max_batch_count = 4611686018427387903;

// How a batch enters a pipe: send_values, or another writer of the same bytes.
using BatchWriter = void (*)(int fd, std::span<const std::int32_t> values);

// The pipe transport for copy_tree_sort: per child a "to_child" pipe that
// carries its half down and a "from_child" pipe that carries the result up,
// each buffer sized to hold the whole batch where the system allows.
struct PipeLink {
  BatchWriter write_batch = send_values;

  std::uint64_t positions() const { return unlimited_positions; }
  void no_children(const Place&) const {}
  // Creates both pipes, forks, and writes the child's whole batch before it
  // returns: "pipe to_child", "pipe from_child" or "fork" when that fails.
  ChannelChild start(std::span<const std::int32_t> half, const Place& place, const Options& options);
  std::vector<std::int32_t> take(ChannelChild& child) const { return recv_values(child.channel.get()); }
  void settle(ChannelChild& left, ChannelChild& right) const { reap_children(left, right); }
};
