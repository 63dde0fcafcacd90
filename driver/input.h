// The seeded input that every program sorts.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

// MT19937 mapped onto [-100000000, 100000000] by multiply-and-shift with
// rejection, so every program draws the same input from the same seed.
class InputGenerator {
 public:
  explicit InputGenerator(std::uint32_t seed) : engine_(seed) {}
  std::int32_t next() {
    constexpr std::uint64_t range = 200000001;
    constexpr std::uint32_t threshold = 94967275;  // 2^32 mod range
    std::uint64_t product = std::uint64_t{static_cast<std::uint32_t>(engine_())} * range;
    while (static_cast<std::uint32_t>(product) < threshold) {
      product = std::uint64_t{static_cast<std::uint32_t>(engine_())} * range;
    }
    return static_cast<std::int32_t>(-100000000 + static_cast<std::int64_t>(product >> 32));
  }

 private:
  std::mt19937 engine_;
};

// Stores the generator's next values at positions 0, 1, ... in order.
void fill_values(std::span<std::int32_t> values, InputGenerator& generator);

// The first size values of the input that seed gives.
std::vector<std::int32_t> generate_input(std::uint64_t size, std::uint32_t seed);
