#include "bench/microbench/floors/harness.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <utility>

namespace {

constexpr int min_repetitions = 3;
constexpr int max_repetitions = 101;
constexpr double min_seconds = 0.05;

// This process's scheduler statistics, reopened by every peer (the file is
// its thread's, resolved when it is opened).
Fd& schedstat() {
  static Fd fd = open_thread_schedstat();
  return fd;
}

std::int64_t ready_now() {
  const std::int64_t ready = ready_waiting_ns(schedstat());
  return ready < 0 ? 0 : ready;
}

}  // namespace

double seconds_between(std::int64_t begin_ns, std::int64_t end_ns) {
  return static_cast<double>(end_ns - begin_ns) / 1e9;
}

// The ready time first, then the clock: a wait between the two reads is not
// taken off a stretch that missed it.
Instant now() {
  const std::int64_t ready = ready_now();
  return {monotonic_ns(), ready};
}

// The clock first, then the ready time, for the same reason. Under load,
// reading them the other way round took more off a stretch than it had
// waited, and a pipe transfer came out negative.
Instant start() {
  const std::int64_t wall = monotonic_ns();
  return {wall, ready_now()};
}

double own_seconds(const Instant& begin, const Instant& end) {
  return seconds_between(begin.wall, end.wall) - seconds_between(begin.ready, end.ready);
}

// A child done before `sent` was read may have run while this process
// waited for a CPU past the stretch's end: that repetition keeps its clock
// time, so it can read only longer, never become the floor.
double own_until_child(const Instant& begin, const Instant& sent, std::int64_t done) {
  if (done < sent.wall) return seconds_between(begin.wall, done);
  return own_seconds(begin, {done, sent.ready});
}

// A floor is what the machine allows in its better moments, and on a shared
// machine the median of a few repetitions of a long piece of work carries
// the moment's load (a leaf's sort at 10^7 took 153 ms in one sweep's floors
// and 166 ms in the next, where the runs' own leaves sorted in 157 ms).
double lower_quartile(std::vector<double> figures) {
  std::sort(figures.begin(), figures.end());
  return figures[figures.size() / 4];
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
  return lower_quartile(std::move(runs));
}

SharedStamps::SharedStamps(std::size_t count) : mapping_(count * sizeof(Stamps)) {}

void write_byte(int fd) {
  const char byte = 1;
  write_all(fd, &byte, 1);
}

void read_byte(int fd) {
  char byte = 0;
  read_some(fd, &byte, 1);
}

namespace {

struct FailureNote {
  std::atomic<int> taken{0};
  char text[200] = {};
};

FailureNote& shared_note() {
  static const SharedMapping mapping(sizeof(FailureNote));
  static FailureNote* const note = new (mapping.data()) FailureNote;
  return *note;
}

}  // namespace

// The first to take the note writes it, then marks it written (2), so that
// no reader sees half of it.
void note_failure(const char* what) {
  FailureNote& note = shared_note();
  int none = 0;
  if (!note.taken.compare_exchange_strong(none, 1)) return;
  std::snprintf(note.text, sizeof note.text, "%s", what);
  note.taken.store(2);
}

const char* noted_failure() {
  const FailureNote& note = shared_note();
  return note.taken.load() == 2 ? note.text : nullptr;
}

void reap(ChildProcess& child) {
  if (wait_child(child.release()).succeeded()) return;
  const char* failure = noted_failure();
  throw std::runtime_error(failure != nullptr ? failure : "child failed");
}

double with_peers(std::size_t count, const std::function<double(std::size_t)>& measure) {
  count = std::min(count, max_peers);
  if (count <= 1) return measure(0);
  SharedMapping mapping(count * sizeof(double));
  auto* figures = static_cast<double*>(mapping.data());
  Pipe ready = make_pipe("pipe");
  Pipe gate = make_pipe("pipe");
  std::vector<ChildProcess> peers;
  peers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    peers.push_back(fork_measuring([&, i] {
      ready.read.reset();
      gate.write.reset();
      schedstat() = open_thread_schedstat();
      write_byte(ready.write.get());
      ready.write.reset();
      read_byte(gate.read.get());  // its end: the gate is open
      figures[i] = measure(i);
    }));
  }
  ready.write.reset();
  for (std::size_t i = 0; i < count; ++i) {
    char byte = 0;
    read_all(ready.read.get(), &byte, 1);
  }
  gate.write.reset();
  for (ChildProcess& peer : peers) reap(peer);
  std::vector<double> sorted(figures, figures + count);
  std::sort(sorted.begin(), sorted.end());
  return sorted[sorted.size() / 2];
}

std::span<const std::int32_t> slice_for(std::span<const std::int32_t> input, std::size_t count,
                                        std::size_t index) {
  const std::size_t room = input.size() - count + 1;
  return input.subspan((index * count) % room, count);
}
