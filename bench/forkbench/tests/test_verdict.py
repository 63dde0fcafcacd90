"""The verdict sentences from fixed records: faster, slower, no certain
difference, the reference fastest, and several programs."""

import unittest

from forkbench.formats import format_bound, format_ratio
from forkbench.model import Config, CpuSet, Ratio
from forkbench.programs import PROGRAMS
from forkbench.table import TABLE_WIDTH
from forkbench.verdict import MOVED, format_verdicts, format_warning, verdict, verdict_lines

from .helpers import summary_of


def config(size: int = 10 ** 5, depth: int = 3, cpus: int = 2) -> Config:
    return Config(size, depth, 4096, 1337, CpuSet(cpus, tuple(range(cpus)), True))


def ratio(value: float, low: float, high: float) -> Ratio:
    return Ratio(ratio=value, low=low, high=high, pair_min=low, pair_max=high)


class Verdicts(unittest.TestCase):
    def test_sentences(self) -> None:
        cases = [
            # medians, reference, ratios to it, the sentence
            ({"pipe": 0.0141, "shm": 0.01}, "pipe", {"shm": ratio(0.709, 0.694, 0.725)},
             "shm: 1.41 (1.38-1.44) times faster than pipe"),
            ({"pipe": 0.012, "shm": 0.01}, "shm", {"pipe": ratio(1.2, 1.1, 1.3)},
             "shm: 1.20 (1.10-1.30) times faster than pipe"),
            # Undecided, the pair goes in the sweep's order whichever median
            # is the lower, with the reference first or last.
            ({"pipe": 0.0101, "shm": 0.01}, "shm", {"pipe": ratio(1.01, 0.97, 1.05)},
             "pipe: no certain difference from shm"),
            ({"pipe": 0.0099, "shm": 0.01}, "shm", {"pipe": ratio(0.99, 0.95, 1.03)},
             "pipe: no certain difference from shm"),
            ({"pipe": 0.0101, "shm": 0.01}, "pipe", {"shm": ratio(0.99, 0.95, 1.03)},
             "pipe: no certain difference from shm"),
            ({"pipe": 0.0099, "shm": 0.01}, "pipe", {"shm": ratio(1.01, 0.97, 1.05)},
             "pipe: no certain difference from shm"),
            ({"pipe": 0.0101, "shm": 0.01}, "shm",
             {"pipe": Ratio(ratio=1.01, low=0.97, high=1.05, pair_min=0.97, pair_max=1.05,
                            sweep_low=1.005, sweep_high=1.02)},
             f"pipe against shm: {MOVED}"),
            ({"std": 0.01, "pipe": 0.0099, "shm": 0.02}, "std",
             {"pipe": ratio(0.99, 0.95, 1.03), "shm": ratio(2.0, 1.9, 2.1)},
             "std: no certain difference from pipe; by median: pipe, std, shm "
             "(no certain difference from std: pipe)"),
            ({"std": 0.01, "pipe": 0.006, "shm": 0.004, "mmap": 0.0098}, "std",
             {"pipe": ratio(0.6, 0.55, 0.65), "shm": ratio(0.4, 0.38, 0.42),
              "mmap": ratio(0.98, 0.9, 1.04)},
             "shm: 2.50 (2.38-2.63) times faster than std; by median: shm, pipe, mmap, std "
             "(no certain difference from std: mmap)"),
            ({"std": 0.01, "pipe": 0.02, "shm": 0.03}, "std",
             {"pipe": ratio(2.0, 1.9, 2.1), "shm": ratio(3.0, 2.9, 3.1)},
             "std: 2.00 (1.90-2.10) times faster than pipe; by median: std, pipe, shm"),
            # A bound that rounds to 1.00 shows the digits that keep it off 1.
            ({"pipe": 0.0084, "shm": 0.01}, "shm", {"pipe": ratio(0.84, 0.78, 0.9966)},
             "pipe: 1.19 (1.003-1.28) times faster than shm"),
        ]
        for medians, reference, ratios, sentence in cases:
            with self.subTest(sentence=sentence):
                summary = summary_of(config(), medians, reference, ratios=ratios)
                self.assertEqual(verdict(summary, reference), sentence)

    def test_no_printed_bound_reads_1_when_it_is_not(self) -> None:
        # value, as printed: two decimals, more only where two would read 1.00.
        for value, text in [(1.0, "1.00"), (0.9966, "0.997"), (1.0034, "1.003"),
                            (0.99951, "0.9995"), (1.28, "1.28"), (0.994, "0.99"),
                            (2.0, "2.00"), (0.999999999, "0.999999999")]:
            with self.subTest(value=value):
                self.assertEqual(format_bound(value), text)
        self.assertEqual(format_ratio(ratio(1.03, 0.9967, 1.06)), "1.03 (0.997-1.06)")

    def test_a_verdict_carries_its_configurations_flags(self) -> None:
        flagged = summary_of(config(), {"pipe": 0.012, "shm": 0.01}, "shm",
                             ratios={"pipe": ratio(1.2, 1.1, 1.3)})
        flagged.flags = ["noisy", "interference"]
        plain = summary_of(config(depth=2), {"pipe": 0.012, "shm": 0.01}, "shm",
                           ratios={"pipe": ratio(1.2, 1.1, 1.3)})
        self.assertEqual(verdict_lines([flagged, plain], "shm"),
                         ["size=10^5 depth=3: shm: 1.20 (1.10-1.30) times faster than pipe "
                          "[noisy, interference]",
                          "size=10^5 depth=2: shm: 1.20 (1.10-1.30) times faster than pipe"])

    def test_each_line_names_its_configuration_by_what_varies(self) -> None:
        ratios = {"pipe": ratio(1.2, 1.1, 1.3)}
        summaries = [summary_of(config(10 ** 5, 3, cpus), {"pipe": 0.012, "shm": 0.01}, "shm",
                                ratios=ratios) for cpus in (1, 2)]
        self.assertEqual(verdict_lines(summaries, "shm"),
                         ["size=10^5 depth=3 cpus=1: shm: 1.20 (1.10-1.30) times faster than pipe",
                          "size=10^5 depth=3 cpus=2: shm: 1.20 (1.10-1.30) times faster than pipe"])

    def test_verdicts_of_every_program_fit_the_table_width(self) -> None:
        # Every program of programs.json, against its baseline.
        names = [entry["label"] for entry in PROGRAMS]
        base = next(entry["label"] for entry in PROGRAMS if entry["kind"] == "baseline")
        medians = {name: 0.01 * (1 + index / 10) for index, name in enumerate(names)}
        ratios = {name: ratio(medians[name] / 0.012, 0.9, 1.1) for name in names if name != base}
        summaries = [summary_of(config(10 ** 5, depth, cpus), medians, base, ratios=ratios)
                     for depth in (3, 10) for cpus in (1, 15)]
        text = format_verdicts(summaries, base)
        lines = text.splitlines()
        self.assertLessEqual(max(len(line) for line in lines), TABLE_WIDTH, text)
        # Each verdict whole: a first line, then its continuation indented.
        self.assertEqual(" ".join(line.strip() for line in lines),
                         " ".join(f"verdict: {line}" for line in verdict_lines(summaries, base)))
        self.assertEqual(sum(line.startswith("verdict: ") for line in lines), len(summaries))
        self.assertTrue(all(line.startswith(("verdict: ", " " * len("verdict: ")))
                            for line in lines))


    def test_a_long_warning_wraps_as_the_verdicts_do(self) -> None:
        doubts = "; ".join(f"{name}'s middle half of runs spans 14% of its median"
                           for name in ("shm", "socket", "splice", "/tmp/a-long/path/of/cma"))
        text = format_warning(f"size=100000 depth=0 min_size=4096 seed=1337 cpus=15: {doubts}")
        lines = text.splitlines()
        self.assertGreater(len(lines), 1, text)
        self.assertLessEqual(max(len(line) for line in lines), TABLE_WIDTH, text)
        self.assertTrue(lines[0].startswith("compare: warning: size=100000 "), text)
        self.assertTrue(all(line.startswith(" " * len("compare: warning: "))
                            for line in lines[1:]), text)
        self.assertIn(" /tmp/a-long/path/of/cma's ", " ".join(lines))
        self.assertEqual(format_warning("short"), "compare: warning: short\n")


if __name__ == "__main__":
    unittest.main()
