"""Tests of bench/cluster: a 2-host Slurm cluster comes up and goes down, a
step under srun and a batch job report what the one-host run reports, a
killed step and a killed launcher leave nothing once cleaned, and a start
that cannot work says why in one line."""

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
from typing import Callable, Optional

from forkbench.processes import signal_checked
from launchers.tests.test_hosts import NOTHING, RunState, can_make_namespaces, pids_of, run_state

BENCH = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(BENCH, "cluster")
ONEHOST = os.path.join(BENCH, "onehost")
BATCH = os.path.join(BENCH, "slurm", "tarnwick.sbatch")
TARNWICK = os.environ.get("TARNWICK", "")
# Open MPI's own allocations outlive MPI_Finalize; under AddressSanitizer
# LeakSanitizer would count them as the program's.
ENVIRONMENT = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
SLURM = all(shutil.which(tool) for tool in ("slurmctld", "slurmd", "srun", "munged"))
READY = re.compile(r"^cluster: (fs[0-9a-f]{6}) up in ")
# Hang guards only: each wait ends as soon as what it waits for happens.
HANG_SECONDS = 120.0


def without_time(line: str) -> str:
    return re.sub(r"time=\S+", "time=T", line)


def processes_naming(text: str) -> list[int]:
    """Live processes whose command line holds text (the cluster's folder:
    every daemon of it is told its files there)."""
    found: list[int] = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as source:
                words = source.read()
            with open(f"/proc/{name}/stat", "rb") as source:
                state = source.read().rsplit(b")", 1)[1].split()[0]
        except OSError:
            continue
        if text.encode() in words and state != b"Z":
            found.append(int(name))
    return found


def command_line(pid: int) -> list[str]:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as source:
            return [word.decode(errors="replace") for word in source.read().split(b"\0")[:-1]]
    except OSError:
        return []


@unittest.skipUnless(SLURM, "needs Slurm and munge (slurm-wlm, munge: tools/setup)")
@unittest.skipUnless(TARNWICK and can_make_namespaces(),
                     "TARNWICK names the built program, and namespaces need root")
class Cluster(unittest.TestCase):
    def setUp(self) -> None:
        # The cluster's --dir and the commands' working folder: every file a
        # cluster makes outside its namespaces is in it.
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work, True)

    def tool(self, *args: str, timeout: float = HANG_SECONDS) -> subprocess.CompletedProcess[str]:
        return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True,
                              timeout=timeout, env=ENVIRONMENT, cwd=self.work,
                              stdin=subprocess.DEVNULL)

    def start(self) -> tuple[subprocess.Popen[str], str]:
        """A cluster of two hosts held by its launcher, once it is up; with
        the launcher and the cluster's prefix."""
        up = subprocess.Popen([sys.executable, TOOL, "up", "--hosts", "2", "--cpus", "2",
                               "--dir", self.folder], stderr=subprocess.PIPE, text=True,
                              env=ENVIRONMENT, stdin=subprocess.DEVNULL)
        self.addCleanup(self.end, up)
        assert up.stderr is not None  # a pipe
        line = up.stderr.readline()
        ready = READY.match(line)
        if ready is None:
            self.fail(line + up.stderr.read())
        return up, ready.group(1)

    def end(self, up: subprocess.Popen[str]) -> None:
        """Ends the test's launcher, if a failed test left it running."""
        if up.poll() is None:
            up.kill()
        if up.stderr is not None and not up.stderr.closed:
            up.communicate()
        up.wait()

    def left(self, prefix: str) -> tuple[RunState, list[int]]:
        """What the cluster named prefix still holds: its namespaces, links,
        lock and folders, and its daemons."""
        return run_state(prefix, self.folder), processes_naming(f"{self.folder}/{prefix}-")

    def test_a_two_host_cluster_runs_a_step_and_a_batch_job_as_one_host_does(self) -> None:
        program = ["--size", "100000", "--depth", "1"]
        onehost = subprocess.run([sys.executable, ONEHOST, "--np", "3", "--", TARNWICK, *program],
                                 capture_output=True, text=True, timeout=HANG_SECONDS,
                                 env=ENVIRONMENT)
        self.assertEqual(onehost.returncode, 0, onehost.stderr)
        up, prefix = self.start()
        # Nothing of the cluster listens in this machine's own network.
        listening = subprocess.run(["ss", "-Htulnp"], capture_output=True, text=True,
                                   timeout=HANG_SECONDS).stdout
        self.assertEqual([line for line in listening.splitlines()
                          if re.search(r'"(slurmctld|slurmd|slurmstepd|munged|srun)"', line)], [])
        status = self.tool("status", "--cluster", prefix)
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertIn("nodes: n1 idle, n2 idle", status.stdout)
        # Ranks 0 and 1 on n1, rank 2 on n2: the tree's halves cross hosts.
        step = self.tool("run", "--cluster", prefix, "--", "srun", "--mpi=pmix", "-n", "3",
                         "-N", "2", TARNWICK, *program)
        self.assertEqual(step.returncode, 0, step.stderr)
        self.assertEqual(without_time(step.stderr), without_time(onehost.stderr))
        self.assertEqual(step.stdout, onehost.stdout)
        batch = self.tool("run", "--cluster", prefix, "--", "env", f"TARNWICK={TARNWICK}",
                          "SIZE=100000", "DEPTH=1", "sbatch", "--wait", "--quiet", "--nodes", "2",
                          "--ntasks", "3", BATCH)
        self.assertEqual(batch.returncode, 0, batch.stderr)
        outputs = os.listdir(self.work)
        self.assertEqual(len(outputs), 1, outputs)
        self.assertRegex(outputs[0], r"^tarnwick-\d+\.out$")
        with open(os.path.join(self.work, outputs[0])) as source:
            self.assertEqual(without_time(source.read()), without_time(onehost.stderr))
        down = self.tool("down", "--cluster", prefix)
        self.assertEqual(down.returncode, 0, down.stderr)
        self.assertEqual(down.stderr, f"cluster: {prefix} down\n")
        # down returns once everything is gone, the launcher with it.
        self.assertEqual(self.left(prefix), (NOTHING, []))
        _, rest = up.communicate(timeout=HANG_SECONDS)
        self.assertEqual(up.returncode, 0, rest)

    def sleeping_ranks(self, prefix: Optional[str], *srun: str
                       ) -> tuple[subprocess.Popen[str], list[str]]:
        """srun of two sleeps, one per host, started on the cluster named
        prefix (None: a cluster of its own that ends with it), once both
        sleep; with the sleep's command line."""
        sleep = ["/bin/sleep", f"300.{os.getpid()}{secrets.randbelow(10**6):06d}"]
        words = ["srun", "-n", "2", "-N", "2", *srun, *sleep]
        if prefix is None:
            args = ["up", "--hosts", "2", "--cpus", "2", "--dir", self.folder, "--", *words]
        else:
            args = ["run", "--cluster", prefix, "--", *words]
        process = subprocess.Popen([sys.executable, TOOL, *args], stderr=subprocess.PIPE,
                                   text=True, env=ENVIRONMENT, stdin=subprocess.DEVNULL)
        self.addCleanup(self.end, process)
        deadline = time.monotonic() + HANG_SECONDS
        while len(pids_of(sleep)) < 2:
            self.assertIsNone(process.poll(), "the step ended before its ranks slept")
            self.assertLess(time.monotonic(), deadline, "the ranks did not start")
            time.sleep(0.05)
        return process, sleep

    def gone(self, what: str, pids: Callable[[], list[int]]) -> None:
        deadline = time.monotonic() + HANG_SECONDS
        while pids():
            self.assertLess(time.monotonic(), deadline, f"{what} outlived the cluster")
            time.sleep(0.05)

    def test_a_killed_step_and_a_killed_launcher_leave_nothing(self) -> None:
        # A rank killed: srun ends the step (-K), and the cluster goes down
        # with the command.
        run, sleep = self.sleeping_ranks(None, "-K")
        rank = pids_of(sleep)[0]
        self.assertTrue(signal_checked(rank, signal.SIGKILL, lambda p: command_line(p) == sleep))
        _, said = run.communicate(timeout=HANG_SECONDS)
        self.assertNotEqual(run.returncode, 0, said)
        prefix = READY.match(said)
        self.assertIsNotNone(prefix, said)
        assert prefix is not None
        self.assertEqual(self.left(prefix.group(1)), (NOTHING, []))
        self.assertEqual(pids_of(sleep), [])
        # The launcher killed while a step runs: every daemon and rank dies
        # with it, and clean removes what it could not.
        up, name = self.start()
        run, sleep = self.sleeping_ranks(name)
        up.kill()
        up.communicate()
        self.gone("a daemon", lambda: processes_naming(f"{self.folder}/{name}-"))
        self.gone("a rank", lambda: pids_of(sleep))
        # srun was the launcher's job, and went with it.
        _, said = run.communicate(timeout=HANG_SECONDS)
        self.assertEqual(run.returncode, 3, said)
        self.assertEqual(said, "cluster: the cluster ended before the command did\n")
        namespaces, _, _, folders = run_state(name, self.folder)
        self.assertEqual(len(namespaces), 4)  # the network, the head and two hosts
        self.assertEqual(len(folders), 1)
        cleaned = self.tool("clean")
        self.assertEqual(cleaned.returncode, 0, cleaned.stderr)
        self.assertEqual(self.left(name), (NOTHING, []))

    def test_a_start_that_cannot_work_says_why_in_one_line(self) -> None:
        # Without Slurm on the PATH.
        bare = subprocess.run([sys.executable, TOOL, "up", "--dir", self.folder],
                              capture_output=True, text=True, timeout=HANG_SECONDS,
                              env=dict(ENVIRONMENT, PATH=self.work))
        self.assertEqual(bare.returncode, 2)
        self.assertRegex(bare.stderr, r"^cluster: needs slurmctld \(slurmctld\), .*tools/setup "
                                      r"installs them\n$")
        # Not root.
        nobody = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup",
                                 "--clear-groups", sys.executable, TOOL, "up"],
                                capture_output=True, text=True, timeout=HANG_SECONDS,
                                env=ENVIRONMENT)
        self.assertEqual(nobody.returncode, 2)
        self.assertRegex(nobody.stderr, r"^cluster: needs root: [^\n]*\n$")
        # A daemon that refuses to start: what was made goes.
        fake = os.path.join(self.work, "munged")
        with open(fake, "w") as out:
            out.write("#!/bin/sh\necho 'munged: Error: refused for the test' >&2\nexit 1\n")
        os.chmod(fake, 0o755)
        refused = subprocess.run([sys.executable, TOOL, "up", "--dir", self.folder],
                                 capture_output=True, text=True, timeout=HANG_SECONDS,
                                 env=dict(ENVIRONMENT, PATH=f"{self.work}:{os.environ['PATH']}"))
        self.assertEqual(refused.returncode, 3, refused.stderr)
        said = re.fullmatch(r"cluster: cannot start (fs[0-9a-f]{6}): munged refused to start "
                            r"\(status 1\): munged: Error: refused for the test\n", refused.stderr)
        self.assertIsNotNone(said, refused.stderr)
        assert said is not None
        self.assertEqual(self.left(said.group(1)), (NOTHING, []))
        # Nothing to talk to.
        none = self.tool("down", "--cluster", "fs000000")
        self.assertEqual(none.returncode, 1)
        self.assertEqual(none.stderr, "cluster: no cluster fs000000 is up\n")
        self.assertEqual(os.listdir(self.folder), [])


if __name__ == "__main__":
    unittest.main()
