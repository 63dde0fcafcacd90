#include "pipe/pipe_tree.h"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "driver/sys.h"
#include "kernel/value_sort.h"

namespace {

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe(const char* context) {
  int ends[2];
  if (::pipe(ends) != 0) throw_errno(context);
  return {Fd(ends[0]), Fd(ends[1])};
}

// The largest pipe buffer an unprivileged process may ask for.
int pipe_max_size() {
  Fd file(::open("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC));
  char text[32] = {};
  if (file.get() < 0 || ::read(file.get(), text, sizeof text - 1) <= 0) return 0;
  return std::atoi(text);
}

// The pipe buffer that holds a whole batch of `count` values, so that its
// writer need not wait for the reader, within the system's limit for
// unprivileged processes; 0 when the default buffer is as large.
int batch_pipe_size(std::size_t count) {
  constexpr std::size_t default_size = 65536;
  const std::size_t bytes = sizeof(std::uint64_t) + count * sizeof(std::int32_t);
  if (bytes <= default_size) return 0;
  const std::size_t wanted = std::min(bytes, static_cast<std::size_t>(pipe_max_size()));
  return wanted > default_size ? static_cast<int>(wanted) : 0;
}

// Grows the pipe's buffer to size bytes (0: keep it); a refusal keeps it too.
void resize_pipe(const Pipe& pipe, int size) {
  if (size > 0) ::fcntl(pipe.write.get(), F_SETPIPE_SZ, size);
}

// The child's whole life: read its batch, sort it one level down, send the
// result back. It never returns into the caller's frames.
[[noreturn]] void run_child(Pipe& to_child, Pipe& from_child, std::int32_t child_depth,
                            const Options& options) {
  try {
    to_child.write.reset();
    from_child.read.reset();
    std::vector<std::int32_t> input = recv_values(to_child.read.get());
    to_child.read.reset();
    const std::vector<std::int32_t> sorted = parallel_sort(std::move(input), child_depth, options);
    send_values(from_child.write.get(), sorted);
    from_child.write.reset();
    _exit(0);
  } catch (...) {
    _exit(2);
  }
}

}  // namespace

std::vector<std::int32_t> parallel_sort(std::vector<std::int32_t> values, std::int32_t depth,
                                        const Options& options) {
  const std::size_t n = values.size();
  if (n <= 1) return values;
  if (depth >= options.depth || n <= options.min_size) return sort_values(values);

  // The children's batches are written straight from the two halves of
  // values, which stays allocated until this call returns.
  const std::span<const std::int32_t> all(values);
  const std::span<const std::int32_t> left = all.first(n - n / 2);
  const std::span<const std::int32_t> right = all.subspan(n - n / 2);
  int fd_left = -1;
  const pid_t pid_left = spawn_child(left, depth + 1, options, fd_left);
  Fd result_left(fd_left);
  int fd_right = -1;
  const pid_t pid_right = spawn_child(right, depth + 1, options, fd_right);
  Fd result_right(fd_right);

  const std::vector<std::int32_t> sorted_left = recv_values(result_left.get());
  const std::vector<std::int32_t> sorted_right = recv_values(result_right.get());
  result_left.reset();
  result_right.reset();
  reap_children(pid_left, pid_right);
  return merge_sorted(sorted_left, sorted_right);
}

pid_t spawn_child(std::span<const std::int32_t> values, std::int32_t child_depth,
                  const Options& options, int& result_fd) {
  Pipe to_child = make_pipe("pipe to_child");
  Pipe from_child = make_pipe("pipe from_child");
  const int pipe_size = batch_pipe_size(values.size());  // both carry batches of this length
  resize_pipe(to_child, pipe_size);
  resize_pipe(from_child, pipe_size);
  const pid_t pid = ::fork();
  if (pid < 0) throw_errno("fork");
  if (pid == 0) run_child(to_child, from_child, child_depth, options);

  to_child.read.reset();
  from_child.write.reset();
  send_values(to_child.write.get(), values);
  to_child.write.reset();
  result_fd = from_child.read.release();
  return pid;
}

void send_values(int fd, std::span<const std::int32_t> values) {
  const std::uint64_t count = values.size();
  write_all(fd, &count, sizeof count);
  if (count != 0) write_all(fd, values.data(), count * sizeof(std::int32_t));
}

std::vector<std::int32_t> recv_values(int fd) {
  std::uint64_t count = 0;
  read_all(fd, &count, sizeof count);
  if (count > max_batch_count) throw std::runtime_error("input too large");
  std::vector<std::int32_t> values = prefaulted_vector<std::int32_t>(count);
  if (count != 0) read_all(fd, values.data(), count * sizeof(std::int32_t));
  return values;
}
