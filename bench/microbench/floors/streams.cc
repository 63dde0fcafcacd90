// The transfers over a stream: a batch of values written into a pipe sized
// as the copying trees size it ("pipe"), into a socket pair ("socket"), into
// a loopback TCP connection made as tcpsort makes it ("tcp"), or spliced
// into a pipe ("vmsplice"), each to a running process and into a child
// forked for it.
#include <vector>

#include "bench/microbench/floors/floors.h"
#include "bench/microbench/floors/harness.h"
#include "os/os.h"
#include "splice/splice_tree.h"
#include "tcp/tcp_tree.h"
#include "tree/batch.h"
#include "tree/pipe_link.h"

namespace {

// What carries a stream's batch.
enum class Carrier { pipe, socket_pair, tcp };

// How a transfer over a stream moves a batch: what carries it, and whether
// it is written or spliced (into a pipe).
struct StreamWay {
  Carrier carrier;
  bool splice;
};

constexpr StreamWay by_pipe{Carrier::pipe, false};
constexpr StreamWay by_socket{Carrier::socket_pair, false};
constexpr StreamWay by_tcp{Carrier::tcp, false};
constexpr StreamWay by_vmsplice{Carrier::pipe, true};

// The two ends of the stream a batch goes down.
struct Stream {
  Fd read_end;   // the child's
  Fd write_end;  // this process's
};

Stream make_stream(Carrier carrier, std::size_t count) {
  if (carrier != Carrier::pipe) {
    SocketPair pair = carrier == Carrier::tcp ? make_tcp_pair() : make_socket_pair();
    return {std::move(pair.child_end), std::move(pair.parent_end)};
  }
  Pipe pipe = make_pipe("pipe");
  // The buffer the copying trees ask for.
  const int size = batch_pipe_size(count);
  if (size > 0) set_pipe_size(pipe.write.get(), size);
  return {std::move(pipe.read), std::move(pipe.write)};
}

void send_down(int fd, std::span<const std::int32_t> values, const StreamWay& way) {
  if (way.splice) {
    splice_values(fd, values);
  } else {
    send_values(fd, values);
  }
}

// A batch of values from this process to a running child over a stream:
// the time from the start of the write to the child's holding the whole
// batch. The child reads batches until an empty one and stamps each.
double stream_transfer(std::span<const std::int32_t> values, const StreamWay& way) {
  const Stream down = make_stream(way.carrier, values.size());
  const Pipe up = make_pipe("pipe");
  const SharedStamps shared;
  Stamps* stamps = shared.get();
  ChildProcess child = fork_measuring([&] {
    for (;;) {
      const std::vector<std::int32_t> got = recv_values(down.read_end.get());
      stamps->done = monotonic_ns();
      write_byte(up.write.get());
      if (got.empty()) break;
    }
  });
  const int write_end = down.write_end.get();
  const double seconds = floor_of([&] {
    const Instant before = start();
    send_down(write_end, values, way);
    // Its ready time before it waits for the child: once the child is done
    // and wakes it, any wait for a CPU lies after the stretch.
    const Instant sent = now();
    char byte = 0;
    read_all(up.read.get(), &byte, 1);
    return own_until_child(before, sent, stamps->done);
  });
  send_values(write_end, {});
  char byte = 0;
  read_all(up.read.get(), &byte, 1);
  reap(child);
  return seconds;
}

// A hand down: a batch of values from this process to a child forked for
// it, from the parent's return from fork to the child's holding the whole
// batch. Unlike a transfer between running processes, the child has to be
// given a CPU, and its batch lands in memory new to its process, as in a
// tree (at 10^5 a level-1 half by pipe took 170 to 180 us so, and 90 to 95
// us between running processes).
double hand_down(std::span<const std::int32_t> values, const StreamWay& way) {
  const SharedStamps shared;
  Stamps* stamps = shared.get();
  return floor_of([&] {
    Stream down = make_stream(way.carrier, values.size());
    ChildProcess child = fork_measuring([&] {
      down.write_end.reset();
      const std::vector<std::int32_t> got = recv_values(down.read_end.get());
      stamps->done = monotonic_ns();
    });
    const Instant before = start();
    down.read_end.reset();
    send_down(down.write_end.get(), values, way);
    const Instant sent = now();
    // Closed once the child holds its batch: a TCP end closes with a reset,
    // which drops what its peer has not read yet.
    reap(child);
    down.write_end.reset();
    return own_until_child(before, sent, stamps->done);
  });
}

}  // namespace

double pipe_transfer(std::span<const std::int32_t> values) { return stream_transfer(values, by_pipe); }
double socket_transfer(std::span<const std::int32_t> values) {
  return stream_transfer(values, by_socket);
}
double tcp_transfer(std::span<const std::int32_t> values) { return stream_transfer(values, by_tcp); }
double vmsplice_transfer(std::span<const std::int32_t> values) {
  return stream_transfer(values, by_vmsplice);
}
double pipe_hand_down(std::span<const std::int32_t> values) { return hand_down(values, by_pipe); }
double socket_hand_down(std::span<const std::int32_t> values) { return hand_down(values, by_socket); }
double tcp_hand_down(std::span<const std::int32_t> values) { return hand_down(values, by_tcp); }
double vmsplice_hand_down(std::span<const std::int32_t> values) {
  return hand_down(values, by_vmsplice);
}
