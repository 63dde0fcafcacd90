#include "tree/pipe_link.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "os/os.h"

namespace {

// The largest pipe buffer an unprivileged process may ask for.
int pipe_max_size() { return std::atoi(read_small_file("/proc/sys/fs/pipe-max-size").c_str()); }

// Grows the pipe's buffer to size bytes (0: keep it); a refusal keeps it too.
void resize_pipe(const Pipe& pipe, int size) {
  if (size > 0) set_pipe_size(pipe.write.get(), size);
}

}  // namespace

int batch_pipe_size(std::size_t count) {
  constexpr std::size_t default_size = 65536;
  const std::size_t bytes = sizeof(std::uint64_t) + count * sizeof(std::int32_t);
  if (bytes <= default_size) return 0;
  const std::size_t wanted = std::min(bytes, static_cast<std::size_t>(pipe_max_size()));
  return wanted > default_size ? static_cast<int>(wanted) : 0;
}

ChannelChild PipeLink::start(std::span<const std::int32_t> half, const Place& place,
                          const SortRun& run) {
  Pipe to_child = make_pipe("pipe to_child");
  Pipe from_child = make_pipe("pipe from_child");
  const int pipe_size = batch_pipe_size(half.size());  // both carry batches of this length
  resize_pipe(to_child, pipe_size);
  resize_pipe(from_child, pipe_size);
  // The child's whole life: read its batch, sort it one level down, send the
  // result back, and end without touching the result's pages again.
  ChildProcess process = fork_child("fork", [&] {
    to_child.write.reset();
    from_child.read.reset();
    keep_only_own_ends({to_child.read.get(), from_child.write.get()}, descriptor_of(run.trace));
    const std::vector<std::int32_t> input = recv_values(to_child.read.get());
    to_child.read.reset();
    const std::vector<std::int32_t> sorted = copy_tree_sort(input, place, run, *this);
    write_batch(from_child.write.get(), sorted);
    from_child.write.reset();
    _exit(0);
  });
  to_child.read.reset();
  from_child.write.reset();
  write_batch(to_child.write.get(), half);
  to_child.write.reset();
  return {std::move(process), std::move(from_child.read)};
}
