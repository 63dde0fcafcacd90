"""The table: number formats, the columns it drops to fit and says so, the
baseline's change, and the legend's account of the runs."""

import re
import unittest

from forkbench import formats, table
from forkbench.model import Baseline, Change, Config, CpuSet
from forkbench.programs import PROGRAMS
from forkbench.stats import summarize

from .helpers import settings_for, summary_of


def config(size: int, depth: int = 3) -> Config:
    return Config(size, depth, 4096, 1337, CpuSet(2, (0, 1), True))


class Formats(unittest.TestCase):
    def test_milliseconds_have_three_digits_and_no_exponent(self) -> None:
        for seconds, text in [(0.0123, "12.3"), (0.9995, "1000"), (0.99949, "999"),
                              (1.5, "1500"), (0.0000125, "0.0125")]:
            with self.subTest(seconds=seconds):
                self.assertEqual(formats.format_ms(seconds), text)

    def test_memory_without_a_sample_is_a_dash(self) -> None:
        self.assertEqual(formats.format_mib(None), "-")
        self.assertEqual(formats.format_mib(0), "0.0")
        self.assertEqual(formats.format_mib(20480), "20")


class Columns(unittest.TestCase):
    def test_every_dropped_column_is_named_and_wide_shows_it(self) -> None:
        for names, dropped in [
            (("pipe", "shm"), None),
            (("pipe", "shm", "std"), "cpu, tree, peak;"),
        ]:
            with self.subTest(names=names):
                settings = settings_for("/nonexistent", names=names)
                summaries = [summary_of(config(10 ** 5), {n: 0.01 * (i + 1) for i, n in
                                                           enumerate(names)}, names[-1])]
                text = table.format_table(summaries, settings)
                lines = text.splitlines()
                self.assertLessEqual(max(len(line) for line in lines), table.TABLE_WIDTH)
                if dropped is None:
                    self.assertNotIn("not shown", text)
                    self.assertIn("tree: summed Pss", text)
                    continue
                self.assertIn("--wide shows them", lines[-1])
                self.assertIn(dropped, lines[-1])
                # The legend describes only the columns that are shown.
                if "tree" in dropped:
                    self.assertNotIn("tree: summed Pss", text)
                wide = table.format_table(summaries, settings, wide=True)
                self.assertNotIn("not shown", wide)
                for header in ("peak MiB", "tree MiB", "cpu ms", "runs", "others"):
                    self.assertIn(header, wide)

    def test_many_programs_take_a_row_each_and_keep_every_interval(self) -> None:
        # Every program of programs.json, against its baseline.
        labels = [entry["label"] for entry in PROGRAMS]
        base = next(entry["label"] for entry in PROGRAMS if entry["kind"] == "baseline")
        for names in [("pipe", "a-longer-name-x", base), tuple(labels[:4]), tuple(labels),
                      tuple(f"program-{i}" for i in range(10))]:
            with self.subTest(names=names):
                reference = base if base in names else names[1]
                settings = settings_for("/nonexistent", names=names, reference=reference)
                summaries = [summary_of(config(10 ** 5, depth), {n: 0.01 * (i + 1) for i, n in
                                                                  enumerate(names)}, reference)
                             for depth in (0, 3)]
                for summary in summaries:
                    summary.flags = ["noisy", "interference"]
                text = table.format_table(summaries, settings)
                lines = text.splitlines()
                self.assertLessEqual(max(len(line) for line in lines), table.TABLE_WIDTH, text)
                self.assertIn("one row per program", text)
                self.assertNotIn("not shown", text)
                # Every ratio with its interval, every program in each configuration.
                intervals = [line for line in lines if re.search(r"\d\.\d\d \(\d", line)]
                self.assertEqual(len(intervals), 2 * (len(names) - 1))
                for name in names:
                    self.assertEqual(sum(line.split()[:3].count(name) > 0 or
                                         (line.split() and line.split()[0] == name)
                                         for line in lines if name in line.split()), 2)

    def test_a_baseline_change_shows_in_the_table(self) -> None:
        settings = settings_for("/nonexistent", baseline=Baseline("/earlier", {}, {}))
        summary = summary_of(config(10 ** 5), {"pipe": 0.02, "shm": 0.01}, "shm",
                             flags=["shm slower"])
        summary.baseline = {"shm": Change(1.35, 1.30, 1.40, "slower"),
                            "pipe": Change(1.0, 0.98, 1.02, "same")}
        text = table.format_table([summary], settings)
        header = next(line for line in text.splitlines() if line.startswith("size"))
        self.assertIn("vs baseline", header)
        self.assertIn("1.35+ (1.30-1.40)", text)
        self.assertIn("1.00 (0.98-1.02)", text)
        self.assertIn("shm:slower", text)
        self.assertIn("+ slower, - faster: the interval excludes 1, the change beyond ±2%", text)

    def test_the_legend_gives_the_runs_and_the_interval_method(self) -> None:
        settings = settings_for("/nonexistent")
        summaries = [summary_of(config(10 ** 5), {"pipe": 0.02, "shm": 0.01}, "shm")]
        summaries[0].programs["pipe"].runs = 12
        text = table.format_table(summaries, settings)
        self.assertIn("median sort time of 5 to 12 runs per program (at least 5 and 1 s)", text)
        self.assertIn("95% block bootstrap of rounds, widened by the drift", text)

    def test_a_tree_without_a_sample_says_why(self) -> None:
        settings = settings_for("/nonexistent")
        sampled = summary_of(config(10 ** 5), {"pipe": 0.02, "shm": 0.01}, "shm")
        unsampled = summary_of(config(10 ** 6), {"pipe": 0.02, "shm": 0.01}, "shm")
        unsampled.programs["pipe"].tree_kib = None
        for summaries, said in (([sampled], False), ([sampled, unsampled], True)):
            with self.subTest(said=said):
                text = table.format_table(summaries, settings)
                self.assertEqual("tree -: no sample (each memory run ended before its first "
                                 "sample)" in text, said)

    def test_the_spread_is_the_measure_the_noisy_flag_reads(self) -> None:
        # Runs whose range is wide but whose middle half is narrow: the
        # column shows the middle half, and the legend says so.
        settings = settings_for("/nonexistent")
        summaries = [summary_of(config(10 ** 5), {"pipe": 0.02, "shm": 0.01}, "shm")]
        summaries[0].programs["pipe"].spread = 2.25
        summaries[0].programs["pipe"].iqr = 0.04
        lines = table.format_table(summaries, settings).splitlines()
        self.assertIn("±: interquartile range / median, the measure of the noisy flag (above 10%)",
                      "\n".join(lines))
        [row] = [line for line in lines if line.startswith("10^5")]
        self.assertIn(" 4% ", row)
        self.assertNotIn("225%", row)

    def test_the_spread_of_fewer_than_four_runs_is_unknown(self) -> None:
        # No quartiles in three runs: the column says so, not 0%.
        for names in [("pipe", "shm"), ("pipe", "shm", "std", "socket")]:
            with self.subTest(names=names):
                settings = settings_for("/nonexistent", names=names)
                summary = summary_of(config(10 ** 5), {n: 0.01 * (i + 1) for i, n in
                                                       enumerate(names)}, names[-1])
                summary.programs["pipe"].iqr = summarize([0.0101, 0.01, 0.0099])["iqr"]
                text = table.format_table([summary], settings)
                self.assertIn("±: interquartile range / median, the measure of the noisy flag "
                              "(above 10%); -: fewer than 4 runs", text)
                [row] = [line for line in text.splitlines() if re.search(r"\bpipe\b|^10\^5", line)
                         and " 10 " in f" {line} "]
                self.assertRegex(row, r" 10 +- ")


if __name__ == "__main__":
    unittest.main()
