"""The statistics: summaries, paired ratios, the bootstrap interval and
what counts as a change against a baseline."""

import unittest

from forkbench.stats import (bootstrap_interval, change_against, median_ratio, ratio_summary,
                             summarize)


class Statistics(unittest.TestCase):
    def test_summary_of_small_samples(self) -> None:
        self.assertEqual(summarize([3.0, 1.0, 2.0]),
                         {"median": 2.0, "min": 1.0, "max": 3.0, "spread": 1.0, "iqr": None})
        four = summarize([4.0, 1.0, 2.0, 3.0])
        self.assertEqual(four["median"], 2.5)
        self.assertAlmostEqual(four["spread"], 3.0 / 2.5)
        iqr = four["iqr"]
        assert iqr is not None
        self.assertAlmostEqual(iqr, (3.25 - 1.75) / 2.5)
        self.assertEqual(summarize([5.0])["spread"], 0.0)
        # One outlier among many widens the range, not the middle half.
        many = summarize([1.0] * 19 + [2.0])
        self.assertEqual((many["spread"], many["iqr"]), (1.0, 0.0))

    def test_ratio_pairs_runs_in_order(self) -> None:
        ratio = ratio_summary([2.0, 4.0, 3.0], [1.0, 1.0, 2.0])
        self.assertEqual(ratio.ratio, 3.0)  # median 3 over median 1
        self.assertEqual((ratio.pair_min, ratio.pair_max), (1.5, 4.0))

    def test_bootstrap_interval_on_fixed_samples(self) -> None:
        times = [1.10, 1.00, 1.30, 1.05, 1.20, 0.95, 1.15]
        reference = [1.00, 0.98, 1.02, 1.01, 0.99, 1.00, 1.03]
        low, high = bootstrap_interval(times, reference, paired=True)
        # The same data give the same interval, which holds the point ratio
        # and lies within the range of what resampling can give.
        self.assertEqual((low, high), bootstrap_interval(times, reference, paired=True))
        self.assertLess(low, median_ratio(times, reference))
        self.assertGreater(high, median_ratio(times, reference))
        self.assertGreaterEqual(low, 0.95 / 1.03)
        self.assertLessEqual(high, 1.30 / 0.98)
        # Constant samples leave no doubt.
        self.assertEqual(bootstrap_interval([2.0] * 5, [1.0] * 5, paired=True), (2.0, 2.0))

    def test_a_change_counts_when_it_is_certain_and_above_the_noise(self) -> None:
        times = [1.10, 1.00, 1.30, 1.05, 1.20, 0.95, 1.15]
        reference = [1.00, 0.98, 1.02, 1.01, 0.99, 1.00, 1.03]
        for now, before, noise, verdict in [
            ([0.5] * 5, [0.25] * 5, 0.02, "slower"),
            ([0.25] * 5, [0.5] * 5, 0.02, "faster"),
            (times, reference, 0.02, "same"),      # the interval holds 1
            ([1.015] * 5, [1.0] * 5, 0.02, "same"),  # certain, but within the noise
            ([1.015] * 5, [1.0] * 5, 0.0, "slower"),
            ([0.985] * 5, [1.0] * 5, 0.02, "same"),
            ([0.97] * 5, [1.0] * 5, 0.02, "faster"),
        ]:
            with self.subTest(now=now[0], before=before[0], noise=noise):
                self.assertEqual(change_against(now, before, noise).verdict, verdict)


    def test_a_program_that_left_the_rounds_early_pairs_the_rounds_it_ran(self) -> None:
        # Five paired rounds, then twenty more runs of the reference alone.
        times = [2.0, 2.1, 1.9, 2.0, 2.05]
        reference = [1.0, 1.05, 0.95, 1.0, 1.02] + [1.0 + 0.001 * i for i in range(20)]
        summary = ratio_summary(times, reference)
        self.assertAlmostEqual(summary.ratio, median_ratio(times, reference))
        self.assertLessEqual(summary.low, summary.ratio)
        self.assertGreaterEqual(summary.high, summary.ratio)
        self.assertGreater(summary.low, 1.8)
        self.assertLess(summary.high, 2.2)
        # The same data give the same interval.
        self.assertEqual(ratio_summary(times, reference), summary)


if __name__ == "__main__":
    unittest.main()
