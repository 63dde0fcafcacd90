// A fixed measure of the machine itself, which bench/compare runs in its
// rounds beside the programs, on the same CPUs: while the work is the same
// every time, its times say how much the machine moved.
//
//   build/release/probe
//
// reads one CPU list a line from standard input ("0-1,4", or "-" for no
// change), moves itself to those CPUs, and answers with one line
//   memory=S stream=S cpu=S
// in seconds: "memory" a walk of a random cycle through a block far larger
// than the caches, one dependent load a step, as a list merge waits on
// memory; "stream" one sequential read of half that block, twice the size
// of the caches, as a copy or a merge of a large array streams it (what
// other work's memory traffic slows first); "cpu" the kernel's in-place sort of
// a few thousand values that stay in the caches. It ends at the end of its input (exit status 0), or
// with a message and exit status 1.
#include <sched.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/report.h"
#include "kernel/value_sort.h"
#include "os/os.h"

namespace {

// 64 MiB of 4-byte steps: four times the last-level caches of the machines
// this runs on, so that nearly every step of the walk misses them.
constexpr std::size_t cycle_length = std::size_t{1} << 24;
constexpr int memory_steps = 1 << 12;
// The stream reads half of the walk's block, 32 MiB, the halves in turn:
// the probe holds no more memory than the walk's.
constexpr std::size_t stream_length = cycle_length / 2;
constexpr std::size_t cpu_values = 4096;
constexpr int cpu_sorts = 2;

// One random cycle through every slot: Sattolo's shuffle of the identity
// leaves a permutation of one cycle, so following next[i] from anywhere
// visits the whole block before it comes back.
std::vector<std::uint32_t> random_cycle(std::size_t length) {
  std::vector<std::uint32_t> next(length);
  std::iota(next.begin(), next.end(), 0U);
  std::mt19937_64 random(20261225);
  for (std::size_t i = length - 1; i > 0; --i) {
    std::uniform_int_distribution<std::size_t> pick(0, i - 1);
    std::swap(next[i], next[pick(random)]);
  }
  return next;
}

// "0-2,5" into a CPU set; throws on anything else.
cpu_set_t parse_cpus(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const char* at = text.c_str();
  while (*at != '\0') {
    char* end = nullptr;
    const long low = std::strtol(at, &end, 10);
    long high = low;
    if (end == at) throw std::invalid_argument("bad CPU list " + text);
    if (*end == '-') {
      at = end + 1;
      high = std::strtol(at, &end, 10);
      if (end == at) throw std::invalid_argument("bad CPU list " + text);
    }
    if (low < 0 || high < low || high >= CPU_SETSIZE) {
      throw std::invalid_argument("bad CPU list " + text);
    }
    for (long cpu = low; cpu <= high; ++cpu) CPU_SET(static_cast<int>(cpu), &set);
    if (*end == ',') ++end;
    else if (*end != '\0') throw std::invalid_argument("bad CPU list " + text);
    at = end;
  }
  return set;
}

struct Probe {
  std::vector<std::uint32_t> cycle = random_cycle(cycle_length);
  std::uint32_t at = 0;  // where the walk goes on from
  std::vector<std::int32_t> input = std::vector<std::int32_t>(cpu_values);
  std::vector<std::int32_t> values = std::vector<std::int32_t>(cpu_values);
  std::size_t half = 0;  // the half of the block the next stream reads

  Probe() {
    std::mt19937 random(1337);
    for (std::int32_t& value : input) value = static_cast<std::int32_t>(random());
  }

  double memory() {
    const std::int64_t before = monotonic_ns();
    std::uint32_t step = at;
    for (int i = 0; i < memory_steps; ++i) step = cycle[step];
    at = step;
    const std::int64_t after = monotonic_ns();
    asm volatile("" : : "r"(step));
    return static_cast<double>(after - before) / 1e9;
  }

  double stream() {
    const std::int64_t before = monotonic_ns();
    std::uint64_t sum = 0;
    const std::uint32_t* begin = cycle.data() + half * stream_length;
    for (std::size_t i = 0; i < stream_length; ++i) sum += begin[i];
    half ^= 1;
    const std::int64_t after = monotonic_ns();
    asm volatile("" : : "r"(sum));
    return static_cast<double>(after - before) / 1e9;
  }

  double cpu() {
    const std::int64_t before = monotonic_ns();
    for (int i = 0; i < cpu_sorts; ++i) {
      std::memcpy(values.data(), input.data(), cpu_values * sizeof(std::int32_t));
      sort_in_place(values);
      asm volatile("" : : "r"(values.data()) : "memory");
    }
    return static_cast<double>(monotonic_ns() - before) / 1e9;
  }
};

}  // namespace

int main() {
  try {
    Probe probe;
    char line[4096];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
      std::string cpus(line);
      while (!cpus.empty() && (cpus.back() == '\n' || cpus.back() == '\r')) cpus.pop_back();
      if (cpus != "-") {
        const cpu_set_t set = parse_cpus(cpus);
        if (::sched_setaffinity(0, sizeof set, &set) != 0) {
          throw std::runtime_error("sched_setaffinity " + cpus + ": " + std::strerror(errno));
        }
      }
      const double memory = probe.memory();
      const double stream = probe.stream();
      const double cpu = probe.cpu();
      std::printf("memory=%.9g stream=%.9g cpu=%.9g\n", memory, stream, cpu);
      std::fflush(stdout);
    }
    return 0;
  } catch (const std::exception& error) {
    write_error(error.what());
    return 1;
  }
}
