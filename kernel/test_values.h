// Values for the kernel's tests and those of the trees built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

// n values drawn evenly from [-spread, spread] by a seeded engine: a small
// spread gives many equal keys, which a stable merge must keep in order.
inline std::vector<std::int32_t> random_values(std::size_t n, std::int32_t spread, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_int_distribution<std::int32_t> pick(-spread, spread);
  std::vector<std::int32_t> values(n);
  for (auto& value : values) value = pick(engine);
  return values;
}
