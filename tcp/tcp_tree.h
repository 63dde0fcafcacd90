// tcpsort's transport: socketsort's tree and value batches, but each child
// is joined to its parent by one TCP connection over loopback (127.0.0.1,
// or ::1 where the IPv4 loopback address is missing), which carries its
// half down and its sorted half back. The connection is made before the
// fork; its listening socket lives only until it has taken the process's
// own connection, and is bound to the loopback address alone.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "driver/options.h"
#include "os/os.h"
#include "tree/children.h"
#include "tree/tree.h"

// Both ends of one TCP connection over loopback, made in this process: a
// listening socket on an ephemeral port of the loopback address, a
// connection to it, and the accepted end of that connection, after which
// the listening socket is closed. A connection accepted from anyone else
// (its peer's address and port are not those of the connecting socket) is
// closed (with a reset) and the wait goes on. parent_end closes with a
// reset, so that neither end is left holding its port in TIME_WAIT. Failures raise throw_errno with the call's
// name: "socket", "bind", "listen", "getsockname", "connect", "accept",
// "setsockopt".
SocketPair make_tcp_pair();

struct TcpLink {
  std::uint64_t positions() const { return unlimited_positions; }
  void no_children(const Place&) const {}
  // Connects the pair (make_tcp_pair), forks ("fork"), and writes the
  // child's whole batch before it returns.
  ChannelChild start(std::span<const std::int32_t> half, const Place& place, const SortRun& run);
  std::vector<std::int32_t> take(ChannelChild& child) const;
  void settle(ChannelChild& left, ChannelChild& right) const { reap_children(left, right); }
};
