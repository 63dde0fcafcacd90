#include "splice/splice_tree.h"

#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <sys/uio.h>

#include "os/os.h"
#include "tree/batch.h"

void splice_values(int fd, std::span<const std::int32_t> values) {
  const std::uint64_t count = values.size();
  write_all(fd, &count, sizeof count);
  // [at, at + left) is still to be handed to the pipe.
  const char* at = reinterpret_cast<const char*>(values.data());
  std::size_t left = count * sizeof(std::int32_t);
  while (left > 0) {
    iovec pages{const_cast<char*>(at), left};
    const ssize_t n = ::vmsplice(fd, &pages, 1, 0);
    if (n > 0) {
      at += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) throw std::runtime_error("vmsplice returned zero");
    if (errno != EINTR) throw_errno("vmsplice");
  }
}
