"""One run through the helper: every way a run can fail is named and the
sweep goes on, a run is bounded, and nothing of it outlives the tool; the
helper's memory figures and its own failures."""

import csv
import json
import os
import signal
import subprocess
import sys
import time
import unittest
from typing import Any, Optional

from forkbench.processes import Held, end_session, reap_adopted, session_members

from .helpers import (QUICK, RUNNER, TOOL, alive, good, run_tool, temporary_folder,
                      write_program)


# Signals that end the tool, a sample of each kind: those a terminal or
# a service manager sends, those a user may, and a real-time one.
ENDING_SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGUSR1,
                  signal.SIGRTMIN)


@unittest.skipUnless(RUNNER, "RUNNER names the built run_measured helper")
class FakePrograms(unittest.TestCase):
    def setUp(self) -> None:
        self.folder = temporary_folder(self)
        self.out = os.path.join(self.folder, "out")
        self.pipe = write_program(self.folder, "pipe", good("pipe"))

    def sweep_with(self, shm_body: str, *extra: str) -> subprocess.CompletedProcess[str]:
        shm = write_program(self.folder, "shm", shm_body)
        return run_tool("--program", f"pipe={self.pipe}", "--program", f"shm={shm}",
                        "--sizes", "10", "--depths", "0-2", "--repetitions", "2",
                        "--warmup", "0", "--no-plots", "--out", self.out, *QUICK, *extra)

    def sweep_until(self, marker: str, shm: str, *extra: str) -> subprocess.Popen[str]:
        """The tool sweeping pipe and shm over depths 0 to 2, started in the
        background, once the file marker exists."""
        tool = subprocess.Popen(
            [sys.executable, TOOL, "--runner", RUNNER, "--program", f"pipe={self.pipe}",
             "--program", f"shm={shm}", "--sizes", "10", "--depths", "0-2", "--warmup", "0",
             "--no-plots", "--out", self.out, *QUICK, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        while not os.path.exists(marker):
            if tool.poll() is not None:
                self.fail(f"the tool ended first: {tool.communicate()}")
            time.sleep(0.01)
        return tool

    def summary(self) -> dict[str, Any]:
        with open(os.path.join(self.out, "summary.json")) as source:
            summary: dict[str, Any] = json.load(source)
        return summary

    def test_each_failing_configuration_is_named_and_the_sweep_goes_on(self) -> None:
        cases = [
            ("invalid", 'if [ "$4" = 1 ]; then echo "STAT: program=shm size=$2 depth=$4 '
                        'min_size=$6 valid=0 time=0.5 sec" >&2; exit 3; fi\n',
             "exit status 3"),
            ("malformed", 'if [ "$4" = 1 ]; then echo "STAT: program=shm size=$2" >&2; exit 0; fi\n',
             "malformed report line"),
            ("error", 'if [ "$4" = 1 ]; then echo "ERROR: left child failed" >&2; exit 1; fi\n',
             "exit status 1; it said 'ERROR: left child failed'"),
            ("silent", 'if [ "$4" = 1 ]; then exit 0; fi\n', "0 lines on standard error"),
            ("a launcher's line", 'if [ "$4" = 1 ]; then echo "onehost: not contained" >&2; '
                                  'echo "STAT: program=shm size=$2 depth=$4 min_size=$6 '
                                  'valid=1 time=0.5 sec" >&2; exit 0; fi\n',
             "2 lines on standard error, expected one report line; the other is "
             "'onehost: not contained'"),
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

    def test_timeout_bounds_a_run_that_closes_its_standard_error(self) -> None:
        started = time.monotonic()
        result = self.sweep_with('if [ "$4" = 1 ]; then exec 2>&-; sleep 60; fi\n' + good("shm"),
                                 "--timeout", "1")
        self.assertLess(time.monotonic() - started, 30)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("no end after 1 s; killed", result.stderr)

    def test_a_run_that_floods_its_standard_error_costs_the_tool_little_memory(self) -> None:
        flood = 'if [ "$4" = 1 ]; then head -c 300000000 /dev/zero >&2; exit; fi\n'
        shm = write_program(self.folder, "shm", flood + good("shm"))
        tool = subprocess.Popen(
            [sys.executable, TOOL, "--runner", RUNNER, "--program", f"pipe={self.pipe}",
             "--program", f"shm={shm}", "--sizes", "10", "--depths", "0-2", "--repetitions",
             "1", "--warmup", "0", "--no-plots", "--out", self.out, *QUICK],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        assert tool.stderr is not None  # started with stderr=PIPE
        err = tool.stderr.read()
        tool.stderr.close()
        _, status, usage = os.wait4(tool.pid, 0)
        tool.returncode = os.waitstatus_to_exitcode(status)
        peak_mib = usage.ru_maxrss / 1024
        self.assertEqual(tool.returncode, 1, err[:1000])
        self.assertIn("300000000 bytes on standard error, expected one report line", err)
        self.assertLess(peak_mib, 150)

    def test_a_helper_ended_by_a_signal_is_named(self) -> None:
        runner = write_program(self.folder, "runner", "kill -9 $$\n")
        result = subprocess.run([sys.executable, TOOL, "--runner", runner, "--program",
                                 f"pipe={self.pipe}", "--sizes", "10", "--depths", "0",
                                 "--repetitions", "1", "--warmup", "0", "--no-plots", "--out",
                                 self.out, *QUICK], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("the run_measured helper was ended by SIGKILL", result.stderr)

    def test_nothing_of_a_run_outlives_the_tool_or_its_timeout(self) -> None:
        # At depth 1 the program starts a child, a daemon in a session of its
        # own, and waits.
        pids = os.path.join(self.folder, "pids")
        hang = (f'if [ "$4" = 1 ]; then sleep 300 & '
                f'setsid sh -c "echo \\$\\$ > {pids}.daemon; exec sleep 300" & '
                f'while [ ! -s {pids}.daemon ]; do sleep 0.01; done; '
                f'echo $$ $(cat {pids}.daemon) > {pids}.tmp; mv {pids}.tmp {pids}; wait; fi\n')
        shm = write_program(self.folder, "shm", hang + good("shm"))
        # Each ending: its name, and the signal sent to the tool (None: its timeout).
        endings: list[tuple[str, Optional[int]]] = [
            ("timeout", None), *((signum.name, signum) for signum in (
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

    def test_a_signal_to_the_tool_ends_the_run_prints_what_completed_and_leaves_nothing(self) -> None:
        pid_file = os.path.join(self.folder, "pid")
        # Depth 0 completes; at depth 1 the program starts a child and waits.
        hang = (f'if [ "$4" = 1 ]; then sleep 300 & echo $$ > {pid_file}.tmp; '
                f'mv {pid_file}.tmp {pid_file}; wait; fi\n')
        shm = write_program(self.folder, "shm", hang + good("shm"))
        for signum in ENDING_SIGNALS:
            with self.subTest(signal=signum.name):
                if os.path.exists(pid_file):
                    os.unlink(pid_file)
                tool = self.sweep_until(pid_file, shm, "--repetitions", "2")
                with open(pid_file) as source:
                    program = int(source.read())
                session = os.getsid(program)
                self.assertTrue(session_members(session))
                tool.send_signal(signum)
                out, err = tool.communicate(timeout=60)
                self.assertEqual(tool.returncode, 128 + signum, err)
                self.assertIn(f"ended by {signum.name}; 1 completed configuration(s)", err)
                self.assertNotIn("Traceback", err)
                self.assertEqual(session_members(session), [])
                # The table of what completed.
                self.assertRegex(out, r"(?m)^ +10 +0 +250 +- +250 +- +1\.00")
                with open(os.path.join(self.out, "runs.csv")) as source:
                    rows = list(csv.DictReader(source))
                self.assertEqual({(row["depth"], row["program"]) for row in rows},
                                 {("0", "pipe"), ("0", "shm")})
                self.assertEqual([s["depth"] for s in self.summary()["summary"]], [0])
                for name in ("runs.json", "report.html"):
                    self.assertTrue(os.path.exists(os.path.join(self.out, name)), name)

    def test_a_signal_while_the_plots_are_drawn_writes_the_rest(self) -> None:
        # A stand-in matplotlib ahead of Debian's on the path: its import
        # says it has begun, then waits for the signal.
        modules = os.path.join(self.folder, "modules")
        os.makedirs(os.path.join(modules, "matplotlib"))
        marker = os.path.join(self.folder, "importing")
        with open(os.path.join(modules, "matplotlib", "__init__.py"), "w") as module:
            module.write(f"import time\nopen({marker!r}, 'w').close()\ntime.sleep(300)\n")
        shm = write_program(self.folder, "shm", good("shm"))
        for signum in ENDING_SIGNALS:
            with self.subTest(signal=signum.name):
                if os.path.exists(marker):
                    os.unlink(marker)
                tool = subprocess.Popen(
                    [sys.executable, TOOL, "--runner", RUNNER, "--program", f"pipe={self.pipe}",
                     "--program", f"shm={shm}", "--sizes", "10", "--depths", "0",
                     "--repetitions", "1", "--warmup", "0", "--quiet", "--interference", "100",
                     "--out", self.out, *QUICK],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                    env=dict(os.environ, PYTHONPATH=modules))
                while not os.path.exists(marker):
                    if tool.poll() is not None:
                        self.fail(f"the tool ended first: {tool.communicate()}")
                    time.sleep(0.01)
                tool.send_signal(signum)
                out, err = tool.communicate(timeout=60)
                self.assertEqual(tool.returncode, 128 + signum, err)
                self.assertEqual(err, f"compare: ended by {signum.name}; 1 completed "
                                      f"configuration(s) written to {self.out}\n")
                self.assertIn("verdict: size=10 depth=0", out)
                for name in ("runs.json", "report.html", "summary.json"):
                    self.assertTrue(os.path.exists(os.path.join(self.out, name)), name)
                self.assertEqual([s["depth"] for s in self.summary()["summary"]], [0])

    def test_a_second_sweep_into_a_folder_in_use_is_refused(self) -> None:
        marker = os.path.join(self.folder, "waiting")
        # Depth 0 completes; at depth 1 the program says it waits, and waits.
        hang = (f'if [ "$4" = 1 ]; then echo $$ > {marker}.tmp; mv {marker}.tmp {marker}; '
                'sleep 300; fi\n')
        shm = write_program(self.folder, "shm", hang + good("shm"))
        first = self.sweep_until(marker, shm, "--repetitions", "1")
        with open(marker) as source:
            program = int(source.read())
        second = ["--program", f"pipe={self.pipe}", "--sizes", "10", "--depths", "0",
                  "--repetitions", "1", "--no-plots", "--out", self.out, *QUICK]
        result = run_tool(*second)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(result.stderr, f"compare: --out: {self.out} is in use by another "
                                        "sweep; nothing ran\n")
        # The first sweep's files are its own still.
        with open(os.path.join(self.out, "runs.csv")) as source:
            self.assertEqual({row["program"] for row in csv.DictReader(source)}, {"pipe", "shm"})
        # However the first ends, the folder is free after it.
        first.kill()
        first.communicate(timeout=60)
        deadline = time.monotonic() + 30
        while alive(program):
            self.assertLess(time.monotonic(), deadline, "the waiting program outlived the tool")
            time.sleep(0.01)
        result = run_tool(*second)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_signal_while_the_context_is_read_ends_the_tool_in_one_line(self) -> None:
        # The context asks the compiler named in the CMake cache beside a
        # program for its version; this one says it was asked, then waits.
        build = os.path.join(self.folder, "build")
        os.makedirs(build)
        marker = os.path.join(self.folder, "asked")
        compiler = write_program(self.folder, "cc", f"touch {marker}\nexec sleep 300\n")
        with open(os.path.join(build, "CMakeCache.txt"), "w") as cache:
            cache.write(f"CMAKE_CXX_COMPILER:FILEPATH={compiler}\n")
        program = write_program(build, "pipe", good("pipe"))
        tool = subprocess.Popen(
            [sys.executable, TOOL, "--runner", RUNNER, "--program", f"pipe={program}",
             "--sizes", "10", "--depths", "0", "--no-plots", "--out", self.out, *QUICK],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert tool.stderr is not None  # started with stderr=PIPE
        while not os.path.exists(marker):
            self.assertIsNone(tool.poll(), tool.stderr.read() if tool.poll() is not None else "")
            time.sleep(0.01)
        tool.send_signal(signal.SIGINT)
        out, err = tool.communicate(timeout=60)
        self.assertEqual(tool.returncode, 128 + signal.SIGINT, err)
        self.assertEqual(err, "compare: ended by SIGINT before the first run\n")
        self.assertEqual(out, "")

    @unittest.skipUnless(os.geteuid() == 0, "runs the tool as user nobody")
    def test_a_start_the_system_refuses_fails_its_configuration_and_the_sweep_goes_on(
            self) -> None:
        # The tool runs as nobody; the first run at size 20 lowers the tool's
        # limit of nobody's processes to 1, which nobody's processes (the
        # tool at least) already reach: from then on every start is refused.
        nobody = 65534
        lower = ("import resource, sys\n"
                 "with open(f'/proc/{sys.argv[1]}/stat') as stat:\n"
                 "    tool = int(stat.read().rsplit(')', 1)[1].split()[1])\n"
                 "resource.prlimit(tool, resource.RLIMIT_NPROC, (1, 1))\n")
        pipe = write_program(self.folder, "limiting",
                             f'[ "$2" = 20 ] && python3 -c "{lower}" $PPID\n' + good("pipe"))
        os.chmod(self.folder, 0o755)
        os.chmod(pipe, 0o755)
        os.mkdir(self.out)
        os.chown(self.out, nobody, nobody)
        result = subprocess.run(
            [TOOL, "--runner", RUNNER, "--program", f"pipe={pipe}", "--sizes",
             "10,20,30", "--depths", "0", "--repetitions", "2", "--warmup", "0",
             "--memory-runs", "0", "--no-plots", "--out", self.out, *QUICK],
            capture_output=True, text=True, timeout=300, user=nobody, group=nobody,
            extra_groups=[])
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        refused = "cannot start a run: the system refused a new process (EAGAIN)"
        for size in (20, 30):
            self.assertIn(f"compare: FAILED size={size} depth=0 min_size=4096 seed=1337 cpus=",
                          result.stderr)
        self.assertEqual(result.stderr.count(f": {refused}\n"), 2, result.stderr)
        summary = self.summary()
        self.assertEqual([s["size"] for s in summary["summary"]], [10])
        self.assertEqual([f["message"] for f in summary["failures"]], [refused, refused])

    def test_a_known_program_must_write_its_own_label(self) -> None:
        corvail = write_program(self.folder, "corvail", good("shm"))
        result = run_tool("--program", f"pipe={corvail}", "--sizes", "10", "--depths", "0",
                          "--repetitions", "1", "--no-plots", "--out", self.out, *QUICK)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("does not match the run", result.stderr)


@unittest.skipUnless(RUNNER and os.environ.get("TOUCH_MEMORY"),
                     "RUNNER and TOUCH_MEMORY name the built helpers")
class Memory(unittest.TestCase):
    def test_timed_runs_carry_no_sampler_and_the_memory_run_measures_the_tree(self) -> None:
        out = temporary_folder(self)
        # touch_memory's child holds --size MiB for --depth ms.
        result = run_tool("--program", f"fake={os.environ['TOUCH_MEMORY']}", "--sizes", "64",
                          "--depths", "400", "--repetitions", "2", "--warmup", "0",
                          "--no-plots", "--out", out, *QUICK)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(out, "runs.csv")) as source:
            runs = list(csv.DictReader(source))
        self.assertEqual(len(runs), 2)
        for run in runs:
            self.assertEqual((run["tree_kib"], run["tree_samples"]), ("", "0"))
            self.assertGreaterEqual(int(run["peak_kib"]), 64 * 1024)
            self.assertLessEqual(int(run["peak_kib"]), 64 * 1024 * 1.05)
            self.assertGreaterEqual(int(run["minflt"]), 64 * 1024 // 4)
        with open(os.path.join(out, "summary.json")) as source:
            [entry] = json.load(source)["summary"]
        fake = entry["programs"]["fake"]
        self.assertGreaterEqual(fake["tree_kib"], 64 * 1024)
        self.assertLessEqual(fake["tree_kib"], 64 * 1024 * 1.05)
        self.assertGreater(fake["tree_samples"], 10)

    def test_the_helper_counts_its_own_tree_not_its_session(self) -> None:
        # Started straight from this test, the helper shares the session of
        # the test's Python, which holds far more than the 8 MiB measured.
        # The command holds its memory for a second, so that more than ten
        # samples every 2 ms come even on a loaded machine.
        read, write = os.pipe()
        helper = subprocess.Popen(
            [RUNNER, "2000", "-", os.environ["TOUCH_MEMORY"], "--size", "8", "--depth", "1000",
             "--min-size", "0", "--seed", "1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            close_fds=False, preexec_fn=lambda: os.dup2(write, 3))
        os.close(write)
        _, err = helper.communicate(timeout=60)
        with os.fdopen(read) as source:
            usage = dict(item.split("=") for item in source.read().split())
        self.assertEqual(helper.returncode, 0, err)
        self.assertGreater(int(usage["samples"]), 10)
        self.assertGreaterEqual(int(usage["tree_pss_kib"]), 8 * 1024)
        self.assertLessEqual(int(usage["tree_pss_kib"]), 8 * 1024 + 1024)

    def test_a_helper_that_fails_after_starting_the_command_ends_it(self) -> None:
        # CPU 1000 is a valid number of no CPU here: the helper can move to
        # it only after the command has started, and fails there. Whatever
        # of the command is left stays in the helper's session.
        read, write = os.pipe()
        helper = subprocess.Popen([RUNNER, "0", "-:1000", "/bin/sleep", "300"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  close_fds=False, text=True, start_new_session=True,
                                  preexec_fn=lambda: os.dup2(write, 3))
        os.close(write)
        self.addCleanup(os.close, read)
        # Held unreaped until the end, so that its session's number stays the
        # run's for the check and for the clean-up of a command it left.
        held = Held(helper.pid)
        self.addCleanup(self.end_helper, helper, held)
        status = held.ended(timeout=60)
        self.assertIsNotNone(status, "the helper did not end")
        assert status is not None
        self.assertEqual(session_members(helper.pid), [helper.pid],
                         "the command outlived its helper")
        assert helper.stderr is not None  # started with stderr=PIPE
        err = helper.stderr.read()
        self.assertEqual(os.waitstatus_to_exitcode(status), 125, err)
        self.assertIn("run_measured: sched_setaffinity: Invalid argument", err)

    @staticmethod
    def end_helper(helper: subprocess.Popen[str], held: Held) -> None:
        end_session(held, time.monotonic() + 10)
        helper.returncode = os.waitstatus_to_exitcode(held.reap())
        assert helper.stderr is not None  # started with stderr=PIPE
        helper.stderr.close()


if __name__ == "__main__":
    unittest.main()


class Reaping(unittest.TestCase):
    def test_only_children_from_other_sessions_are_reaped(self) -> None:
        # Two ended children, neither waited for: one in this process's
        # session (as a library's would be), one in a session of its own (as
        # a run's helper, or an orphan adopted from a run, is).
        own = subprocess.Popen([sys.executable, "-c", "pass"])
        apart = subprocess.Popen([sys.executable, "-c", "pass"], start_new_session=True)
        for child in (own, apart):
            os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
        reap_adopted()
        # (Popen.wait would answer 0 for a child reaped elsewhere: ask the kernel.)
        still = os.waitid(os.P_PID, own.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        self.assertEqual(still.si_pid if still else None, own.pid,
                         "a child of this session was taken from its waiter")
        self.assertEqual(own.wait(), 0)
        with self.assertRaises(ChildProcessError):
            os.waitpid(apart.pid, os.WNOHANG)
        apart.returncode = 0  # reaped above; Popen must not wait again
