// The floors of two transfers that the floors program does not measure yet,
// each by its transport's own calls, in the floors program's terms (seconds
// of the measuring process's own time, the lower quartile of repetitions):
//
//   tcp_transfer    a value batch over one loopback TCP connection made as
//                   tcpsort makes it (make_tcp_pair), from a running
//                   process to a running child: from the start of the write
//                   to the child's holding the whole batch (the "tcp" twin
//                   of the floors program's stream transfer);
//   tcp_hand_down   the same into a child forked for it, from the parent's
//                   return from fork (the twin of its hand down);
//   memfd_transfer  a half handed up as memfdsort hands it: a running child
//                   makes and maps a new memfd (result_space), fills it with
//                   the values, seals it and passes it (hand_up); its parent
//                   receives and maps it
//                   (take_handed) and reads one value of each page, the
//                   faults its merge takes from a fresh mapping: from the
//                   parent's word to the child to its holding every page.
//
// Plugging them in: once the floors program's helpers (floor_of, Instant,
// start, now, own_seconds, own_until_child, Stamps) are shared, delete the
// copies below and let the floors program call these where it measures a
// transfer by name ("tcp": tcp_transfer, with tcp_hand_down as its hand down,
// since it is a stream; "memfd": memfd_transfer, which has no hand down:
// nothing goes down), link tcp_tree and memfd_tree to it, and take "tcp" and
// "memfd" off forksort_unfloored_transfers (CMakeLists.txt) and
// UNFLOORED_TRANSFERS (bench/forkbench/floors.py). The comparison then gives
// tcpsort and memfdsort their distances like every other program.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#include "memfd/memfd_tree.h"
#include "os/os.h"
#include "tcp/tcp_tree.h"
#include "tree/batch.h"

namespace {

// Copies of the floors program's own helpers, until they are shared.
constexpr int min_repetitions = 3;
constexpr int max_repetitions = 101;
constexpr double min_seconds = 0.05;

double seconds_between(std::int64_t begin_ns, std::int64_t end_ns) {
  return static_cast<double>(end_ns - begin_ns) / 1e9;
}

Fd& schedstat() {
  static Fd fd = open_thread_schedstat();
  return fd;
}

struct Instant {
  std::int64_t wall;
  std::int64_t ready;
};

std::int64_t ready_now() {
  const std::int64_t ready = ready_waiting_ns(schedstat());
  return ready < 0 ? 0 : ready;
}

Instant now() {
  const std::int64_t ready = ready_now();
  return {monotonic_ns(), ready};
}

Instant start() {
  const std::int64_t wall = monotonic_ns();
  return {wall, ready_now()};
}

double own_seconds(const Instant& begin, const Instant& end) {
  return seconds_between(begin.wall, end.wall) - seconds_between(begin.ready, end.ready);
}

double own_until_child(const Instant& begin, const Instant& sent, std::int64_t done) {
  if (done < sent.wall) return seconds_between(begin.wall, done);
  return own_seconds(begin, {done, sent.ready});
}

double floor_of(const std::function<double()>& measure) {
  std::vector<double> runs;
  measure();  // warm
  double total = 0;
  while (runs.size() < static_cast<std::size_t>(max_repetitions) &&
         (runs.size() < static_cast<std::size_t>(min_repetitions) || total < min_seconds)) {
    runs.push_back(measure());
    total += runs.back();
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 4];
}

struct Stamps {
  std::int64_t done;
};

void write_byte(int fd, char byte = 1) { write_all(fd, &byte, 1); }

void reap(ChildProcess& child) {
  if (!wait_child(child.release()).succeeded()) throw std::runtime_error("child failed");
}

}  // namespace

double tcp_transfer(std::span<const std::int32_t> values) {
  const SocketPair down = make_tcp_pair();
  const Pipe up = make_pipe("pipe");
  SharedMapping mapping(sizeof(Stamps));
  auto* stamps = static_cast<Stamps*>(mapping.data());
  ChildProcess child = fork_child("fork", [&] {
    for (;;) {
      const std::vector<std::int32_t> got = recv_values(down.child_end.get());
      stamps->done = monotonic_ns();
      write_byte(up.write.get());
      if (got.empty()) break;
    }
  });
  const int write_end = down.parent_end.get();
  const double seconds = floor_of([&] {
    const Instant before = start();
    send_values(write_end, values);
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

double tcp_hand_down(std::span<const std::int32_t> values) {
  SharedMapping mapping(sizeof(Stamps));
  auto* stamps = static_cast<Stamps*>(mapping.data());
  return floor_of([&] {
    SocketPair down = make_tcp_pair();
    ChildProcess child = fork_child("fork", [&] {
      down.parent_end.reset();
      const std::vector<std::int32_t> got = recv_values(down.child_end.get());
      stamps->done = monotonic_ns();
    });
    const Instant before = start();
    down.child_end.reset();
    send_values(down.parent_end.get(), values);
    const Instant sent = now();
    down.parent_end.reset();
    reap(child);
    return own_until_child(before, sent, stamps->done);
  });
}

double memfd_transfer(std::span<const std::int32_t> values) {
  SocketPair channel = make_socket_pair();
  const Pipe go = make_pipe("pipe");
  // The child hands a memfd of the values up at each word, until a 0.
  ChildProcess child = fork_child("fork", [&] {
    for (;;) {
      char word = 0;
      read_all(go.read.get(), &word, 1);
      if (word == 0) break;
      HalfRoom room = MemfdLink{}.result_space(values.size(), Place{1, 1});
      std::copy(values.begin(), values.end(), room.values().begin());
      hand_up(channel.child_end.get(), std::move(room));
    }
  });
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / sizeof(std::int32_t);
  const double seconds = floor_of([&] {
    const Instant before = start();
    write_byte(go.write.get());
    const MappedHalf half = take_handed(channel.parent_end.get());
    const std::span<const std::int32_t> mapped = half;
    std::int32_t sum = 0;
    for (std::size_t i = 0; i < mapped.size(); i += page) sum += mapped[i];
    asm volatile("" : : "r"(sum) : "memory");
    return own_seconds(before, now());
  });
  write_byte(go.write.get(), 0);
  reap(child);
  return seconds;
}
