/*
 * Checks the batch's bytes, its round trip and its refusals through real pipes within one process.
 * Each test writes everything before it reads, so its data must fit in the pipe's buffer or the
 * write would block for good.
 */
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "os/os.h"
#include "tree/batch.h"

namespace {

// Reads until the stream ends, so every write end must be closed first or the last read waits
// forever.
std::string drain(int fd) {
  std::string bytes;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  return bytes;
}

std::string batch_bytes(const std::vector<std::int32_t>& values) {
  Pipe p = make_pipe("pipe");
  send_values(p.write.get(), values);
  p.write.reset();
  return drain(p.read.get());
}

TEST(ValueBatch, LayoutIsCountThenValuesInHostOrder) {
  // Count 2 fills eight bytes, low byte first as on a little-endian host, then 1 and -1 take four
  // each. The explicit 16 keeps the zero bytes, at which a plain literal would be cut.
  EXPECT_EQ(batch_bytes({1, -1}), std::string("\x02\0\0\0\0\0\0\0\x01\0\0\0\xff\xff\xff\xff", 16));
  EXPECT_EQ(batch_bytes({}), std::string(8, '\0'));
}

TEST(ValueBatch, RoundTripsThroughAPipe) {
  for (const std::vector<std::int32_t>& values :
       {std::vector<std::int32_t>{}, std::vector<std::int32_t>{7},
        std::vector<std::int32_t>{-2147483647 - 1, 0, 2147483647}}) {
    Pipe p = make_pipe("pipe");
    send_values(p.write.get(), values);
    EXPECT_EQ(recv_values(p.read.get()), values);
  }
}

// Writes raw bytes into a pipe, closes it, and receives one batch from it.
std::vector<std::int32_t> receive_raw(const std::string& bytes) {
  Pipe p = make_pipe("pipe");
  write_all(p.write.get(), bytes.data(), bytes.size());
  // With the write end closed, a short batch meets the end of the stream instead of waiting for
  // more.
  p.write.reset();
  return recv_values(p.read.get());
}

std::string count_bytes(std::uint64_t count) {
  return std::string(reinterpret_cast<const char*>(&count), sizeof count);
}

TEST(ValueBatch, ShortOrOversizedBatchesAreRefused) {
  struct Case {
    std::string bytes;
    const char* message;
  };
  // The stream ends before the count, inside it, then after 5 of the 8 value bytes that a count of
  // 2 promises.
  for (const Case& c : {Case{"", "unexpected EOF"}, Case{std::string("\x01\0\0", 3), "unexpected EOF"},
                        Case{count_bytes(2) + std::string(5, 'x'), "unexpected EOF"},
                        Case{count_bytes(max_batch_count + 1), "input too large"},
                        Case{count_bytes(~std::uint64_t{0}), "input too large"}}) {
    try {
      receive_raw(c.bytes);
      ADD_FAILURE() << "no error for a batch of " << c.bytes.size() << " bytes";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // The largest count that passes the check is beyond what a vector can hold.
  EXPECT_THROW(receive_raw(count_bytes(max_batch_count)), std::length_error);
}

}  // namespace
