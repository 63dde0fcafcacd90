// The memory samples' schedule: short runs get several samples, long runs
// are sampled at the interval asked for.
#include <gtest/gtest.h>

#include "bench/helpers/sampling.h"

namespace {

// The samples a schedule takes in a run of length_us, the one at its start
// included, when each sample itself takes no time.
long samples_within(long length_us, long interval_us) {
  long samples = 1;
  for (long age = next_sample_wait_us(0, interval_us); age < length_us;
       age += next_sample_wait_us(age, interval_us)) {
    ++samples;
  }
  return samples;
}

TEST(SampleSchedule, AShortRunGetsSeveralSamples) {
  // The default sweep's shortest runs last a few milliseconds; at a fixed
  // millisecond they had a sample or two at best.
  EXPECT_GE(samples_within(3000, 1000), 8);
  EXPECT_GE(samples_within(500, 1000), 5);
}

TEST(SampleSchedule, StaysWithinTheIntervalAskedFor) {
  for (const long interval : {1L, 10L, 1000L, 5000000L}) {
    for (const long age : {0L, 7L, 800L, 8000L, 1000000L, 100000000L}) {
      const long wait = next_sample_wait_us(age, interval);
      EXPECT_GE(wait, 1) << age << " " << interval;
      EXPECT_GE(wait, interval / 10) << age << " " << interval;
      EXPECT_LE(wait, interval) << age << " " << interval;
    }
  }
  EXPECT_EQ(next_sample_wait_us(60000000, 1000), 1000);
}

}  // namespace
