"""One run of one program: started through the run_measured helper in a
session of its own, bounded by a timeout, read to its report line, and
ended with everything it started, whatever ends it."""

import ctypes
import fcntl
import os
import select
import shlex
import signal
import time
from dataclasses import dataclass
from typing import Any, Optional, Sequence

from .model import Config, CpuSet, Helper, Program, RunRecord
from .processes import Held, end_session, reap_adopted
from .reportline import Report, parse_report
from .signals import STOP_SIGNALS, signal_name

# A run that is stopped (timeout, interrupt) gets SIGTERM from its helper
# first and SIGKILL 5 s later; the helper itself has this long to report.
HELPER_GRACE_SECONDS = 10
# The environment variable that names a run's timeline file.
TRACE_VARIABLE = "FORKSORT_TRACE"
# Standard error kept of a run: its first and its last this many bytes.
ERR_KEPT_BYTES = 1 << 16
PR_SET_CHILD_SUBREAPER = 36  # <linux/prctl.h>
# A start of the helper that the system refuses for want of a process (a
# full process table, or the user's limit of processes) is tried again after
# each of these waits, seconds; then the run fails with SPAWN_REFUSED.
SPAWN_WAITS = (0.05, 0.1, 0.2, 0.4, 0.8)
SPAWN_REFUSED = "cannot start a run: the system refused a new process (EAGAIN)"


class RunFailure(Exception):
    pass


def become_subreaper() -> None:
    """Makes processes orphaned inside a run children of this tool, so that
    it can reap all of them (PID 1 of a container may not)."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def parse_usage(line: str) -> dict[str, int]:
    fields = dict(item.split("=", 1) for item in line.split())
    return {key: int(value) for key, value in fields.items()}


class Capture:
    """What a run wrote to a descriptor, bounded: the first and the last
    ERR_KEPT_BYTES bytes, and how many there were in all."""

    def __init__(self) -> None:
        self.head = bytearray()
        self.tail = bytearray()
        self.total = 0

    def add(self, chunk: bytes) -> None:
        self.total += len(chunk)
        room = ERR_KEPT_BYTES - len(self.head)
        self.head += chunk[:room]
        if len(chunk) > room:
            self.tail += chunk[max(room, 0):]
            del self.tail[:-ERR_KEPT_BYTES]

    def text(self) -> str:
        gap = "\n[...]\n" if self.total > len(self.head) + len(self.tail) else ""
        return (self.head.decode(errors="replace") + gap + self.tail.decode(errors="replace"))


def high_pipe() -> tuple[int, int]:
    """A pipe whose ends are above the descriptors a run's helper is given
    (0 to 3): a dup2 onto a descriptor that is already the right one would
    keep its close-on-exec flag, and the helper would find it closed."""
    ends = []
    for fd in os.pipe():
        ends.append(fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10))
        os.close(fd)
    return ends[0], ends[1]


def helper_cpus(cpus: CpuSet, usable: Sequence[int], sampling: bool) -> str:
    """The helper's CPU argument: the run's set ("-" when it is every usable
    CPU), and for a sampling run the helper's own CPU after a colon, one
    outside the run's set where there is one."""
    run = "-" if cpus.every else cpus.affinity
    outside = [cpu for cpu in usable if cpu not in cpus.cpus]
    return f"{run}:{outside[-1]}" if sampling and outside else run


def run_once(program: Program, config: Config, helper: Helper, labels: dict[str, str],
             trace: Optional[str] = None, sample_ms: float = 0.0) -> RunRecord:
    """Runs one program once through the helper (a model.Helper); returns
    its RunRecord, or raises RunFailure with a sentence that names what went
    wrong. With trace, the run writes
    its timeline to that file; with sample_ms, the helper samples the
    tree's memory at that interval."""
    argv = [*program.command, *config.options()]
    affinity = helper_cpus(config.cpus, helper.usable_cpus, sample_ms > 0)
    interval_us = str(int(round(sample_ms * 1000)))
    run = run_helper(helper, [interval_us, affinity, *argv], trace)
    lines = run.err.text().splitlines()
    try:
        usage = helper_usage(run, helper.timeout)
        report = report_of(lines, run.err.total, helper.timeout)
        label = labels.setdefault(program.name, program.label or report["label"])
        if (report["label"], report["size"], report["depth"], report["min_size"]) != \
                (label, config.size, config.depth, config.min_size):
            raise BadRun(f"report line does not match the run: {lines[0]!r}")
    except BadRun as bad:
        error_line = error_line_of(lines)
        detail = f"; it said {error_line!r}" if error_line else ""
        raise RunFailure(f"{shlex.join(argv)}: {bad}{detail}") from None
    return run_record(report, usage, run.wall)


class BadRun(Exception):
    """What went wrong in a run that ended, in words; run_once names the
    command and the run's own error line with it."""


@dataclass
class Ended:
    """A run through the helper once it and all it started have ended: its
    standard error, the helper's usage line, whether the timeout ended it,
    whether everything of its session was gone, the helper's wait status,
    and the seconds from the helper's start to the run's end."""
    err: Capture
    usage_text: bytes
    timed_out: bool
    gone: bool
    status: int
    wall: float


def run_helper(helper: Helper, arguments: list[str], trace: Optional[str]) -> Ended:
    """Runs the helper with those arguments (the sampling interval, the
    CPUs and the command), its standard error and usage line on pipes of
    their own and its standard output on /dev/null, until it has ended and
    with it everything the run started; with trace, the run writes its
    timeline to that file."""
    err_read, err_write = high_pipe()
    usage_read, usage_write = high_pipe()
    actions: list[tuple[Any, ...]] = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
               (os.POSIX_SPAWN_DUP2, err_write, 2),
               (os.POSIX_SPAWN_DUP2, usage_write, 3),
               (os.POSIX_SPAWN_CLOSE, err_read),
               (os.POSIX_SPAWN_CLOSE, usage_read)]
    start = time.perf_counter()
    environment = dict(os.environ, **({TRACE_VARIABLE: trace} if trace else {}))
    try:
        process = spawn_helper(helper.path, [helper.path, *arguments], environment, actions)
    except RunFailure:
        os.close(err_read)
        os.close(usage_read)
        raise
    finally:
        os.close(err_write)
        os.close(usage_write)
    return end_run(process, err_read, usage_read, start, helper.timeout)


def end_run(process: Held, err_read: int, usage_read: int, start: float,
            timeout: float) -> Ended:
    """Follows the started helper for at most timeout seconds, then ends
    and reaps whatever of the run is left and closes the pipes' ends."""
    deadline = time.monotonic() + timeout
    err, usage_text, timed_out = Capture(), b"", False
    status: Optional[int] = None
    try:
        err, usage_text, timed_out, status = follow(process, err_read, usage_read, deadline)
        wall = time.perf_counter() - start
    finally:
        # Whatever ended the run, nothing of it outlives it. The helper ends
        # what is left of a tree that ended; if the helper itself did not
        # report, the run's whole session is ended here, while the helper,
        # unreaped, still pins its number. The helper is reaped last.
        gone = True
        if status is None:
            stop_helper(process, time.monotonic() + HELPER_GRACE_SECONDS)
        if status is None or not usage_text:
            gone = end_session(process, time.monotonic() + 10)
        status = process.reap()
        reap_adopted()
        os.close(err_read)
        os.close(usage_read)
    return Ended(err, usage_text, timed_out, gone, status, wall)


def helper_usage(run: Ended, timeout: float) -> dict[str, int]:
    """The usage line of a run whose helper and program both ended well;
    else BadRun, saying how the run ended."""
    if run.timed_out:
        raise BadRun(f"no end after {timeout:g} s; killed")
    if not run.gone:
        raise BadRun("processes of the run outlived SIGKILL by 10 s")
    if os.WIFSIGNALED(run.status):
        raise BadRun("the run_measured helper was ended by "
                     f"{signal_name(os.WTERMSIG(run.status))}")
    if os.WEXITSTATUS(run.status) != 0 or not run.usage_text:
        raise BadRun(f"the run_measured helper failed: {run.err.text().strip()!r}")
    usage = parse_usage(run.usage_text.decode())
    inner = usage["status"]
    if os.WIFSIGNALED(inner):
        raise BadRun(f"ended by {signal_name(os.WTERMSIG(inner))}")
    code = os.WEXITSTATUS(inner)
    if code != 0:
        raise BadRun(f"exit status {code}")
    return usage


def report_of(lines: Sequence[str], total: int, timeout: float) -> Report:
    """The report line of a run's standard error (its lines, total bytes),
    when it wrote that line alone, valid and in the time it had; else
    BadRun."""
    if total > ERR_KEPT_BYTES:
        raise BadRun(f"{total} bytes on standard error, expected one report line")
    if len(lines) != 1:
        # A launcher's own line (bench/onehost's "not contained") says why.
        other = next((line for line in lines if parse_report(line) is None), "")
        raise BadRun(f"{len(lines)} lines on standard error, expected one report line"
                     + (f"; the other is {other!r}" if other and not error_line_of(lines) else ""))
    report = parse_report(lines[0])
    if report is None:
        raise BadRun(f"malformed report line {lines[0]!r}")
    if report["time"] > timeout:
        raise BadRun(f"report time {report['time']:g} s is longer than the run may last "
                     f"(--timeout {timeout:g})")
    if not report["valid"]:
        raise BadRun("valid=0")
    return report


def error_line_of(lines: Sequence[str]) -> str:
    """The run's own error line ("ERROR: ..."), or "" when it wrote none."""
    return next((line for line in lines if line.startswith("ERROR: ")), "")


def run_record(report: Report, usage: dict[str, int], wall: float) -> RunRecord:
    """A run's record from its report line and the helper's usage line."""
    # The helper's own figure, fork to reaping, is what a timer of the bare
    # command sees; the tool's outer one adds starting the helper.
    return RunRecord(time=report["time"], wall=usage.get("wall_us", wall * 1e6) / 1e6,
                     user_s=usage["user_us"] / 1e6, sys_s=usage["sys_us"] / 1e6,
                     peak_kib=usage["maxrss_kib"], minflt=usage["minflt"],
                     majflt=usage["majflt"], nvcsw=usage["nvcsw"], nivcsw=usage["nivcsw"],
                     tree_kib=usage["tree_pss_kib"] if usage["samples"] else None,
                     tree_samples=usage["samples"])


def spawn_helper(path: str, argv: list[str], environment: dict[str, str],
                 actions: list[tuple[Any, ...]]) -> Held:
    """Starts the helper as the leader of a session of its own and holds
    it. A start refused for want of a process is tried again after each of
    SPAWN_WAITS (a stop signal may end the tool meanwhile); then, as for any
    other refused start, RunFailure."""
    waits = iter(SPAWN_WAITS)
    while True:
        # No signal may arrive between the spawn and knowing its session.
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        try:
            pid = os.posix_spawn(path, argv, environment, file_actions=actions, setsid=True,
                                 setsigmask=())
            # Held before anything can reap it: the helper leads the run's
            # session, and while it is unreaped that session's number is the run's.
            return Held(pid)
        except BlockingIOError:
            wait = next(waits, None)
            if wait is None:
                raise RunFailure(SPAWN_REFUSED) from None
        except OSError as error:
            raise RunFailure(f"cannot start a run: {path}: {error.strerror}") from None
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
        time.sleep(wait)


def follow(process: Held, err_read: int, usage_read: int,
           deadline: float) -> tuple[Capture, bytes, bool, Optional[int]]:
    """Reads the run's standard error and usage line until the helper has
    ended and both are closed, or until deadline. Returns (stderr Capture,
    usage bytes, timed out, the helper's wait status or None). The helper
    is left unreaped."""
    err, usage = Capture(), list[bytes]()
    open_ends = [err_read, usage_read]
    status: Optional[int] = None
    while True:
        if status is not None and usage_read not in open_ends:
            # The helper has reported after ending what was left of the
            # tree; what still holds the standard error left the tree.
            if err_read in open_ends:
                end_session(process, deadline)
                drain(err_read, err, deadline)
            break
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return err, b"".join(usage), True, status
        watched = open_ends + ([process.fileno()] if status is None else [])
        ready, _, _ = select.select(watched, [], [], remaining)
        for fd in ready:
            if fd == process.fileno():
                status = process.ended()
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                open_ends.remove(fd)
            elif fd == err_read:
                err.add(chunk)
            else:
                usage.append(chunk)
    return err, b"".join(usage), False, status


def stop_helper(process: Held, deadline: float) -> None:
    """Asks the helper to end the run's tree (SIGTERM, then SIGKILL after its
    grace) and waits until deadline for it to end, without reaping it."""
    process.signal(signal.SIGTERM)
    process.ended(max(0.0, deadline - time.monotonic()))


def drain(fd: int, capture: Capture, deadline: float) -> None:
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return
        ready, _, _ = select.select([fd], [], [], remaining)
        if not ready:
            return
        chunk = os.read(fd, 65536)
        if not chunk:
            return
        capture.add(chunk)
