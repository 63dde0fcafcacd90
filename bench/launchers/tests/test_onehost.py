"""Tests of bench/onehost: output that cannot be written fails the job as it
fails corvail, nothing of the job listens in the host's network, and an
interrupted job leaves no rank and no file."""

import errno
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from typing import Optional

from forkbench.processes import descendants, parent_of, signal_checked

BENCH = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(BENCH, "onehost")
# Runs a command under a seccomp filter that refuses the namespaces named.
REFUSING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "refusing.py")
# Runs a launcher, signalled at a chosen step of its run.
SIGNAL_AT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "signal_at.py")


TARNWICK = os.environ.get("TARNWICK", "")
CORVAIL = os.environ.get("CORVAIL", "")
# Open MPI's own allocations outlive MPI_Finalize; under AddressSanitizer
# LeakSanitizer would count them as the program's.
ENVIRONMENT = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
# A rank of a job: its pid and its start time.
Rank = tuple[int, int]


def job(folder: str, *args: str, ranks: int = 3) -> list[str]:
    return [sys.executable, TOOL, "--np", str(ranks), "--dir", folder, "--", TARNWICK, *args]


def start_time(pid: int) -> Optional[int]:
    """The start time of a live process (not a zombie), or None: with its
    pid it names the process even after the pid is given to another."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as source:
            fields = source.read().rsplit(b")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] == b"Z" else int(fields[19])


def resident_kib(pid: int) -> int:
    try:
        with open(f"/proc/{pid}/status") as source:
            for line in source:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def ranks_of(launcher: int, program: str = TARNWICK) -> list[Rank]:
    """The ranks of the launcher's job: its descendants that run program
    (tarnwick), as (pid, start time)."""
    found: list[Rank] = []
    for pid in descendants(launcher):
        try:
            if os.readlink(f"/proc/{pid}/exe") != os.path.realpath(program):
                continue
        except OSError:
            continue
        started = start_time(pid)
        if started is not None:
            found.append((pid, started))
    return found


def alive(ranks: list[Rank]) -> list[int]:
    return [pid for pid, started in ranks if start_time(pid) == started]


def below(pid: int, ancestor: int) -> bool:
    while pid > 1:
        pid = parent_of(pid)
        if pid == ancestor:
            return True
    return False


def hold_job(process: subprocess.Popen[bytes], ranks: int,
             program: str = TARNWICK) -> Optional[list[Rank]]:
    """Waits until rank 0 holds its values (so every rank is past MPI_Init),
    then stops every rank, so that the job cannot end on its own; returns
    the ranks, or None when the job ended first. A rank is stopped through
    its pidfd once it is seen to be still below the launcher, which is not
    reaped meanwhile."""
    while process.poll() is None:
        found = ranks_of(process.pid, program)
        if len(found) == ranks and any(resident_kib(pid) > 50 * 1024 for pid, _ in found):
            for pid, _ in found:
                signal_checked(pid, signal.SIGSTOP, lambda p: below(p, process.pid))
            return found
        time.sleep(0.01)
    return None


def resume(ranks: list[Rank]) -> None:
    for pid, started in ranks:
        # The rank is still the one held while it has the start time seen.
        def still_started(p: int, started: int = started) -> bool:
            return start_time(p) == started
        signal_checked(pid, signal.SIGCONT, still_started)


def hold_nobody_lock() -> socket.socket:
    """The machine-wide lock of the tests that run as user nobody (an
    abstract socket's name, which leaves nothing behind): the process tests
    that run as nobody under a limit on that user's processes count every
    process of nobody's, this job's included, whichever suite runs them."""
    lock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    while True:
        try:
            lock.bind("\0forksort-tests-user-nobody")
            return lock
        except OSError as error:
            if error.errno != errno.EADDRINUSE:
                raise
            time.sleep(0.01)


def open_folders(pid: int) -> list[str]:
    """What the descriptors of pid name, as paths."""
    found: list[str] = []
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return found
    for name in names:
        try:
            found.append(os.readlink(f"/proc/{pid}/fd/{name}"))
        except OSError:
            continue
    return found


def listeners(pids: list[int]) -> list[str]:
    """Lines of `ss -ltnup` (TCP and UDP) that name one of pids."""
    shown = subprocess.run(["ss", "-H", "-ltunp"], capture_output=True, text=True).stdout
    return [line for line in shown.splitlines()
            if any(re.search(rf"pid={pid}\b", line) for pid in pids)]


@unittest.skipUnless(TARNWICK and CORVAIL, "TARNWICK and CORVAIL name the built programs")
class OneHost(unittest.TestCase):
    def setUp(self) -> None:
        # Where the jobs' private folders go: the test's own.
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder, True)

    def start(self, *args: str) -> subprocess.Popen[bytes]:
        return subprocess.Popen(job(self.folder, *args), stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=ENVIRONMENT)

    def test_output_that_cannot_be_written_fails_as_corvail_fails(self) -> None:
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
                def run(command: list[str]) -> subprocess.CompletedProcess[str]:
                    # The redirections replace the captured streams they name.
                    return subprocess.run(["/bin/sh", "-c", f'"$@" {redirect}', "sh", *command],
                                          capture_output=True, text=True, env=ENVIRONMENT,
                                          timeout=120)
                expected = run([CORVAIL, *options])
                got = run(job(self.folder, *options))
                self.assertEqual(expected.returncode, 1)
                self.assertEqual(got.returncode, 1)
                self.assertEqual(got.stderr, expected.stderr)
        self.assertEqual(os.listdir(self.folder), [])

    def test_written_output_is_the_programs_own(self) -> None:
        expected = subprocess.run([CORVAIL, "--size", "5000", "--print"], capture_output=True,
                                  text=True)
        got = subprocess.run(job(self.folder, "--size", "5000", "--print"), capture_output=True,
                             text=True, env=ENVIRONMENT, timeout=120)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(got.stdout, expected.stdout)
        self.assertRegex(got.stderr, r"^STAT: program=mpi size=5000 depth=3 min_size=4096 "
                                     r"valid=1 time=\S+ sec\n$")
        self.assertEqual(os.listdir(self.folder), [])

    @unittest.skipUnless(os.geteuid() == 0, "a network namespace of its own needs root")
    def test_nothing_of_the_job_listens_in_the_hosts_network(self) -> None:
        process = self.start("--size", "20000000", "--depth", "1")
        ranks = hold_job(process, 3)
        try:
            self.assertIsNotNone(ranks, "the job ended before it was held")
            # mpirun and its ranks listen once MPI_Init is over, before any
            # rank holds values.
            tree = descendants(process.pid)
            self.assertTrue(tree)
            self.assertEqual(listeners(tree), [])
        finally:
            resume(ranks or [])
            _, err = process.communicate(timeout=300)
        self.assertEqual(process.returncode, 0, err)
        self.assertEqual(os.listdir(self.folder), [])

    def test_a_terminated_job_leaves_no_rank_and_no_file(self) -> None:
        for signum in (signal.SIGTERM, signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM):
            with self.subTest(signal=signal.Signals(signum).name):
                process = self.start("--size", "20000000", "--depth", "1")
                ranks = hold_job(process, 3)
                self.assertIsNotNone(ranks, "the job ended before it was held")
                assert ranks is not None
                process.send_signal(signum)
                # The stopped ranks take mpirun's SIGTERM once they go on.
                resume(ranks)
                process.communicate(timeout=120)
                self.assertEqual(process.returncode, 128 + signum)
                self.assertEqual(alive(ranks), [])
                self.assertEqual(os.listdir(self.folder), [])

    def test_each_refused_namespace_is_named_and_the_job_runs(self) -> None:
        # The namespaces a seccomp filter refuses, and the one line that
        # says so: what is missing and what the job shares because of it.
        refusal = r"unshare\({}\): Operation not permitted"
        cases = [("CLONE_NEWNET", rf"\({refusal.format('CLONE_NEWNET')}\): it shares the "
                                  r"host's network"),
                 ("CLONE_NEWNS", rf"\({refusal.format('CLONE_NEWNS')}\): it sees the host's "
                                 r"/proc"),
                 ("CLONE_NEWNS,CLONE_NEWNET",
                  rf"\({refusal.format('CLONE_NEWNS')}; {refusal.format('CLONE_NEWNET')}\): "
                  r"it sees the host's /proc and shares the host's network"),
                 ("CLONE_NEWPID", rf"\({refusal.format('CLONE_NEWPID')}\): mpirun is told to "
                                  r"signal only its own ranks")]
        expected = subprocess.run([CORVAIL, "--size", "5000", "--print"], capture_output=True,
                                  text=True)
        for refused, line in cases:
            with self.subTest(refused=refused):
                result = subprocess.run(
                    [sys.executable, REFUSING, refused, "--",
                     *job(self.folder, "--size", "5000", "--print")],
                    capture_output=True, text=True, env=ENVIRONMENT, timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, expected.stdout)
                self.assertRegex(result.stderr, rf"^onehost: the job is not contained {line}\n"
                                                r"STAT: program=mpi size=5000 .* valid=1 "
                                                r"time=\S+ sec\n$")
                self.assertEqual(os.listdir(self.folder), [])

    def for_nobody(self) -> tuple[str, str, str]:
        """A folder of nobody's, and the launcher's folder and the program
        where nobody may run them whatever the checkout's folders allow (a
        fresh clone in a private folder); holds the lock of nobody's tests."""
        folder = os.path.join(self.folder, "nobody")
        os.mkdir(folder)
        os.chown(folder, 65534, 65534)
        os.chmod(self.folder, 0o755)
        bench = os.path.join(self.folder, "bench")
        for package in ("launchers", "forkbench"):
            shutil.copytree(os.path.join(BENCH, package), os.path.join(bench, package),
                            ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copy(TOOL, bench)
        tarnwick = shutil.copy(TARNWICK, self.folder)
        self.addCleanup(hold_nobody_lock().close)
        return folder, bench, tarnwick

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"),
                         "needs root to run the launcher as nobody")
    def test_a_launch_that_mpirun_refuses_is_explained_in_one_line(self) -> None:
        nobody, bench, tarnwick = self.for_nobody()
        closed = os.path.join(self.folder, "closed")  # a folder nobody cannot enter
        os.mkdir(closed, 0o700)
        as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        mpirun = shutil.which("mpirun")
        assert mpirun is not None  # tarnwick is built only with Open MPI
        # Each case: who runs it, from where, the program, and the line.
        cases: list[tuple[list[str], str, str, str]] = [([], self.folder, "/nonexistent/prog",
                  "cannot run /nonexistent/prog: No such file or directory"),
                 ([], self.folder, "/etc/passwd", "cannot run /etc/passwd: Permission denied"),
                 ([], self.folder, "no-such-program-anywhere",
                  "cannot run no-such-program-anywhere: not found in PATH"),
                 (as_nobody, closed, tarnwick, f"cannot run {tarnwick} in {closed}: "
                                               "Permission denied")]
        for user, where, program, line in cases:
            with self.subTest(program=program, nobody=bool(user)):
                root = [] if user else ["--allow-run-as-root"]
                plain = subprocess.run([*user, mpirun, "-q", *root, "-np", "1", program],
                                       capture_output=True, text=True, cwd=where, timeout=120)
                self.assertNotEqual(plain.returncode, 0)
                self.assertEqual(plain.stderr, "")  # what -q leaves of its explanation
                result = subprocess.run(
                    [*user, sys.executable, os.path.join(bench, "onehost"), "--np", "1",
                     "--dir", nobody, "--", program], capture_output=True, text=True,
                    cwd=where, env=ENVIRONMENT, timeout=120)
                self.assertEqual(result.returncode, plain.returncode)
                self.assertRegex(result.stderr, rf"(^|\n)ERROR: {re.escape(line)}\n$")
                self.assertEqual(os.listdir(nobody), [])

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv") and shutil.which("unshare"),
                         "needs root to run the launcher as nobody")
    def test_an_uncontained_job_says_so_once_and_ends_only_what_it_started(self) -> None:
        # A user namespace that maps no user cannot make another: as nobody
        # inside one, the launcher can make no namespace at all.
        folder, bench, tarnwick = self.for_nobody()
        # The shell that execs the launcher leaves it a child of its own,
        # which is not the launcher's to end: it holds the write end of
        # `alive` until it reads the end of `release`.
        release_read, release = os.pipe()
        alive, alive_write = os.pipe()
        inherited = f"import os; os.read({release_read}, 1)"
        shell = '"$0" -c "$1" >/dev/null 2>&1 & shift; exec "$@"'
        try:
            result = subprocess.run(
                ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "unshare",
                 "--user", "/bin/sh", "-c", shell, sys.executable, inherited,
                 os.path.join(bench, "onehost"), "--np", "3", "--dir", folder, "--",
                 tarnwick, "--size", "5000", "--print"],
                capture_output=True, text=True, env=ENVIRONMENT, timeout=120, cwd=folder,
                pass_fds=(release_read, alive_write))
        finally:
            os.close(alive_write)
            os.close(release_read)
            still_alive = not select.select([alive], [], [], 0)[0]
            os.close(release)  # the inherited child ends now
            gone = os.read(alive, 1)
            os.close(alive)
        self.assertEqual(gone, b"")
        expected = subprocess.run([CORVAIL, "--size", "5000", "--print"], capture_output=True,
                                  text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, expected.stdout)
        self.assertRegex(result.stderr,
                         r"^onehost: the job is not contained \(unshare\(CLONE_NEWUSER\): "
                         r"Operation not permitted\): mpirun is told to signal only its own "
                         r"ranks\nSTAT: program=mpi size=5000 .* valid=1 time=\S+ sec\n$")
        self.assertTrue(still_alive, "the launcher ended a process it did not start")
        self.assertEqual(os.listdir(folder), [])

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv") and shutil.which("unshare"),
                         "needs root to run the launcher as nobody")
    def test_an_uncontained_job_whose_mpirun_dies_leaves_no_rank(self) -> None:
        # The ranks of a killed mpirun come to the keeper as orphans, and
        # the launcher returns only once the keeper has ended them.
        folder, bench, tarnwick = self.for_nobody()
        launcher = subprocess.Popen(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "unshare", "--user",
             os.path.join(bench, "onehost"), "--np", "3", "--dir", folder, "--", tarnwick,
             "--size", "20000000", "--depth", "1"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=ENVIRONMENT, cwd=folder)
        ranks = hold_job(launcher, 3, tarnwick)
        try:
            self.assertIsNotNone(ranks, "the job ended before it was held")
            assert ranks is not None
            mpirun = os.path.realpath(shutil.which("mpirun") or "mpirun")
            found = [pid for pid in descendants(launcher.pid)
                     if os.path.realpath(f"/proc/{pid}/exe") == mpirun]
            self.assertEqual(len(found), 1)
            self.assertTrue(signal_checked(found[0], signal.SIGKILL,
                                           lambda p: below(p, launcher.pid)))
            _, err = launcher.communicate(timeout=120)
        finally:
            if launcher.poll() is None:
                resume(ranks or [])
                launcher.communicate(timeout=120)
        self.assertEqual(launcher.returncode, 128 + signal.SIGKILL, err)
        self.assertEqual(alive(ranks), [])
        self.assertEqual(os.listdir(folder), [])

    def test_the_folders_lock_is_the_launchers_alone(self) -> None:
        # A lock taken with flock belongs to the open file: a process of the
        # job that kept the launcher's descriptor would hold the folder for
        # a moment after a killed launcher, and --clean would take it for a
        # live job's.
        process = self.start("--size", "20000000", "--depth", "1")
        ranks = hold_job(process, 3)
        try:
            self.assertIsNotNone(ranks, "the job ended before it was held")
            [name] = os.listdir(self.folder)
            folder = os.path.join(self.folder, name)
            holders = [pid for pid in [process.pid, *descendants(process.pid)]
                       if folder in open_folders(pid)]
            self.assertEqual(holders, [process.pid])
        finally:
            resume(ranks or [])
            process.communicate(timeout=300)
        self.assertEqual(process.returncode, 0)

    def kill_held_launcher(self) -> list[Rank]:
        """A job held by its stopped ranks, its launcher then killed with
        SIGKILL; the ranks."""
        process = self.start("--size", "20000000", "--depth", "1")
        ranks = hold_job(process, 3)
        self.assertIsNotNone(ranks, "the job ended before it was held")
        assert ranks is not None
        process.kill()
        process.wait()
        assert process.stderr is not None  # started with stderr=PIPE
        process.stderr.close()
        return ranks

    def clean(self) -> subprocess.CompletedProcess[str]:
        return subprocess.run([sys.executable, TOOL, "--dir", self.folder, "--clean"],
                              capture_output=True, text=True, timeout=60)

    def test_a_killed_launcher_takes_its_job_with_it_and_leaves_what_a_later_run_removes(self) -> None:
        ranks = self.kill_held_launcher()
        # mpirun dies with the launcher, and the ranks with mpirun, at once:
        # a stopped rank can only end by SIGKILL.
        deadline = time.monotonic() + 30
        while alive(ranks) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(alive(ranks), [])
        # The folder it could not remove, and that no one holds now.
        [left] = os.listdir(self.folder)
        self.assertTrue(left.startswith("onehost-"))
        # A live job's folder stays; the abandoned one goes.
        live = self.start("--size", "20000000", "--depth", "1")
        held = hold_job(live, 3)
        try:
            self.assertIsNotNone(held, "the job ended before it was held")
            self.assertNotIn(left, os.listdir(self.folder))
            [live_folder] = os.listdir(self.folder)
            cleaned = self.clean()
            self.assertEqual(cleaned.returncode, 0, cleaned.stderr)
            self.assertEqual(cleaned.stdout, "")
            self.assertEqual(os.listdir(self.folder), [live_folder])
        finally:
            resume(held or [])
            live.communicate(timeout=300)
        self.assertEqual(live.returncode, 0)
        self.assertEqual(os.listdir(self.folder), [])

    def test_a_signal_at_its_start_or_clean_up_ends_it_whole(self) -> None:
        # Each case: the signal, the step it comes at (an audit event and
        # a text of its arguments), whether an abandoned folder waits, the
        # launcher's arguments, whether that folder is gone after, and what
        # the run writes on standard error (no traceback).
        run = ["--np", "1", "--dir", self.folder, "--", TARNWICK, "--size", "1000"]
        clean = ["--dir", self.folder, "--clean"]
        report = r"STAT: program=mpi size=1000 .* valid=1 time=\S+ sec\n"
        cases: list[tuple[str, str, str, bool, list[str], bool, str]]
        cases = [("SIGINT", "import", "launchers.onehost", True, run, False, ""),
                 ("SIGTERM", "shutil.rmtree", "onehost-", True, run, True, ""),
                 ("SIGTERM", "shutil.rmtree", "onehost-", True, clean, True, ""),
                 # The job has ended: the signal comes as its folder goes.
                 ("SIGHUP", "shutil.rmtree", "onehost-", False, run, True, report)]
        for name, event, text, abandoned, args, removed, said in cases:
            with self.subTest(signal=name, at=event, abandoned=abandoned, args=args[-1]):
                left = ""
                if abandoned:
                    left = tempfile.mkdtemp(prefix="onehost-", dir=self.folder)
                    for index in range(3):
                        os.mkdir(os.path.join(left, f"session{index}"))
                        with open(os.path.join(left, f"session{index}", "segment"), "w") as out:
                            out.write("x" * 4096)
                result = subprocess.run([sys.executable, SIGNAL_AT, name, event, text, "--",
                                         TOOL, *args], capture_output=True, text=True,
                                        env=ENVIRONMENT, timeout=120)
                self.assertEqual(result.returncode, 128 + signal.Signals[name], result.stderr)
                self.assertRegex(result.stderr, f"^{said}$")
                kept = [] if removed or not left else [os.path.basename(left)]
                self.assertEqual(os.listdir(self.folder), kept)
                if args is clean:
                    self.assertEqual(result.stdout, left + "\n")
                shutil.rmtree(left, ignore_errors=True)

    def test_clean_removes_an_abandoned_folder(self) -> None:
        self.kill_held_launcher()
        [left] = os.listdir(self.folder)
        cleaned = self.clean()
        self.assertEqual(cleaned.returncode, 0, cleaned.stderr)
        self.assertEqual(cleaned.stdout, os.path.join(self.folder, left) + "\n")
        self.assertEqual(os.listdir(self.folder), [])


if __name__ == "__main__":
    unittest.main()
