"""The machine's own measure: the probe program, started once for a sweep
and kept waiting on its standard input, times the same fixed work (a walk
that waits on memory, a sort that stays in the caches) each time a round
asks it to, on that configuration's CPUs. While the work does not change,
its times say how much the machine moved around the runs."""

import os
import select
import subprocess
import time
from typing import Optional

from .model import PROBE_PIECES

# The probe's share of a configuration's time: a round runs it only while
# the probe has taken less than this of the time spent in the configuration
# (long rounds run it every time, rounds of a few milliseconds now and then).
PROBE_SHARE = 0.04
# Seconds a probe may take to answer, and to end at the end of its input.
PROBE_TIMEOUT = 30.0


class ProbeFailure(Exception):
    pass


class Probe:
    """The probe program as this sweep's own child. It ends when its input
    closes (close, or this tool's end); nothing else is sent to it. A probe
    that fails says why in failure, and measures nothing further."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.failure: Optional[str] = None
        self.told = False  # the sweep has said that it failed
        self.process: Optional[subprocess.Popen[bytes]] = None
        try:
            self.process = subprocess.Popen(
                [path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                close_fds=True)
        except OSError as error:
            self.failure = f"{path}: {error}"

    def measure(self, cpus: str) -> Optional[dict[str, float]]:
        """The probe's seconds by piece, run on cpus ("0-1", or "-" for any);
        None once it has failed."""
        if self.failure is not None:
            return None
        try:
            return self.answer(cpus)
        except ProbeFailure as failure:
            self.failure = str(failure)
            self.close()
            return None

    def answer(self, cpus: str) -> dict[str, float]:
        process = self.process
        if process is None or process.stdin is None or process.stdout is None:
            raise ProbeFailure(f"{self.path}: not running")
        try:
            process.stdin.write(f"{cpus}\n".encode())
            process.stdin.flush()
        except OSError as error:
            raise ProbeFailure(f"{self.path}: {error}; it said {self.error_text()!r}") from None
        line = read_line(process.stdout.fileno(), time.monotonic() + PROBE_TIMEOUT)
        if line is None:
            raise ProbeFailure(f"{self.path}: no answer; it said {self.error_text()!r}")
        return parse_answer(line, self.path)

    def error_text(self) -> str:
        process = self.process
        if process is None or process.stderr is None or process.poll() is None:
            return ""
        return process.stderr.read().decode(errors="replace").strip()

    def close(self) -> None:
        """Ends the probe by closing its input, and reaps it."""
        process, self.process = self.process, None
        if process is None:
            return
        for stream in (process.stdin, process.stdout, process.stderr):
            if stream is not None:
                stream.close()
        try:
            process.wait(PROBE_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()  # this tool's own child, not yet reaped
            process.wait()

    def __enter__(self) -> "Probe":
        return self

    def __exit__(self, *_: object) -> None:
        self.close()


def read_line(fd: int, deadline: float) -> Optional[str]:
    """One line from fd by deadline; None at its end or at the deadline."""
    data = b""
    while not data.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([fd], [], [], remaining)[0]:
            return None
        chunk = os.read(fd, 1)
        if not chunk:
            return None
        data += chunk
    return data.decode(errors="replace")


def parse_answer(line: str, path: str) -> dict[str, float]:
    """"memory=S cpu=S" as seconds by piece; ProbeFailure for anything else."""
    try:
        fields = dict(item.split("=", 1) for item in line.split())
        times = {piece: float(fields[piece]) for piece in PROBE_PIECES}
    except (ValueError, KeyError):
        raise ProbeFailure(f"{path}: not a probe's answer: {line.strip()!r}") from None
    if not all(0 < value < PROBE_TIMEOUT for value in times.values()):
        raise ProbeFailure(f"{path}: not a probe's answer: {line.strip()!r}")
    return times


def due(probe_seconds: float, config_seconds: float) -> bool:
    """True when a round should run the probe: its time so far is below
    PROBE_SHARE of the configuration's."""
    return probe_seconds <= PROBE_SHARE * config_seconds
