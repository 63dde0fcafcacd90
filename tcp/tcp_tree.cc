#include "tcp/tcp_tree.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tree/batch.h"

namespace {

// One endpoint of a connection: an IPv4 or IPv6 address and port.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = sizeof(sockaddr_storage);

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&address); }
  int family() const { return address.ss_family; }
};

// The loopback address of family, port 0: the system picks a free port at
// bind.
Endpoint loopback(int family) {
  Endpoint at;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&at.address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&at.address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    at.length = sizeof(sockaddr_in6);
  }
  return at;
}

// The same address and port: a connection's peer that is our own
// connecting socket.
bool same_endpoint(const Endpoint& a, const Endpoint& b) {
  if (a.family() != b.family()) return false;
  if (a.family() == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a.address);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b.address);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.family() == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.address);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.address);
    return x->sin6_port == y->sin6_port &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

Endpoint own_endpoint(int fd) {
  Endpoint at;
  if (::getsockname(fd, at.get(), &at.length) != 0) throw_errno("getsockname");
  return at;
}

// The family the pairs are made in: IPv4 until its loopback turns out to
// be missing here, then IPv6 for the rest of the run (children inherit it).
int family_in_use = AF_INET;

// True when errno says that IPv4, or its loopback address, is missing, and
// the pair is still to be tried over IPv6.
bool ipv4_missing() {
  return family_in_use == AF_INET && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL);
}

// A socket listening on a free port of the loopback address, bound to it
// alone; at is where it listens.
Fd listen_on_loopback(Endpoint& at) {
  for (;;) {
    at = loopback(family_in_use);
    Fd listener(::socket(at.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) {
      if (ipv4_missing()) {
        family_in_use = AF_INET6;
        continue;
      }
      throw_errno("socket");
    }
    if (::bind(listener.get(), at.get(), at.length) != 0) {
      if (ipv4_missing()) {
        family_in_use = AF_INET6;
        continue;
      }
      throw_errno("bind");
    }
    // Room for our connection behind a few from others, which the accepts
    // below take and close.
    if (::listen(listener.get(), 8) != 0) throw_errno("listen");
    at = own_endpoint(listener.get());
    return listener;
  }
}

void set_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) throw_errno("setsockopt");
}

// A batch goes out in one write and the other side waits for all of it:
// no segment may wait for an acknowledgement (Nagle's algorithm).
void tune(int fd) { set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1); }

// Makes a close of fd end its connection with a reset rather than the
// orderly end. The end that closes first in an orderly end holds its port
// in TIME_WAIT for a minute after the run (a tree of depth 12, 8190
// connections, used up the ephemeral ports in three runs); a reset from the
// other end ends that wait too. False when refused.
bool close_with_reset(int fd) {
  const linger at_once{1, 0};
  return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once) == 0;
}

}  // namespace

SocketPair make_tcp_pair() {
  Endpoint at;
  Fd listener = listen_on_loopback(at);
  // Connected without blocking, so that connections of others ahead of it
  // in the listening socket's queue are taken off it (and closed) while the
  // handshake goes on, and a full queue cannot hold ours back.
  Fd connecting(::socket(at.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (connecting.get() < 0) throw_errno("socket");
  if (::connect(connecting.get(), at.get(), at.length) != 0 && errno != EINPROGRESS && errno != EINTR) {
    throw_errno("connect");
  }
  const Endpoint own = own_endpoint(connecting.get());
  Fd accepted;
  while (accepted.get() < 0) {
    Endpoint peer;
    Fd candidate(::accept4(listener.get(), peer.get(), &peer.length, SOCK_CLOEXEC));
    if (candidate.get() < 0) {
      // A connection reset before it was taken leaves nothing to take.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      throw_errno("accept");
    }
    if (same_endpoint(peer, own)) {
      accepted = std::move(candidate);
    } else {
      // Anyone else's, closed as candidate goes, without a byte.
      close_with_reset(candidate.get());
    }
  }
  listener.reset();
  // Accepted, so its handshake is complete: from here on it blocks.
  const int flags = ::fcntl(connecting.get(), F_GETFL);
  if (flags < 0 || ::fcntl(connecting.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw_errno("fcntl");
  tune(connecting.get());
  tune(accepted.get());
  // The parent's end, which closes once the child's whole sorted half is
  // read, or when the parent gives the child up: the child's end closes
  // as ever, so that a parent still sees a child that has gone as the end
  // of its stream (or a broken pipe), never as a reset.
  if (!close_with_reset(connecting.get())) throw_errno("setsockopt");
  return {std::move(connecting), std::move(accepted)};
}

ChannelChild TcpLink::start(std::span<const std::int32_t> half, const Place& place,
                            const SortRun& run) {
  SocketPair ends = make_tcp_pair();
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
  child_end.reset();
  send_values(parent_end.get(), half);
  return {std::move(process), std::move(parent_end)};
}

std::vector<std::int32_t> TcpLink::take(ChannelChild& child) const {
  return recv_values(child.channel.get());
}
