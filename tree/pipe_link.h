// The link of the copying trees whose children are joined by two pipes: per
// child a "to_child" pipe that carries its half down and a "from_child" pipe
// that carries the result up, as value batches, each pipe's buffer sized to
// hold the whole batch where the system allows. How the bytes enter a pipe
// is the transport's BatchWriter: send_values' write, or any other writer of
// the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "driver/options.h"
#include "tree/batch.h"
#include "tree/children.h"
#include "tree/tree.h"

// The pipe buffer, in bytes, that holds a whole batch of count values, so that
// its writer need not wait for the reader, within the system's limit for
// unprivileged processes; 0 when the default buffer is as large.
int batch_pipe_size(std::size_t count);

struct PipeLink {
  BatchWriter write_batch = send_values;

  std::uint64_t positions() const { return unlimited_positions; }
  void no_children(const Place&) const {}
  // Creates both pipes, forks, and writes the child's whole batch before it
  // returns: "pipe to_child", "pipe from_child" or "fork" when that fails.
  ChannelChild start(std::span<const std::int32_t> half, const Place& place, const SortRun& run);
  std::vector<std::int32_t> take(ChannelChild& child) const { return recv_values(child.channel.get()); }
  void settle(ChannelChild& left, ChannelChild& right) const { reap_children(left, right); }
};
