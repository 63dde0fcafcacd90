/*
 * Forks a child that reads its half, sorts it and sends it back over the one socket it shares with
 * its parent.
 */
#include "socket/socket_tree.h"

#include <utility>

#include <unistd.h>

#include "tree/batch.h"

ChannelChild SocketLink::start(std::span<const std::int32_t> half, const Place& place,
                              const SortRun& run) {
  SocketPair ends = make_socket_pair();
  Fd& parent_end = ends.parent_end;
  Fd& child_end = ends.child_end;
  ChildProcess process = fork_child("fork", [&] {
    parent_end.reset();
    keep_only_own_ends({child_end.get()}, descriptor_of(run.trace));
    const std::vector<std::int32_t> input = recv_values(child_end.get());
    const std::vector<std::int32_t> sorted = copy_tree_sort(input, place, run, *this);
    send_values(child_end.get(), sorted);
    child_end.reset();
    _exit(0);
  });
  // While the parent held this copy, a dead child would not show as end of stream in take.
  child_end.reset();
  // Sent only after the fork, since a half larger than the socket buffer blocks until the child
  // reads.
  send_values(parent_end.get(), half);
  return {std::move(process), std::move(parent_end)};
}

std::vector<std::int32_t> SocketLink::take(ChannelChild& child) const {
  return recv_values(child.channel.get());
}
