"""Tests of bench/onehost: output that cannot be written fails the job as it
fails corvail, nothing of the job listens in the host's network, and an
interrupted job leaves no rank and no file."""

import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

from forkbench.processes import descendants

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "onehost")


TARNWICK = os.environ.get("TARNWICK")
CORVAIL = os.environ.get("CORVAIL")
# Open MPI's own allocations outlive MPI_Finalize; under AddressSanitizer
# LeakSanitizer would count them as the program's.
ENVIRONMENT = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")


def job(*args, ranks=3):
    return [sys.executable, TOOL, "--np", str(ranks), "--", TARNWICK, *args]


def private_folders():
    return set(glob.glob("/dev/shm/onehost-*") + glob.glob("/tmp/onehost-*"))


def ranks_alive():
    """Live processes (not zombies) running tarnwick."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            target = os.readlink(f"/proc/{name}/exe")
            with open(f"/proc/{name}/stat", "rb") as source:
                state = source.read().rsplit(b")", 1)[1].split()[0]
        except OSError:
            continue
        if target == os.path.realpath(TARNWICK) and state != b"Z":
            found.append(int(name))
    return found


def resident_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as source:
            for line in source:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def wait_for_working_rank(process):
    """A rank that holds its values (so the job is past MPI_Init), or None
    once the job has ended."""
    while process.poll() is None:
        for pid in ranks_alive():
            if resident_kib(pid) > 50 * 1024:
                return pid
        time.sleep(0.01)
    return None


def listeners(pids):
    """Lines of `ss -ltnup` (TCP and UDP) that name one of pids."""
    shown = subprocess.run(["ss", "-H", "-ltunp"], capture_output=True, text=True).stdout
    return [line for line in shown.splitlines()
            if any(re.search(rf"pid={pid}\b", line) for pid in pids)]


@unittest.skipUnless(TARNWICK and CORVAIL, "TARNWICK and CORVAIL name the built programs")
class OneHost(unittest.TestCase):
    def test_output_that_cannot_be_written_fails_as_corvail_fails(self):
        # Each case: the options, then the shell redirections of the run.
        cases = [(["--size", "1000", "--print"], ">/dev/full"),
                 (["--size", "1000", "--print"], ">&-"),
                 (["--size", "1000"], "2>/dev/full"),
                 (["--size", "1000"], "2>&-"),
                 (["--help"], ">/dev/full"),
                 (["--help"], ">&-"),
                 (["--size", "1000"], ">&- 2>&-")]
        for options, redirect in cases:
            with self.subTest(options=options, redirect=redirect):
                def run(command):
                    # The redirections replace the captured streams they name.
                    return subprocess.run(["/bin/sh", "-c", f'"$@" {redirect}', "sh", *command],
                                          capture_output=True, text=True, env=ENVIRONMENT,
                                          timeout=120)
                expected = run([CORVAIL, *options])
                got = run(job(*options))
                self.assertEqual(expected.returncode, 1)
                self.assertEqual(got.returncode, 1)
                self.assertEqual(got.stderr, expected.stderr)

    def test_written_output_is_the_programs_own(self):
        expected = subprocess.run([CORVAIL, "--size", "5000", "--print"], capture_output=True,
                                  text=True)
        got = subprocess.run(job("--size", "5000", "--print"), capture_output=True, text=True,
                             env=ENVIRONMENT, timeout=120)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(got.stdout, expected.stdout)
        self.assertRegex(got.stderr, r"^STAT: program=mpi size=5000 depth=3 min_size=4096 "
                                     r"valid=1 time=\S+ sec\n$")

    @unittest.skipUnless(os.geteuid() == 0, "a network namespace of its own needs root")
    def test_nothing_of_the_job_listens_in_the_hosts_network(self):
        folders = private_folders()
        process = subprocess.Popen(job("--size", "50000000", "--depth", "1"),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   text=True, env=ENVIRONMENT)
        try:
            self.assertIsNotNone(wait_for_working_rank(process), "the job never worked")
            # mpirun and its ranks listen once MPI_Init is over, before any
            # rank holds values.
            tree = descendants(process.pid)
            self.assertTrue(tree)
            self.assertEqual(listeners(tree), [])
        finally:
            _, err = process.communicate(timeout=300)
        self.assertEqual(process.returncode, 0, err)
        self.assertEqual(private_folders(), folders)

    def test_a_terminated_job_leaves_no_rank_and_no_file(self):
        folders = private_folders()
        shm_before = set(os.listdir("/dev/shm"))
        for signum in (signal.SIGTERM, signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM):
            with self.subTest(signal=signal.Signals(signum).name):
                process = subprocess.Popen(job("--size", "50000000", "--depth", "1"),
                                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                           env=ENVIRONMENT)
                self.assertIsNotNone(wait_for_working_rank(process), "the job never worked")
                process.send_signal(signum)
                process.communicate(timeout=120)
                self.assertEqual(process.returncode, 128 + signum)
                self.assertEqual(ranks_alive(), [])
                self.assertEqual(private_folders(), folders)
                self.assertEqual(set(os.listdir("/dev/shm")) - shm_before, set())

    def test_a_killed_launcher_takes_its_job_with_it(self):
        folders = private_folders()
        process = subprocess.Popen(job("--size", "50000000", "--depth", "1"),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env=ENVIRONMENT)
        self.assertIsNotNone(wait_for_working_rank(process), "the job never worked")
        process.kill()
        process.wait()
        deadline = time.monotonic() + 30
        while ranks_alive() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(ranks_alive(), [])
        # The launcher had no chance to remove its folder; mpirun emptied it.
        for folder in private_folders() - folders:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
