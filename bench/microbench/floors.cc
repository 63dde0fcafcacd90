// The floors of a run's critical path on this machine: what each kind of
// work on it costs when it is done alone, warm, by the mechanism the
// programs use, at the counts of values that a run of the given options
// holds at each level of its tree.
//
//   build/release/floors --size 10000000 --depth 3 --min-size 4096 --seed 1337
//   build/release/floors --only copy,list,pipe --size 100000
//
// writes one JSON object to standard output: seconds, each the lower quartile
// of enough repetitions (at least 3 and 0.05 s of them; of 3, the least), of
//   fork_private  fork() of a process holding 4 bytes per value privately,
//                 to the earlier of the child's first instruction and the
//                 parent's return from fork (where a trace's start ends on
//                 the critical path: in the child once it runs, else in
//                 the parent);
//   fork_shared   the same with the values in a shared mapping (an in-place
//                 tree's), which a fork does not copy (and per level as
//                 fork.shared, where the tree forks, with its peers: the
//                 2^l processes of level l fork at once in an in-place tree);
//   thread_start  a thread's creation to its first instruction;
//   wake          a child's one byte on a pipe (its word that it is done)
//                 to its parent's return from the read it sleeps in;
//   phase_cost    what a traced phase's two stamps cost (the clock and the
//                 scheduler's statistics, each read twice): the resolution
//                 of a trace;
//   empty_tree    a whole tree of the run's shape whose processes only
//                 start their children and wait for them;
// and per level l (levels[l] values, level 0 the root's), where a least
// path takes it (null elsewhere):
//   transfer.<m>  levels[l] values from one running process to another by
//                 mechanism m: "pipe" (write/read of a value batch through a
//                 pipe sized as the programs size it), "socket" (the same
//                 over a socketpair), "vmsplice" (the batch spliced into a
//                 pipe, read by the other), "cma" (process_vm_readv of the
//                 other's values), "memcpy" (the physical floor: one copy);
//   hand_down.<m> the same for m in "pipe", "socket", "vmsplice", into a
//                 child forked for it, from the parent's return from fork:
//                 the child needs a CPU and new memory for the batch;
//   begin.<k>     an in-place tree's child, for k in "list" (drenmoor's
//                 nodes) and "in_place" (mmapsort's values), from its
//                 parent's return from fork to its first instruction once
//                 it has mapped its region of the level's values;
//   sort.<k>      the kernel's local sort of the level's first values, alone
//                 in one process: "copy" (into a new array, as copying
//                 trees sort), "in_place" (mmapsort, threadsort), "list"
//                 (a run of consecutive nodes, as drenmoor's leaves); and
//                 "stable" (std::stable_sort, for reference);
//   merge.<k>     the merge of two sorted halves of the level's values as
//                 the programs lay them out: "copy" (two arrays into a new
//                 one), "in_place" (neighbouring ranges), "list" (two sorted
//                 lists whose nodes lie as a child's sort leaves them);
//                 "read" (one sequential read of the same bytes, the
//                 physical floor of an array merge; "read_list" of a list's);
//   peers.<f>     for fork.shared and each transfer, hand down, begin, sort and merge field f, the
//                 same work done by as many processes at once as a tree of
//                 the run's shape does it at that level (2^l merges at level
//                 l, 2^(l-1) transfers into level l, 2^l leaves' sorts; at
//                 most 64), on the CPUs this program may use: the median of
//                 their figures.
// Every figure is a process's own time: the time it was ready to run but
// had no CPU (run_delay) is left out, as a trace leaves it out of a phase.
// --only LIST (layouts copy, in_place, list, stable; transfers) measures
// those alone: the other fields are null.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <sys/uio.h>
#include <unistd.h>

#include "bench/microbench/transfers.h"
#include "driver/input.h"
#include "driver/options.h"
#include "driver/report.h"
#include "kernel/list_sort.h"
#include "kernel/value_sort.h"
#include "os/os.h"
#include "splice/splice_tree.h"
#include "tree/batch.h"
#include "tree/pipe_link.h"

namespace {

constexpr int min_repetitions = 3;
constexpr int max_repetitions = 101;
constexpr double min_seconds = 0.05;

double seconds_between(std::int64_t begin_ns, std::int64_t end_ns) {
  return static_cast<double>(end_ns - begin_ns) / 1e9;
}

// This process's scheduler statistics, reopened by every peer (the file is
// its thread's, resolved when it is opened).
Fd& schedstat() {
  static Fd fd = open_thread_schedstat();
  return fd;
}

// A moment on the clock, with the time this thread had spent ready to run
// but without a CPU until then.
struct Instant {
  std::int64_t wall;
  std::int64_t ready;
};

std::int64_t ready_now() {
  const std::int64_t ready = ready_waiting_ns(schedstat());
  return ready < 0 ? 0 : ready;
}

// The end of a stretch: the ready time read before the clock, so that a
// wait between the two reads is not taken off a stretch that missed it.
Instant now() {
  const std::int64_t ready = ready_now();
  return {monotonic_ns(), ready};
}

// The start of a stretch: the clock first, then the ready time, for the
// same reason. Under load, reading them the other way round took more
// off a stretch than it had waited, and a pipe transfer came out negative.
Instant start() {
  const std::int64_t wall = monotonic_ns();
  return {wall, ready_now()};
}

// The seconds from begin to end that this thread had a CPU or needed none:
// what a trace counts as the phase's own.
double own_seconds(const Instant& begin, const Instant& end) {
  return seconds_between(begin.wall, end.wall) - seconds_between(begin.ready, end.ready);
}

// The own seconds of a stretch that this process began at `begin` and a
// child ended at `done`, where `sent` (now()) was read once this process's
// part was done. A child done before that read may have run while this
// process waited for a CPU past the stretch's end: that repetition keeps
// its clock time, so it can read only longer, never become the floor.
double own_until_child(const Instant& begin, const Instant& sent, std::int64_t done) {
  if (done < sent.wall) return seconds_between(begin.wall, done);
  return own_seconds(begin, {done, sent.ready});
}

// The lower quartile of figures (of three, the least): a floor is what the
// machine allows in its better moments, and on a shared machine the median
// of a few repetitions of a long piece of work carries the moment's load (a
// leaf's sort at 10^7 took 153 ms in one sweep's floors and 166 ms in the
// next, where the runs' own leaves sorted in 157 ms).
double lower_quartile(std::vector<double> figures) {
  std::sort(figures.begin(), figures.end());
  return figures[figures.size() / 4];
}

// The floor of repeated measurements (lower_quartile), each of which
// returns its own seconds (so that it can leave its set-up out).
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

// Timestamps that a child writes and its parent reads.
struct Stamps {
  std::int64_t child_start;
  std::int64_t child_end;
  std::int64_t done;
};

void write_byte(int fd) {
  const char byte = 1;
  write_all(fd, &byte, 1);
}

Stamps* shared_stamps(SharedMapping& mapping) { return static_cast<Stamps*>(mapping.data()); }

void reap(ChildProcess& child) {
  if (!wait_child(child.release()).succeeded()) throw std::runtime_error("child failed");
}

// A child's one byte on a pipe, its word that its work is done, to its
// parent's return from the read it sleeps in.
double wake_up() {
  SharedMapping mapping(sizeof(Stamps));
  Stamps* stamps = shared_stamps(mapping);
  std::vector<double> wakes;
  const auto once = [&] {
    const std::int64_t before = monotonic_ns();
    Pipe word = make_pipe("pipe");
    ChildProcess child = fork_child("fork", [stamps, &word] {
      stamps->child_end = monotonic_ns();
      write_byte(word.write.get());
    });
    word.write.reset();
    char byte = 0;
    read_all(word.read.get(), &byte, 1);
    const std::int64_t after = monotonic_ns();
    reap(child);
    wakes.push_back(seconds_between(stamps->child_end, after));
    return seconds_between(before, after);
  };
  floor_of(once);
  return lower_quartile(std::move(wakes));
}

// A tree's parent starts its two children back to back: fork() of each to
// the earlier of its first instruction and the parent's return from fork,
// the two forks one after the other, of a process that holds `held`
// (touched). Timed one at a time, with the parent asleep in waitpid
// between them, a fork on 2 CPUs took 64 to 80 us where drenmoor's took
// 55 to 64.
double fork_pair(std::span<std::int32_t> held) {
  for (std::size_t i = 0; i < held.size(); i += 1024) held[i] = static_cast<std::int32_t>(i);
  SharedMapping mapping(2 * sizeof(Stamps));
  Stamps* stamps = shared_stamps(mapping);
  std::vector<double> starts;
  const auto once = [&] {
    std::int64_t before[2] = {0, 0};
    std::int64_t returned[2] = {0, 0};
    ChildProcess children[2];
    for (int side = 0; side < 2; ++side) {
      Stamps* mine = stamps + side;
      before[side] = monotonic_ns();
      children[side] = fork_child("fork", [mine] { mine->child_start = monotonic_ns(); });
      returned[side] = monotonic_ns();
    }
    for (ChildProcess& child : children) reap(child);
    for (int side = 0; side < 2; ++side) {
      starts.push_back(
          seconds_between(before[side], std::min(returned[side], stamps[side].child_start)));
    }
    return seconds_between(before[0], returned[1]);
  };
  floor_of(once);
  return lower_quartile(std::move(starts));
}

double thread_start() {
  return floor_of([] {
    std::int64_t started = 0;
    const std::int64_t before = monotonic_ns();
    std::thread thread([&started] { started = monotonic_ns(); });
    thread.join();
    return seconds_between(before, started);
  });
}

// Levels of the tree a run forks, as plan_split decides along its first
// path: count values at level 0, halved (rounded up) at each level below.
std::vector<std::uint64_t> level_counts(const Options& options) {
  std::vector<std::uint64_t> counts{options.size};
  while (counts.back() > 1 && static_cast<std::int32_t>(counts.size()) - 1 < options.depth &&
         counts.back() > options.min_size) {
    counts.push_back(counts.back() - counts.back() / 2);
  }
  return counts;
}

void empty_subtree(int levels) {
  if (levels == 0) return;
  ChildProcess left = fork_child("fork", [levels] { empty_subtree(levels - 1); });
  ChildProcess right = fork_child("fork", [levels] { empty_subtree(levels - 1); });
  reap(left);
  reap(right);
}

double empty_tree(int levels) {
  return floor_of([levels] {
    const std::int64_t before = monotonic_ns();
    empty_subtree(levels);
    return seconds_between(before, monotonic_ns());
  });
}

// The two ends of the stream a batch goes down: a pipe (sized as the copying
// trees size it) or a socket pair.
struct Stream {
  Fd read_end;   // the child's
  Fd write_end;  // this process's
};

Stream make_stream(bool socket, std::size_t count) {
  if (socket) {
    SocketPair pair = make_socket_pair();
    return {std::move(pair.child_end), std::move(pair.parent_end)};
  }
  Pipe pipe = make_pipe("pipe");
  // The buffer the copying trees ask for.
  const int size = batch_pipe_size(count);
  if (size > 0) set_pipe_size(pipe.write.get(), size);
  return {std::move(pipe.read), std::move(pipe.write)};
}

// How a transfer over a stream moves a batch: over a socket pair or a
// pipe, written or spliced.
struct StreamWay {
  bool socket;
  bool splice;
};

// The way of a transfer the list names, or none for one that is no stream.
std::optional<StreamWay> stream_way(std::string_view transfer) {
  if (transfer == "pipe") return StreamWay{false, false};
  if (transfer == "socket") return StreamWay{true, false};
  if (transfer == "vmsplice") return StreamWay{false, true};
  return std::nullopt;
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
  const Stream down = make_stream(way.socket, values.size());
  const Pipe up = make_pipe("pipe");
  SharedMapping mapping(sizeof(Stamps));
  Stamps* stamps = shared_stamps(mapping);
  ChildProcess child = fork_child("fork", [&] {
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
  SharedMapping mapping(sizeof(Stamps));
  Stamps* stamps = shared_stamps(mapping);
  return floor_of([&] {
    Stream down = make_stream(way.socket, values.size());
    ChildProcess child = fork_child("fork", [&] {
      down.write_end.reset();
      const std::vector<std::int32_t> got = recv_values(down.read_end.get());
      stamps->done = monotonic_ns();
    });
    const Instant before = start();
    down.read_end.reset();
    send_down(down.write_end.get(), values, way);
    const Instant sent = now();
    down.write_end.reset();
    reap(child);
    return own_until_child(before, sent, stamps->done);
  });
}

// An in-place tree's child at its start: forked by a process whose values
// lie in a shared mapping, from where a fork's floor ends (the earlier of
// the parent's return from fork and the child's first instruction) to the
// child's first instruction after it has mapped its region of `bytes`, as
// a child of drenmoor or mmapsort maps its half (a fork copies no page-table
// entries of a shared mapping). The child needs a CPU and those entries
// before its part begins, while its parent waits. (Counted from the
// parent's return alone, a child that ran first, as under a sanitizer's
// slow fork, made the floor 0.)
double child_begin(std::size_t bytes) {
  SharedMapping region(std::max<std::size_t>(bytes, 4096));
  std::memset(region.data(), 1, region.size());
  SharedMapping mapping(sizeof(Stamps));
  Stamps* stamps = shared_stamps(mapping);
  return floor_of([&] {
    ChildProcess child = fork_child("fork", [&] {
      stamps->child_start = monotonic_ns();
      prefault(region.data(), bytes);
      stamps->done = monotonic_ns();
    });
    const std::int64_t returned = monotonic_ns();
    reap(child);
    return seconds_between(std::min(returned, stamps->child_start), stamps->done);
  });
}

// process_vm_readv of a running child's copy of the values.
double cma_transfer(std::span<const std::int32_t> values) {
  const Pipe up = make_pipe("pipe");
  const Pipe down = make_pipe("pipe");
  ChildProcess child = fork_child("fork", [&] {
    write_byte(up.write.get());
    char byte = 0;
    read_some(down.read.get(), &byte, 1);  // held until the parent is done
  });
  char byte = 0;
  read_all(up.read.get(), &byte, 1);
  std::vector<std::int32_t> out = prefaulted_vector<std::int32_t>(values.size());
  const pid_t pid = child.get();
  const double seconds = floor_of([&] {
    const Instant before = start();
    transfer_all(
        values.size_bytes(),
        [&](std::size_t done, std::size_t left) {
          iovec local{reinterpret_cast<char*>(out.data()) + done, left};
          iovec remote{const_cast<char*>(reinterpret_cast<const char*>(values.data())) + done, left};
          return ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
        },
        "process_vm_readv returned zero", RaiseErrno{"process_vm_readv"});
    return own_seconds(before, now());
  });
  write_byte(down.write.get());
  reap(child);
  return seconds;
}

double memcpy_transfer(std::span<const std::int32_t> values) {
  std::vector<std::int32_t> out(values.size());
  return floor_of([&] {
    const Instant before = start();
    std::memcpy(out.data(), values.data(), values.size_bytes());
    asm volatile("" : : "r"(out.data()) : "memory");
    return own_seconds(before, now());
  });
}

// The transfer of values by the mechanism the list calls `transfer`.
double transfer_time(std::string_view transfer, std::span<const std::int32_t> values) {
  if (const auto way = stream_way(transfer)) return stream_transfer(values, *way);
  if (transfer == "cma") return cma_transfer(values);
  if (transfer == "memcpy") return memcpy_transfer(values);
  throw std::logic_error("no way to measure the transfer " + std::string(transfer));
}

// A hand down by a transfer over a stream (the others move nothing down,
// or between ranks that are running).
double hand_down_time(std::string_view transfer, std::span<const std::int32_t> values) {
  if (const auto way = stream_way(transfer)) return hand_down(values, *way);
  throw std::logic_error("no hand down by " + std::string(transfer));
}

// A fresh copy of the input before each measurement, outside its time.
template <class Work>
double timed_on_copy(std::span<const std::int32_t> input, Work work) {
  std::vector<std::int32_t> values(input.begin(), input.end());
  return floor_of([&] {
    std::copy(input.begin(), input.end(), values.begin());
    const Instant before = start();
    work(values);
    asm volatile("" : : "r"(values.data()) : "memory");
    return own_seconds(before, now());
  });
}

// Two sorted neighbouring ranges merged in place, as mmapsort's parent
// merges its children's: in a node array mapped beforehand (the parent maps
// it while its children sort). Mapping it within the time made the floor of
// mmapsort's merges at 10^7 depth 3 116 ms, where the path's took 106 ms.
double in_place_merge_time(std::span<const std::int32_t> halves, std::size_t first) {
  std::vector<std::int32_t> values(halves.begin(), halves.end());
  return floor_of([&] {
    std::copy(halves.begin(), halves.end(), values.begin());
    std::vector<Node> nodes = merge_nodes(values.size());
    const Instant before = start();
    merge_in_place(values, first, std::move(nodes));
    asm volatile("" : : "r"(values.data()) : "memory");
    return own_seconds(before, now());
  });
}

// Two sorted arrays merged into a new one, as a copying tree's parent
// merges its children's halves: into memory mapped beforehand (the parent
// maps it while its children sort), released after the time. Mapping it
// within the time made the floor of corvail's root merge at 10^7 77 ms,
// where the root merged in 61 ms.
double copy_merge_time(std::span<const std::int32_t> halves, std::size_t first) {
  return floor_of([&] {
    MergeSpace space = merge_space(halves.size());
    const Instant before = start();
    const std::vector<std::int32_t> merged =
        merge_sorted(halves.first(first), halves.subspan(first), std::move(space));
    asm volatile("" : : "r"(merged.data()) : "memory");
    return own_seconds(before, now());
  });
}

double list_sort_time(std::span<const std::int32_t> input) {
  std::vector<Node> nodes(input.size());
  return floor_of([&] {
    for (std::size_t i = 0; i < input.size(); ++i) {
      nodes[i] = {input[i], static_cast<std::int32_t>(i + 1)};
    }
    nodes.back().next = NIL;
    const Instant before = start();
    const std::int32_t head = local_sort(nodes.data(), 0, nodes.size());
    asm volatile("" : : "r"(head) : "memory");
    return own_seconds(before, now());
  });
}

// Two sorted halves of a list of consecutive nodes, as two children leave
// them, merged. The halves are sorted once; each measurement restores their
// links from a copy and reads the nodes once more, outside its time, so
// that they, not the copy's source, are in the cache, as a child's sort
// leaves them (at 10^6 nodes, 8 MB against a 16 MB L3, sorting them
// again each time left the root's merge at 36 to 47 ms; restored, 13 to
// 30 ms, as drenmoor's root merges in 28 ms).
double list_merge_time(std::span<const std::int32_t> input) {
  std::vector<Node> sorted(input.size());
  const std::size_t first = input.size() - input.size() / 2;
  for (std::size_t i = 0; i < input.size(); ++i) {
    sorted[i] = {input[i], static_cast<std::int32_t>(i + 1)};
  }
  sorted[first - 1].next = NIL;
  sorted.back().next = NIL;
  const std::int32_t a = local_sort(sorted.data(), 0, first);
  const std::int32_t b = local_sort(sorted.data(), static_cast<std::int32_t>(first), input.size() - first);
  std::vector<Node> nodes(sorted);
  return floor_of([&] {
    std::copy(sorted.begin(), sorted.end(), nodes.begin());
    std::int32_t sum = 0;
    for (const Node& node : nodes) sum ^= node.next;
    asm volatile("" : : "r"(sum));
    const Instant before = start();
    const std::int32_t head = merge_lists(nodes.data(), a, b);
    asm volatile("" : : "r"(head) : "memory");
    return own_seconds(before, now());
  });
}

template <class Element>
double sequential_read(std::size_t count) {
  std::vector<Element> data(count);
  std::memset(data.data(), 1, count * sizeof(Element));
  return floor_of([&] {
    const Instant before = start();
    std::uint64_t sum = 0;
    const auto* words = reinterpret_cast<const std::uint64_t*>(data.data());
    for (std::size_t i = 0; i < count * sizeof(Element) / 8; ++i) sum += words[i];
    asm volatile("" : : "r"(sum));
    return own_seconds(before, now());
  });
}

// What a traced phase's stamps cost: two reads of the clock and of the
// scheduler's statistics.
double phase_cost() {
  return floor_of([] {
    const std::int64_t before = monotonic_ns();
    const Instant begin = now();
    const Instant end = now();
    asm volatile("" : : "r"(begin.wall), "r"(end.ready) : "memory");
    return seconds_between(before, monotonic_ns());
  });
}

// The most processes that do one level's work at once.
constexpr std::size_t max_peers = 64;

// measure(i) for i in [0, count), each in a process of its own, all
// released at once when every one is ready: the median of their figures
// (each its own floor_of), the work with as many peers as the tree gives it.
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
    peers.push_back(fork_child("fork", [&, i] {
      ready.read.reset();
      gate.write.reset();
      schedstat() = open_thread_schedstat();
      write_byte(ready.write.get());
      ready.write.reset();
      char byte = 0;
      read_some(gate.read.get(), &byte, 1);  // its end: the gate is open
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

// A figure by level: name, what of --only it needs, whether it has a
// figure with peers (and how many peers a level gives it: 2^(l - shift)).
struct Field {
  std::string name;
  std::vector<std::string_view> needs;
  bool peers;
  int shift;
  std::vector<double> by_level;
  std::vector<double> with_peers_by_level;
};

// The values of --only (every layout and transfer when it is not given),
// taken out of the arguments that the options' parser reads.
std::set<std::string, std::less<>> take_only(int& argc, char** argv) {
  std::set<std::string, std::less<>> only;
  bool given = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--only") {
      if (i + 1 >= argc) throw std::invalid_argument("--only needs a list");
      given = true;
      std::string_view list(argv[++i]);
      while (!list.empty()) {
        const std::size_t comma = list.find(',');
        only.emplace(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  if (!given) {
    for (const char* layout : {"copy", "in_place", "list", "stable"}) only.emplace(layout);
    for (const std::string_view transfer : known_transfers) only.emplace(transfer);
  }
  return only;
}

// A slice of count values of input for the peer index: the peers of a
// level work on different values, as a tree's processes do.
std::span<const std::int32_t> slice_for(std::span<const std::int32_t> input, std::size_t count,
                                        std::size_t index) {
  const std::size_t room = input.size() - count + 1;
  return input.subspan((index * count) % room, count);
}

// A figure the run's least path does not take.
constexpr double unmeasured = std::numeric_limits<double>::quiet_NaN();

std::string json_number(double value) {
  if (std::isnan(value)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

std::string json_list(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + json_number(values[i]);
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::set<std::string, std::less<>> only = take_only(argc, argv);
    const Options options = parse_options(argc, argv, "./floors");
    const std::vector<std::uint64_t> counts = level_counts(options);

    // The starts first, while this process holds nothing but what a root
    // of each kind holds: its values privately, or its nodes shared.
    double fork_private = 0;
    {
      std::vector<std::int32_t> held(options.size);
      fork_private = fork_pair(held);
    }
    double fork_shared = 0;
    // An in-place tree's forks by level, alone and with the level's peers
    // (null at the leaves' level, which does not fork).
    std::vector<double> fork_shared_by_level(counts.size(), unmeasured);
    std::vector<double> fork_shared_with_peers(counts.size(), unmeasured);
    {
      SharedMapping shared(std::max<std::size_t>(options.size * sizeof(Node), 4096));
      const std::span<std::int32_t> held{static_cast<std::int32_t*>(shared.data()),
                                         shared.size() / sizeof(std::int32_t)};
      fork_shared = fork_pair(held);
      if (only.count("list") > 0 || only.count("in_place") > 0) {
        for (std::size_t level = 0; level + 1 < counts.size(); ++level) {
          const std::size_t peers = std::size_t{1} << std::min<std::size_t>(level, 20);
          fork_shared_by_level[level] = fork_shared;
          fork_shared_with_peers[level] =
              peers <= 1 ? fork_shared : with_peers(peers, [&](std::size_t) { return fork_pair(held); });
        }
      }
    }
    const double wake = wake_up();
    const double started_thread = thread_start();
    const double empty = empty_tree(static_cast<int>(counts.size()) - 1);
    const double stamps = phase_cost();
    const std::vector<std::int32_t> input = generate_input(options.size, options.seed);

    std::vector<Field> fields;
    for (const std::string_view transfer : known_transfers) {
      fields.push_back({"transfer." + std::string(transfer), {transfer}, true, 1, {}, {}});
    }
    for (const std::string_view transfer : known_transfers) {
      if (!stream_way(transfer)) continue;
      fields.push_back({"hand_down." + std::string(transfer), {transfer}, true, 1, {}, {}});
    }
    fields.push_back({"begin.list", {"list"}, true, 1, {}, {}});
    fields.push_back({"begin.in_place", {"in_place"}, true, 1, {}, {}});
    fields.push_back({"sort.copy", {"copy"}, true, 0, {}, {}});
    fields.push_back({"sort.in_place", {"in_place"}, true, 0, {}, {}});
    fields.push_back({"sort.list", {"list"}, true, 0, {}, {}});
    fields.push_back({"sort.stable", {"stable"}, false, 0, {}, {}});
    fields.push_back({"merge.copy", {"copy"}, true, 0, {}, {}});
    fields.push_back({"merge.in_place", {"in_place"}, true, 0, {}, {}});
    fields.push_back({"merge.list", {"list"}, true, 0, {}, {}});
    fields.push_back({"merge.read", {"copy", "in_place"}, false, 0, {}, {}});
    fields.push_back({"merge.read_list", {"list"}, false, 0, {}, {}});
    // Only what a least path takes (the rest is null): transfers into the
    // levels below the root, sorts at the leaves' level (and at drenmoor's
    // last level of slots, 11), merges above the leaves, std::stable_sort
    // of everything.
    const std::size_t last = counts.size() - 1;
    constexpr std::size_t slot_levels = 11;
    for (std::size_t level = 0; level < counts.size(); ++level) {
      const std::uint64_t count = counts[level];
      const std::span<const std::int32_t> values(input.data(), count);
      const std::size_t first = count - count / 2;
      std::vector<std::int32_t> halves(values.begin(), values.end());
      std::sort(halves.begin(), halves.begin() + static_cast<std::ptrdiff_t>(first));
      std::sort(halves.begin() + static_cast<std::ptrdiff_t>(first), halves.end());
      const std::span<const std::int32_t> sorted_halves(halves);
      const bool moves = level >= 1;
      const bool sorts = level == last || level == std::min(slot_levels, last);
      const bool merges = level < last;
      // The work of a field on the values given (a slice of the input, or
      // the sorted halves for a merge).
      const auto work = [&](const std::string& name, std::span<const std::int32_t> slice) -> double {
        if (name.rfind("transfer.", 0) == 0) return transfer_time(name.substr(9), slice);
        if (name.rfind("hand_down.", 0) == 0) return hand_down_time(name.substr(10), slice);
        if (name == "begin.list") return child_begin(slice.size() * sizeof(Node));
        if (name == "begin.in_place") return child_begin(slice.size_bytes());
        if (name == "sort.copy") {
          return timed_on_copy(slice, [](std::span<std::int32_t> v) {
            const std::vector<std::int32_t> sorted = sort_values(v);
            asm volatile("" : : "r"(sorted.data()) : "memory");
          });
        }
        if (name == "sort.in_place") {
          return timed_on_copy(slice, [](std::span<std::int32_t> v) { sort_in_place(v); });
        }
        if (name == "sort.list") return list_sort_time(slice);
        if (name == "sort.stable") {
          return timed_on_copy(slice, [](std::span<std::int32_t> v) { std::stable_sort(v.begin(), v.end()); });
        }
        if (name == "merge.copy") return copy_merge_time(sorted_halves, first);
        if (name == "merge.in_place") return in_place_merge_time(sorted_halves, first);
        if (name == "merge.list") return list_merge_time(slice);
        if (name == "merge.read") return sequential_read<std::int32_t>(count);
        if (name == "merge.read_list") return sequential_read<Node>(count);
        throw std::logic_error("no way to measure " + name);
      };
      for (Field& field : fields) {
        const bool wanted = std::any_of(field.needs.begin(), field.needs.end(),
                                        [&](std::string_view need) { return only.count(need) > 0; });
        const bool needed = field.name.rfind("transfer.", 0) == 0 ||
                                    field.name.rfind("hand_down.", 0) == 0 ||
                                    field.name.rfind("begin.", 0) == 0
                                ? moves
                            : field.name == "sort.stable"       ? level == 0
                            : field.name.rfind("sort.", 0) == 0 ? sorts
                                                                 : merges;
        if (!wanted || !needed) {
          field.by_level.push_back(unmeasured);
          field.with_peers_by_level.push_back(unmeasured);
          continue;
        }
        field.by_level.push_back(work(field.name, values));
        if (!field.peers) continue;
        const std::size_t peers = std::size_t{1} << std::min<std::size_t>(level - static_cast<std::size_t>(field.shift), 20);
        field.with_peers_by_level.push_back(
            peers <= 1 ? field.by_level.back()
                       : with_peers(peers, [&](std::size_t index) {
                           return work(field.name, slice_for(input, count, index));
                         }));
      }
    }

    std::string out = "{\"size\": " + std::to_string(options.size) +
                      ", \"depth\": " + std::to_string(options.depth) +
                      ", \"min_size\": " + std::to_string(options.min_size) +
                      ", \"seed\": " + std::to_string(options.seed) + ", \"levels\": [";
    for (std::size_t i = 0; i < counts.size(); ++i) out += (i ? ", " : "") + std::to_string(counts[i]);
    out += "], \"fork_private\": " + json_number(fork_private) +
           ", \"fork_shared\": " + json_number(fork_shared) +
           ", \"thread_start\": " + json_number(started_thread) + ", \"wake\": " + json_number(wake) +
           ", \"empty_tree\": " + json_number(empty) + ", \"phase_cost\": " + json_number(stamps) +
           ", \"max_peers\": " + std::to_string(max_peers) +
           ", \"fork.shared\": " + json_list(fork_shared_by_level) +
           ", \"peers.fork.shared\": " + json_list(fork_shared_with_peers);
    for (const Field& field : fields) {
      out += ", \"" + field.name + "\": " + json_list(field.by_level);
      if (field.peers) out += ", \"peers." + field.name + "\": " + json_list(field.with_peers_by_level);
    }
    out += "}\n";
    write_all(STDOUT_FILENO, out.data(), out.size(), "write stdout");
    return 0;
  } catch (const std::exception& error) {
    write_error(error.what());
    return 1;
  }
}
