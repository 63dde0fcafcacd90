/*
 * Moves a batch as two transfers, count then values, and checks a received count before any memory
 * is sized by it.
 */
#include "tree/batch.h"

#include <stdexcept>

#include "os/os.h"

void send_values(int fd, std::span<const std::int32_t> values) {
  const std::uint64_t count = values.size();
  write_all(fd, &count, sizeof count);
  if (count != 0) write_all(fd, values.data(), count * sizeof(std::int32_t));
}

std::vector<std::int32_t> recv_values(int fd) {
  std::uint64_t count = 0;
  read_all(fd, &count, sizeof count);
  // One more, 2^62, times 4 bytes would wrap to 0.
  if (count > max_batch_count) throw std::runtime_error("input too large");
  std::vector<std::int32_t> values = prefaulted_vector<std::int32_t>(count);
  if (count != 0) read_all(fd, values.data(), count * sizeof(std::int32_t));
  return values;
}
