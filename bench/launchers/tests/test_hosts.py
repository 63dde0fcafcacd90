"""Tests of bench/hosts: a 2-host MPI run, and that every namespace, link and
file it made is gone afterwards, interrupted or not."""

import concurrent.futures
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from typing import Any, Optional

BENCH = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(BENCH, "hosts")
# Runs a launcher, signalled at a chosen step of its run.
SIGNAL_AT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "signal_at.py")
TARNWICK = os.environ.get("TARNWICK", "")
# Open MPI's own allocations outlive MPI_Finalize; under AddressSanitizer
# LeakSanitizer would count them as the program's.
ENVIRONMENT = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")


# Open MPI's rsh launcher sets each agent's process group from the parent
# too, and says so when the agent has already exec'd (a race of its own):
# "[host:NNNNN] plm:rsh: Warning: setpgid(6,6) failed in parent with
# errno=Permission denied(13)". The run is not affected.
RSH_WARNING = re.compile(r"^\[[^\]]*\] plm:rsh: Warning: setpgid\(\d+,\d+\) failed in parent "
                         r"with errno=[^\n]*\n", re.MULTILINE)


def strip_rsh_warnings(stderr: str) -> str:
    """stderr without Open MPI's setpgid warnings."""
    return RSH_WARNING.sub("", stderr)


def can_make_namespaces() -> bool:
    if os.geteuid() != 0:
        return False
    name = f"fsprobe{os.getpid()}"
    made = subprocess.run(["ip", "netns", "add", name], capture_output=True).returncode == 0
    if made:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
    return made


def command_name(pid: int) -> Optional[str]:
    try:
        with open(f"/proc/{pid}/comm") as source:
            return source.read().strip()
    except OSError:
        return None


# What a run holds: its namespaces, its links, whether its lock file is
# there, and what its TMPDIR holds.
RunState = tuple[list[str], list[str], bool, list[str]]


def run_state(prefix: str, folder: str) -> RunState:
    """What the run named prefix holds: its namespaces, its links, its lock
    file, and what its TMPDIR (the test's own folder) holds."""
    namespaces = subprocess.run(["ip", "netns", "list"], capture_output=True,
                                text=True).stdout.split("\n")
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    return (sorted(line.split()[0] for line in namespaces if line.startswith(prefix)),
            sorted(name for name in re.findall(r"^\d+: (fs[0-9a-f]+[ab]\d+)", links, re.M)
                   if name.startswith(prefix)),
            os.path.exists(f"/run/forksort-hosts/{prefix}.lock"),
            sorted(os.listdir(folder)))


NOTHING: RunState = ([], [], False, [])


def pids_of(command_line: list[str]) -> list[int]:
    """Live processes whose command line is exactly command_line."""
    found: list[int] = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as source:
                words = source.read().split(b"\0")[:-1]
            with open(f"/proc/{name}/stat", "rb") as source:
                state = source.read().rsplit(b")", 1)[1].split()[0]
        except OSError:
            continue
        if [word.decode(errors="replace") for word in words] == command_line and state != b"Z":
            found.append(int(name))
    return found


@unittest.skipUnless(TARNWICK and can_make_namespaces(),
                     "TARNWICK names the built program, and namespaces need root")
class Hosts(unittest.TestCase):
    def setUp(self) -> None:
        # The runs' TMPDIR: every folder they make is in it, and nothing else.
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.environment = dict(ENVIRONMENT, TMPDIR=self.folder)

    def run_with_stats(self, *args: str, timeout: float = 120
                       ) -> tuple[subprocess.CompletedProcess[str], dict[str, Any]]:
        """The tool's run and the prefix it named its network with."""
        stats = tempfile.mktemp(dir=self.folder, prefix="stats-", suffix=".json")
        result = subprocess.run([sys.executable, TOOL, "--stats", stats, *args],
                                capture_output=True, text=True, timeout=timeout,
                                env=self.environment)
        with open(stats) as source:
            data: dict[str, Any] = json.load(source)
        os.unlink(stats)
        return result, data

    def test_two_hosts_run_the_job_and_leave_nothing(self) -> None:
        result, stats = self.run_with_stats("--hosts", "2", "--np", "3", "--", TARNWICK,
                                            "--size", "100000", "--depth", "1")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(strip_rsh_warnings(result.stderr),
                         r"^STAT: program=mpi size=100000 depth=1 "
                         r"min_size=4096 valid=1 time=\S+ sec\n$")
        # Rank 2, on the second host, got the back half (200,000 bytes and
        # its header) and sent it back sorted.
        second = stats["links"][1]
        self.assertGreater(second["host_rx"], 200000)
        self.assertGreater(second["host_tx"], 200000)
        self.assertEqual(run_state(stats["network"], self.folder), NOTHING)

    def start_sleeping_ranks(self) -> tuple[subprocess.Popen[str], str, list[str]]:
        """The tool running a sleep of its own on two hosts, once the rank of
        the second host sleeps inside its namespace; with the prefix of its
        network and the sleep's command line."""
        sleep = ["/bin/sleep", f"300.{os.getpid()}{secrets.randbelow(10**6):06d}"]
        tool = subprocess.Popen([sys.executable, TOOL, "--hosts", "2", "--np", "2", "--", *sleep],
                                stderr=subprocess.PIPE, text=True, env=self.environment)
        while True:
            self.assertIsNone(tool.poll())
            for pid in pids_of(sleep):
                name = subprocess.run(["ip", "netns", "identify", str(pid)], capture_output=True,
                                      text=True).stdout.strip()
                if name.endswith("-h1"):
                    return tool, name[:8], sleep
            time.sleep(0.05)

    def test_a_signal_ends_the_run_and_removes_everything(self) -> None:
        tool, prefix, sleep = self.start_sleeping_ranks()
        tool.send_signal(signal.SIGTERM)
        tool.communicate(timeout=60)
        self.assertEqual(tool.returncode, 128 + signal.SIGTERM)
        self.assertEqual(run_state(prefix, self.folder), NOTHING)
        self.assertEqual(pids_of(sleep), [])

    def test_clean_removes_what_a_killed_run_left(self) -> None:
        tool, prefix, sleep = self.start_sleeping_ranks()
        tool.kill()
        tool.wait()
        assert tool.stderr is not None  # started with stderr=PIPE
        tool.stderr.close()  # mpirun, left running, holds its other end
        namespaces, _, _, folders = run_state(prefix, self.folder)
        self.assertEqual(len(namespaces), 3)  # the network and two hosts
        self.assertEqual(len(folders), 1)  # the run's folder
        # From another TMPDIR: the lock tells where the run's folder is.
        result = subprocess.run([sys.executable, TOOL, "--clean"], capture_output=True,
                                text=True, timeout=120,
                                env=dict(self.environment, TMPDIR=tempfile.gettempdir()))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("removed", result.stderr)
        self.assertEqual(run_state(prefix, self.folder), NOTHING)
        deadline = time.monotonic() + 30
        while pids_of(sleep):
            self.assertLess(time.monotonic(), deadline, "the ranks outlived --clean")
            time.sleep(0.05)

    def test_clean_leaves_a_live_run_alone_whatever_its_tmpdir(self) -> None:
        tool, prefix, sleep = self.start_sleeping_ranks()
        try:
            before = run_state(prefix, self.folder)
            other = tempfile.mkdtemp()
            self.addCleanup(shutil.rmtree, other, True)
            for folder in (other, self.folder):
                result = subprocess.run([sys.executable, TOOL, "--clean"], capture_output=True,
                                        text=True, timeout=120,
                                        env=dict(self.environment, TMPDIR=folder))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(run_state(prefix, self.folder), before)
                self.assertIsNone(tool.poll())
                self.assertEqual(len(pids_of(sleep)), 2)
        finally:
            tool.send_signal(signal.SIGTERM)
            tool.communicate(timeout=60)
        self.assertEqual(tool.returncode, 128 + signal.SIGTERM)
        self.assertEqual(run_state(prefix, self.folder), NOTHING)

    def test_a_signal_while_it_removes_its_namespaces_lets_it_finish(self) -> None:
        # Each case: the arguments, and the step the signal comes at: the
        # first namespace deleted after the job (a run that ended), or
        # --clean's look for what a killed run left (another run's --clean
        # may remove that first, as it may).
        stats = os.path.join(self.folder, "stats.json")
        cases = [(["--hosts", "2", "--np", "2", "--stats", stats, "--", "/bin/true"],
                  "subprocess.Popen", "'netns', 'del'"),
                 (["--clean"], "os.listdir", "/run/netns")]
        for args, event, text in cases:
            with self.subTest(args=args[0]):
                if args == ["--clean"]:
                    tool, prefix, _ = self.start_sleeping_ranks()
                    tool.kill()
                    tool.wait()
                    assert tool.stderr is not None  # started with stderr=PIPE
                    tool.stderr.close()
                result = subprocess.run([sys.executable, SIGNAL_AT, "SIGTERM", event, text, "--",
                                         TOOL, *args], capture_output=True, text=True,
                                        timeout=120, env=self.environment)
                self.assertEqual(result.returncode, 128 + signal.SIGTERM, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                if args != ["--clean"]:
                    with open(stats) as source:
                        prefix = json.load(source)["network"]
                    os.unlink(stats)
                self.assertEqual(run_state(prefix, self.folder), NOTHING)

    def test_what_it_cannot_do_is_one_line_and_the_jobs_status_stays(self) -> None:
        # Each case: who runs it, its arguments, the status, and the line
        # it ends with.
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        # The launcher where nobody may run it whatever the checkout's
        # folders allow.
        bench = os.path.join(self.folder, "bench")
        for package in ("launchers", "forkbench"):
            shutil.copytree(os.path.join(BENCH, package), os.path.join(bench, package),
                            ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copy(TOOL, bench)
        os.chmod(self.folder, 0o755)
        job = ["--hosts", "1", "--np", "1"]
        root = r"hosts: needs root \(or CAP_NET_ADMIN and CAP_SYS_ADMIN\): /run/forksort-hosts\S*: "
        cases: list[tuple[list[str], list[str], int, str]]
        cases = [(nobody, [*job, "--", "/bin/true"], 2, rf"{root}Permission denied"),
                 (nobody, ["--clean"], 2, rf"{root}Permission denied"),
                 ([], [*job, "--stats", "/nonexistent/x.json", "--", "/bin/true"], 2,
                  r"bench/hosts: error: --stats /nonexistent/x.json: /nonexistent: no such folder"),
                 ([], [*job, "--stats", "/dev/full", "--", "/bin/true"], 1,
                  r"hosts: cannot write --stats /dev/full: No space left on device"),
                 ([], [*job, "--stats", "/dev/full", "--", "/bin/sh", "-c", "exit 3"], 3,
                  r"hosts: cannot write --stats /dev/full: No space left on device")]
        for user, args, status, line in cases:
            with self.subTest(nobody=bool(user), args=args):
                result = subprocess.run([*user, sys.executable, os.path.join(bench, "hosts"),
                                         *args], capture_output=True, text=True, timeout=120,
                                        env=self.environment, cwd=self.folder)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertRegex(strip_rsh_warnings(result.stderr), rf"(^|\n){line}\n$")
                self.assertNotIn("Traceback", result.stderr)
        self.assertEqual(sorted(os.listdir(self.folder)), ["bench"])

    def test_three_jobs_at_once_all_end_valid(self) -> None:
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            runs = list(pool.map(lambda _: self.run_with_stats(
                "--hosts", "3", "--np", "7", "--", TARNWICK, "--size", "2000000", "--depth", "2",
                timeout=240), range(3)))
        for result, stats in runs:
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertRegex(strip_rsh_warnings(result.stderr),
                             r"^STAT: program=mpi size=2000000 depth=2 .*valid=1 ")
            self.assertEqual(run_state(stats["network"], self.folder), NOTHING)

    @unittest.skipUnless(shutil.which("vde_switch") and shutil.which("wirefilter"),
                         "the delay needs Debian's vde2")
    def test_delay_holds_every_frame_on_each_link(self) -> None:
        # Rank 1, on the second host, times TCP connects to the first host:
        # each is one round trip, which crosses two links each way.
        probe = ("import socket, time\n"
                 "times = []\n"
                 "for _ in range(5):\n"
                 "    s = socket.socket(); start = time.perf_counter()\n"
                 "    try: s.connect(('198.18.0.1', 9))\n"
                 "    except OSError: pass\n"
                 "    times.append(time.perf_counter() - start); s.close()\n"
                 "print(sorted(times)[2])\n")
        script_folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, script_folder, True)
        script = os.path.join(script_folder, "probe")
        with open(script, "w") as out:
            out.write(f'#!/bin/sh\n[ "$OMPI_COMM_WORLD_RANK" = 1 ] && exec {sys.executable} -c "{probe}"\n'
                      "exit 0\n")
        os.chmod(script, 0o755)
        result, stats = self.run_with_stats("--hosts", "2", "--np", "2", "--delay", "15",
                                            "--", script)
        self.assertEqual(result.returncode, 0, result.stderr)
        round_trip = float(result.stdout.strip())
        self.assertGreaterEqual(round_trip, 4 * 0.015)
        self.assertLess(round_trip, 1.0)
        self.assertEqual(run_state(stats["network"], self.folder), NOTHING)


if __name__ == "__main__":
    unittest.main()
