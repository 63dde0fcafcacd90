// corvail's sort: a tree of forked processes that pass value batches over
// pipes. A batch is an 8-byte unsigned count followed by count 32-bit values,
// in host byte order; each pipe carries exactly one batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <sys/types.h>

#include "driver/run.h"

// Sorts values, forking two children per level while depth < options.depth
// and there are more than options.min_size values.
std::vector<std::int32_t> parallel_sort(std::vector<std::int32_t> values, std::int32_t depth,
                                        const Options& options);

// Starts a child that sorts values at child_depth; writes the whole input
// batch before returning the child's pid, and sets result_fd to the read end
// of the pipe that will carry the sorted batch back. Returns only in the parent.
pid_t spawn_child(std::span<const std::int32_t> values, std::int32_t child_depth,
                  const Options& options, int& result_fd);

void send_values(int fd, std::span<const std::int32_t> values);
std::vector<std::int32_t> recv_values(int fd);

// The largest batch count whose byte length still fits in 64 bits.
inline constexpr std::uint64_t max_batch_count = 4611686018427387903;

// corvail's storage for run_program: an owned array of values.
struct ValueArray {
  std::vector<std::int32_t> values;

  explicit ValueArray(const Options& options) : values(options.size) {}
  void fill(InputGenerator& generator) {
    for (std::int32_t& value : values) value = generator.next();
  }
  std::vector<std::int32_t> sort(const Options& options) {
    return parallel_sort(std::move(values), 0, options);
  }
};
