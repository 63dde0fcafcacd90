// The starts: a fork, a wake-up, a thread's start, an empty tree and the
// stamps of a phase, each timed alone (an in-place tree's fork with its
// level's peers too).
#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "bench/microbench/floors/floors.h"
#include "bench/microbench/floors/harness.h"
#include "kernel/list_sort.h"
#include "os/os.h"

namespace {

void empty_subtree(int levels) {
  if (levels == 0) return;
  ChildProcess left = fork_measuring([levels] { empty_subtree(levels - 1); });
  ChildProcess right = fork_measuring([levels] { empty_subtree(levels - 1); });
  reap(left);
  reap(right);
}

}  // namespace

// A tree's parent starts its two children back to back. Timed one at a
// time, with the parent asleep in waitpid between them, a fork on 2 CPUs
// took 64 to 80 us where drenmoor's took 55 to 64.
double fork_pair(std::span<std::int32_t> held) {
  for (std::size_t i = 0; i < held.size(); i += 1024) held[i] = static_cast<std::int32_t>(i);
  const SharedStamps shared(2);
  Stamps* stamps = shared.get();
  std::vector<double> starts;
  const auto once = [&] {
    std::int64_t before[2] = {0, 0};
    std::int64_t returned[2] = {0, 0};
    ChildProcess children[2];
    for (int side = 0; side < 2; ++side) {
      Stamps* mine = stamps + side;
      before[side] = monotonic_ns();
      children[side] = fork_measuring([mine] { mine->child_start = monotonic_ns(); });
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

double wake_up() {
  const SharedStamps shared;
  Stamps* stamps = shared.get();
  std::vector<double> wakes;
  const auto once = [&] {
    const std::int64_t before = monotonic_ns();
    Pipe word = make_pipe("pipe");
    ChildProcess child = fork_measuring([stamps, &word] {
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

double thread_start() {
  return floor_of([] {
    std::int64_t started = 0;
    const std::int64_t before = monotonic_ns();
    std::thread thread([&started] { started = monotonic_ns(); });
    thread.join();
    return seconds_between(before, started);
  });
}

// A refused fork anywhere in the tree is its one line, with the tree's size.
double empty_tree(int levels) {
  try {
    return floor_of([levels] {
      const std::int64_t before = monotonic_ns();
      empty_subtree(levels);
      return seconds_between(before, monotonic_ns());
    });
  } catch (const std::runtime_error& error) {
    const std::uint64_t processes = (std::uint64_t{2} << levels) - 2;
    throw std::runtime_error("an empty tree of " + std::to_string(levels) + " levels (" +
                             std::to_string(processes) + " processes at once): " + error.what());
  }
}

double phase_cost() {
  return floor_of([] {
    const std::int64_t before = monotonic_ns();
    const Instant begin = now();
    const Instant end = now();
    asm volatile("" : : "r"(begin.wall), "r"(end.ready) : "memory");
    return seconds_between(before, monotonic_ns());
  });
}

void refuse_impossible_tree(const std::vector<std::uint64_t>& counts) {
  const int levels = static_cast<int>(counts.size()) - 1;
  // The empty tree's processes, all alive at once, and this one.
  const std::uint64_t processes = (std::uint64_t{2} << levels) - 1;
  const std::uint64_t numbers = most_processes();
  if (numbers == 0 || processes <= numbers) return;
  throw std::runtime_error("a tree of " + std::to_string(levels) + " levels holds " +
                           std::to_string(processes) + " processes at once, more than the " +
                           std::to_string(numbers) + " this system can hold");
}

StartFloors measure_starts(const Options& options, const std::vector<std::uint64_t>& counts,
                           const Only& only) {
  StartFloors starts{};
  // The starts first, while this process holds nothing but what a root
  // of each kind holds: its values privately, or its nodes shared.
  {
    std::vector<std::int32_t> held(options.size);
    starts.fork_private = fork_pair(held);
  }
  // An in-place tree's forks by level, alone and with the level's peers
  // (null at the leaves' level, which does not fork).
  starts.fork_shared_by_level.assign(counts.size(), unmeasured());
  starts.fork_shared_with_peers.assign(counts.size(), unmeasured());
  {
    const SharedMapping shared(std::max<std::size_t>(options.size * sizeof(Node), 4096));
    const std::span<std::int32_t> held{static_cast<std::int32_t*>(shared.data()),
                                       shared.size() / sizeof(std::int32_t)};
    starts.fork_shared = fork_pair(held);
    if (only.count("list") > 0 || only.count("in_place") > 0) {
      for (std::size_t level = 0; level + 1 < counts.size(); ++level) {
        const std::size_t peers = std::size_t{1} << std::min<std::size_t>(level, 20);
        starts.fork_shared_by_level[level] = starts.fork_shared;
        starts.fork_shared_with_peers[level] =
            peers <= 1 ? starts.fork_shared
                       : with_peers(peers, [&](std::size_t) { return fork_pair(held); });
      }
    }
  }
  starts.wake = wake_up();
  starts.thread_start = thread_start();
  starts.empty_tree = empty_tree(static_cast<int>(counts.size()) - 1);
  starts.phase_cost = phase_cost();
  return starts;
}
