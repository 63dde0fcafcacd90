"""Whole sweeps: how many runs a configuration gets, the baseline and what
it can and cannot compare, interference, the files of the output folder and
report.html, and real sweeps of the built programs."""

import base64
import csv
import html.parser
import json
import os
import shlex
import shutil
import subprocess
import unittest
from typing import Any, Callable, Optional

from forkbench.model import Config, CpuSet, ProbeSeries
from forkbench.sweep import advice, warning_lines

from .helpers import (QUICK, RUNNER, TOOL, good, run_tool, settings_for, summary_of,
                      temporary_folder, unwrapped, write_program)


class Page(html.parser.HTMLParser):
    """What a page is made of: the src of every img, the href of every link,
    the text of every h2 in order, and how many tables and rows it has."""

    sources: list[str]
    links: list[str]
    headings: list[str]

    def __init__(self) -> None:
        super().__init__()
        self.sources, self.links, self.headings = [], [], []
        self.tables = self.rows = 0
        self.in_heading = False

    def handle_starttag(self, tag: str, attrs: list[tuple[str, Any]]) -> None:
        if tag == "img":
            self.sources.append(dict(attrs)["src"])
        elif tag == "a":
            self.links.append(dict(attrs)["href"])
        elif tag == "table":
            self.tables += 1
        elif tag == "tr":
            self.rows += 1
        elif tag == "h2":
            self.in_heading = True
            self.headings.append("")

    def handle_endtag(self, tag: str) -> None:
        if tag == "h2":
            self.in_heading = False

    def handle_data(self, data: str) -> None:
        if self.in_heading:
            self.headings[-1] += data


def page_of(path: str) -> Page:
    parser = Page()
    with open(path) as source:
        parser.feed(source.read())
    return parser


def images_of(path: str) -> list[str]:
    return page_of(path).sources


class Advice(unittest.TestCase):
    def test_only_measured_other_work_sends_the_user_elsewhere(self) -> None:
        two = CpuSet(2, (0, 1), False)
        every = CpuSet(15, tuple(range(15)), True)
        # CPUs, online, flags, others' share of the CPUs and of the machine,
        # what the advice says, what it must not.
        cases: list[tuple[CpuSet, int, list[str], float, float, list[str], list[str]]] = [
            # A program's own spread: no word of other work or other CPUs.
            (every, 15, ["noisy"], 0.0, 0.0,
             ["the probe held still and no other work was seen: the spread is the runs' own",
              "pinning the runs (--cpus)"], ["nothing else uses", "quiet"]),
            (two, 15, ["noisy"], 0.0, 0.0, ["the spread is the runs' own"],
             ["pinning", "nothing else uses", "quiet"]),
            # The probe moved, no other work measured: the machine itself.
            (two, 15, ["interference"], 0.02, 0.05,
             ["the machine moved with no other work seen"], ["nothing else uses", "quiet"]),
            # Other work measured on the runs' CPUs, or on the machine
            # around pinned runs (the warning says how much): what the tool
            # did, and where else to run.
            (two, 15, ["noisy", "interference"], 0.35, 0.4,
             ["the tool widened the intervals by 1.30x for it",
              "or run on CPUs that nothing else uses (taskset -c LIST"], ["quiet"]),
            (two, 15, ["interference"], 0.02, 0.4, ["or run on CPUs that nothing else uses"],
             ["quiet"]),
            (every, 15, ["interference"], 0.35, 0.35,
             ["run on fewer CPUs that nothing else uses"], ["quiet"]),
        ]
        # The probe's rounds in which the machine held still.
        still = ProbeSeries([0, 1], {"memory": [1.0, 1.0]}, {"memory": 1.0})
        for cpus, online, flags, share, whole, said, unsaid in cases:
            with self.subTest(cpus=cpus.count, flags=flags, share=share, whole=whole):
                config = Config(10, 0, 0, 1, cpus)
                summary = summary_of(config, {"pipe": 1.0, "shm": 1.0}, "shm", flags=flags,
                                     interference=share, machine=whole, probe=still)
                summary.ratios["pipe"].drift = 1.3
                text = advice(summary, online, 0.10)
                # Every advice has a way forward on a machine nobody can change.
                for part in [*said, "more time (--min-time 5)", "--against OLD_BUILD_DIR"]:
                    self.assertIn(part, text)
                for part in unsaid:
                    self.assertNotIn(part, text)
        # Without the probe nothing says the machine held still.
        summary = summary_of(Config(10, 0, 0, 1, two), {"pipe": 1.0}, "pipe", flags=["noisy"])
        self.assertIn("no probe measured the machine here", advice(summary, 15))
        self.assertNotIn("held still", advice(summary, 15))

    def test_each_finding_is_a_line_and_only_doubts_get_advice(self) -> None:
        config = Config(10, 0, 0, 1, CpuSet(2, (0, 1), True))
        doubt = "pipe's middle half of runs spans 15% of its median"
        trace = "traced run failed: pipe: its trace t.json cannot be read: Expecting value"
        floors = "no floors: the floors program failed"
        # The doubts, the failures, and the lines they give.
        cases: list[tuple[list[str], list[str], list[str]]] = [
            ([doubt], [], [f"size=10 depth=0 min_size=0 seed=1 cpus=2: {doubt}: "
                           f"{advice(summary_of(config, {'pipe': 1.0}, 'pipe'), 2)}"]),
            ([], [trace, floors], [f"size=10 depth=0 min_size=0 seed=1 cpus=2: {trace}",
                                   f"size=10 depth=0 min_size=0 seed=1 cpus=2: {floors}"]),
        ]
        for doubts, failures, lines in cases:
            with self.subTest(doubts=doubts, failures=failures):
                summary = summary_of(config, {"pipe": 1.0}, "pipe", flags=["noisy"] * bool(doubts),
                                     warnings=doubts + failures)
                self.assertEqual(warning_lines(summary, failures, 2), lines)


class TreeMemory(unittest.TestCase):
    def test_a_tree_below_its_largest_process_shows_that_process_and_says_so(self) -> None:
        from forkbench import page, sweep, table
        cpus = CpuSet(2, (0, 1), True)
        summary = summary_of(Config(10 ** 6, 1, 4096, 1337, cpus), {"pipe": 0.02, "shm": 0.01},
                             "shm")
        # pipe's one sample found 10 MiB where one of its processes alone
        # peaked at 20 MiB in the timed runs and at 30 MiB in the memory
        # runs; shm's samples are above its peaks.
        summary.programs["pipe"].tree_kib, summary.programs["pipe"].peak_kib = 10240, 20480
        trees = {"pipe": sweep.TreeMemory(10240, 1, 30720), "shm": sweep.TreeMemory(4096, 9, 3000)}
        sweep.floor_trees(summary, trees)
        figures = summary.to_json()["programs"]
        self.assertEqual((figures["pipe"]["tree_kib"], figures["pipe"]["tree_sampled_kib"]),
                         (30720, 10240))
        self.assertEqual((figures["shm"]["tree_kib"], figures["shm"]["tree_sampled_kib"]),
                         (4096, 4096))
        self.assertEqual([summary.programs[name].tree_floored() for name in ("pipe", "shm")],
                         [True, False])
        settings = settings_for("/nonexistent", memory_runs=3)
        text = table.format_table([summary], settings)
        self.assertIn(" ≥30/4.0 ", text)
        self.assertIn("tree ≥: the largest process's peak, which no sample reached", text)
        html = "".join(page.results_table([summary], settings))
        self.assertIn('<td class="n">≥30</td>', html)
        # A program with no sample has no figure to raise, and the page says why.
        summary.programs["shm"].tree_kib = None
        sweep.floor_trees(summary, {"shm": sweep.TreeMemory(None, 0, 3000)})
        self.assertIsNone(summary.programs["shm"].tree_kib)
        self.assertIn('<td class="n">no sample</td>', "".join(page.results_table([summary],
                                                                                   settings)))

    def test_memory_runs_without_a_sample_repeat_at_finer_intervals_until_one_samples(
            self) -> None:
        from unittest import mock
        from forkbench import sweep
        from forkbench.model import RunRecord
        asked: list[tuple[str, float]] = []

        def run_once(program: Any, config: Config, helper: Any, labels: Any,
                     sample_ms: float = 0.0) -> RunRecord:
            # "short" ends before any sample at 1 ms; at a quarter of it one
            # sample comes. "never" ends before any.
            asked.append((program.name, sample_ms))
            sampled = program.name == "short" and sample_ms < 1.0
            return RunRecord(time=0.001, wall=0.002, user_s=0, sys_s=0, peak_kib=2000, minflt=0,
                             majflt=0, nvcsw=0, nivcsw=0, tree_kib=2500 if sampled else None,
                             tree_samples=int(sampled))

        settings = settings_for("/nonexistent", names=("short", "never"), memory_runs=3,
                                sample_ms=1.0)
        config = Config(10 ** 5, 3, 4096, 1337, CpuSet(2, (0, 1), True))
        with mock.patch.object(sweep, "run_once", run_once), \
                mock.patch.object(sweep, "MEMORY_REPEAT_SECONDS", 1e9):
            found = sweep.memory_runs(config, settings, {})
        self.assertEqual(found["short"], sweep.TreeMemory(2500, 1, 2000))
        self.assertEqual(found["never"], sweep.TreeMemory(None, 0, 2000))
        self.assertEqual([ms for name, ms in asked if name == "short"], [1.0, 1.0, 1.0, 0.25])
        self.assertEqual([ms for name, ms in asked if name == "never"],
                         [1.0, 1.0, 1.0, 0.25, 0.0625, 0.015625])


@unittest.skipUnless(RUNNER, "RUNNER names the built run_measured helper")
class Costs(unittest.TestCase):
    def test_a_configuration_costs_what_its_programs_runs_predict(self) -> None:
        from forkbench.model import Config, CpuSet, RunRecord
        from forkbench.progress import CostModel, sort_cost
        settings = settings_for("/nonexistent", names=("slow", "fast"), repetitions=5,
                                min_time=1.0, warmup=1, memory_runs=2, sample_ms=1.0)
        costs = CostModel(settings)
        cpus = CpuSet(2, (0, 1), False)
        small, large = Config(1000, 0, 4096, 1337, cpus), Config(4000, 0, 4096, 1337, cpus)
        self.assertIsNone(costs.config_seconds(small))

        def record(wall: float, sort: float) -> RunRecord:
            return RunRecord(time=sort, wall=wall, user_s=0, sys_s=0, peak_kib=0, minflt=0,
                             majflt=0, nvcsw=0, nivcsw=0)
        # slow: 0.9 s of start-up and 0.1 s of sort; fast: 0.01 s, all sort.
        costs.ran("slow", small, record(1.0, 0.1))
        self.assertIsNone(costs.config_seconds(small))
        costs.ran("fast", small, record(0.01, 0.01))
        # slow: 1 warm-up, 5 runs, 2 memory runs of 1 s; fast: 1 + 100 + 2 of 0.01 s.
        predicted = costs.config_seconds(small)
        assert predicted is not None  # every program has run
        self.assertAlmostEqual(predicted, 8 * 1.0 + 103 * 0.01)
        # Four times the values: the sort part grows by n log n, the start-up not.
        grown = sort_cost(4000) / sort_cost(1000)
        slow_large = costs.run_seconds("slow", large)
        assert slow_large is not None  # slow has run
        self.assertAlmostEqual(slow_large, 0.9 + 0.1 * grown)
        # A configuration that took twice its runs' time: the tool's share.
        costs.finished(small, 2 * predicted)
        self.assertAlmostEqual(costs.scale(), 2.0)


# What an output folder (the argument) holds, as JSON: its files, the rows
# of its runs.csv and whether that ends with a whole line, and whether its
# summary.json reads as JSON.
FOLDER_STATE = """\
import csv, json, os, sys
folder = sys.argv[1]
with open(os.path.join(folder, "runs.csv"), newline="") as source:
    text = source.read()
try:
    with open(os.path.join(folder, "summary.json")) as source:
        summary = bool(json.load(source))
except ValueError:
    summary = False
print(json.dumps({"files": sorted(os.listdir(folder)), "runs": list(csv.reader(text.splitlines())),
                  "runs_ends": text.endswith("\\r\\n"), "summary": summary}))
"""


def save_sweep(parent: str, name: str, shm_ms: float, size: int = 100000, command: str = "shm",
               **shm: object) -> str:
    """A saved sweep of pipe and shm (that command) at size, depths 0 and 3,
    in parent/name: pipe's median 12 ms, shm's shm_ms, shm's figures
    changed as given."""
    from forkbench.model import SCHEMA, Config, CpuSet, Ratio
    context = {"programs": {"pipe": {"command": "pipe"}, "shm": {"command": command}},
               "reference": "shm", "repetitions": 5, "min_time": 1.0, "memory_runs": 3,
               "tree_sample_ms": 1.0}
    folder = os.path.join(parent, name)
    os.makedirs(folder)
    summaries = []
    for depth in (0, 3):
        config = Config(size, depth, 4096, 1337, CpuSet(2, (0, 1), False))
        summary = summary_of(config, {"pipe": 0.012, "shm": shm_ms / 1000}, "shm")
        summary.ratios = {"pipe": Ratio(12 / shm_ms, 11.5 / shm_ms, 12.5 / shm_ms,
                                        11 / shm_ms, 13 / shm_ms)}
        entry = summary.to_json()
        entry["programs"]["shm"].update(shm)
        summaries.append(entry)
    with open(os.path.join(folder, "summary.json"), "w") as out:
        json.dump({"schema": SCHEMA, "context": context, "summary": summaries}, out)
    return folder


class Sweeps(unittest.TestCase):
    def setUp(self) -> None:
        self.folder = temporary_folder(self)
        self.out = os.path.join(self.folder, "out")
        self.pipe = write_program(self.folder, "pipe", good("pipe"))

    def summary(self, folder: Optional[str] = None) -> dict[str, Any]:
        with open(os.path.join(folder or self.out, "summary.json")) as source:
            summary: dict[str, Any] = json.load(source)
        return summary

    def runs(self) -> list[dict[str, str]]:
        with open(os.path.join(self.out, "runs.csv")) as source:
            return list(csv.DictReader(source))

    def test_runs_continue_until_both_the_repetitions_and_the_minimum_time(self) -> None:
        slow = write_program(self.folder, "slow", "sleep 0.1\n" + good("slow"))
        for repetitions, min_time, least in [("3", "0", 3), ("2", "0.45", 5)]:
            with self.subTest(repetitions=repetitions, min_time=min_time):
                result = run_tool("--program", f"slow={slow}", "--sizes", "10", "--depths", "0",
                                  "--warmup", "0", "--repetitions", repetitions, "--min-time",
                                  min_time, "--no-plots", "--out", self.out)
                self.assertEqual(result.returncode, 0, result.stderr)
                runs = self.runs()
                walls = [float(run["wall"]) for run in runs]
                self.assertGreaterEqual(len(runs), least)
                self.assertGreaterEqual(sum(walls), float(min_time))
                if len(runs) > int(repetitions):
                    # Not one run more than the time needed.
                    self.assertLess(sum(walls[:-1]), float(min_time))
                [entry] = self.summary()["summary"]
                self.assertEqual(entry["programs"]["slow"]["runs"], len(runs))
                self.assertIn(f"of {len(runs)} runs per program", result.stdout)

    def test_a_program_with_enough_runs_leaves_the_rounds(self) -> None:
        # A slow start: three runs hold the repetitions and the minimum
        # time; the fast one goes on alone until its own second is full.
        slow = write_program(self.folder, "slow", "sleep 0.3\n" + good("slow"))
        fast = write_program(self.folder, "fast", good("fast", 0.001))
        result = run_tool("--program", f"slow={slow}", "--program", f"fast={fast}", "--sizes",
                          "10", "--depths", "0", "--warmup", "0", "--repetitions", "3",
                          "--min-time", "0.5", "--memory-runs", "0", "--no-plots",
                          "--out", self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        runs = self.runs()
        counts = {name: sum(run["program"] == name for run in runs) for name in ("slow", "fast")}
        self.assertEqual(counts["slow"], 3)
        self.assertGreaterEqual(sum(float(run["wall"]) for run in runs if run["program"] == "fast"),
                                0.5)
        self.assertGreater(counts["fast"], 3)
        # The ratio pairs the rounds both ran, and takes every run.
        [entry] = self.summary()["summary"]
        self.assertEqual(entry["programs"]["slow"]["runs"], 3)
        self.assertEqual(entry["ratios"]["slow"]["ratio"], 250.0)

    def test_max_time_bounds_the_sweep_and_names_what_it_left(self) -> None:
        slow = write_program(self.folder, "slow", "sleep 0.2\n" + good("slow"))
        result = run_tool("--program", f"slow={slow}", "--sizes", "10-14", "--depths", "0",
                          "--warmup", "0", "--repetitions", "1", "--min-time", "0",
                          "--memory-runs", "0", "--max-time", "0.5", "--no-plots",
                          "--out", self.out)
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertIn("--max-time 0.5 s: stopped before", result.stderr)
        saved = self.summary()
        self.assertGreaterEqual(len(saved["summary"]), 1)
        self.assertGreaterEqual(len(saved["not_run"]), 1)
        self.assertEqual(len(saved["summary"]) + len(saved["not_run"]), 5)

    def test_max_time_that_leaves_everything_out_runs_nothing_and_passes_no_gate(self) -> None:
        first = os.path.join(self.folder, "first")
        common = ["--sizes", "10", "--depths", "0", "--repetitions", "1", "--warmup", "0",
                  "--memory-runs", "0", "--no-plots"]
        self.assertEqual(run_tool("--program", f"pipe={self.pipe}", *common, *QUICK,
                                  "--out", first).returncode, 0)
        marker = os.path.join(self.folder, "ran")
        spy = write_program(self.folder, "spy", f"touch {marker}\n" + good("pipe"))
        for args in (
            # The deadline is past before the first configuration.
            ["--max-time", "1e-9", "--baseline", first, "--fail-on-slower", *QUICK],
            # Shorter than the least a configuration takes (one program's --min-time).
            ["--max-time", "0.5", "--min-time", "1", "--baseline", first, "--fail-on-slower"],
            ["--max-time", "0.5", "--min-time", "1"],
        ):
            with self.subTest(args=args):
                result = run_tool("--program", f"pipe={spy}", *common, *args, "--out", self.out)
                self.assertEqual(result.returncode, 4, result.stderr)
                self.assertIn("stopped before 1 of 1 configuration(s)", result.stderr)
                self.assertNotIn("configuration(s) slower", result.stderr)
                self.assertFalse(os.path.exists(marker))
                self.assertEqual(len(self.summary()["not_run"]), 1)

    def test_dry_run_prints_the_plan_and_runs_nothing(self) -> None:
        marker = os.path.join(self.folder, "ran")
        spy = write_program(self.folder, "spy", f"touch {marker}\n" + good("spy"))
        result = run_tool("--program", f"spy={spy}", "--program", f"pipe={self.pipe}",
                          "--sizes", "10,20", "--depths", "0-2", "--dry-run", "--out", self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("plan: 6 configuration(s) (sizes 10, 20; depths 0, 1, 2;", result.stdout)
        self.assertIn("time: at least 12 s", result.stdout)
        self.assertFalse(os.path.exists(marker))
        self.assertFalse(os.path.exists(self.out))

    def runner_without_probe(self) -> list[str]:
        """--runner for a helper in a folder without the probe: programs
        that report fixed times then meet no drift of a busy machine."""
        if not RUNNER:
            return []
        os.symlink(RUNNER, os.path.join(self.folder, "run_measured"))
        return ["--runner", os.path.join(self.folder, "run_measured")]

    def build(self, name: str, pipe: float, shm: float) -> str:
        """A build folder whose corvail and drenmoor report these times."""
        folder = os.path.join(self.folder, name)
        os.mkdir(folder)
        write_program(folder, "corvail", good("pipe", pipe))
        write_program(folder, "drenmoor", good("shm", shm))
        return folder

    def test_against_runs_both_builds_and_fails_on_a_slower_program(self) -> None:
        runner = self.runner_without_probe()
        old = self.build("old", 0.25, 0.25)
        common = [*runner, "--against", old, "--sizes", "10", "--depths", "0-1",
                  "--repetitions", "3", "--no-plots", "--fail-on-slower", *QUICK,
                  "--out", self.out]
        # The new build, its status, the verdicts of each configuration.
        cases = [
            (self.build("slower", 0.5, 0.25), 3,
             ["new pipe: 2.00 (2.00-2.00) times slower than old pipe in sort time",
              "new shm: no certain difference from old shm in sort time"]),
            (self.build("same", 0.25, 0.25), 0,
             ["new pipe: no certain difference from old pipe in sort time",
              "new shm: no certain difference from old shm in sort time"]),
            (self.build("faster", 0.25, 0.125), 0,
             ["new pipe: no certain difference from old pipe in sort time",
              "new shm: 2.00 (2.00-2.00) times faster than old shm in sort time"]),
        ]
        for new, status, verdicts in cases:
            with self.subTest(new=os.path.basename(new)):
                result = run_tool("--build", new, *common)
                self.assertEqual(result.returncode, status, result.stderr)
                # The verdicts as one line each, wrapped or not, flags or not.
                flat = " ".join(result.stdout.split())
                for depth in (0, 1):
                    for text in verdicts:
                        self.assertIn(f"verdict: size=10 depth={depth}: {text}", flat)
                self.assertIn(f"the new build against the old one: {2 if status else 0} "
                              "configuration(s) slower", result.stderr)
                entry = self.summary()["summary"][0]
                self.assertEqual(sorted(entry["programs"]),
                                 ["new-pipe", "new-shm", "old-pipe", "old-shm"])
                self.assertEqual(sorted(entry["pairs"]), ["pipe", "shm"])
                self.assertEqual(sorted(entry["pair_walls"]), ["pipe", "shm"])
        # Both builds' programs come from --programs, not by hand.
        result = run_tool(*common, "--program", f"pipe={self.pipe}")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr, "compare: --against takes the programs from both builds: "
                         "give them with --programs LABELS, not --program\n")
        result = run_tool(*common[:-1], os.path.join(self.folder, "none"), "--against",
                          os.path.join(self.folder, "missing"))
        self.assertEqual(result.returncode, 2)
        self.assertIn("missing is not a folder", result.stderr)

    def test_fail_on_slower_in_one_sweep_holds_each_program_against_the_reference(self) -> None:
        runner = self.runner_without_probe()
        shm = write_program(self.folder, "shm", good("shm", 0.5))
        common = [*runner, "--program", f"pipe={self.pipe}", "--program", f"shm={shm}",
                  "--sizes", "10", "--depths", "0", "--repetitions", "3", "--no-plots",
                  "--fail-on-slower", *QUICK, "--out", self.out]
        # pipe reports 0.25 s, shm 0.5 s.
        for reference, status in [("pipe", 3), ("shm", 0)]:
            with self.subTest(reference=reference):
                result = run_tool(*common, "--reference", reference)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(f"against {reference} in this sweep: {1 if status else 0} "
                              "configuration(s) slower", result.stderr)

    def test_baseline_marks_a_program_made_twice_as_slow(self) -> None:
        first = os.path.join(self.folder, "first")
        shm = write_program(self.folder, "shm", good("shm", 0.25))
        # These programs report fixed times, which no load moves; the helper
        # from a folder without the probe keeps the machine's drift out of
        # the gate, which a busy machine would otherwise rightly widen.
        runner = []
        if RUNNER:
            os.symlink(RUNNER, os.path.join(self.folder, "run_measured"))
            runner = ["--runner", os.path.join(self.folder, "run_measured")]
        common = [*runner, "--program", f"pipe={self.pipe}", "--program", f"shm={shm}",
                  "--sizes", "10", "--depths", "0-1", "--repetitions", "3", "--no-plots", *QUICK]
        self.assertEqual(run_tool(*common, "--out", first).returncode, 0)
        write_program(self.folder, "shm", good("shm", 0.5))
        result = run_tool(*common, "--out", self.out, "--baseline", first, "--fail-on-slower")
        self.assertEqual(result.returncode, 3, result.stderr)
        # The gate's answer is in the files too, not on standard error alone.
        gate = f"against {first}: 2 configuration(s) slower"
        self.assertIn(f"compare: {gate}\n", result.stderr)
        for name in ("summary.md", "report.html"):
            with open(os.path.join(self.out, name)) as source:
                self.assertIn(gate, source.read(), name)
        self.assertIn("shm:slower", result.stdout)
        self.assertIn("2.00+ (", result.stdout)
        for entry in self.summary()["summary"]:
            self.assertEqual(entry["baseline"]["shm"]["verdict"], "slower")
            self.assertEqual(entry["baseline"]["shm"]["ratio"], 2.0)
            self.assertEqual(entry["baseline"]["pipe"]["verdict"], "same")
        # Without --fail-on-slower the change is marked, not an error.
        self.assertEqual(run_tool(*common, "--out", self.out, "--baseline", first).returncode, 0)
        # The same build twice: nothing marked.
        write_program(self.folder, "shm", good("shm", 0.25))
        again = os.path.join(self.folder, "again")
        self.assertEqual(run_tool(*common, "--out", again).returncode, 0)
        result = run_tool(*common, "--out", self.out, "--baseline", again, "--fail-on-slower")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("0 configuration(s) slower", result.stderr)

    def test_a_baseline_with_nothing_in_common_is_refused_and_another_command_named(self) -> None:
        first = os.path.join(self.folder, "first")
        common = ["--program", f"pipe={self.pipe}", "--depths", "0", "--repetitions", "1",
                  "--warmup", "0", "--no-plots", *QUICK]
        self.assertEqual(run_tool(*common, "--sizes", "10", "--out", first).returncode, 0)
        # Refused before anything runs, with what each side has.
        marker = os.path.join(self.folder, "ran")
        spy = write_program(self.folder, "spy", f"touch {marker}\n" + good("pipe"))
        gates: tuple[list[str], ...] = ([], ["--fail-on-slower"])
        for gate in gates:
            result = run_tool("--program", f"pipe={spy}", *common[2:], "--sizes", "20",
                              "--out", self.out, "--baseline", first, *gate)
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
            self.assertIn("shares no configuration and program with this sweep: it has size=10 "
                          "depth=0 min_size=4096 seed=1337 cpus=", result.stderr)
            self.assertIn("this sweep runs size=20 depth=0", result.stderr)
            self.assertFalse(os.path.exists(marker))
        # Another file, and a copy of the same one by another path, which
        # the note says is the same by its digest.
        copy = os.path.join(self.folder, "copy")
        shutil.copy(self.pipe, copy)
        other = write_program(self.folder, "other", good("pipe", 0.5))
        for command, same in ((other, False), (copy, True)):
            with self.subTest(command=command):
                result = run_tool("--program", f"pipe={command}", *common[2:], "--sizes", "10",
                                  "--out", self.out, "--baseline", first)
                self.assertEqual(result.returncode, 0, result.stderr)
                note = f"--baseline: pipe ran '{self.pipe}' there and '{command}' here"
                self.assertIn(note, unwrapped(result.stderr))
                self.assertEqual(f"{note}: the same file, by its digest (SHA-256 "
                                 in unwrapped(result.stderr), same, result.stderr)

    def test_diff_compares_two_saved_sweeps_without_running(self) -> None:
        old, new = save_sweep(self.folder, "old", 8.0), save_sweep(self.folder, "new", 10.0)
        result = run_tool("--diff", old, new)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, """\
ms: median sort time of 5 runs per program (at least 5 and 1 s)
±: interquartile range / median, the measure of the noisy flag (above 10%)
ratio to shm: median over shm's (95% block bootstrap of rounds, widened by the drift)
vs baseline: median over the baseline's, pipe/shm (interval allowing for the probe's change)
  + slower, - faster: the interval excludes 1, the change beyond ±2% however the machine moved
peak: largest process's peak RSS; MiB
tree: summed Pss at its peak, 3 memory run(s), samples ≤1 ms apart; MiB
cpu: median user + system CPU time of the run's tree; ms
fixed: min_size 4096, seed 1337, cpus 2
one row per program, to fit 100 columns (--wide: one row per configuration)
size  depth  program  ms   ±      ratio to shm        vs baseline  peak MiB  tree MiB  cpu ms
10^5      0  pipe     12  0%  1.20 (1.15-1.25)   1.00 (1.00-1.00)       2.0       4.0      12
             shm      10  0%                 -  1.25+ (1.25-1.25)       2.0       4.0      10
             flags: shm:slower
10^5      3  pipe     12  0%  1.20 (1.15-1.25)   1.00 (1.00-1.00)       2.0       4.0      12
             shm      10  0%                 -  1.25+ (1.25-1.25)       2.0       4.0      10
             flags: shm:slower
verdict: size=10^5 depth=0: shm: 1.20 (1.15-1.25) times faster than pipe in sort time [shm slower]
verdict: size=10^5 depth=3: shm: 1.20 (1.15-1.25) times faster than pipe in sort time [shm slower]
""")
        self.assertIn("2 configuration(s) slower", result.stderr)
        self.assertEqual(run_tool("--diff", old, new, "--fail-on-slower").returncode, 3)
        self.assertEqual(run_tool("--diff", new, new, "--fail-on-slower").returncode, 0)
        # Nothing is run, and nothing is written.
        self.assertEqual(sorted(os.listdir(new)), ["summary.json"])
        # A folder that is not a saved sweep of this schema is refused.
        with open(os.path.join(old, "summary.json"), "w") as out:
            json.dump({"schema": 0, "context": {}, "summary": []}, out)
        result = run_tool("--diff", old, new)
        self.assertEqual(result.returncode, 2)
        self.assertIn("is not a summary of this tool: schema 0, not 1", result.stderr)

    def test_a_saved_sweep_whose_times_are_no_times_is_refused(self) -> None:
        nan = float("nan")
        for times, median in [([], 0.01), (["a"], 0.01), ([None], 0.01), ([True], 0.01),
                              ("0.01", 0.01), ([0.0] * 5, 0.0), ([nan] * 5, nan),
                              ([-0.01] * 5, -0.01), ([0.01] * 5, 0.0), ([0.01] * 5, nan),
                              ([0.01] * 5, -0.01), ([0.01] * 5, "a")]:
            for side in ("OLD", "NEW"):
                with self.subTest(times=times, median=median, side=side):
                    folder = temporary_folder(self)
                    sound = save_sweep(folder, "sound", 10.0)
                    bad = save_sweep(folder, "bad", 10.0, times=times, median=median)
                    result = run_tool("--diff", *((bad, sound) if side == "OLD" else (sound, bad)))
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                    self.assertIn(f"--diff: {bad}/summary.json is not a summary of this tool: "
                                  "shm's", result.stderr)
                    self.assertEqual(result.stdout, "")

    def test_a_hand_edited_saved_sweep_is_refused_naming_the_field(self) -> None:
        first = "size=100000 depth=0 min_size=4096 seed=1337 cpus=2"
        shm = write_program(self.folder, "shm", good("shm"))

        def entry(data: dict[str, Any]) -> dict[str, Any]:
            summary: dict[str, Any] = data["summary"][0]
            return summary
        # Each edit of a sound summary.json, and what the refusal says.
        edits: list[tuple[str, Callable[[dict[str, Any]], object], str]] = [
            ("size", lambda data: entry(data).update(size=float("inf")),
             "the size of summary entry 1 is inf, not a whole number from 1 to"),
            ("affinity", lambda data: entry(data).update(affinity="0-300000000"),
             "the affinity of summary entry 1 is '0-300000000', whose 0-300000000 names no CPUs"),
            ("interference", lambda data: entry(data).update(interference="x"),
             f"the interference of {first} is 'x', not a share from 0 to 1"),
            ("cpus", lambda data: entry(data).update(cpus=0),
             "the cpus of summary entry 1 is 0, not a whole number from 1 to 65536"),
            ("context.programs", lambda data: data["context"]["programs"].update(pipe=5),
             "context.programs.pipe is 5, not an object"),
            ("a program", lambda data: data["summary"][1]["programs"].pop("pipe"),
             "the programs at size=100000 depth=3 min_size=4096 seed=1337 cpus=2 are shm, not "
             "the sweep's pipe, shm"),
            ("the reference", lambda data: data["context"].update(reference="std"),
             "context.reference 'std' is not one of the sweep's programs (pipe, shm)"),
            ("median", lambda data: entry(data)["programs"]["shm"].update(median=1000.0),
             f"shm's median at {first} is 1000.0, not that of its times (0.01)"),
            ("failures", lambda data: data.update(failures=[{"config": "x"}]),
             "the failures are [{'config': 'x'}], not a list of configurations' failures"),
        ]
        for name, edit, message in edits:
            with self.subTest(name=name):
                folder = temporary_folder(self)
                sound, bad = save_sweep(folder, "sound", 10.0), save_sweep(folder, "bad", 10.0)
                with open(os.path.join(bad, "summary.json")) as source:
                    data = json.load(source)
                edit(data)
                with open(os.path.join(bad, "summary.json"), "w") as target:
                    json.dump(data, target)
                for option, result in (
                        ("--diff", run_tool("--diff", sound, bad)),
                        ("--baseline", run_tool("--baseline", bad, "--program", f"shm={shm}",
                                                "--out", self.out))):
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertTrue(result.stderr.startswith(
                        f"compare: {option}: {bad}/summary.json is not a summary of this tool: "
                        f"{message}"), result.stderr)
                    self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                    self.assertEqual(result.stdout, "")
        # A summary.json that is no regular file is not read (a FIFO would
        # wait for a writer that never comes).
        sound, fifo = save_sweep(self.folder, "sound", 10.0), os.path.join(self.folder, "fifo")
        os.mkdir(fifo)
        os.mkfifo(os.path.join(fifo, "summary.json"))
        for option, args in (("--diff", ["--diff", sound, fifo]),
                             ("--baseline", ["--baseline", fifo, "--program", f"shm={shm}"])):
            result = run_tool(*args, "--out", self.out, timeout=60)
            self.assertEqual((result.returncode, result.stderr),
                             (2, f"compare: {option}: cannot read {fifo}/summary.json: a FIFO, "
                                 "not a regular file\n"))
        self.assertFalse(os.path.exists(self.out))

    def test_diff_speaks_of_old_and_new(self) -> None:
        old = save_sweep(self.folder, "old", 8.0, command="shm-old")
        result = run_tool("--diff", old, save_sweep(self.folder, "new", 10.0))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"compare: warning: --diff: shm ran 'shm-old' in {old} and 'shm' in "
                      f"{self.folder}/new\n", unwrapped(result.stderr))
        other = save_sweep(self.folder, "other", 10.0, size=200000)
        result = run_tool("--diff", old, other)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
        self.assertIn(f"compare: --diff: {old} shares no configuration and program with {other}: "
                      "it has size=100000 depth=0", result.stderr)
        self.assertIn(f"; {other} has size=200000 depth=0", result.stderr)
        self.assertNotIn("this sweep", result.stderr)

    def test_diff_of_a_sweep_that_failed_or_left_out_gates_as_its_baseline_did(self) -> None:
        first = os.path.join(self.folder, "first")
        shm = write_program(self.folder, "shm", good("shm"))
        common = ["--program", f"pipe={self.pipe}", "--program", f"shm={shm}", "--sizes", "10",
                  "--depths", "0-1", "--repetitions", "1", "--warmup", "0", "--memory-runs",
                  "0", "--no-plots", *QUICK]
        self.assertEqual(run_tool(*common, "--out", first).returncode, 0)
        write_program(self.folder, "shm", 'if [ "$4" = 1 ]; then exit 5; fi\n' + good("shm"))
        # A sweep with one failed configuration, and one that ran nothing;
        # the lines each gives, and its status.
        failed = ("FAILED size=10 depth=1 min_size=4096 seed=1337", "exit status 5",
                  "1 configuration(s) failed")
        cases: list[tuple[str, list[str], int, tuple[str, ...]]] = [
            ("failed", [], 1, failed),
            ("left-out", ["--max-time", "1e-9"], 4, ("stopped before 2 of 2",))]
        for name, extra, status, lines in cases:
            with self.subTest(name=name):
                new = os.path.join(self.folder, name)
                swept = run_tool(*common, *extra, "--out", new, "--baseline", first,
                                 "--fail-on-slower")
                diffed = run_tool("--diff", first, new, "--fail-on-slower")
                for result in (swept, diffed):
                    self.assertEqual(result.returncode, status, result.stderr)
                    self.assertNotIn("configuration(s) slower", result.stderr)
                    for line in lines:
                        self.assertIn(line, result.stderr)

    @unittest.skipUnless(RUNNER and os.geteuid() == 0 and shutil.which("unshare"),
                         "mounts a small filesystem in a mount namespace of its own")
    def test_a_full_filesystem_ends_the_sweep_in_one_line_and_keeps_its_files_whole(
            self) -> None:
        # The first run at size 20 fills the filesystem of the output folder,
        # a tmpfs of this test's own; what the folder then holds is read
        # before the namespace, and its filesystem, goes. Size 20's 60 rows
        # of runs.csv take more than a page, so that their append fails
        # midway.
        small = os.path.join(self.folder, "small")
        os.mkdir(small)
        out, filler = os.path.join(small, "out"), os.path.join(small, "filler")
        filling = write_program(self.folder, "filling",
                                f'[ "$2" = 20 ] && [ ! -e {filler} ] && '
                                f'cat /dev/zero > {filler} 2>/dev/null\n' + good("pipe"))
        tool = shlex.join([TOOL, "--runner", RUNNER, "--program", f"pipe={filling}", "--sizes",
                           "10,20,30", "--depths", "0", "--repetitions", "60", "--warmup", "0",
                           "--memory-runs", "0", "--quiet", "--no-plots", "--out", out, *QUICK])
        script = (f"mount -t tmpfs -o size=1m tmpfs {shlex.quote(small)} || exit 99\n"
                  f"{tool} >&2\necho status $? >&2\n"
                  f"exec /usr/bin/python3 -c {shlex.quote(FOLDER_STATE)} {shlex.quote(out)}\n")
        result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                 script], capture_output=True, text=True, timeout=300)
        self.assertIn("status 1\n", result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        [line] = [line for line in result.stderr.splitlines() if "No space left" in line]
        self.assertEqual(line, f"compare: --out: cannot write {out}/runs.csv: No space left on "
                               "device; the sweep ended there with 1 completed configuration(s)")
        state = json.loads(result.stdout)
        self.assertEqual([name for name in state["files"] if ".tmp" in name], [])
        # runs.csv holds the header and size 10's rows, whole; summary.json
        # is whole.
        rows = state["runs"]
        self.assertEqual(rows[0][:2], ["size", "depth"])
        self.assertTrue(state["runs_ends"])
        self.assertEqual({len(row) for row in rows}, {len(rows[0])})
        self.assertEqual([row[0] for row in rows[1:]], ["10"] * 60)
        self.assertTrue(state["summary"])

    def test_a_picture_cut_midway_is_removed_and_whole_ones_kept(self) -> None:
        from forkbench.files import PNG_END, remove_partial_plots
        whole = b"\x89PNG\r\n\x1a\n" + b"\0" * 100 + PNG_END
        for name, data in (("time_vs_depth_c2.png", whole), ("ratio_vs_size_c2.png", whole[:60]),
                           ("scaling_n10.png", b""), ("mine.png", whole[:60])):
            with open(os.path.join(self.folder, name), "wb") as target:
                target.write(data)
        remove_partial_plots(self.folder)
        self.assertEqual(sorted(name for name in os.listdir(self.folder) if name.endswith(".png")),
                         ["mine.png", "time_vs_depth_c2.png"])

    def test_other_work_on_the_runs_cpus_is_flagged(self) -> None:
        # A busy loop pinned to the one CPU the runs use takes about half of
        # its time whatever the machine does.
        cpu = min(os.sched_getaffinity(0))
        busy = subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"],
                                preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        self.addCleanup(busy.wait)
        self.addCleanup(busy.kill)
        result = run_tool("--program", f"pipe={self.pipe}", "--sizes", "10", "--depths", "0",
                          "--cpus", "1", "--repetitions", "3", "--warmup", "0",
                          "--min-time", "0.3", "--no-plots", "--out", self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        [entry] = self.summary()["summary"]
        self.assertGreater(entry["interference"], 0.3)
        self.assertIn("interference", entry["flags"])
        self.assertIn("other work took", unwrapped(result.stderr))
        self.assertIn("to decide anyway: more time (--min-time 5)", unwrapped(result.stderr))
        self.assertIn("or run on CPUs that nothing else uses", unwrapped(result.stderr))

    def test_three_programs_in_one_sweep(self) -> None:
        std = write_program(self.folder, "std", good("std", 0.5))
        shm = write_program(self.folder, "shm", good("shm", 0.125))
        result = run_tool("--program", f"pipe={self.pipe}", "--program", f"shm={shm}",
                          "--program", f"std={std}", "--reference", "std", "--sizes", "10,20",
                          "--depths", "0", "--repetitions", "2", "--out", self.out, *QUICK)
        self.assertEqual(result.returncode, 0, result.stderr)
        header = next(line for line in result.stdout.splitlines()
                      if line.startswith("size")).split()
        self.assertEqual(header[:8], ["size", "depth", "pipe", "ms", "±", "shm", "ms", "±"])
        self.assertIn("pipe/std", header)
        self.assertIn("shm/std", header)
        self.assertLessEqual(max(len(line) for line in result.stdout.splitlines()), 100)
        entry = self.summary()["summary"][0]
        self.assertEqual(set(entry["programs"]), {"pipe", "shm", "std"})
        self.assertEqual(entry["ratios"]["pipe"]["ratio"], 0.5)
        self.assertEqual(entry["ratios"]["shm"]["ratio"], 0.25)
        # The whole runs' ratios beside the sort times', in the file and the
        # verdict: the stand-ins' runs take about as long, whatever they report.
        self.assertEqual(set(entry["walls"]), {"pipe", "shm"})
        self.assertIn("; by median: shm, pipe, std; whole run, shm against std: ",
                      " ".join(result.stdout.split()))
        rows = self.runs()
        self.assertEqual(len(rows), 2 * 3 * 2)

        def order(round_number: str) -> list[str]:
            chosen = [row for row in rows if row["size"] == "10" and row["round"] == round_number]
            return [row["program"] for row in sorted(chosen, key=lambda row: row["position"])]

        # Rounds alternate their order.
        self.assertEqual(order("0"), ["pipe", "shm", "std"])
        self.assertEqual(order("1"), ["std", "shm", "pipe"])

    def test_only_files_of_its_own_names_are_replaced(self) -> None:
        os.makedirs(self.out)
        for name in ("time_vs_depth_m1.png", "drift_n1.png", "notes.txt"):
            with open(os.path.join(self.out, name), "w") as out:
                out.write("old")
        shm = write_program(self.folder, "shm", "exit 1\n")
        result = run_tool("--program", f"pipe={self.pipe}", "--program", f"shm={shm}",
                          "--sizes", "10", "--depths", "0-1", "--out", self.out, *QUICK)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(sorted(os.listdir(self.out)),
                         ["notes.txt", "report.html", "runs.csv", "runs.json", "summary.csv",
                          "summary.json", "summary.md"])
        # Every configuration failed, and the CSVs still have their headers.
        for name in ("runs.csv", "summary.csv"):
            with open(os.path.join(self.out, name)) as source:
                self.assertTrue(source.readline().startswith("size,depth,min_size,seed,cpus"))
        with open(os.path.join(self.out, "report.html")) as source:
            self.assertIn("FAILED size=10 depth=0", source.read())


@unittest.skipUnless(RUNNER and os.environ.get("CORVAIL") and os.environ.get("DRENMOOR"),
                     "RUNNER, CORVAIL and DRENMOOR name the built programs")
class EndToEnd(unittest.TestCase):
    def test_tiny_sweep_writes_every_export_and_one_page_of_them(self) -> None:
        out = temporary_folder(self)
        result = run_tool("--program", f"pipe={os.environ['CORVAIL']}",
                          "--program", f"shm={os.environ['DRENMOOR']}",
                          "--sizes", "1000,20000", "--depths", "0-1", "--cpus", "1,all",
                          "--repetitions", "2", "--min-time", "0.01", "--out", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("pipe/shm", result.stdout)
        self.assertLessEqual(max(len(line) for line in result.stdout.splitlines()), 100)
        with open(os.path.join(out, "runs.csv")) as source:
            runs = list(csv.DictReader(source))
        # At least cpus x sizes x depths x programs x repetitions.
        self.assertGreaterEqual(len(runs), 2 * 2 * 2 * 2 * 2)
        self.assertTrue(all(float(run["time"]) > 0 and int(run["peak_kib"]) > 0 for run in runs))
        self.assertEqual({run["affinity"] for run in runs if run["cpus"] == "1"},
                         {str(min(os.sched_getaffinity(0)))})
        with open(os.path.join(out, "summary.json")) as source:
            summary = json.load(source)
        self.assertEqual(len(summary["summary"]), 8)
        self.assertEqual(summary["failures"], [])
        context = summary["context"]
        for key in ("cpu", "usable_cpus", "tool_affinity", "memory", "kernel", "load_before",
                    "load_after", "pipe_max_size", "shmmax", "transparent_hugepage", "date",
                    "arguments", "tree_sample_ms", "machine_state", "interval", "min_time"):
            self.assertIn(key, context)
        for key in ("governor", "boost", "aslr", "transparent_hugepage", "isolated_cpus",
                    "page_reporting"):
            self.assertIn(key, context["machine_state"])
        self.assertIn(context["machine_state"]["aslr"], ("off", "partial", "full"))
        self.assertIsNotNone(context["load_after"])
        self.assertNotEqual(context["programs"]["pipe"]["build"], "unknown")
        with open(os.path.join(out, "summary.md")) as source:
            markdown = source.read().splitlines()
        # A verdict per configuration (each with a line of its own where the
        # whole run differs from the sort time, as it does where start-up
        # outlasts a tiny sort), then the table.
        table = next(index for index, line in enumerate(markdown)
                     if line.startswith("| size | depth | cpus |"))
        verdicts = markdown[:table - 1]
        self.assertEqual(len(markdown), table + 2 + 8)
        self.assertTrue(all(line.startswith("- size=") for line in verdicts))
        self.assertEqual(len([line for line in verdicts if " in sort time" in line]), 8)
        self.assertTrue(all("the whole run differs from the sort time" in line
                            for line in verdicts if " in sort time" not in line))
        self.assertEqual(len([line for line in result.stdout.splitlines()
                              if line.startswith("verdict: size=")]), len(verdicts))
        report = os.path.join(out, "report.html")
        sources = images_of(report)
        # The verdicts first, then a table per group of configurations (one
        # row per program and configuration), then the machine.
        page = page_of(report)
        self.assertEqual(page.headings[:2], ["Verdicts", "Results"])
        self.assertIn("Context", page.headings)
        groups = 2  # the two CPU counts
        self.assertEqual(page.tables, groups + 1)
        self.assertGreaterEqual(page.rows, groups + 8 * 2)
        try:
            import matplotlib.image
        except ImportError:
            self.assertIn("cannot import matplotlib", result.stderr)
            self.assertEqual(sources, [])
            return
        usable = len(os.sched_getaffinity(0))
        pictures = sorted(name for name in os.listdir(out)
                          if name.endswith(".png") and not name.startswith("drift_"))
        self.assertEqual(pictures, sorted([
            "ratio_vs_size_c1.png", f"ratio_vs_size_c{usable}.png", "scaling_n1000.png",
            "scaling_n20000.png",
            "time_vs_depth_c1.png", f"time_vs_depth_c{usable}.png"]))
        for name in pictures:
            path = os.path.join(out, name)
            with open(path, "rb") as image:
                self.assertEqual(image.read(8), b"\x89PNG\r\n\x1a\n")
            self.assertGreater(matplotlib.image.imread(path).shape[0], 100)
        # The page holds every picture itself.
        every = sorted(name for name in os.listdir(out) if name.endswith(".png"))
        self.assertEqual(len(sources), len(every))
        for src in sources:
            self.assertTrue(src.startswith("data:image/png;base64,"), src[:40])
            self.assertEqual(base64.b64decode(src.split(",", 1)[1])[:8],
                             b"\x89PNG\r\n\x1a\n")
        with open(report) as source:
            text = source.read()
        self.assertIn("ratio to shm (95%)", text)
        self.assertIn("ASLR", text)

    def test_timeline_adds_traced_runs_outside_the_statistics(self) -> None:
        out = temporary_folder(self)
        result = run_tool("--program", f"pipe={os.environ['CORVAIL']}",
                          "--program", f"shm={os.environ['DRENMOOR']}", "--sizes", "20000",
                          "--depths", "1", "--repetitions", "2", "--warmup", "0", "--timeline",
                          "--out", out, *QUICK)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("where the time goes: size=20000 depth=1", result.stdout)
        with open(os.path.join(out, "runs.csv")) as source:
            self.assertEqual(len(list(csv.DictReader(source))), 4)
        with open(os.path.join(out, "summary.json")) as source:
            [summary] = json.load(source)["summary"]
        self.assertEqual(set(summary["timeline"]), {"pipe", "shm"})
        for name, entry in summary["timeline"].items():
            with open(os.path.join(out, entry["trace"])) as source:
                events = json.load(source)
            names = {e["args"]["name"] for e in events if e["ph"] == "M"}
            self.assertEqual(names, {"root", "L", "R"})
            # The phases of the critical path add up to the traced sort; at
            # least three traced runs, each with a distance.
            [sort] = [e for e in events if e["ph"] == "X" and e["cat"] == "run"]
            self.assertAlmostEqual(sum(entry["trace_seconds"].values()), sort["dur"] / 1e6,
                                   places=6)
            self.assertGreaterEqual(entry["runs"], 3)
            self.assertEqual(len(entry["distances"]), entry["runs"])
            self.assertIn(entry["binds"], ("path", "CPUs"))
        with open(os.path.join(out, "summary.md")) as source:
            self.assertIn("Where the time goes, size=20000 depth=1", source.read())
        # The page links each trace file, and says how to open it.
        page = page_of(os.path.join(out, "report.html"))
        for entry in summary["timeline"].values():
            self.assertIn(entry["trace"], page.links)
        self.assertIn("https://ui.perfetto.dev", page.links)
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            return
        self.assertIn("timeline_n20000_d1_m4096_s1337_c", " ".join(os.listdir(out)))

    def test_the_kept_trace_is_the_run_nearest_the_median_path(self) -> None:
        # A program of one process whose traced runs sort for 200, 900 and
        # 100 ms, in that order: the median path is the first run's, the
        # last run is the quickest.
        out, folder = temporary_folder(self), temporary_folder(self)
        for run, micros in enumerate((200000, 900000, 100000), 1):
            with open(os.path.join(folder, f"trace{run}.json"), "w") as trace:
                json.dump([{"name": "run", "cat": "part", "ph": "X", "ts": 0,
                            "dur": micros + 2, "pid": 1, "tid": 1},
                           {"name": "fill", "cat": "input", "ph": "X", "ts": 0, "dur": 1,
                            "pid": 1, "tid": 1},
                           {"name": "sort", "cat": "run", "ph": "X", "ts": 1, "dur": micros,
                            "pid": 1, "tid": 1}], trace)
        odd = write_program(folder, "odd", f"""
            if [ -n "$FORKSORT_TRACE" ]; then
              echo x >> {folder}/count
              cat {folder}/trace$(( $(wc -l < {folder}/count) )).json > "$FORKSORT_TRACE"
            fi
            {good("odd", 0.001)}""")
        result = run_tool("--program", f"odd={odd}", "--sizes", "10", "--depths", "0",
                          "--repetitions", "2", "--warmup", "0", "--timeline", "--out", out,
                          *QUICK)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(out, "summary.json")) as source:
            [summary] = json.load(source)["summary"]
        entry = summary["timeline"]["odd"]
        with open(os.path.join(out, entry["trace"])) as source:
            [sort] = [event for event in json.load(source) if event["name"] == "sort"]
        self.assertEqual(sort["dur"], 200000)
        self.assertAlmostEqual(sum(entry["trace_seconds"].values()), 0.2, places=6)
        self.assertEqual((entry["runs"], entry.get("trace_run")), (3, 1), entry)
        self.assertAlmostEqual(entry["median_path"], 0.2, places=6)
        # Only the kept trace is left, and the page says which run it is.
        self.assertEqual(os.listdir(os.path.join(out, "timelines")),
                         [os.path.basename(entry["trace"])])
        with open(os.path.join(out, "report.html")) as source:
            self.assertTrue("odd.json</a> (run 1 of 3)" in source.read())

    def test_a_ranked_tree_that_stopped_early_is_held_against_the_tree_it_ran(self) -> None:
        # An MPI job with too few ranks for the depth: at depth 2 its trace
        # holds a tree of depth 1, whose leaves sort halves, not quarters.
        from .test_timeline import SMALL_TRACE
        out, folder = temporary_folder(self), temporary_folder(self)
        with open(os.path.join(folder, "trace.json"), "w") as trace:
            json.dump(SMALL_TRACE, trace)
        mpi = write_program(folder, "mpi", f"""
            [ -n "$FORKSORT_TRACE" ] && cat {folder}/trace.json > "$FORKSORT_TRACE"
            {good("mpi", 0.001)}""")
        result = run_tool("--program", f"mpi={mpi}", "--sizes", "20000", "--depths", "2",
                          "--repetitions", "2", "--warmup", "0", "--timeline", "--no-plots",
                          "--out", out, *QUICK)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(out, "summary.json")) as source:
            [summary] = json.load(source)["summary"]
        entry = summary["timeline"]["mpi"]
        # Its leaves' sorts have a floor: that of a depth-1 tree's leaves,
        # which the floors of a depth-2 tree do not measure.
        self.assertGreater(entry["held"]["local sort"], 0, entry)
        self.assertEqual(entry.get("floors_depth"), 1)
        self.assertIn("mpi: its tree stopped at depth 1, where its ranks did",
                      " ".join(result.stdout.split()))

    def test_a_bad_trace_is_its_programs_failure_and_the_sweep_goes_on(self) -> None:
        # Traces that are JSON but no timeline: an object, events without
        # their durations, nesting past any parser's depth, no events; and
        # no events or events without the root's sort, which have no distance.
        bad_traces = {"object": '{"a":1}',
                      "nodur": '[{"name":"x","cat":"part","ph":"X","ts":1,"pid":1,"tid":1}]',
                      "deep": "[" * 100000,
                      "empty": "[]",
                      "nosort": '[{"name":"root","cat":"part","ph":"X","ts":1,"dur":9,"pid":1,'
                                '"tid":1},{"name":"fill","cat":"phase","ph":"X","ts":2,"dur":1,'
                                '"pid":1,"tid":1}]'}
        for kind, text in bad_traces.items():
            with self.subTest(kind=kind):
                out, folder = temporary_folder(self), temporary_folder(self)
                with open(os.path.join(folder, "trace.txt"), "w") as source:
                    source.write(text)
                bad = write_program(folder, "bad", f"""
                    [ -n "$FORKSORT_TRACE" ] && cat {folder}/trace.txt > "$FORKSORT_TRACE"
                    {good("bad", 0.001)}""")
                result = run_tool("--program", f"pipe={os.environ['CORVAIL']}",
                                  "--program", f"bad={bad}", "--sizes", "20000,30000",
                                  "--depths", "1", "--repetitions", "2", "--warmup", "0",
                                  "--timeline", "--no-plots", "--out", out, *QUICK)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                with open(os.path.join(out, "summary.json")) as source:
                    summaries = json.load(source)["summary"]
                self.assertEqual(len(summaries), 2)
                if kind in ("nosort", "empty"):  # both hold no sort of the root
                    self.assertIn("bad: no distance: its trace holds no sort of the root",
                                  result.stdout)
                    for summary in summaries:
                        self.assertNotIn("distance", summary["timeline"]["bad"])
                    continue
                self.assertIn("traced run failed: bad: its trace", unwrapped(result.stderr))
                for summary in summaries:
                    self.assertEqual(set(summary["timeline"]), {"pipe"})


if __name__ == "__main__":
    unittest.main()
