"""bench/coverage over stand-in programs: sweeps beside a load and read back,
a stop signal that ends the comparison before the tool, a load that fails,
and bad input refused in one line."""

import os
import re
import select
import shlex
import signal
import subprocess
import sys
import time
import unittest

from .helpers import BENCH, RUNNER, good, temporary_folder, write_program

COVERAGE = os.path.join(BENCH, "coverage")
# What each sweep's comparison is given: one small configuration, quickly.
COMPARE = ["--runner", RUNNER, "--sizes", "10", "--depths", "0", "--min-time", "0",
           "--memory-runs", "0", "--quiet"]
# The load runs the build's drenmoor at 5*10^6 values: a stand-in tells its
# runs from the comparison's by that size ($2).
LOAD_SIZE = "5000000"


def no_such_cpu() -> int:
    """One past the last CPU this kernel could ever have."""
    with open("/sys/devices/system/cpu/possible") as source:
        return int(source.read().strip().replace(",", "-").split("-")[-1]) + 1


def children_of(pid: int) -> list[int]:
    found: list[int] = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as source:
            found += map(int, source.read().split())
    return found


def parent_of(pid: int) -> int:
    with open(f"/proc/{pid}/stat", "rb") as source:
        return int(source.read().rsplit(b")", 1)[1].split()[1])


def kill(pidfd: int) -> None:
    """SIGKILL to the process a pidfd holds, if it has not ended."""
    try:
        signal.pidfd_send_signal(pidfd, signal.SIGKILL)
    except ProcessLookupError:
        pass


def ended(pidfd: int) -> bool:
    """True once the process the pidfd holds has ended (waiting for nothing)."""
    return bool(select.select([pidfd], [], [], 0)[0])


@unittest.skipUnless(RUNNER, "RUNNER names the built run_measured helper")
class Coverage(unittest.TestCase):
    def build(self, corvail: str, drenmoor_load: str = "exec sleep 600\n") -> str:
        """A build folder of stand-ins: corvail's body as given, drenmoor as
        a good shm but for its load runs, which run drenmoor_load."""
        folder = temporary_folder(self)
        write_program(folder, "corvail", corvail)
        write_program(folder, "drenmoor", f'if [ "$2" = {LOAD_SIZE} ]; then {drenmoor_load}fi\n'
                                          + good("shm", 0.25))
        return folder

    def coverage(self, *args: str) -> list[str]:
        return [sys.executable, COVERAGE, *args]

    def test_sweeps_beside_a_load_read_back(self) -> None:
        # The second sweep's load copy sleeps until the sweep ends it.
        build = self.build(good("pipe", 0.125))
        out = os.path.join(temporary_folder(self), "coverage")
        cpu = str(sorted(os.sched_getaffinity(0))[0])
        done = subprocess.run(self.coverage("run", "--out", out, "--sweeps", "2", "--gap", "0",
                                            "--load", "0,1", "--load-cpus", cpu,
                                            "--build", build, "--", *COMPARE),
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, r"^sweep 1: load 0, \d+ s, status 0\n"
                                      r"sweep 2: load 1, \d+ s, status 0\n$")
        read = subprocess.run(self.coverage("read", os.path.join(out, "sweep-1"),
                                            os.path.join(out, "sweep-2")),
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(read.returncode, 0, read.stderr)
        self.assertIn("| n=10 d=0 cpus=", read.stdout)
        # pipe at 0.125 s and slow at 1.1 times it, against shm's 0.25 s.
        self.assertIn("| pipe/shm | 0/1 | 0 | 0/1 | 0 |", read.stdout)
        self.assertIn("| sweep-1 | sweep-2 | 0 of 1 | 1 of 1 |", read.stdout)
        self.assertIn("pairs: 2; the gate failed the same build in 0, and caught the stand-in "
                      "(at one configuration or more) in 2", read.stdout)

    def test_a_stop_signal_ends_the_comparison_and_its_runs_first(self) -> None:
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                folder = temporary_folder(self)
                fifo = os.path.join(folder, "started")
                os.mkfifo(fifo)
                # A run that says its number, then holds the sweep.
                build = self.build(f"echo $$ > {shlex.quote(fifo)}\nexec sleep 600\n")
                said = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
                self.addCleanup(os.close, said)
                tool = subprocess.Popen(self.coverage(
                    "run", "--out", os.path.join(folder, "coverage"), "--sweeps", "2",
                    "--gap", "0", "--load", "0", "--build", build, "--", *COMPARE),
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.addCleanup(tool.wait)
                self.addCleanup(tool.kill)
                ready, _, _ = select.select([said], [], [], 120)
                self.assertTrue(ready, "no run started")
                run = int(os.read(said, 64).decode())
                # Both alive while the run sleeps: the run's own process, and
                # the comparison, the tool's one child.
                held_run = os.pidfd_open(run)
                self.addCleanup(os.close, held_run)
                self.addCleanup(kill, held_run)
                [compare] = children_of(tool.pid)
                held_compare = os.pidfd_open(compare)
                self.addCleanup(os.close, held_compare)
                self.assertEqual(parent_of(compare), tool.pid)
                self.addCleanup(kill, held_compare)
                tool.send_signal(signum)
                stdout, stderr = tool.communicate(timeout=120)
                self.assertEqual(tool.returncode, 128 + signum, stderr)
                self.assertTrue(stderr.endswith(f"\ncoverage: ended by {signum.name} in sweep 1\n"),
                                stderr)
                self.assertEqual(stdout, "")
                self.assertTrue(ended(held_compare))
                self.assertTrue(ended(held_run))

    def test_a_load_that_fails_ends_its_sweep(self) -> None:
        # The comparison's runs sleep: only the load's failure ends the sweep.
        build = self.build("exec sleep 600\n", drenmoor_load="exit 1; ")
        out = os.path.join(temporary_folder(self), "coverage")
        began = time.monotonic()
        done = subprocess.run(self.coverage("run", "--out", out, "--sweeps", "2", "--gap", "0",
                                            "--load", "1", "--load-cpus",
                                            str(sorted(os.sched_getaffinity(0))[0]),
                                            "--build", build, "--", *COMPARE),
                              capture_output=True, text=True, timeout=300)
        self.assertLess(time.monotonic() - began, 300)
        self.assertEqual(done.returncode, 1, done.stderr)
        # Ended by SIGTERM: its handler's status, or the signal itself if it
        # came before the comparison had taken its signals (and run nothing).
        self.assertRegex(done.stdout, rf"^sweep 1: load 1, \d+ s, "
                                      rf"status ({128 + signal.SIGTERM}|-{signal.SIGTERM:d})\n$")
        drenmoor = shlex.join([os.path.join(build, "drenmoor"), "--size", LOAD_SIZE,
                               "--depth", "0"])
        said = (f"coverage: sweep 1: the load did not run: {drenmoor}: exit status 1; its "
                "comparison was ended")
        self.assertRegex(done.stderr, rf"(^|\n){re.escape(said)}\n$")

    def test_bad_input_is_one_line(self) -> None:
        folder = temporary_folder(self)
        # A sweep of bench/compare alone: no stand-in slow in it.
        plain = os.path.join(folder, "plain")
        compared = subprocess.run(
            [sys.executable, os.path.join(BENCH, "compare"), "--out", plain, "--no-plots",
             "--program", f"pipe={write_program(folder, 'pipe', good('pipe'))}",
             "--program", f"shm={write_program(folder, 'shm', good('shm'))}", *COMPARE],
            capture_output=True, text=True, timeout=300)
        self.assertEqual(compared.returncode, 0, compared.stderr)
        out = os.path.join(folder, "coverage")
        # Each refused before its sweep: were one run, it would be quick.
        run = ["run", "--out", out, "--build", self.build(good("pipe")), "--gap", "0",
               "--sweeps", "1"]
        missing = os.path.join(folder, "missing")
        cases = [
            (run + ["--load", "abc"], "--load: 'abc' is not a list of copies like 0,3,6"),
            (run + ["--load", "1", "--load-cpus", str(no_such_cpu())],
             f"--load-cpus {no_such_cpu()}: the load cannot run there (Invalid argument)"),
            (run + ["--load", "1", "--load-cpus", "8-x"], "--load-cpus: '8-x' is not a CPU list"),
            (run + ["--sweeps", "0"], "--sweeps: 0 is not at least 1"),
            (run + ["--build", missing], f"--build: {missing}/corvail is not an executable"),
            (["read", missing], f"read: {missing}: cannot read summary.json: No such file"),
            (["read", plain], f"read: {plain}: configuration n10_d0_m4096_s1337_c"),
            (["slower", "abc", "--", "true"], "slower: FACTOR must be a positive number"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                extra = ["--", *COMPARE] if args[0] == "run" else []
                done = subprocess.run(self.coverage(*args, *extra), capture_output=True,
                                      text=True, timeout=120)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith(f"coverage: {said}"), done.stderr)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
