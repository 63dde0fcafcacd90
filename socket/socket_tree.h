// socketsort's transport: corvail's tree and value batches, but each child
// is joined to its parent by one Unix-domain stream socket pair, which
// carries its half down and its sorted half back.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "driver/options.h"
#include "os/os.h"
#include "tree/children.h"
#include "tree/tree.h"

struct SocketLink {
  std::uint64_t positions() const { return unlimited_positions; }
  void no_children(const Place&) const {}
  // Creates the pair ("socketpair"), forks ("fork"), and writes the child's
  // whole batch before it returns.
  ChannelChild start(std::span<const std::int32_t> half, const Place& place, const SortRun& run);
  std::vector<std::int32_t> take(ChannelChild& child) const;
  void settle(ChannelChild& left, ChannelChild& right) const { reap_children(left, right); }
};
