/*
 * Fills storage from the seeded generator; generate_input makes its own generator, so equal
 * arguments give equal values.
 */
#include "driver/input.h"

void fill_values(std::span<std::int32_t> values, InputGenerator& generator) {
  for (std::int32_t& value : values) value = generator.next();
}

std::vector<std::int32_t> generate_input(std::uint64_t size, std::uint32_t seed) {
  InputGenerator generator(seed);
  std::vector<std::int32_t> values(size);
  fill_values(values, generator);
  return values;
}
