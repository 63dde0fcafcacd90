"""Runs an MPI program on this host alone, reachable by no one else.

    bench/onehost --np 15 -- build/release/tarnwick --size 10000000

runs mpirun with the one-host settings the README uses (ranks unbound and
oversubscribed, ranks that yield while they wait, shared memory only between
ranks, mpirun's own channel on loopback) and, with them:

- The job runs in namespaces of its own (forkbench.contained): a pid
  namespace with its own /proc, so that every process number mpirun or a
  rank can name is the job's (mpirun signals ranks by number, and after a
  rank has died, the whole group of whatever took its number), and a
  network namespace that holds only a loopback device: Open MPI 4.1 binds
  its out-of-band listener to every address of the host whatever it is
  told to publish, and its TCP channels authenticate nobody, so outside a
  private namespace any local user could connect to it. Without root a
  user namespace of the launcher's own makes both. Where the system refuses
  a part (the mount namespace, so the job's own /proc, or the network
  namespace), the launcher names each refused part and what the job then
  shares with the host in one line on standard error, and runs the job in
  its pid namespace without it. Where no pid namespace can be made, it says
  so in the same line, runs mpirun in the host's namespaces and tells it to
  signal only its own ranks, under a keeper that ends only mpirun and the
  orphans mpirun leaves it, never a process the launcher did not start
  (see docs/mpi.md for what remains then).
- Every file of the job (Open MPI's session folders and shared-memory
  segments) lives in one private folder (onehost-* in --dir, by default
  /dev/shm), which the launcher locks for as long as it lives and removes
  when the job ends. A launcher killed with SIGKILL cannot remove it: the
  next run in the same place removes every such folder that no live
  launcher holds, and so does `bench/onehost --clean`.
- The ranks' standard output and error pass through this launcher, which
  writes them to its own. A write that fails (a full or closed file) ends the
  job's status as 1, as it does in the fork programs: mpirun itself drops its
  own write errors and would report success. What rank 0 writes to standard
  error is held until the job has ended (up to a bounded amount), so that on
  a failed output it is replaced by the one line the fork programs write then,
  "ERROR: write stdout: <reason>".
- SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2 and SIGALRM are passed to
  mpirun as SIGTERM, so that it removes what it made; whatever is still alive
  5 s later (contained.GRACE_SECONDS) is killed, the namespace's first
  process with it, and the kernel ends the rest. The launcher returns only
  once every process of the job has ended. If this launcher itself is killed, the namespace's
  first process gets SIGKILL from the kernel at once, and the whole job
  with it.

A launch that mpirun refuses (the program missing or not executable, the
working folder not enterable) gets one line, "ERROR: cannot run PROGRAM:
REASON", which mpirun's -q would hide; the status stays mpirun's.

Exit status: the job's (mpirun's); 1 when its output could not be written;
2 bad arguments or no mpirun; 128+N ended by signal N, also when the signal
came while the launcher removed folders (it finishes that first).
"""

import argparse
import errno
import fcntl
import os
import selectors
import shutil
import signal
import stat
import sys
import tempfile
from typing import Optional, Sequence, cast

from forkbench.contained import Job, Refused, end_job, not_contained, start_job, start_plain
from forkbench.signals import Interrupted, StopSignals

EXIT_USAGE = 2
HELD_ERR_LIMIT = 1 << 20  # bytes of standard error held back at most
FOLDER_PREFIX = "onehost-"

FORWARDED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
             signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM)


def mpirun_words(mpirun: str, ranks: int, folder: str) -> list[str]:
    """The mpirun command line of a job on this host alone."""
    words = [mpirun, "-q", "--oversubscribe", "--bind-to", "none",
             "--mca", "mpi_yield_when_idle", "1",
             "--mca", "btl", "self,vader",
             "--mca", "oob_tcp_if_include", "lo",
             "--mca", "btl_vader_backing_directory", folder,
             "--mca", "orte_tmpdir_base", folder]
    if os.geteuid() == 0:
        words.append("--allow-run-as-root")
    return words + ["-np", str(ranks)]


def default_base() -> str:
    """Where the private folders go: in memory where /dev/shm is writable."""
    return "/dev/shm" if os.access("/dev/shm", os.W_OK | os.X_OK) else tempfile.gettempdir()


def private_folder(base: str) -> tuple[str, int]:
    """A folder of this job's own in base, and a descriptor that holds a
    lock on it for as long as this process lives (the kernel drops it however
    the process ends). A folder that a cleaner took before the lock was
    held is given up, and another made."""
    while True:
        folder = tempfile.mkdtemp(prefix=FOLDER_PREFIX, dir=base)
        try:
            fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except FileNotFoundError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if os.fstat(fd).st_nlink > 0:
                return folder, fd
        except BlockingIOError:
            pass
        os.close(fd)


def remove_abandoned(base: str) -> list[str]:
    """Removes the private folders in base that no live launcher holds (a
    launcher killed with SIGKILL leaves its own); returns them."""
    removed: list[str] = []
    try:
        names = sorted(os.listdir(base))
    except OSError:
        return removed
    for name in names:
        if not name.startswith(FOLDER_PREFIX):
            continue
        path = os.path.join(base, name)
        try:
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue  # gone, not a folder, or another user's
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)  # a live job's
            continue
        try:
            shutil.rmtree(path)
            removed.append(path)
        except OSError:
            pass
        finally:
            os.close(fd)
    return removed


def occupy_closed_streams() -> None:
    """A closed descriptor 1 or 2 gets /dev/null opened for reading, so that
    writes to it still fail and no later file can take its number."""
    for fd in (1, 2):
        try:
            os.fstat(fd)
        except OSError:
            spare = os.open("/dev/null", os.O_RDONLY)
            if spare != fd:
                os.dup2(spare, fd)
                os.close(spare)


def write_whole(fd: int, data: bytes) -> int:
    """Writes data to fd; the errno of a failure, or 0."""
    while data:
        try:
            written = os.write(fd, data)
        except InterruptedError:
            continue
        except OSError as error:
            return error.errno or errno.EIO
        data = data[written:]
    return 0


class Streams:
    """Copies the job's output to this launcher's own: standard output as it
    comes, standard error held until the end (up to HELD_ERR_LIMIT bytes,
    then as it comes). Remembers the first failure of each."""

    def __init__(self, job: Job) -> None:
        assert job.stdout is not None and job.stderr is not None  # pipes to this launcher
        self.selector = selectors.DefaultSelector()
        self.selector.register(job.stdout, selectors.EVENT_READ, 1)
        self.selector.register(job.stderr, selectors.EVENT_READ, 2)
        self.fds = (job.stdout, job.stderr)
        self.held = bytearray()
        self.holding = True
        self.failed = {1: 0, 2: 0}
        self.said = False  # whether anything came on standard error

    def open(self) -> bool:
        return bool(self.selector.get_map())

    def pump(self, timeout: Optional[float]) -> None:
        for key, _ in self.selector.select(timeout):
            fd = cast(int, key.fileobj)  # registered as descriptors
            data = os.read(fd, 1 << 16)
            if not data:
                self.selector.unregister(fd)
                os.close(fd)
                continue
            self.said = self.said or key.data == 2
            if key.data == 2 and self.holding:
                self.held += data
                if len(self.held) > HELD_ERR_LIMIT:
                    self.holding = False
                    self.emit(2, bytes(self.held))
                    self.held.clear()
            else:
                self.emit(key.data, data)

    def emit(self, fd: int, data: bytes) -> None:
        if not self.failed[fd]:
            self.failed[fd] = write_whole(fd, data)

    def finish(self) -> int:
        """Writes what was held; the status the output leaves: 0, or 1 when
        something could not be written."""
        if self.failed[1] and self.holding:
            self.held = bytearray(f"ERROR: write stdout: {os.strerror(self.failed[1])}\n",
                                  "utf-8")
        self.emit(2, bytes(self.held))
        return 1 if self.failed[1] or self.failed[2] else 0


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="bench/onehost", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Runs an MPI program on this host alone: shared memory between ranks, "
                    "mpirun's channel on loopback, in a network namespace of its own as root.",
        epilog="example:\n  bench/onehost --np 15 -- build/release/tarnwick --size 10000000\n\n"
               "exit status: the job's; 1 when its output could not be written; 2 bad "
               "arguments or no mpirun; 128+N ended by signal N")
    parser.add_argument("--np", type=int, default=15, help="ranks (default: 15)")
    parser.add_argument("--dir", metavar="DIR",
                        help="where the job's private folder is made (default: /dev/shm, or "
                             "the temporary folder when /dev/shm cannot be written)")
    parser.add_argument("--clean", action="store_true",
                        help="remove the private folders in DIR that no live launcher holds "
                             "(a launcher killed with SIGKILL leaves its own), then end")
    parser.add_argument("command", nargs=argparse.REMAINDER,
                        help="-- then the program and its arguments")
    return parser


def main(argv: Sequence[str]) -> int:
    # The stop signals are noted, not raised, while the launcher removes or
    # makes its folders (and from its start: a Ctrl-C before anything is made
    # ends it with 130 and no traceback); they raise only while the job runs.
    stops = StopSignals(FORWARDED)
    occupy_closed_streams()
    parser = build_parser()
    args = parser.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    base = args.dir or default_base()
    if args.dir is not None and not os.path.isdir(args.dir):
        parser.error(f"--dir {args.dir}: no such folder")
    if args.clean:
        if command:
            parser.error("--clean takes no program")
        for path in remove_abandoned(base):
            print(path)
        return stops.status(0)
    if not command:
        parser.error("no program given (put it after --)")
    if args.np < 1:
        parser.error("--np must be at least 1")
    mpirun = shutil.which("mpirun")
    if mpirun is None:
        write_whole(2, b"onehost: needs mpirun (openmpi-bin)\n")
        return EXIT_USAGE

    remove_abandoned(base)
    folder, lock = private_folder(base)
    jobs: list[Job] = []
    status = 1
    try:
        stops.resume()
        status = run(mpirun_words(mpirun, args.np, folder) + command, command, jobs)
        stops.defer()
    except Interrupted as interrupt:
        status = 128 + interrupt.signum
    finally:
        stops.defer()
        for job in jobs:
            if job.keeper.status is None:
                end_job(job)
        shutil.rmtree(folder, ignore_errors=True)
        os.close(lock)
    return stops.status(status)


def run(words: list[str], command: Sequence[str], jobs: list[Job]) -> int:
    """Runs the job (put in jobs once started), copying its output; its
    status."""
    # No signal may arrive between the start and knowing the job.
    signal.pthread_sigmask(signal.SIG_BLOCK, FORWARDED)
    try:
        job = start_contained(words)
        jobs.append(job)
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, FORWARDED)
    streams = Streams(job)
    while streams.open():
        streams.pump(None)
    status = job.keeper.reap()
    output = streams.finish()
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status)
    code = os.WEXITSTATUS(status)
    if code != 0 and not streams.said:
        # mpirun -q hides its own explanation of a launch that failed.
        why = why_not_started(command)
        if why is not None:
            streams.emit(2, f"ERROR: {why}\n".encode())
    return output if code == 0 else code


def why_not_started(command: Sequence[str]) -> Optional[str]:
    """Why mpirun cannot start command here, as it says without -q: the
    working folder cannot be entered, or the program cannot be found or
    run; None when neither holds."""
    program = command[0]
    try:
        folder = os.getcwd()
    except OSError as error:
        return f"cannot run {program}: the working folder: {error.strerror}"
    if not os.access(folder, os.X_OK):
        return f"cannot run {program} in {folder}: {os.strerror(errno.EACCES)}"
    path = program if "/" in program else shutil.which(program)
    if path is None:
        return f"cannot run {program}: not found in PATH"
    try:
        if stat.S_ISDIR(os.stat(path).st_mode):
            return f"cannot run {program}: {os.strerror(errno.EISDIR)}"
    except OSError as error:
        return f"cannot run {program}: {error.strerror}"
    if not os.access(path, os.X_OK):
        return f"cannot run {program}: {os.strerror(errno.EACCES)}"
    return None


def start_contained(words: list[str]) -> Job:
    """Starts mpirun in namespaces of its own, saying in one line what of
    them the system refused. Where no pid namespace can be made, mpirun
    runs in the host's and is told to signal only its own ranks; its keeper
    ends only what it started."""
    try:
        job = start_job(words, private_net=True)
    except Refused as refusal:
        write_whole(2, f"onehost: the job is not contained ({refusal}): mpirun is told to "
                       "signal only its own ranks\n".encode())
        return start_plain(words[:1] + ["--mca", "odls_base_signal_direct_children_only", "1"]
                           + words[1:])
    if job.missing:
        write_whole(2, f"onehost: the job is not contained {not_contained(job.missing)}\n"
                    .encode())
    return job


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
