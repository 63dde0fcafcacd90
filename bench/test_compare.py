"""Tests of bench/compare: the report-line parser, the statistics, the grid
syntax, bad arguments, failing programs and one real sweep."""

import csv
import importlib.machinery
import importlib.util
import json
import os
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "compare")


def load_tool():
    loader = importlib.machinery.SourceFileLoader("compare_tool", TOOL)
    spec = importlib.util.spec_from_loader("compare_tool", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


compare = load_tool()


def run_tool(*args):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True,
                          timeout=300)


class ReportLine(unittest.TestCase):
    def test_real_lines_parse(self):
        cases = [
            ("STAT: program=pipe size=100000 depth=3 min_size=4096 valid=1 time=0.0317255 sec",
             ("pipe", 100000, 3, 4096, True, 0.0317255)),
            ("STAT: program=shm size=1 depth=0 min_size=0 valid=0 time=1.5e-05 sec",
             ("shm", 1, 0, 0, False, 1.5e-05)),
            ("STAT: program=shm size=18446744073709551615 depth=2147483647 "
             "min_size=18446744073709551615 valid=1 time=12.25 sec",
             ("shm", 2 ** 64 - 1, 2 ** 31 - 1, 2 ** 64 - 1, True, 12.25)),
            ("STAT: program=pipe size=7 depth=3 min_size=4096 valid=1 time=1.23457e+06 sec",
             ("pipe", 7, 3, 4096, True, 1234570.0)),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                report = compare.parse_report(line)
                self.assertIsNotNone(report)
                self.assertEqual((report["label"], report["size"], report["depth"],
                                  report["min_size"], report["valid"], report["time"]), expected)

    def test_malformed_lines_are_refused(self):
        for line in [
            "",
            "ERROR: left child failed",
            "STAT: program=pipe size=10 depth=3 min_size=4096 valid=1 time=0.5",
            "STAT: program=tcp size=10 depth=3 min_size=4096 valid=1 time=0.5 sec",
            "STAT: program=pipe size=10 depth=3 min_size=4096 valid=2 time=0.5 sec",
            "STAT: program=pipe size=10 depth=3 valid=1 time=0.5 sec",
            "STAT: program=pipe size=010 depth=3 min_size=4096 valid=1 time=0.5 sec",
            "STAT: program=pipe size=10 depth=3 min_size=4096 valid=1 time=0.50 sec",
            "STAT: program=pipe size=10 depth=3 min_size=4096 valid=1 time=0.00001 sec",
            "STAT: program=pipe size=10 depth=3 min_size=4096 valid=1 time=abc sec",
            "STAT: program=pipe  size=10 depth=3 min_size=4096 valid=1 time=0.5 sec",
            " STAT: program=pipe size=10 depth=3 min_size=4096 valid=1 time=0.5 sec",
            "STAT: program=pipe size=10 depth=3 min_size=4096 valid=1 time=0.5 sec ",
        ]:
            with self.subTest(line=line):
                self.assertIsNone(compare.parse_report(line))


class Statistics(unittest.TestCase):
    def test_summary_of_small_samples(self):
        self.assertEqual(compare.summarize([3.0, 1.0, 2.0]),
                         {"median": 2.0, "min": 1.0, "max": 3.0, "spread": 1.0})
        four = compare.summarize([4.0, 1.0, 2.0, 3.0])
        self.assertEqual(four["median"], 2.5)
        self.assertAlmostEqual(four["spread"], 3.0 / 2.5)
        self.assertEqual(compare.summarize([5.0])["spread"], 0.0)

    def test_ratio_pairs_runs_in_order(self):
        ratio = compare.ratio_summary([2.0, 4.0, 3.0], [1.0, 1.0, 2.0])
        self.assertEqual(ratio["ratio"], 3.0)  # median 3 over median 1
        self.assertEqual(ratio["min"], 1.5)
        self.assertEqual(ratio["max"], 4.0)


class Grid(unittest.TestCase):
    def test_lists_and_ranges(self):
        self.assertEqual(compare.parse_grid("1e5,1e6,1e7"), [100000, 1000000, 10000000])
        self.assertEqual(compare.parse_grid("0-4"), [0, 1, 2, 3, 4])
        self.assertEqual(compare.parse_grid("3,1-2,3"), [3, 1, 2])
        self.assertEqual(compare.parse_grid("2.5e3"), [2500])

    def test_malformed_grids(self):
        for text in ["", "a", "1,,2", "4-2", "1.5", "1e", "-1", "1-", "2.5e0"]:
            with self.subTest(text=text):
                with self.assertRaises(ValueError):
                    compare.parse_grid(text)


def write_program(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w") as out:
        out.write("#!/bin/sh\n" + textwrap.dedent(body))
    os.chmod(path, stat.S_IRWXU)
    return path


# A stand-in that answers like the real programs: $2 size, $4 depth, $6 min_size.
GOOD = 'echo "STAT: program={label} size=$2 depth=$4 min_size=$6 valid=1 time=0.25 sec" >&2\n'


class Failures(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.out = os.path.join(self.folder, "out")
        self.pipe = write_program(self.folder, "pipe", GOOD.format(label="pipe"))

    def sweep_with(self, shm_body, *extra):
        shm = write_program(self.folder, "shm", shm_body)
        return run_tool("--pipe", self.pipe, "--shm", shm, "--sizes", "10", "--depths", "0-2",
                        "--repetitions", "2", "--warmup", "0", "--no-plots", "--out", self.out,
                        *extra)

    def test_each_failing_configuration_is_named_and_the_sweep_goes_on(self):
        cases = [
            ("invalid", 'if [ "$4" = 1 ]; then echo "STAT: program=shm size=$2 depth=$4 '
                        'min_size=$6 valid=0 time=0.5 sec" >&2; exit 3; fi\n',
             "exit status 3"),
            ("malformed", 'if [ "$4" = 1 ]; then echo "STAT: program=shm size=$2" >&2; exit 0; fi\n',
             "malformed report line"),
            ("error", 'if [ "$4" = 1 ]; then echo "ERROR: left child failed" >&2; exit 1; fi\n',
             "exit status 1; it said 'ERROR: left child failed'"),
            ("silent", 'if [ "$4" = 1 ]; then exit 0; fi\n', "0 lines on standard error"),
            ("killed", 'if [ "$4" = 1 ]; then kill -9 $$; fi\n', "ended by signal SIGKILL"),
        ]
        for name, failing, message in cases:
            with self.subTest(name=name):
                result = self.sweep_with(failing + GOOD.format(label="shm"))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("FAILED size=10 depth=1 min_size=4096 seed=1337", result.stderr)
                self.assertIn(message, result.stderr)
                self.assertIn("--size 10 --depth 1 --min-size 4096 --seed 1337", result.stderr)
                with open(os.path.join(self.out, "summary.json")) as source:
                    summary = json.load(source)
                self.assertEqual([s["depth"] for s in summary["summary"]], [0, 2])
                self.assertEqual(len(summary["failures"]), 1)
                with open(os.path.join(self.out, "runs.csv")) as source:
                    self.assertEqual({row["depth"] for row in csv.DictReader(source)}, {"0", "2"})

    def test_valid_zero_with_status_zero_still_fails(self):
        result = self.sweep_with('echo "STAT: program=shm size=$2 depth=$4 min_size=$6 '
                                 'valid=0 time=0.5 sec" >&2\n')
        self.assertEqual(result.returncode, 1)
        self.assertIn("valid=0", result.stderr)

    def test_report_of_another_run_fails(self):
        result = self.sweep_with('echo "STAT: program=pipe size=$2 depth=$4 min_size=$6 '
                                 'valid=1 time=0.5 sec" >&2\n')
        self.assertEqual(result.returncode, 1)
        self.assertIn("does not match the run", result.stderr)

    def test_bad_arguments_stop_before_anything_runs(self):
        not_executable = os.path.join(self.folder, "plain")
        with open(not_executable, "w") as out:
            out.write("#!/bin/sh\n")
        marker = os.path.join(self.folder, "ran")
        spy = write_program(self.folder, "spy", f"touch {marker}\n" + GOOD.format(label="shm"))
        for args, message in [
            (["--bogus"], "unrecognized arguments"),
            (["--sizes", "1e5,x"], "malformed list"),
            (["--depths", "4-2"], "malformed list"),
            (["--sizes", "0"], "size must be positive"),
            (["--repetitions", "0"], "--repetitions must be at least 1"),
            (["--pipe", os.path.join(self.folder, "missing")], "does not exist"),
            (["--pipe", not_executable], "is not executable"),
        ]:
            with self.subTest(args=args):
                result = run_tool("--pipe", self.pipe, "--shm", spy, "--out", self.out, *args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(marker))


@unittest.skipUnless(os.environ.get("CORVAIL") and os.environ.get("DRENMOOR"),
                     "CORVAIL and DRENMOOR name the built programs")
class EndToEnd(unittest.TestCase):
    def test_tiny_sweep_writes_every_export(self):
        out = tempfile.mkdtemp()
        result = run_tool("--pipe", os.environ["CORVAIL"], "--shm", os.environ["DRENMOOR"],
                          "--sizes", "1000,20000", "--depths", "0-1", "--repetitions", "2",
                          "--out", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("pipe/shm", result.stdout)
        with open(os.path.join(out, "runs.csv")) as source:
            runs = list(csv.DictReader(source))
        self.assertEqual(len(runs), 2 * 2 * 2 * 2)  # sizes x depths x programs x repetitions
        self.assertTrue(all(float(run["time"]) > 0 and int(run["peak_kib"]) > 0 for run in runs))
        with open(os.path.join(out, "summary.json")) as source:
            summary = json.load(source)
        self.assertEqual(len(summary["summary"]), 4)
        self.assertEqual(summary["failures"], [])
        for key in ("cpu", "cores", "memory", "kernel", "compiler", "build_type", "date",
                    "arguments"):
            self.assertIn(key, summary["context"])
        with open(os.path.join(out, "summary.md")) as source:
            markdown = source.read().splitlines()
        self.assertEqual(len(markdown), 2 + 4)
        self.assertTrue(markdown[0].startswith("| size | depth |"))
        try:
            import matplotlib.image
        except ImportError:
            self.assertIn("cannot import matplotlib", result.stderr)
            return
        for name in ("time_vs_depth.png", "ratio_vs_size.png"):
            path = os.path.join(out, name)
            with open(path, "rb") as image:
                self.assertEqual(image.read(8), b"\x89PNG\r\n\x1a\n")
            self.assertGreater(matplotlib.image.imread(path).shape[0], 100)


if __name__ == "__main__":
    unittest.main()
