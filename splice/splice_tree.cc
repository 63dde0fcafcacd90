/*
 * Sends a batch as an 8-byte count, then its values by reference: three values make 8 + 12 bytes.
 */
#include "splice/splice_tree.h"

#include <fcntl.h>
#include <sys/uio.h>

#include "os/os.h"
#include "tree/batch.h"

void splice_values(int fd, std::span<const std::int32_t> values) {
  const std::uint64_t count = values.size();
  write_all(fd, &count, sizeof count);
  const char* values_at = reinterpret_cast<const char*>(values.data());
  transfer_all(
      count * sizeof(std::int32_t),
      [&](std::size_t done, std::size_t left) {
        // A call may accept only part of the range, so each one resumes done bytes in.
        iovec pages{const_cast<char*>(values_at + done), left};
        return ::vmsplice(fd, &pages, 1, 0);
      },
      "vmsplice returned zero", RaiseErrno{"vmsplice"});
}
