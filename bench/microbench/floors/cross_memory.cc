// The cross-memory transfer: process_vm_readv of a running child's copy of
// the values, by cmasort's own copy.
#include <cstdint>
#include <vector>

#include "bench/microbench/floors/floors.h"
#include "bench/microbench/floors/harness.h"
#include "cma/cma_tree.h"
#include "os/os.h"

double cross_memory_transfer(std::span<const std::int32_t> values) {
  const Pipe up = make_pipe("pipe");
  const Pipe down = make_pipe("pipe");
  ChildProcess child = fork_measuring([&] {
    write_byte(up.write.get());
    read_byte(down.read.get());  // held until the parent is done
  });
  char byte = 0;
  read_all(up.read.get(), &byte, 1);
  std::vector<std::int32_t> out = prefaulted_vector<std::int32_t>(values.size());
  // The child's copy of the values lies where this process's are.
  const auto address = reinterpret_cast<std::uintptr_t>(values.data());
  const pid_t pid = child.get();
  const double seconds = floor_of([&] {
    const Instant before = start();
    copy_from(pid, address, out.data(), values.size_bytes());
    return own_seconds(before, now());
  });
  write_byte(down.write.get());
  reap(child);
  return seconds;
}
