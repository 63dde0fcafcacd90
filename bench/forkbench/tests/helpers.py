"""What the tests of the comparison share: the tool as a command, stand-in
programs that answer like the real ones, and temporary folders that are
removed after each test."""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest
from typing import TYPE_CHECKING, Any, Mapping, Sequence

if TYPE_CHECKING:
    from forkbench.model import Config, Settings, Summary

from forkbench.programs import TRANSFERS

BENCH = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(BENCH, "compare")
RUNNER = os.environ.get("RUNNER", "")  # "": not built, the tests that need it skip


def run_tool(*args: str, timeout: float = 300) -> subprocess.CompletedProcess[str]:
    runner = ["--runner", RUNNER] if RUNNER else []
    return subprocess.run([sys.executable, TOOL, *runner, *args], capture_output=True, text=True,
                          timeout=timeout)


def unwrapped(text: str) -> str:
    """Standard error with each wrapped warning or verdict on one line again."""
    return re.sub(r"\n +", " ", text)


def temporary_folder(test: unittest.TestCase) -> str:
    """A fresh folder that is removed when the test ends."""
    folder = tempfile.mkdtemp(prefix="forkbench-test-")
    test.addCleanup(shutil.rmtree, folder, True)
    return folder


def alive(pid: int) -> bool:
    """True while pid runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as source:
            return source.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except OSError:
        return False


def write_program(folder: str, name: str, body: str) -> str:
    path = os.path.join(folder, name)
    with open(path, "w") as out:
        out.write("#!/bin/sh\n" + textwrap.dedent(body))
    os.chmod(path, stat.S_IRWXU)
    return path


# A stand-in that answers like the real programs: $2 size, $4 depth, $6 min_size.
GOOD = ('echo "STAT: program={label} size=$2 depth=$4 min_size=$6 valid=1 '
        'time={time} sec" >&2\n')


def good(label: str, seconds: float = 0.25) -> str:
    return GOOD.format(label=label, time=seconds)


# Few runs, quickly: the stand-ins take no time, so --min-time would
# otherwise run each hundreds of times.
QUICK = ["--min-time", "0"]


def settings_for(out: str, names: Sequence[str] = ("pipe", "shm"), reference: str | None = None,
                 **changes: Any) -> "Settings":
    """Settings as the command line would give them for these programs."""
    from forkbench.model import Program, Settings
    values: dict[str, Any] = dict(programs=tuple(Program(name, (name,), name) for name in names),
                  reference=reference or names[-1], sizes=(), depths=(), min_sizes=(),
                  seeds=(), cpu_sets=(), usable_cpus=(0, 1), repetitions=5, min_time=1.0,
                  warmup=1, timeout=600.0, sample_ms=5.0, memory_runs=1, noise=0.02,
                  interference=0.1, out=out, baseline=None, fail_on_slower=False,
                  runner="run_measured", wide=False, plots=True, timeline=False, quiet=True,
                  argv=())
    values.update(changes)
    return Settings(**values)


def summary_of(config: "Config", medians: Mapping[str, float], reference: str,
               **changes: Any) -> "Summary":
    """A Summary with the given median per program (every run that median)."""
    from forkbench.model import ProgramStats, Summary
    from forkbench.stats import ratio_summary
    programs = {name: ProgramStats(times=[m] * 5, median=m, min=m, max=m, spread=0.0, iqr=0.0,
                                   wall=m, user_s=m, sys_s=0.0, minflt=10, majflt=0, nvcsw=1,
                                   nivcsw=1, peak_kib=2048, tree_kib=4096, tree_samples=3,
                                   runs=5, seconds=5 * m)
                for name, m in medians.items()}
    summary = Summary(config=config, programs=programs, rounds=5, interference=0.0)
    for name in medians:
        if name != reference:
            summary.ratios[name] = ratio_summary(programs[name].times,
                                                 programs[reference].times)
    for key, value in changes.items():
        setattr(summary, key, value)
    return summary


# Two levels: the root's 100 values and its children's 50. Every figure is
# distinct, so that each sum below names the ones it takes.
FIXED_FLOORS: dict[str, Any] = {"levels": [100, 50], "fork_private": 1.0, "fork_shared": 2.0,
                "thread_start": 3.0, "wake": 4.0, "empty_tree": 5.0, "segment_levels": 11}
# The transfers that came later take the figures after the merges', so that
# each earlier figure stays what the sums below expect.
FIRST_TRANSFERS = ("pipe", "socket", "vmsplice", "cma", "memcpy")
for index, key in enumerate([f"transfer.{name}" for name in FIRST_TRANSFERS] +
                            ["sort.copy", "sort.in_place", "sort.list", "sort.stable",
                             "merge.copy", "merge.in_place", "merge.list", "merge.read",
                             "merge.read_list"] +
                            [f"transfer.{name}" for name in TRANSFERS
                             if name and name not in FIRST_TRANSFERS]):
    FIXED_FLOORS[key] = [100.0 * (index + 1), 10.0 * (index + 1)]  # root level, child level
# An in-place tree's child gets a CPU and maps its half before it begins
# (the root has none).
FIXED_FLOORS["begin.list"] = [0.0, 6.0]
FIXED_FLOORS["begin.in_place"] = [0.0, 7.0]
# A half handed to a child that is only starting takes half as long again.
for index, name in enumerate(["pipe", "socket", "vmsplice"]):
    FIXED_FLOORS[f"hand_down.{name}"] = [150.0 * (index + 1), 15.0 * (index + 1)]
# tcp's transfer came later (150 at the child level): its hand down is half
# as long again too.
FIXED_FLOORS["hand_down.tcp"] = [2250.0, 225.0]
