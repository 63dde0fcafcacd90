// The machine's own costs as a tree meets them, beside the warm floors: a
// wake-up of a CPU that has been idle for a while, a fork whose child lands
// on such a CPU, and a first touch of memory new to the run after a pause.
// On a virtual machine an idle CPU is given back to the host, which takes
// time to run it again, and memory a run freed is reported to the host,
// which takes time to give it back: both differ from host to host, and no
// program can take them off.
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "bench/microbench/floors/floors.h"
#include "bench/microbench/floors/harness.h"
#include "os/os.h"

namespace {

// The idle spans measured, in milliseconds: from a CPU that only just
// went idle to one idle for longer than a tree's longest wait at 10^7.
constexpr double idle_spans_ms[] = {0.1, 0.3, 1, 3, 10, 30, 100, 300};
// Repetitions of one idle span: short spans more, long ones fewer (each
// repetition sleeps its span first).
constexpr int short_repetitions = 5;
constexpr int long_repetitions = 3;
constexpr double long_span_ms = 30;
// The new memory touched for one figure: as much as a level-1 half at
// 10^7 receives (4 bytes a value), page by page.
constexpr std::size_t touched_bytes = std::size_t{32} << 20;
constexpr std::size_t page_bytes = 4096;

// The lower quartile of count repetitions of measure (no warm-up: a warm
// repetition is what an idle one is not).
double idle_floor(int count, const std::function<double()>& measure) {
  std::vector<double> figures;
  figures.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) figures.push_back(measure());
  return lower_quartile(std::move(figures));
}

int repetitions(double span_ms) {
  return span_ms >= long_span_ms ? long_repetitions : short_repetitions;
}

// The first two CPUs this process may use (the second -1 when it has one).
std::pair<int, int> two_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {-1, -1};
  int found[2] = {-1, -1};
  int count = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && count < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) found[count++] = cpu;
  }
  return {found[0], found[1]};
}

void run_on(int cpu) {
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  run_on_cpus(one);
}

// Restores this process's CPUs when it goes.
class KeptCpus {
 public:
  KeptCpus() { CPU_ZERO(&cpus_); kept_ = sched_getaffinity(0, sizeof cpus_, &cpus_) == 0; }
  KeptCpus(const KeptCpus&) = delete;
  KeptCpus& operator=(const KeptCpus&) = delete;
  ~KeptCpus() {
    if (kept_) run_on_cpus(cpus_);
  }

 private:
  cpu_set_t cpus_;
  bool kept_ = false;
};

// A private anonymous mapping of new memory, unmapped when it goes.
class NewMemory {
 public:
  explicit NewMemory(std::size_t bytes)
      : bytes_(bytes),
        base_(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
    if (base_ == MAP_FAILED) throw_errno("mmap");
    // Pages of 4 KiB, as a process's first touch of a fresh buffer meets
    // them where the system gives it no huge page.
    madvise(base_, bytes_, MADV_NOHUGEPAGE);
  }
  NewMemory(const NewMemory&) = delete;
  NewMemory& operator=(const NewMemory&) = delete;
  ~NewMemory() { munmap(base_, bytes_); }

  // Seconds to touch every page once.
  double touch() const {
    auto* bytes = static_cast<volatile unsigned char*>(base_);
    const Instant begin = start();
    for (std::size_t offset = 0; offset < bytes_; offset += page_bytes) bytes[offset] = 1;
    return own_seconds(begin, now());
  }

 private:
  std::size_t bytes_;
  void* base_;
};

// A child's one byte on a pipe, written after it slept span_us on
// child_cpu, to the return of its parent (which runs on another CPU),
// asleep since the fork, from the read: the parent's CPU was idle for the
// span.
double wake_after(std::int64_t span_us, int child_cpu) {
  const SharedStamps shared;
  Stamps* stamps = shared.get();
  Pipe word = make_pipe("pipe");
  ChildProcess child = fork_measuring([stamps, &word, span_us, child_cpu] {
    run_on(child_cpu);
    sleep_us(span_us);
    stamps->child_end = monotonic_ns();
    write_byte(word.write.get());
  });
  word.write.reset();
  read_byte(word.read.get());
  const std::int64_t after = monotonic_ns();
  reap(child);
  return seconds_between(stamps->child_end, after);
}

// fork() to the second child's first instruction, forked right after a
// first, as a tree's parent starts its right child after its left, once
// this process and every CPU it may use idled for span_us (0: back to back,
// warm). The first fork warms the parent's page tables and caches again,
// as the left child's does in a tree, so what is left is the right
// child's landing on a CPU idle that long. (Timing one fork right after
// the sleep let the machine's other work evict the parent's page tables
// as well: at 10^7 values held, 1.4 to 1.8 ms after 10 ms or more, 0.6 to
// 0.7 ms back to back; with the parent spinning instead of sleeping, 190
// to 260 us after 30 ms or more against 100 us warm, while a tree's path
// at 10^5 took no longer after a pause of 100 ms than back to back.)
double start_after(std::int64_t span_us) {
  const SharedStamps shared;
  Stamps* stamps = shared.get();
  if (span_us > 0) sleep_us(span_us);
  ChildProcess left = fork_measuring([] {});
  const std::int64_t before = monotonic_ns();
  ChildProcess right = fork_measuring([stamps] { stamps->child_start = monotonic_ns(); });
  reap(left);
  reap(right);
  return seconds_between(before, stamps->child_start);
}

// Seconds a MiB of the first touch of new memory, pause_us after a
// process of this run freed as much.
double touch_after(std::int64_t pause_us) {
  {
    const NewMemory freed(touched_bytes);
    freed.touch();
  }
  if (pause_us > 0) sleep_us(pause_us);
  const NewMemory fresh(touched_bytes);
  return fresh.touch() / static_cast<double>(touched_bytes >> 20);
}

}  // namespace

MachineFloors measure_machine(double pause_seconds) {
  MachineFloors machine{};
  // Plain names: a lambda may not capture a structured binding in C++20.
  const std::pair<int, int> cpus = two_cpus();
  const int parent_cpu = cpus.first;
  const int child_cpu = cpus.second;
  for (const double span_ms : idle_spans_ms) {
    const auto span_us = static_cast<std::int64_t>(span_ms * 1000);
    machine.idle_ms.push_back(span_ms);
    {
      const KeptCpus kept;
      if (child_cpu >= 0) run_on(parent_cpu);
      machine.wake_after_idle.push_back(idle_floor(
          repetitions(span_ms), [&] { return wake_after(span_us, child_cpu); }));
    }
    machine.start_after_idle.push_back(
        idle_floor(repetitions(span_ms), [&] { return start_after(span_us); }));
  }
  machine.start_warm = floor_of([] { return start_after(0); });
  machine.pause = pause_seconds;
  machine.touch_warm = idle_floor(short_repetitions, [] { return touch_after(0); });
  const auto pause_us = static_cast<std::int64_t>(pause_seconds * 1e6);
  machine.touch_after_pause = idle_floor(long_repetitions, [pause_us] { return touch_after(pause_us); });
  return machine;
}
