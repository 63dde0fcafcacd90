"""Tests of bench/compare: the report-line parser, the statistics, the grid
syntax, refused arguments, failing and interrupted runs of stand-in
programs, memory figures and one real sweep."""

import argparse
import csv
import importlib.machinery
import importlib.util
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "compare")
RUNNER = os.environ.get("RUNNER")


def load_tool():
    loader = importlib.machinery.SourceFileLoader("compare_tool", TOOL)
    spec = importlib.util.spec_from_loader("compare_tool", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


compare = load_tool()


def run_tool(*args, timeout=300):
    runner = ["--runner", RUNNER] if RUNNER else []
    return subprocess.run([sys.executable, TOOL, *runner, *args], capture_output=True, text=True,
                          timeout=timeout)


class ReportLine(unittest.TestCase):
    def test_real_lines_parse(self):
        cases = [
            ("STAT: program=pipe size=100000 depth=3 min_size=4096 valid=1 time=0.0317255 sec",
             ("pipe", 100000, 3, 4096, True, 0.0317255)),
            ("STAT: program=shm size=1 depth=0 min_size=0 valid=0 time=1.5e-05 sec",
             ("shm", 1, 0, 0, False, 1.5e-05)),
            ("STAT: program=std size=18446744073709551615 depth=2147483647 "
             "min_size=18446744073709551615 valid=1 time=12.25 sec",
             ("std", 2 ** 64 - 1, 2 ** 31 - 1, 2 ** 64 - 1, True, 12.25)),
            ("STAT: program=mpi size=7 depth=3 min_size=4096 valid=1 time=1.23457e+06 sec",
             ("mpi", 7, 3, 4096, True, 1234570.0)),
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
            "STAT: program=Pipe size=10 depth=3 min_size=4096 valid=1 time=0.5 sec",
            "STAT: program= size=10 depth=3 min_size=4096 valid=1 time=0.5 sec",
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
        self.assertEqual((ratio["pair_min"], ratio["pair_max"]), (1.5, 4.0))

    def test_bootstrap_interval_on_fixed_samples(self):
        times = [1.10, 1.00, 1.30, 1.05, 1.20, 0.95, 1.15]
        reference = [1.00, 0.98, 1.02, 1.01, 0.99, 1.00, 1.03]
        low, high = compare.bootstrap_interval(times, reference, paired=True)
        # The same data give the same interval, which holds the point ratio
        # and lies within the range of what resampling can give.
        self.assertEqual((low, high), compare.bootstrap_interval(times, reference, paired=True))
        self.assertLess(low, compare.median_ratio(times, reference))
        self.assertGreater(high, compare.median_ratio(times, reference))
        self.assertGreaterEqual(low, 0.95 / 1.03)
        self.assertLessEqual(high, 1.30 / 0.98)
        # Constant samples leave no doubt.
        self.assertEqual(compare.bootstrap_interval([2.0] * 5, [1.0] * 5, paired=True), (2.0, 2.0))
        self.assertEqual(compare.change_against([0.5] * 5, [0.25] * 5)["verdict"], "slower")
        self.assertEqual(compare.change_against([0.25] * 5, [0.5] * 5)["verdict"], "faster")
        self.assertEqual(compare.change_against(times, reference * 1)["verdict"], "same")


def complete(name, category, begin, end, pid, **args):
    event = {"name": name, "cat": category, "ph": "X", "ts": begin, "dur": end - begin,
             "pid": pid, "tid": pid}
    if args:
        event["args"] = args
    return event


# A copying tree of three processes, in microseconds: the root's run (fill,
# sort, check, output) and its part, which hands both halves down, takes
# them back and merges; each child sorts its half.
SMALL_TRACE = [
    {"name": "process_name", "ph": "M", "pid": 1, "tid": 1, "args": {"name": "root"}},
    complete("root", "part", 0, 121, 1), complete("fill", "input", 0, 10, 1),
    complete("sort", "run", 10, 110, 1), complete("check", "check", 110, 120, 1),
    complete("output", "output", 120, 121, 1),
    complete("root", "part", 11, 109, 1), complete("hand down L", "transfer", 11, 21, 1, child="L"),
    complete("hand down R", "transfer", 21, 31, 1, child="R"),
    complete("take L", "wait", 31, 91, 1, child="L"), complete("take R", "wait", 91, 96, 1, child="R"),
    complete("merge", "merge", 96, 109, 1),
    complete("L", "part", 15, 85, 2), complete("sort", "local sort", 15, 85, 2),
    complete("R", "part", 25, 94, 3), complete("sort", "local sort", 25, 94, 3),
]


class Timeline(unittest.TestCase):
    def test_where_the_time_goes_follows_the_critical_path(self):
        seconds = compare.where_time_goes(SMALL_TRACE)
        # Handing down 20; waiting for L, which sorts until 85, then 6 more
        # for its result; R sorts 3 more and its result takes 2; the merge 13;
        # 2 outside the root's part.
        expected = {"fork": 0, "transfer": 28, "wait": 0, "local sort": 57, "merge": 13,
                    "other": 2}
        self.assertEqual({phase: round(value * 1e6, 6) for phase, value in seconds.items()},
                         expected)
        self.assertAlmostEqual(sum(seconds.values()), 100e-6)

    def test_tree_order_is_depth_first(self):
        self.assertEqual(compare.tree_order(["R", "LR", "root", "L", "RL", "LL"]),
                         ["root", "L", "LL", "LR", "R", "RL"])

    def test_the_picture_and_the_table_of_a_configuration(self):
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            self.skipTest("matplotlib is missing")
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "small.json"), "w") as out:
            json.dump(SMALL_TRACE, out)
        seconds = compare.where_time_goes(SMALL_TRACE)
        summary = {"size": 10, "depth": 1, "min_size": 0, "seed": 1, "cpus": 2,
                   "timeline": {"pipe": {"trace": "small.json", "seconds": seconds}}}
        args = argparse.Namespace(out=folder)
        [picture] = compare.write_timelines([summary], args, plt)
        self.assertEqual(os.path.basename(picture), "timeline_n10_d1_m0_s1_c2.png")
        with open(picture, "rb") as source:
            self.assertEqual(source.read(8), b"\x89PNG\r\n\x1a\n")
        table = compare.format_time_goes([summary])
        self.assertIn("size=10 depth=1 min_size=0 seed=1 cpus=2", table)
        self.assertRegex(table, r"pipe +0\.00 \( *0%\) +0\.03 \( *28%\) +0\.00 \( *0%\) +"
                                r"0\.06 \( *57%\) +0\.01 \( *13%\) +0\.00 \( *2%\) +0\.10")


class Formats(unittest.TestCase):
    def test_milliseconds_have_three_digits_and_no_exponent(self):
        for seconds, text in [(0.0123, "12.3"), (0.9995, "1000"), (0.99949, "999"),
                              (1.5, "1500"), (0.0000125, "0.0125")]:
            with self.subTest(seconds=seconds):
                self.assertEqual(compare.format_ms(seconds), text)

    def test_a_cpu_count_that_is_every_usable_cpu_is_all(self):
        usable = len(os.sched_getaffinity(0))
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        # Any executable will do: nothing runs.
        args = compare.parse_arguments(["--cpus", f"{usable},all", "--out", folder,
                                        "--runner", sys.executable,
                                        "--program", f"x={sys.executable}"])
        self.assertEqual([cpus[0] for cpus in args.cpu_sets], [usable])


class Grid(unittest.TestCase):
    def test_lists_and_ranges(self):
        self.assertEqual(compare.parse_grid("1e5,1e6,1e7"), [100000, 1000000, 10000000])
        self.assertEqual(compare.parse_grid("0-4"), [0, 1, 2, 3, 4])
        self.assertEqual(compare.parse_grid("3,1-2,3"), [3, 1, 2])
        self.assertEqual(compare.parse_grid("2.5e3"), [2500])
        self.assertEqual(compare.parse_grid("18446744073709551615"), [2 ** 64 - 1])

    def test_malformed_grids(self):
        for text in ["", "a", "1,,2", "4-2", "1.5", "1e", "-1", "1-", "2.5e0", "1e400"]:
            with self.subTest(text=text):
                with self.assertRaises(ValueError):
                    compare.parse_grid(text)

    def test_huge_ranges_are_refused_before_they_expand(self):
        with self.assertRaises(OverflowError):
            compare.parse_grid("1-1e18")


def alive(pid):
    """True while pid runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as source:
            return source.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except OSError:
        return False


def write_program(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w") as out:
        out.write("#!/bin/sh\n" + textwrap.dedent(body))
    os.chmod(path, stat.S_IRWXU)
    return path


# A stand-in that answers like the real programs: $2 size, $4 depth, $6 min_size.
GOOD = ('echo "STAT: program={label} size=$2 depth=$4 min_size=$6 valid=1 '
        'time={time} sec" >&2\n')


def good(label, seconds=0.25):
    return GOOD.format(label=label, time=seconds)


@unittest.skipUnless(RUNNER, "RUNNER names the built run_measured helper")
class FakePrograms(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.out = os.path.join(self.folder, "out")
        self.pipe = write_program(self.folder, "pipe", good("pipe"))

    def sweep_with(self, shm_body, *extra):
        shm = write_program(self.folder, "shm", shm_body)
        return run_tool("--program", f"pipe={self.pipe}", "--program", f"shm={shm}",
                        "--sizes", "10", "--depths", "0-2", "--repetitions", "2",
                        "--warmup", "0", "--no-plots", "--out", self.out, *extra)

    def sweep_until(self, marker, shm, *extra):
        """The tool sweeping pipe and shm over depths 0 to 2, started in the
        background, once the file marker exists."""
        tool = subprocess.Popen(
            [sys.executable, TOOL, "--runner", RUNNER, "--program", f"pipe={self.pipe}",
             "--program", f"shm={shm}", "--sizes", "10", "--depths", "0-2", "--warmup", "0",
             "--no-plots", "--out", self.out, *extra],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        while not os.path.exists(marker):
            if tool.poll() is not None:
                self.fail(f"the tool ended first: {tool.communicate()}")
            time.sleep(0.01)
        return tool

    def summary(self, folder=None):
        with open(os.path.join(folder or self.out, "summary.json")) as source:
            return json.load(source)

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
            ("killed", 'if [ "$4" = 1 ]; then kill -9 $$; fi\n', "ended by SIGKILL"),
            ("real-time signal", 'if [ "$4" = 1 ]; then kill -35 $$; fi\n', "ended by signal 35"),
            ("another run's line", 'if [ "$4" = 1 ]; then echo "STAT: program=shm size=$2 '
                                   'depth=0 min_size=$6 valid=1 time=0.5 sec" >&2; exit; fi\n',
             "does not match the run"),
            ("label changes", 'if [ "$4" = 1 ]; then echo "STAT: program=pipe size=$2 '
                              'depth=$4 min_size=$6 valid=1 time=0.5 sec" >&2; exit; fi\n',
             "does not match the run"),
            ("negative time", 'if [ "$4" = 1 ]; then echo "STAT: program=shm size=$2 '
                              'depth=$4 min_size=$6 valid=1 time=-1 sec" >&2; exit; fi\n',
             "malformed report line"),
            ("time beyond the run", 'if [ "$4" = 1 ]; then echo "STAT: program=shm size=$2 '
                                    'depth=$4 min_size=$6 valid=1 time=1e+300 sec" >&2; exit; '
                                    'fi\n',
             "report time 1e+300 s is longer than the run may last"),
        ]
        for name, failing, message in cases:
            with self.subTest(name=name):
                result = self.sweep_with(failing + good("shm"))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("FAILED size=10 depth=1 min_size=4096 seed=1337", result.stderr)
                self.assertIn(message, result.stderr)
                self.assertIn("--size 10 --depth 1 --min-size 4096 --seed 1337", result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                summary = self.summary()
                self.assertEqual([s["depth"] for s in summary["summary"]], [0, 2])
                self.assertEqual(len(summary["failures"]), 1)
                with open(os.path.join(self.out, "runs.csv")) as source:
                    self.assertEqual({row["depth"] for row in csv.DictReader(source)}, {"0", "2"})

    def test_timeout_bounds_a_run_that_closes_its_standard_error(self):
        started = time.monotonic()
        result = self.sweep_with('if [ "$4" = 1 ]; then exec 2>&-; sleep 60; fi\n' + good("shm"),
                                 "--timeout", "1")
        self.assertLess(time.monotonic() - started, 30)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("no end after 1 s; killed", result.stderr)

    def test_a_run_that_floods_its_standard_error_costs_the_tool_little_memory(self):
        flood = 'if [ "$4" = 1 ]; then head -c 300000000 /dev/zero >&2; exit; fi\n'
        shm = write_program(self.folder, "shm", flood + good("shm"))
        tool = subprocess.Popen(
            [sys.executable, TOOL, "--runner", RUNNER, "--program", f"pipe={self.pipe}",
             "--program", f"shm={shm}", "--sizes", "10", "--depths", "0-2", "--repetitions",
             "1", "--warmup", "0", "--no-plots", "--out", self.out],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        err = tool.stderr.read()
        tool.stderr.close()
        _, status, usage = os.wait4(tool.pid, 0)
        tool.returncode = os.waitstatus_to_exitcode(status)
        peak_mib = usage.ru_maxrss / 1024
        self.assertEqual(tool.returncode, 1, err[:1000])
        self.assertIn("300000000 bytes on standard error, expected one report line", err)
        self.assertLess(peak_mib, 150)

    def test_a_helper_ended_by_a_signal_is_named(self):
        runner = write_program(self.folder, "runner", "kill -9 $$\n")
        result = subprocess.run([sys.executable, TOOL, "--runner", runner, "--program",
                                 f"pipe={self.pipe}", "--sizes", "10", "--depths", "0",
                                 "--repetitions", "1", "--warmup", "0", "--no-plots", "--out",
                                 self.out], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("the run_measured helper was ended by SIGKILL", result.stderr)

    def test_nothing_of_a_run_outlives_the_tool_or_its_timeout(self):
        # At depth 1 the program starts a child, a daemon in a session of its
        # own, and waits.
        pids = os.path.join(self.folder, "pids")
        hang = (f'if [ "$4" = 1 ]; then sleep 300 & '
                f'setsid sh -c "echo \\$\\$ > {pids}.daemon; exec sleep 300" & '
                f'while [ ! -s {pids}.daemon ]; do sleep 0.01; done; '
                f'echo $$ $(cat {pids}.daemon) > {pids}.tmp; mv {pids}.tmp {pids}; wait; fi\n')
        shm = write_program(self.folder, "shm", hang + good("shm"))
        endings = [("timeout", None), *((signum.name, signum) for signum in (
            signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM, signal.SIGKILL))]
        endings.append(("SIGRTMIN+2", signal.SIGRTMIN + 2))
        for name, signum in endings:
            with self.subTest(ending=name):
                for path in (pids, pids + ".daemon"):
                    if os.path.exists(path):
                        os.unlink(path)
                tool = self.sweep_until(pids, shm, "--repetitions", "1",
                                        "--timeout", "60" if signum else "2")
                with open(pids) as source:
                    program, daemon = (int(word) for word in source.read().split())
                self.assertNotEqual(os.getsid(daemon), os.getsid(program))
                if signum is not None:
                    tool.send_signal(signum)
                _, err = tool.communicate(timeout=60)
                if signum is None:
                    self.assertIn("no end after 2 s; killed", err)
                # The helper ends the tree when the tool does, within its grace.
                deadline = time.monotonic() + 30
                while alive(program) or alive(daemon):
                    self.assertLess(time.monotonic(), deadline, f"left alive: {err}")
                    time.sleep(0.01)

    def test_a_known_program_must_write_its_own_label(self):
        corvail = write_program(self.folder, "corvail", good("shm"))
        result = run_tool("--program", f"pipe={corvail}", "--sizes", "10", "--depths", "0",
                          "--repetitions", "1", "--no-plots", "--out", self.out)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("does not match the run", result.stderr)

    def test_every_bad_argument_is_refused_before_anything_runs(self):
        not_executable = os.path.join(self.folder, "plain")
        with open(not_executable, "w") as out:
            out.write("#!/bin/sh\n")
        a_file = os.path.join(self.folder, "a-file")
        with open(a_file, "w"):
            pass
        marker = os.path.join(self.folder, "ran")
        spy = write_program(self.folder, "spy", f"touch {marker}\n" + good("shm"))
        too_many = [arg for i in range(11) for arg in ("--program", f"p{i}={spy}")]
        for args, message in [
            (["--bogus"], "unrecognized arguments"),
            (["--sizes", "1e5,x"], "malformed list"),
            (["--depths", "4-2"], "malformed list"),
            (["--sizes", "0"], "0 is outside 1 to 2147483648"),
            (["--sizes", "2147483649"], "2147483649 is outside 1 to 2147483648"),
            (["--depths", "2147483648"], "2147483648 is outside 0 to 2147483647"),
            (["--seeds", "18446744073709551616"], "is outside 0 to 18446744073709551615"),
            (["--min-sizes", "18446744073709551616"], "is outside 0 to 18446744073709551615"),
            (["--sizes", "1e5-1e6"], "more than 10000 values"),
            (["--sizes", "1-1e9"], "more than 10000 values"),
            (["--sizes", "1-100", "--depths", "0-200"], "20100 configurations, more than 10000"),
            (["--repetitions", "0"], "--repetitions must be at least 1"),
            (["--repetitions", "x"], "invalid int value"),
            (["--warmup", "-1"], "--warmup must not be negative"),
            (["--timeout", "nan"], "--timeout must be a finite number"),
            (["--timeout", "inf"], "--timeout must be a finite number"),
            (["--timeout", "0"], "--timeout must be a finite number"),
            (["--sample-ms", "-1"], "--sample-ms must be between"),
            (["--cpus", "0"], "0 is not a count of CPUs"),
            (["--cpus", "100000"], "CPUs this tool may use"),
            (["--out", a_file], "exists and is not a folder"),
            (["--out", "/dev/null/x"], "cannot be written"),
            (["--program", os.path.join(self.folder, "missing")], "use NAME=COMMAND"),
            (["--program", f"x={os.path.join(self.folder, 'missing')}"], "does not exist"),
            (["--program", f"x={not_executable}"], "is not executable"),
            (["--program", "x=no-such-command-here"], "is not found on PATH"),
            (["--program", "x="], "the command is empty"),
            (["--program", f"x={spy}", "--program", f"x={spy}"], "x is given twice"),
            (too_many, "at most 10 programs"),
            (["--programs", "pipe,bogus"], "'bogus' is not one of pipe, shm, std"),
            (["--reference", "nobody"], "nobody is not one of pipe, shm"),
            (["--fail-on-slower"], "--fail-on-slower needs --baseline"),
            (["--baseline", self.folder], "cannot read"),
        ]:
            with self.subTest(args=args):
                programs = [] if "--program" in args else ["--program", f"pipe={self.pipe}",
                                                           "--program", f"shm={spy}"]
                result = run_tool(*programs, "--out", self.out, *args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(marker))

    def test_a_signal_to_the_tool_ends_the_run_keeps_finished_rows_and_leaves_nothing(self):
        pid_file = os.path.join(self.folder, "pid")
        # Depth 0 completes; at depth 1 the program starts a child and waits.
        hang = (f'if [ "$4" = 1 ]; then sleep 300 & echo $$ > {pid_file}.tmp; '
                f'mv {pid_file}.tmp {pid_file}; wait; fi\n')
        shm = write_program(self.folder, "shm", hang + good("shm"))
        for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=signum.name):
                if os.path.exists(pid_file):
                    os.unlink(pid_file)
                tool = self.sweep_until(pid_file, shm, "--repetitions", "2")
                with open(pid_file) as source:
                    program = int(source.read())
                session = os.getsid(program)
                self.assertTrue(compare.session_members(session))
                tool.send_signal(signum)
                _, err = tool.communicate(timeout=60)
                self.assertEqual(tool.returncode, 128 + signum, err)
                self.assertIn(f"ended by {signum.name}; 1 completed configuration(s)", err)
                self.assertEqual(compare.session_members(session), [])
                with open(os.path.join(self.out, "runs.csv")) as source:
                    rows = list(csv.DictReader(source))
                self.assertEqual({(row["depth"], row["program"]) for row in rows},
                                 {("0", "pipe"), ("0", "shm")})
                self.assertEqual([s["depth"] for s in self.summary()["summary"]], [0])

    def test_baseline_marks_a_program_made_twice_as_slow(self):
        first = os.path.join(self.folder, "first")
        shm = write_program(self.folder, "shm", good("shm", 0.25))
        common = ["--program", f"pipe={self.pipe}", "--program", f"shm={shm}", "--sizes", "10",
                  "--depths", "0-1", "--repetitions", "3", "--no-plots"]
        self.assertEqual(run_tool(*common, "--out", first).returncode, 0)
        write_program(self.folder, "shm", good("shm", 0.5))
        result = run_tool(*common, "--out", self.out, "--baseline", first, "--fail-on-slower")
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn("2 configuration(s) slower", result.stderr)
        self.assertIn("shm:slower", result.stdout)
        for entry in self.summary()["summary"]:
            self.assertEqual(entry["baseline"]["shm"]["verdict"], "slower")
            self.assertEqual(entry["baseline"]["shm"]["ratio"], 2.0)
            self.assertEqual(entry["baseline"]["pipe"]["verdict"], "same")
        # Without --fail-on-slower the change is marked, not an error.
        self.assertEqual(run_tool(*common, "--out", self.out, "--baseline", first).returncode, 0)

    def test_a_baseline_with_nothing_in_common_or_another_command_says_so(self):
        first = os.path.join(self.folder, "first")
        common = ["--program", f"pipe={self.pipe}", "--depths", "0", "--repetitions", "1",
                  "--warmup", "0", "--no-plots"]
        self.assertEqual(run_tool(*common, "--sizes", "10", "--out", first).returncode, 0)
        apart = [*common, "--sizes", "20", "--out", self.out, "--baseline", first]
        result = run_tool(*apart)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("no configuration and program in common; nothing was compared",
                      result.stderr)
        # A gate that compared nothing must not pass.
        self.assertEqual(run_tool(*apart, "--fail-on-slower").returncode, 1)
        other = write_program(self.folder, "other", good("pipe"))
        result = run_tool("--program", f"pipe={other}", *common[2:], "--sizes", "10",
                          "--out", self.out, "--baseline", first)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"--baseline: pipe ran '{self.pipe}' there and '{other}' here",
                      result.stderr)

    def test_programs_by_label_name_the_release_build(self):
        build = compare.DEFAULT_BUILD
        self.assertEqual(compare.built_programs("pipe,mmap,thread"),
                         [f"pipe={build}/corvail", f"mmap={build}/mmapsort",
                          f"thread={build}/threadsort"])
        specs = compare.built_programs("all")
        self.assertEqual([spec.partition("=")[0] for spec in specs][:8],
                         ["pipe", "shm", "std", "socket", "splice", "cma", "mmap", "thread"])
        for spec in specs[8:]:
            # tarnwick, where it is built, on this host alone.
            self.assertEqual(spec, f"mpi={compare.ROOT}/bench/onehost --np 15 -- {build}/tarnwick")

    def test_three_programs_in_one_sweep(self):
        std = write_program(self.folder, "std", good("std", 0.5))
        shm = write_program(self.folder, "shm", good("shm", 0.125))
        result = run_tool("--program", f"pipe={self.pipe}", "--program", f"shm={shm}",
                          "--program", f"std={std}", "--reference", "std", "--sizes", "10,20",
                          "--depths", "0", "--repetitions", "2", "--out", self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        header = next(line for line in result.stdout.splitlines()
                      if line.startswith("size")).split()
        self.assertEqual(header[:8], ["size", "depth", "pipe", "ms", "±", "shm", "ms", "±"])
        self.assertIn("pipe/std", header)
        self.assertIn("shm/std", header)
        self.assertLessEqual(max(len(line) for line in result.stdout.splitlines()[1:]), 100)
        entry = self.summary()["summary"][0]
        self.assertEqual(set(entry["programs"]), {"pipe", "shm", "std"})
        self.assertEqual(entry["ratios"]["pipe"]["ratio"], 0.5)
        self.assertEqual(entry["ratios"]["shm"]["ratio"], 0.25)
        with open(os.path.join(self.out, "runs.csv")) as source:
            rows = list(csv.DictReader(source))
        self.assertEqual(len(rows), 2 * 3 * 2)

        def order(round_number):
            chosen = [row for row in rows if row["size"] == "10" and row["round"] == round_number]
            return [row["program"] for row in sorted(chosen, key=lambda row: row["position"])]

        # Rounds alternate their order.
        self.assertEqual(order("0"), ["pipe", "shm", "std"])
        self.assertEqual(order("1"), ["std", "shm", "pipe"])

    def test_only_files_of_its_own_names_are_replaced(self):
        os.makedirs(self.out)
        for name in ("time_vs_depth_m1.png", "notes.txt"):
            with open(os.path.join(self.out, name), "w") as out:
                out.write("old")
        result = self.sweep_with('exit 1\n')
        self.assertEqual(result.returncode, 1)
        self.assertEqual(sorted(os.listdir(self.out)),
                         ["notes.txt", "runs.csv", "runs.json", "summary.csv", "summary.json",
                          "summary.md"])
        # Every configuration failed, and the CSVs still have their headers.
        for name in ("runs.csv", "summary.csv"):
            with open(os.path.join(self.out, name)) as source:
                self.assertTrue(source.readline().startswith("size,depth,min_size,seed,cpus"))


@unittest.skipUnless(RUNNER and os.environ.get("TOUCH_MEMORY"),
                     "RUNNER and TOUCH_MEMORY name the built helpers")
class Memory(unittest.TestCase):
    def test_figures_of_a_program_that_touches_64_mib(self):
        out = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, out, True)
        # touch_memory's child holds --size MiB for --depth ms.
        result = run_tool("--program", f"fake={os.environ['TOUCH_MEMORY']}", "--sizes", "64",
                          "--depths", "400", "--repetitions", "1", "--warmup", "0",
                          "--no-plots", "--out", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(out, "runs.csv")) as source:
            run = next(csv.DictReader(source))
        for key in ("peak_kib", "tree_kib"):
            with self.subTest(figure=key):
                self.assertGreaterEqual(int(run[key]), 64 * 1024)
                self.assertLessEqual(int(run[key]), 64 * 1024 * 1.05)
        self.assertGreater(int(run["tree_samples"]), 10)
        self.assertGreaterEqual(int(run["minflt"]), 64 * 1024 // 4)


@unittest.skipUnless(RUNNER and os.environ.get("CORVAIL") and os.environ.get("DRENMOOR"),
                     "RUNNER, CORVAIL and DRENMOOR name the built programs")
class EndToEnd(unittest.TestCase):
    def test_tiny_sweep_writes_every_export(self):
        out = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, out, True)
        result = run_tool("--program", f"pipe={os.environ['CORVAIL']}",
                          "--program", f"shm={os.environ['DRENMOOR']}",
                          "--sizes", "1000,20000", "--depths", "0-1", "--cpus", "1,all",
                          "--repetitions", "2", "--out", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("pipe/shm", result.stdout)
        self.assertLessEqual(max(len(line) for line in result.stdout.splitlines()[1:]), 100)
        with open(os.path.join(out, "runs.csv")) as source:
            runs = list(csv.DictReader(source))
        self.assertEqual(len(runs), 2 * 2 * 2 * 2 * 2)  # cpus x sizes x depths x programs x reps
        self.assertTrue(all(float(run["time"]) > 0 and int(run["peak_kib"]) > 0 for run in runs))
        self.assertEqual({run["affinity"] for run in runs if run["cpus"] == "1"},
                         {str(min(os.sched_getaffinity(0)))})
        with open(os.path.join(out, "summary.json")) as source:
            summary = json.load(source)
        self.assertEqual(len(summary["summary"]), 8)
        self.assertEqual(summary["failures"], [])
        for key in ("cpu", "usable_cpus", "tool_affinity", "memory", "kernel", "load_before",
                    "load_after", "pipe_max_size", "shmmax", "transparent_hugepage", "date",
                    "arguments", "tree_sample_ms"):
            self.assertIn(key, summary["context"])
        self.assertIsNotNone(summary["context"]["load_after"])
        self.assertNotEqual(summary["context"]["programs"]["pipe"]["build"], "unknown")
        with open(os.path.join(out, "summary.md")) as source:
            markdown = source.read().splitlines()
        self.assertEqual(len(markdown), 2 + 8)
        self.assertTrue(markdown[0].startswith("| size | depth | cpus |"))
        try:
            import matplotlib.image
        except ImportError:
            self.assertIn("cannot import matplotlib", result.stderr)
            return
        usable = len(os.sched_getaffinity(0))
        pictures = sorted(name for name in os.listdir(out) if name.endswith(".png"))
        self.assertEqual(pictures, sorted([
            "ratio_vs_size_c1.png", f"ratio_vs_size_c{usable}.png", "scaling_n1000.png",
            "scaling_n20000.png",
            "time_vs_depth_c1.png", f"time_vs_depth_c{usable}.png"]))
        for name in pictures:
            path = os.path.join(out, name)
            with open(path, "rb") as image:
                self.assertEqual(image.read(8), b"\x89PNG\r\n\x1a\n")
            self.assertGreater(matplotlib.image.imread(path).shape[0], 100)

    def test_timeline_adds_traced_runs_outside_the_statistics(self):
        out = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, out, True)
        result = run_tool("--program", f"pipe={os.environ['CORVAIL']}",
                          "--program", f"shm={os.environ['DRENMOOR']}", "--sizes", "20000",
                          "--depths", "1", "--repetitions", "2", "--warmup", "0", "--timeline",
                          "--out", out)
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
            # The phases of the critical path add up to the traced sort.
            [sort] = [e for e in events if e["ph"] == "X" and e["cat"] == "run"]
            self.assertAlmostEqual(sum(entry["seconds"].values()), sort["dur"] / 1e6, places=6)
        with open(os.path.join(out, "summary.md")) as source:
            self.assertIn("Where the time goes, size=20000 depth=1", source.read())
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            return
        self.assertIn("timeline_n20000_d1_m4096_s1337_c", " ".join(os.listdir(out)))


if __name__ == "__main__":
    unittest.main()
