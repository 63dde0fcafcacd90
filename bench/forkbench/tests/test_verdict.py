"""The verdict sentences from fixed records: faster, slower, no certain
difference, the reference fastest, and several programs."""

import unittest

from forkbench.formats import format_bound, format_ratio
from forkbench.model import Config, CpuSet, Ratio
from forkbench.programs import PROGRAMS
from forkbench.table import TABLE_WIDTH
from forkbench.verdict import (MOVED, format_verdicts, format_warning, outside_sort_line,
                               pair_verdict, verdict, verdict_lines, whole_run_clause)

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
             "shm: 1.41 (1.38-1.44) times faster than pipe in sort time"),
            ({"pipe": 0.012, "shm": 0.01}, "shm", {"pipe": ratio(1.2, 1.1, 1.3)},
             "shm: 1.20 (1.10-1.30) times faster than pipe in sort time"),
            # Undecided, the pair goes in the sweep's order whichever median
            # is the lower, with the reference first or last.
            ({"pipe": 0.0101, "shm": 0.01}, "shm", {"pipe": ratio(1.01, 0.97, 1.05)},
             "pipe: no certain difference from shm in sort time"),
            ({"pipe": 0.0099, "shm": 0.01}, "shm", {"pipe": ratio(0.99, 0.95, 1.03)},
             "pipe: no certain difference from shm in sort time"),
            ({"pipe": 0.0101, "shm": 0.01}, "pipe", {"shm": ratio(0.99, 0.95, 1.03)},
             "pipe: no certain difference from shm in sort time"),
            ({"pipe": 0.0099, "shm": 0.01}, "pipe", {"shm": ratio(1.01, 0.97, 1.05)},
             "pipe: no certain difference from shm in sort time"),
            ({"pipe": 0.0101, "shm": 0.01}, "shm",
             {"pipe": Ratio(ratio=1.01, low=0.97, high=1.05, pair_min=0.97, pair_max=1.05,
                            sweep_low=1.005, sweep_high=1.02)},
             f"pipe against shm in sort time: {MOVED}"),
            ({"std": 0.01, "pipe": 0.0099, "shm": 0.02}, "std",
             {"pipe": ratio(0.99, 0.95, 1.03), "shm": ratio(2.0, 1.9, 2.1)},
             "std: no certain difference from pipe in sort time; by median: pipe, std, shm "
             "(no certain difference from std: pipe)"),
            ({"std": 0.01, "pipe": 0.006, "shm": 0.004, "mmap": 0.0098}, "std",
             {"pipe": ratio(0.6, 0.55, 0.65), "shm": ratio(0.4, 0.38, 0.42),
              "mmap": ratio(0.98, 0.9, 1.04)},
             "shm: 2.50 (2.38-2.63) times faster than std in sort time; by median: shm, pipe, "
             "mmap, std (no certain difference from std: mmap)"),
            ({"std": 0.01, "pipe": 0.02, "shm": 0.03}, "std",
             {"pipe": ratio(2.0, 1.9, 2.1), "shm": ratio(3.0, 2.9, 3.1)},
             "std: 2.00 (1.90-2.10) times faster than pipe in sort time; by median: std, pipe, "
             "shm"),
            # A bound that rounds to 1.00 shows the digits that keep it off 1.
            ({"pipe": 0.0084, "shm": 0.01}, "shm", {"pipe": ratio(0.84, 0.78, 0.9966)},
             "pipe: 1.19 (1.003-1.28) times faster than shm in sort time"),
        ]
        for medians, reference, ratios, sentence in cases:
            with self.subTest(sentence=sentence):
                summary = summary_of(config(), medians, reference, ratios=ratios)
                self.assertEqual(verdict(summary, reference), sentence)

    def test_the_whole_run_beside_the_sort_time(self) -> None:
        differs = "the whole run differs from the sort time"
        cases = [
            # medians, reference, sort ratio and whole run's, whole-run
            # medians, traced phases outside the sort: the clause, the line
            ({"pipe": 0.0139, "shm": 0.01}, "pipe", ratio(0.72, 0.70, 0.74),
             ratio(0.98, 0.93, 1.03), {"pipe": 0.015, "shm": 0.014},
             {"shm": {"fill": 0.0025, "check": 0.001, "output": 0.00001}},
             "; whole run: no certain difference (0.93-1.03)",
             f"{differs} (shm/pipe: sort time 0.72, whole run 0.98); outside the sort: shm "
             "4.0 ms a run (fill 2.5 ms, check 1.0 ms), pipe 1.1 ms a run (the rest is the "
             "processes' start and exit)"),
            ({"pipe": 0.0139, "shm": 0.01}, "pipe", ratio(0.72, 0.70, 0.74),
             ratio(0.74, 0.70, 0.78), {"pipe": 0.015, "shm": 0.011}, None,
             "; whole run: 1.35 (1.28-1.43) times faster", None),
            # The reference fastest: its sentence, the ratios the other way.
            ({"pipe": 0.012, "shm": 0.01}, "shm", ratio(1.2, 1.1, 1.3), ratio(1.0, 0.95, 1.05),
             {"pipe": 0.013, "shm": 0.013}, None,
             "; whole run: no certain difference (0.95-1.05)",
             f"{differs} (shm/pipe: sort time 0.83, whole run 1.00); outside the sort: shm "
             "3.0 ms a run, pipe 1.0 ms a run (--timeline names the phases)"),
            # Opposite directions, though within 10%.
            ({"pipe": 0.0105, "shm": 0.01}, "pipe", ratio(0.95, 0.93, 0.97),
             ratio(1.04, 1.02, 1.06), {"pipe": 0.011, "shm": 0.0115}, None,
             "; whole run: 1.04 (1.02-1.06) times slower",
             f"{differs} (shm/pipe: sort time 0.95, whole run 1.04); outside the sort: shm "
             "1.5 ms a run, pipe 0.5 ms a run (--timeline names the phases)"),
        ]
        for medians, reference, sort, wall, walls, traced, clause, line in cases:
            with self.subTest(clause=clause):
                other = next(name for name in medians if name != reference)
                summary = summary_of(config(), medians, reference, ratios={other: sort},
                                     walls={other: wall})
                for name, seconds in walls.items():
                    summary.programs[name].wall = seconds
                if traced:
                    summary.timeline = {name: {"trace": "t.json", "seconds": {},
                                               "outside": phases}
                                        for name, phases in traced.items()}
                self.assertEqual(whole_run_clause(summary, reference), clause)
                self.assertEqual(outside_sort_line(summary, reference), line)
                lines = verdict_lines([summary], reference)
                self.assertEqual(lines[0], f"size=10^5 depth=3: {verdict(summary, reference)}"
                                           f"{clause}")
                self.assertEqual(lines[1:], [f"size=10^5 depth=3: {line}"] if line else [])

    def test_against_gives_a_verdict_per_program(self) -> None:
        summary = summary_of(config(), {"old-pipe": 0.01, "new-pipe": 0.0116, "old-shm": 0.01,
                                        "new-shm": 0.01}, "old-pipe",
                             pairs={"pipe": ratio(1.16, 1.10, 1.22),
                                    "shm": ratio(1.0, 0.97, 1.03)},
                             pair_walls={"pipe": ratio(1.12, 1.06, 1.18)})
        self.assertEqual(pair_verdict("pipe", summary.pairs["pipe"]),
                         "new pipe: 1.16 (1.10-1.22) times slower than old pipe in sort time")
        self.assertEqual(verdict_lines([summary], "old-pipe"),
                         ["size=10^5 depth=3: new pipe: 1.16 (1.10-1.22) times slower than old "
                          "pipe in sort time; whole run: 1.12 (1.06-1.18) times slower",
                          "size=10^5 depth=3: new shm: no certain difference from old shm in "
                          "sort time"])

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
                         ["size=10^5 depth=3: shm: 1.20 (1.10-1.30) times faster than pipe in sort "
                          "time [noisy, interference]",
                          "size=10^5 depth=2: shm: 1.20 (1.10-1.30) times faster than pipe in "
                          "sort time"])

    def test_each_line_names_its_configuration_by_what_varies(self) -> None:
        ratios = {"pipe": ratio(1.2, 1.1, 1.3)}
        summaries = [summary_of(config(10 ** 5, 3, cpus), {"pipe": 0.012, "shm": 0.01}, "shm",
                                ratios=ratios) for cpus in (1, 2)]
        self.assertEqual(verdict_lines(summaries, "shm"),
                         [f"size=10^5 depth=3 cpus={cpus}: shm: 1.20 (1.10-1.30) times faster "
                          "than pipe in sort time" for cpus in (1, 2)])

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
