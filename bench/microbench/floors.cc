// The floors of a run's critical path on this machine: what each kind of
// work on it costs when it is done alone, warm, by the mechanism the
// programs use, at the counts of values that a run of the given options
// holds at each level of its tree.
//
//   build/release/floors --size 10000000 --depth 3 --min-size 4096 --seed 1337
//
// writes one JSON object to standard output: seconds, each the median of
// enough repetitions (at least 5 and 0.05 s of them), of
//   fork_private  fork() of a process holding 4 bytes per value privately,
//                 to the child's first instruction (a copying tree's root);
//   fork_shared   the same with the values in a shared mapping (an in-place
//                 tree's), which a fork does not copy;
//   thread_start  a thread's creation to its first instruction;
//   wake          a child's _exit to its parent's return from waitpid;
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
//                 physical floor of an array merge; "read_list" of a list's).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <sys/uio.h>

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

constexpr int min_repetitions = 5;
constexpr int max_repetitions = 101;
constexpr double min_seconds = 0.05;

double seconds_between(std::int64_t begin_ns, std::int64_t end_ns) {
  return static_cast<double>(end_ns - begin_ns) / 1e9;
}

// The median of repeated measurements, each of which returns its own
// seconds (so that it can leave its set-up out).
double median_of(const std::function<double()>& measure) {
  std::vector<double> runs;
  measure();  // warm
  double total = 0;
  while (runs.size() < static_cast<std::size_t>(max_repetitions) &&
         (runs.size() < static_cast<std::size_t>(min_repetitions) || total < min_seconds)) {
    runs.push_back(measure());
    total += runs.back();
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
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

// fork() to the child's first instruction, and the child's _exit to the
// parent's return from waitpid, of a process that holds `held` (touched).
std::pair<double, double> fork_and_wake(std::span<std::int32_t> held) {
  for (std::size_t i = 0; i < held.size(); i += 1024) held[i] = static_cast<std::int32_t>(i);
  SharedMapping mapping(sizeof(Stamps));
  Stamps* stamps = shared_stamps(mapping);
  std::vector<double> starts;
  std::vector<double> wakes;
  const auto once = [&] {
    const std::int64_t before = monotonic_ns();
    ChildProcess child = fork_child("fork", [stamps] {
      stamps->child_start = monotonic_ns();
      stamps->child_end = monotonic_ns();
    });
    reap(child);
    const std::int64_t after = monotonic_ns();
    starts.push_back(seconds_between(before, stamps->child_start));
    wakes.push_back(seconds_between(stamps->child_end, after));
    return seconds_between(before, after);
  };
  median_of(once);
  std::sort(starts.begin(), starts.end());
  std::sort(wakes.begin(), wakes.end());
  return {starts[starts.size() / 2], wakes[wakes.size() / 2]};
}

double thread_start() {
  return median_of([] {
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
  return median_of([levels] {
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

// A batch of values from this process to a running child over a stream:
// the time from the start of the write to the child's holding the whole
// batch. The child reads batches until an empty one and stamps each.
double stream_transfer(std::span<const std::int32_t> values, bool socket, bool splice) {
  const Stream down = make_stream(socket, values.size());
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
  const double seconds = median_of([&] {
    const std::int64_t before = monotonic_ns();
    if (splice) {
      splice_values(write_end, values);
    } else {
      send_values(write_end, values);
    }
    char byte = 0;
    read_all(up.read.get(), &byte, 1);
    return seconds_between(before, stamps->done);
  });
  send_values(write_end, {});
  char byte = 0;
  read_all(up.read.get(), &byte, 1);
  reap(child);
  return seconds;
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
  const double seconds = median_of([&] {
    const std::int64_t before = monotonic_ns();
    transfer_all(
        values.size_bytes(),
        [&](std::size_t done, std::size_t left) {
          iovec local{reinterpret_cast<char*>(out.data()) + done, left};
          iovec remote{const_cast<char*>(reinterpret_cast<const char*>(values.data())) + done, left};
          return ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
        },
        "process_vm_readv returned zero", RaiseErrno{"process_vm_readv"});
    return seconds_between(before, monotonic_ns());
  });
  write_byte(down.write.get());
  reap(child);
  return seconds;
}

double memcpy_transfer(std::span<const std::int32_t> values) {
  std::vector<std::int32_t> out(values.size());
  return median_of([&] {
    const std::int64_t before = monotonic_ns();
    std::memcpy(out.data(), values.data(), values.size_bytes());
    asm volatile("" : : "r"(out.data()) : "memory");
    return seconds_between(before, monotonic_ns());
  });
}

// The transfer of values by the mechanism the list calls `transfer`.
double transfer_time(std::string_view transfer, std::span<const std::int32_t> values) {
  if (transfer == "pipe") return stream_transfer(values, false, false);
  if (transfer == "socket") return stream_transfer(values, true, false);
  if (transfer == "vmsplice") return stream_transfer(values, false, true);
  if (transfer == "cma") return cma_transfer(values);
  if (transfer == "memcpy") return memcpy_transfer(values);
  throw std::logic_error("no way to measure the transfer " + std::string(transfer));
}

// A fresh copy of the input before each measurement, outside its time.
template <class Work>
double timed_on_copy(std::span<const std::int32_t> input, Work work) {
  std::vector<std::int32_t> values(input.begin(), input.end());
  return median_of([&] {
    std::copy(input.begin(), input.end(), values.begin());
    const std::int64_t before = monotonic_ns();
    work(values);
    asm volatile("" : : "r"(values.data()) : "memory");
    return seconds_between(before, monotonic_ns());
  });
}

double list_sort_time(std::span<const std::int32_t> input) {
  std::vector<Node> nodes(input.size());
  return median_of([&] {
    for (std::size_t i = 0; i < input.size(); ++i) {
      nodes[i] = {input[i], static_cast<std::int32_t>(i + 1)};
    }
    nodes.back().next = NIL;
    const std::int64_t before = monotonic_ns();
    const std::int32_t head = local_sort(nodes.data(), 0, nodes.size());
    asm volatile("" : : "r"(head) : "memory");
    return seconds_between(before, monotonic_ns());
  });
}

// Two sorted halves of a list of consecutive nodes, as two children leave
// them, merged.
double list_merge_time(std::span<const std::int32_t> input) {
  std::vector<Node> nodes(input.size());
  const std::size_t first = input.size() - input.size() / 2;
  return median_of([&] {
    for (std::size_t i = 0; i < input.size(); ++i) {
      nodes[i] = {input[i], static_cast<std::int32_t>(i + 1)};
    }
    nodes[first - 1].next = NIL;
    nodes.back().next = NIL;
    const std::int32_t a = local_sort(nodes.data(), 0, first);
    const std::int32_t b = local_sort(nodes.data(), static_cast<std::int32_t>(first), input.size() - first);
    const std::int64_t before = monotonic_ns();
    const std::int32_t head = merge_lists(nodes.data(), a, b);
    asm volatile("" : : "r"(head) : "memory");
    return seconds_between(before, monotonic_ns());
  });
}

template <class Element>
double sequential_read(std::size_t count) {
  std::vector<Element> data(count);
  std::memset(data.data(), 1, count * sizeof(Element));
  return median_of([&] {
    const std::int64_t before = monotonic_ns();
    std::uint64_t sum = 0;
    const auto* words = reinterpret_cast<const std::uint64_t*>(data.data());
    for (std::size_t i = 0; i < count * sizeof(Element) / 8; ++i) sum += words[i];
    asm volatile("" : : "r"(sum));
    return seconds_between(before, monotonic_ns());
  });
}

struct Field {
  std::string name;
  std::vector<double> by_level;
};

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
    const Options options = parse_options(argc, argv, "./floors");
    const std::vector<std::uint64_t> counts = level_counts(options);

    // The starts first, while this process holds nothing but what a root
    // of each kind holds: its values privately, or its nodes shared.
    double fork_private = 0;
    double wake = 0;
    {
      std::vector<std::int32_t> held(options.size);
      std::tie(fork_private, wake) = fork_and_wake(held);
    }
    double fork_shared = 0;
    {
      SharedMapping shared(std::max<std::size_t>(options.size * sizeof(Node), 4096));
      fork_shared = fork_and_wake({static_cast<std::int32_t*>(shared.data()),
                                   shared.size() / sizeof(std::int32_t)}).first;
    }
    const double started_thread = thread_start();
    const double empty = empty_tree(static_cast<int>(counts.size()) - 1);
    const std::vector<std::int32_t> input = generate_input(options.size, options.seed);

    std::vector<Field> fields;
    for (const std::string_view transfer : known_transfers) {
      fields.push_back({"transfer." + std::string(transfer), {}});
    }
    for (const char* name : {"sort.copy", "sort.in_place", "sort.list", "sort.stable", "merge.copy",
                             "merge.in_place", "merge.list", "merge.read", "merge.read_list"}) {
      fields.push_back({name, {}});
    }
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
      const auto when = [](bool needed, auto measure) { return needed ? measure() : unmeasured; };
      std::vector<double> row;
      for (const std::string_view transfer : known_transfers) {
        row.push_back(when(moves, [&] { return transfer_time(transfer, values); }));
      }
      const std::vector<double> work{
          when(sorts, [&] {
            return timed_on_copy(values, [](std::span<std::int32_t> v) {
              const std::vector<std::int32_t> sorted = sort_values(v);
              asm volatile("" : : "r"(sorted.data()) : "memory");
            });
          }),
          when(sorts, [&] {
            return timed_on_copy(values, [](std::span<std::int32_t> v) { sort_in_place(v); });
          }),
          when(sorts, [&] { return list_sort_time(values); }),
          when(level == 0, [&] {
            return timed_on_copy(values, [](std::span<std::int32_t> v) {
              std::stable_sort(v.begin(), v.end());
            });
          }),
          when(merges, [&] {
            return timed_on_copy(sorted_halves, [first](std::span<std::int32_t> v) {
              const std::vector<std::int32_t> merged = merge_sorted(v.first(first), v.subspan(first));
              asm volatile("" : : "r"(merged.data()) : "memory");
            });
          }),
          when(merges, [&] {
            return timed_on_copy(sorted_halves,
                                 [first](std::span<std::int32_t> v) { merge_in_place(v, first); });
          }),
          when(merges, [&] { return list_merge_time(values); }),
          when(merges, [&] { return sequential_read<std::int32_t>(count); }),
          when(merges, [&] { return sequential_read<Node>(count); })};
      row.insert(row.end(), work.begin(), work.end());
      for (std::size_t i = 0; i < fields.size(); ++i) fields[i].by_level.push_back(row[i]);
    }

    std::string out = "{\"size\": " + std::to_string(options.size) +
                      ", \"depth\": " + std::to_string(options.depth) +
                      ", \"min_size\": " + std::to_string(options.min_size) +
                      ", \"seed\": " + std::to_string(options.seed) + ", \"levels\": [";
    for (std::size_t i = 0; i < counts.size(); ++i) out += (i ? ", " : "") + std::to_string(counts[i]);
    out += "], \"fork_private\": " + json_number(fork_private) +
           ", \"fork_shared\": " + json_number(fork_shared) +
           ", \"thread_start\": " + json_number(started_thread) + ", \"wake\": " + json_number(wake) +
           ", \"empty_tree\": " + json_number(empty);
    for (const Field& field : fields) out += ", \"" + field.name + "\": " + json_list(field.by_level);
    out += "}\n";
    write_all(STDOUT_FILENO, out.data(), out.size(), "write stdout");
    return 0;
  } catch (const std::exception& error) {
    write_error(error.what());
    return 1;
  }
}
