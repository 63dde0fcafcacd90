// socketsort's transport: corvail's tree and value batches, but each child
// is joined to its parent by one Unix-domain stream socket pair, which
// carries its half down and its sorted half back.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "driver/run.h"
#include "os/os.h"
#include "tree/tree.h"

struct SocketChild {
  ChildProcess process;
  Fd channel;  // the parent's end of the child's socket pair
};

struct SocketLink {
  std::uint64_t positions() const { return unlimited_positions; }
  void no_children(const Place&) const {}
  // Creates the pair ("socketpair"), forks ("fork"), and writes the child's
  // whole batch before it returns.
  SocketChild start(std::span<const std::int32_t> half, const Place& place, const Options& options);
  std::vector<std::int32_t> take(SocketChild& child) const;
  void settle(SocketChild& left, SocketChild& right) const;
};
