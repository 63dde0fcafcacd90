// The result check every program's run ends with.
#pragma once

#include <cstdint>

// True when the sequence is nondecreasing and holds exactly size values.
// The walk stops once it has seen more than size values, so a sequence that
// never ends (a list with a cycle) is invalid rather than walked for ever.
template <class Sequence>
bool check_result(const Sequence& sequence, std::uint64_t size) {
  std::uint64_t count = 0;
  std::int32_t previous = 0;
  for (std::int32_t value : sequence) {
    if (count > 0 && value < previous) return false;
    if (++count > size) return false;
    previous = value;
  }
  return count > 0 && count == size;
}
