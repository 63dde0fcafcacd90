// The physical floor of a transfer: one copy of the values within one
// process (memcpy), the stand-in for MPI's messages.
#include <cstring>
#include <vector>

#include "bench/microbench/floors/floors.h"
#include "bench/microbench/floors/harness.h"

double memcpy_transfer(std::span<const std::int32_t> values) {
  std::vector<std::int32_t> out(values.size());
  return floor_of([&] {
    const Instant before = start();
    std::memcpy(out.data(), values.data(), values.size_bytes());
    asm volatile("" : : "r"(out.data()) : "memory");
    return own_seconds(before, now());
  });
}
