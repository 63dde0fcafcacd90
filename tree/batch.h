// The value batch, the message of the copying trees over a byte stream (a
// pipe or a socket): an 8-byte unsigned count followed by count 32-bit
// values, in host byte order, with nothing before, between or after.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// Writes one batch: the count, then the values.
void send_values(int fd, std::span<const std::int32_t> values);
// Reads one batch: "unexpected EOF" when the stream ends first, "input too
// large" for a count beyond max_batch_count.
std::vector<std::int32_t> recv_values(int fd);

// The largest batch count whose byte length still fits in 64 bits.
inline constexpr std::uint64_t max_batch_count = 4611686018427387903;

// How a batch enters a stream: send_values, or another writer of the same bytes.
using BatchWriter = void (*)(int fd, std::span<const std::int32_t> values);
