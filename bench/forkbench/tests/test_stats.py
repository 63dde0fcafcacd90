"""The statistics: summaries, paired ratios, the bootstrap interval and
what counts as a change against a baseline."""

import unittest

from forkbench.model import Baseline, Config, CpuSet, ProbeSeries
from forkbench.stats import (against_ratios, bootstrap_interval, change_against,
                             change_against_control, compare_with_baseline, config_drift,
                             machine_change, median_ratio, probe_drift, ratio_summary,
                             slower_in_sweep, summarize)
from forkbench.verdict import MOVED, against

from .helpers import settings_for, summary_of


def config(size: int) -> Config:
    return Config(size, 3, 4096, 1337, CpuSet(2, (0, 1), False))


def probe(memory: list[float], best: float = 1.0) -> ProbeSeries:
    """A probe whose memory piece took these times and whose cpu piece
    stayed put, in a sweep whose best median was best."""
    middle = sorted(memory)[len(memory) // 2]
    return ProbeSeries(list(range(len(memory))), {"memory": memory, "cpu": [1.0] * len(memory)},
                       {"memory": best, "cpu": 1.0}, slowdown=max(1.0, middle / best))


class Statistics(unittest.TestCase):
    def test_the_one_sweep_gate_counts_a_decided_slower_program(self) -> None:
        # Old runs that wobble by 2% round to round; the new build's runs
        # are a fixed factor of them, in the same rounds.
        old = [1.0 + 0.01 * (i % 3) for i in range(16)]
        # factor, drift, noise, decided slower
        cases = [(1.10, 1.0, 0.02, True), (1.00, 1.0, 0.02, False), (0.90, 1.0, 0.02, False),
                 # Certain, but within the noise.
                 (1.015, 1.0, 0.02, False), (1.015, 1.0, 0.0, True),
                 # A machine that moved by more than the difference.
                 (1.10, 1.2, 0.02, False)]
        for factor, drift, noise, slower in cases:
            with self.subTest(factor=factor, drift=drift, noise=noise):
                times = {"old-pipe": old, "new-pipe": [factor * t for t in old],
                         "old-shm": old, "new-shm": old}
                summary = summary_of(config(10 ** 5), {name: 1.0 for name in times}, "old-pipe")
                summary.pairs = against_ratios(times, ["pipe", "shm"], drift)
                self.assertAlmostEqual(summary.pairs["pipe"].ratio, factor)
                settings = settings_for("out", list(times), "old-pipe", against=("pipe", "shm"),
                                        noise=noise)
                self.assertEqual(slower_in_sweep(summary, settings), ["new pipe"] * slower)
                # Without --against, each program against the reference.
                summary.ratios = {"new-pipe": summary.pairs["pipe"]}
                plain = settings_for("out", list(times), "old-pipe", noise=noise)
                self.assertEqual(slower_in_sweep(summary, plain), ["new-pipe"] * slower)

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

    def test_the_interval_allows_for_how_far_the_machine_moved(self) -> None:
        # Rounds whose ratio is 1.15 and steady: certain on their own.
        times = [1.15 + 0.01 * (i % 3) for i in range(16)]
        reference = [1.0] * 16
        flat = probe([1.0 + 0.01 * (i % 2) for i in range(16)])
        step = probe([1.0] * 8 + [1.3] * 8)
        ramp = probe([1.0 + 0.03 * i for i in range(16)])
        slower = probe([1.25] * 16)  # steady, but a quarter above the sweep's best
        cases = [(None, 1.0, 1.0), (flat, 1.0, 1.02), (step, 1.3, 1.3), (ramp, 1.2, 1.45),
                 (slower, 1.25, 1.25)]
        for series, least, most in cases:
            with self.subTest(probe=None if series is None else series.times["memory"][-1]):
                drift = probe_drift(series)
                self.assertGreaterEqual(drift, least)
                self.assertLessEqual(drift, most)
                ratio = ratio_summary(times, reference, drift)
                assert ratio.sweep_low is not None and ratio.sweep_high is not None
                self.assertGreater(ratio.sweep_low, 1)
                self.assertAlmostEqual(ratio.low, ratio.sweep_low / drift)
                self.assertAlmostEqual(ratio.high, ratio.sweep_high * drift)
                sentence = against("pipe", ratio, "shm")
                if drift < 1.1:
                    self.assertFalse(ratio.moved)
                    self.assertTrue(sentence.startswith("pipe: 1.16 ("), sentence)
                else:
                    # The machine moved by more than the difference: no
                    # answer is certain, and the sentence says why.
                    self.assertTrue(ratio.moved)
                    self.assertEqual(sentence, f"pipe against shm in sort time: {MOVED}")
                # A difference of 2x outlasts any of these drifts.
                twice = ratio_summary([2 * t for t in times], reference, drift)
                self.assertGreater(twice.low, 1)
        # Other work that held a fifth of the CPUs' time slows a run of many
        # processes by a quarter, though the probe, within one time slice,
        # saw nothing.
        self.assertAlmostEqual(probe_drift(flat, 0.2), 1.25)
        self.assertEqual(probe_drift(flat, 0.0), probe_drift(flat))
        # Other work that came halfway through and tripled the runs' times,
        # while the probe, within its time slices, stayed put: the runs' own
        # halves say the machine moved.
        stepped = [0.004] * 50 + [0.012] * 50
        steady = [0.005] * 100
        self.assertAlmostEqual(config_drift(flat, 0.0, config(10 ** 5), [stepped, steady]), 3.0)
        self.assertEqual(config_drift(flat, 0.0, config(10 ** 5), [steady, steady]),
                         probe_drift(flat))

    def test_the_gate_allows_for_the_machine_and_still_catches_a_slowdown(self) -> None:
        base = [1.0 + 0.01 * (i % 4) for i in range(12)]
        quiet = {"memory": 1.0, "cpu": 1.0}
        busy = {"memory": 1.25, "cpu": 1.02}
        for now, probes, verdict in [
            # The same build while the machine ran a quarter slower.
            ([1.2 * t for t in base], (busy, quiet), "same"),
            # ... and then back on a quiet machine against that sweep.
            (base, (quiet, {"memory": 1.2, "cpu": 1.0}), "same"),
            # A build slower by a tenth on a machine that did not move.
            ([1.1 * t for t in base], (quiet, quiet), "slower"),
            ([0.9 * t for t in base], (quiet, quiet), "faster"),
            # A slowdown beyond the machine's own.
            ([1.6 * t for t in base], (busy, quiet), "slower"),
            # Other work took a third of the CPUs this time, none before.
            ([1.4 * t for t in base], ({**quiet, "others": 1.5}, {**quiet, "others": 1.0}),
             "same"),
        ]:
            with self.subTest(now=now[0], machine=probes[0]["memory"] / probes[1]["memory"]):
                change = change_against(now, base, 0.02, machine_change(*probes))
                self.assertEqual(change.verdict, verdict)
                self.assertLessEqual(change.low, change.high)
        # Without a probe on both sides, no drift is allowed for.
        self.assertIsNone(machine_change(quiet, None))
        self.assertEqual(change_against([1.2 * t for t in base], base, 0.02).verdict, "slower")

    def test_an_unchanged_control_cancels_what_the_machine_did_to_both(self) -> None:
        base = [1.0 + 0.01 * (i % 4) for i in range(12)]
        control = [2.0 + 0.02 * ((i + 1) % 4) for i in range(12)]
        # The program's second half of rounds 1.2 times its first, the
        # control's not: the ratio moved within the sweep.
        stepped = [t * (1.2 if i >= 6 else 1.0) for i, t in enumerate(base)]
        for name, now, control_factor, verdict in [
            ("the machine slowed both by 30%", [1.3 * t for t in base], 1.3, "same"),
            ("the program alone by 10%", [1.1 * t for t in base], 1.0, "slower"),
            ("the program alone, faster by 10%", [0.9 * t for t in base], 1.0, "faster"),
            # The machine moved the control by 30%: it may have moved the
            # program by as much again, so 10% more is no certain change ...
            ("10% while the machine slowed both by 30%", [1.43 * t for t in base], 1.3, "same"),
            # ... but 40% more is.
            ("40% while the machine slowed both by 30%", [1.82 * t for t in base], 1.3, "slower"),
            ("10% where the ratio moved by 20% within the sweep",
             [1.1 * t for t in stepped], 1.0, "same"),
            ("50% where the ratio moved by 20% within the sweep",
             [1.5 * t for t in stepped], 1.0, "slower"),
        ]:
            with self.subTest(name):
                change = change_against_control(now, [control_factor * t for t in control],
                                                base, control, 0.02)
                self.assertEqual(change.verdict, verdict)
                self.assertAlmostEqual(change.ratio, median_ratio(now, base) / control_factor)
                self.assertLessEqual(change.low, change.ratio)
                self.assertGreaterEqual(change.high, change.ratio)

    def test_the_unchanged_control_is_never_counted_slower(self) -> None:
        # The machine slowed the control by 10% and the other program with
        # it, and the probe saw none of it.
        base = [1.0 + 0.01 * (i % 4) for i in range(12)]
        before = {"pipe": base, "shm": [2 * t for t in base]}
        now = summary_of(config(10 ** 6), {"pipe": 1.0, "shm": 2.0}, "shm")
        for name, times in before.items():
            now.programs[name].times = [1.1 * t for t in times]
        earlier = {now.config.key() + (name,): t for name, t in before.items()}
        for control, shm_verdict, pipe_verdict in [
            # Held against the control, the other program did not change.
            ("shm", "same", "same"),
            # Without one, both are held against the probe, which saw nothing.
            (None, "slower", "slower"),
        ]:
            with self.subTest(control=control):
                compare_with_baseline(now, Baseline(folder="old", commands={}, times=earlier,
                                                    control=control), 0.02)
                self.assertEqual(now.baseline["shm"].verdict, shm_verdict)
                self.assertAlmostEqual(now.baseline["shm"].ratio, 1.1)
                self.assertEqual("shm slower" in now.flags, shm_verdict == "slower")
                self.assertEqual(now.baseline["pipe"].verdict, pipe_verdict)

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
