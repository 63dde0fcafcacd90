// When run_measured samples the memory of a run's tree.
//
// A run is sampled as soon as its command has started (its exec), and then
// at intervals that grow with its age: an eighth of the time since the
// fork, at least a tenth of the interval asked for and at most that
// interval. A run of a few milliseconds so gets several samples where a
// fixed interval of a millisecond gave it one or none, and a long run is
// sampled at the interval asked for.
#pragma once

// Microseconds to wait before the next sample of a run age_us old, sampled
// at most interval_us apart (interval_us > 0).
constexpr long next_sample_wait_us(long age_us, long interval_us) {
  const long shortest = interval_us / 10 > 0 ? interval_us / 10 : 1;
  const long by_age = age_us / 8;
  if (by_age < shortest) return shortest;
  return by_age < interval_us ? by_age : interval_us;
}
