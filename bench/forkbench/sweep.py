"""The sweep: every configuration in turn, its programs interleaved in
rounds until each has enough runs, then its memory runs and its traced
runs (traced), with the progress and the warnings on standard error. What
the runs come to is the statistics' (stats.summarize_config)."""

import os
import statistics
import sys
import time
from typing import TYPE_CHECKING, NamedTuple, Optional, Sequence

from . import machine
from .model import PROBE_PIECES, Config, ProbeSeries, RunRecord, Settings, Summary, run_row
from .probe import Probe, due
from .progress import Progress, lower_bound
from .runner import RunFailure, run_once
from .stats import summarize_config
from .traced import add_timeline
from .verdict import format_warning

if TYPE_CHECKING:
    from .files import Writer

# However short the runs, a configuration stops after this many rounds.
MAX_ROUNDS = 1000
# A program whose memory runs took no sample runs again, each time sampled
# at a quarter of the interval before, until a run takes one: at most this
# many more runs, and none once the configuration's repeats have taken
# MEMORY_REPEAT_SECONDS.
MEMORY_REPEATS = 3
MEMORY_REPEAT_SECONDS = 5.0


def has_enough(runs: Sequence[RunRecord], seconds: float, settings: Settings) -> bool:
    """True once a program has --repetitions runs and --min-time seconds of
    them: it takes part in no further round of the configuration."""
    return len(runs) >= settings.repetitions and seconds >= settings.min_time


class Rounds:
    """What a configuration's rounds came to: the records by program in
    round order, the rows for runs.csv, the count of rounds, the probe's
    times in them, and the share of the configuration's CPUs (and of the
    whole machine's) that other work took meanwhile."""

    def __init__(self, settings: Settings) -> None:
        self.records: dict[str, list[RunRecord]] = {program.name: []
                                                    for program in settings.programs}
        self.rows: list[dict[str, object]] = []
        self.count = 0
        self.probe_rounds: list[int] = []
        self.probe_times: dict[str, list[float]] = {piece: [] for piece in PROBE_PIECES}
        self.share: Optional[float] = None
        self.machine: Optional[float] = None

    def probe_series(self, best: dict[str, float]) -> Optional[ProbeSeries]:
        """The probe's times as a summary keeps them; best (each piece's least
        median of a configuration so far in the sweep) takes in these rounds'."""
        if not self.probe_rounds:
            return None
        for piece, values in self.probe_times.items():
            median = statistics.median(values)
            best[piece] = min(median, best.get(piece, median))
        return ProbeSeries(self.probe_rounds, self.probe_times,
                           {piece: best[piece] for piece in self.probe_times})


def run_probe(probe: Optional[Probe], config: Config, found: Rounds, round_index: int) -> float:
    """Runs the probe once in a counted round; returns its seconds."""
    if probe is None or round_index < 0:
        return 0.0
    times = probe.measure("-" if config.cpus.every else config.cpus.affinity)
    if times is None:
        return 0.0
    found.probe_rounds.append(round_index)
    for piece, value in times.items():
        found.probe_times[piece].append(value)
    return sum(times.values())


def run_config(config: Config, settings: Settings, labels: dict[str, str], progress: Progress,
               probe: Optional[Probe] = None) -> Rounds:
    """Runs every program of one configuration in rounds until each has
    --repetitions runs and --min-time seconds of them; a program that has
    them takes part in no further round, while the others stay interleaved
    (so one program with a costly start-up does not set everyone's count).
    The probe runs in a counted round while it has taken less than its
    share of the configuration's time, first in even rounds and last in
    odd ones. Raises RunFailure or Interrupted."""
    found = Rounds(settings)
    first = True
    own_cpu = probe_seconds = spent = 0.0
    tool_before = os.times()
    jiffies_before = machine.cpu_jiffies(config.cpus.cpus)
    machine_before = machine.cpu_jiffies(machine.online_cpus())
    round_index = -settings.warmup
    seconds = {program.name: 0.0 for program in settings.programs}  # counted wall time
    while round_index < MAX_ROUNDS:
        taking_part = [program for program in settings.programs if round_index < 0 or
                       not has_enough(found.records[program.name], seconds[program.name],
                                      settings)]
        if not taking_part:
            break
        even = round_index % 2 == 0
        order = taking_part if even else taking_part[::-1]
        probing = due(probe_seconds, spent)
        if probing and even:
            probe_seconds += run_probe(probe, config, found, round_index)
        for position, program in enumerate(order):
            progress.show(f"{config.text()} {program.name}", first)
            first = False
            record = run_once(program, config, settings.helper, labels)
            progress.ran(program.name, config, record)
            own_cpu += record.user_s + record.sys_s
            spent += record.wall
            if round_index >= 0:
                found.records[program.name].append(record)
                seconds[program.name] += record.wall
                found.rows.append(run_row(config, program.name, round_index, position, record))
        if probing and not even:
            probe_seconds += run_probe(probe, config, found, round_index)
        round_index += 1
    found.count = max(round_index, 0)
    tool_after = os.times()
    # The probe's time is the tool's own work on these CPUs too.
    own_cpu += (tool_after.user - tool_before.user) + (tool_after.system - tool_before.system)
    own_cpu += probe_seconds
    found.share = machine.interference(jiffies_before, machine.cpu_jiffies(config.cpus.cpus),
                                       own_cpu)
    found.machine = machine.interference(machine_before,
                                         machine.cpu_jiffies(machine.online_cpus()), own_cpu)
    return found


class TreeMemory(NamedTuple):
    """What a program's memory runs found: the largest summed Pss of its
    tree in any sample (KiB, None: no sample), the samples, and the largest
    single process's peak RSS in those runs (KiB)."""
    kib: Optional[int]
    samples: int
    peak_kib: int


def memory_runs(config: Config, settings: Settings,
                labels: dict[str, str]) -> dict[str, TreeMemory]:
    """Each program's TreeMemory over its --memory-runs runs, and over the
    repeats at finer intervals (MEMORY_REPEATS) when those took no sample."""
    found: dict[str, TreeMemory] = {}
    repeats_began: Optional[float] = None
    for program in settings.programs:
        records: list[RunRecord] = []
        if settings.sample_ms > 0:
            for _ in range(settings.memory_runs):
                records.append(run_once(program, config, settings.helper, labels,
                                        sample_ms=settings.sample_ms))
            interval = settings.sample_ms / 4
            # The helper samples at whole microseconds.
            while records and not any(r.tree_samples for r in records) and \
                    len(records) < settings.memory_runs + MEMORY_REPEATS and interval >= 0.001:
                repeats_began = repeats_began or time.monotonic()
                if time.monotonic() - repeats_began >= MEMORY_REPEAT_SECONDS:
                    break
                records.append(run_once(program, config, settings.helper, labels,
                                        sample_ms=interval))
                interval /= 4
        sampled = [r.tree_kib for r in records if r.tree_kib is not None]
        found[program.name] = TreeMemory(max(sampled, default=None),
                                         sum(r.tree_samples for r in records),
                                         max((r.peak_kib for r in records), default=0))
    return found


def floor_trees(summary: Summary, trees: dict[str, TreeMemory]) -> None:
    """Raises each program's tree figure to the largest single process's
    peak RSS, of its timed runs (the peak column) and of its memory runs,
    where no sample reached it: a tree's sum is never below one of its
    processes, and samples that missed the peak of a short run read below
    it. tree_sampled_kib keeps the largest sample's figure."""
    for name, stats in summary.programs.items():
        if stats.tree_kib is None:
            continue
        memory = trees.get(name)
        stats.tree_sampled_kib = stats.tree_kib
        stats.tree_kib = max(stats.tree_kib, stats.peak_kib, memory.peak_kib if memory else 0)


# What a user who cannot change the machine can do about a doubtful figure.
WAY_FORWARD = ("more time (--min-time 5), fewer configurations (--sizes, --depths), "
               "or both builds in one sweep (--against OLD_BUILD_DIR), whose paired rounds "
               "cancel what moves both")
# The same for a sweep that runs both builds already (--against).
WAY_FORWARD_BOTH = "more time (--min-time 5) or fewer configurations (--sizes, --depths)"


def others_took(summary: Summary, limit: float) -> Optional[str]:
    """"other work took 35% of CPUs 0-1" when the tool measured that other
    work took more than limit of the configuration's CPUs (or, pinned, of
    the whole machine); None when it did not."""
    share, whole = summary.interference, summary.machine
    if share is not None and share > limit:
        return f"other work took {share:.0%} of CPUs {summary.config.cpus.affinity}"
    if whole is not None and whole > limit and not summary.config.cpus.every:
        return f"other work took {whole:.0%} of the machine"
    return None


def widened_by(summary: Summary) -> str:
    """What the tool did about the machine's moving: "the intervals are
    widened by up to 1.34x" ("" where it widened nothing)."""
    drift = max([1.0, *(ratio.drift for ratio in summary.ratios.values())])
    return f"the tool widened the intervals by {drift:.2f}x for it" if drift > 1 else ""


def advice(summary: Summary, online_cpus: int, limit: float = 0.10) -> str:
    """What helps a configuration whose figures are in doubt, from what the
    tool measured: where other work took the CPUs (others_took, which the
    warning names), what the tool did about it and where to run instead;
    where the probe moved with no other work seen, that the machine itself
    moved; where only the runs spread while the probe held still, that the
    spread is the runs' own. Each with a way forward that needs
    no change to the machine (WAY_FORWARD; WAY_FORWARD_BOTH under
    --against). Runs are pinned already when they have fewer CPUs than the
    machine has online (--cpus, or taskset around the tool)."""
    pinned = summary.config.cpus.count < online_cpus
    forward = WAY_FORWARD_BOTH if summary.pairs else WAY_FORWARD
    did = widened_by(summary)
    done = f"{did}; " if did else ""
    taken = others_took(summary, limit)
    if taken is not None:
        elsewhere = ("CPUs that nothing else uses (taskset -c LIST bench/compare ...)" if pinned
                     else "fewer CPUs that nothing else uses (taskset -c LIST bench/compare ...)")
        # The warning names what other work took already.
        return f"{done}to decide anyway: {forward}; or run on {elsewhere}"
    if "interference" in summary.flags:
        return (f"the machine moved with no other work seen on its CPUs (the host's doing, or "
                f"its memory's): {done}to decide anyway: {forward}")
    pin = "" if pinned else "; pinning the runs (--cpus) may steady them"
    if summary.probe is None:
        return f"no probe measured the machine here; to decide anyway: {forward}{pin}"
    return ("the probe held still and no other work was seen: the spread is the runs' own "
            f"(--timeline traces where the slow runs go); to decide anyway: {forward}{pin}")


def warning_lines(summary: Summary, failures: list[str], online_cpus: int,
                  limit: float = 0.10) -> list[str]:
    """A configuration's warnings, one finding a line: the doubts on its
    figures (noise, other work) with what helps, then each of failures
    (a traced run or the floors) alone."""
    doubts = [warning for warning in summary.warnings if warning not in failures]
    lines = [f"{summary.config.text()}: {'; '.join(doubts)}: "
             f"{advice(summary, online_cpus, limit)}"]
    return lines[:bool(doubts)] + [f"{summary.config.text()}: {failure}" for failure in failures]


def fits(progress: Progress, config: Config, deadline: float) -> bool:
    """True while the configuration may still start: the deadline has not
    passed, and it ends before it, by its predicted time once the costs are
    known and by the least it takes (each program's --min-time) before."""
    now = time.monotonic()
    if now >= deadline:
        return False
    expected = progress.costs.config_seconds(config)
    least = lower_bound(progress.costs.settings, [config])
    if expected is not None:
        least = max(least, expected * progress.costs.scale())
    return now + least <= deadline


def sweep(settings: Settings, writer: "Writer") -> None:
    """Runs the grid, handing every completed configuration (or its failure)
    to writer. Interrupted propagates, with everything completed already
    handed over."""
    configs = settings.configs()
    progress = Progress(configs, settings, settings.quiet)
    labels: dict[str, str] = {}
    deadline = time.monotonic() + settings.max_time if settings.max_time > 0 else None
    probe = Probe(os.path.join(os.path.dirname(settings.runner), "probe"))
    best: dict[str, float] = {}
    try:
        for index, config in enumerate(configs):
            if deadline is not None and not fits(progress, config, deadline):
                progress.clear()
                left = configs[index:]
                print(f"compare: --max-time {settings.max_time:g} s: stopped before "
                      f"{len(left)} of {len(configs)} configuration(s), from {left[0].text()}",
                      file=sys.stderr)
                writer.not_run = [config.text() for config in left]
                break
            started = time.monotonic()
            progress.started_config()
            try:
                found = run_config(config, settings, labels, progress, probe)
                trees = memory_runs(config, settings, labels)
            except RunFailure as failure:
                progress.finished_config(config, time.monotonic() - started)
                progress.clear()
                print(f"compare: FAILED {config.text()}: {failure}", file=sys.stderr)
                writer.add_failure(config.text(), str(failure))
                continue
            if probe.failure is not None and not probe.told:
                progress.clear()
                sys.stderr.write(format_warning(
                    f"no measure of the machine from here on ({probe.failure}): "
                    "the intervals allow for no drift of it"))
                probe.told = True
            sampled = {name: (tree.kib, tree.samples) for name, tree in trees.items()}
            summary = summarize_config(config, found.records, sampled, settings, found.count,
                                       found.share, found.probe_series(best), found.machine)
            floor_trees(summary, trees)
            failures = add_timeline(summary, config, settings, labels) if settings.timeline else []
            progress.finished_config(config, time.monotonic() - started)
            if summary.warnings:
                progress.clear()
                for line in warning_lines(summary, failures, os.cpu_count() or 1,
                                          settings.interference):
                    sys.stderr.write(format_warning(line))
            writer.add_summary(summary, found.rows)
    finally:
        probe.close()
        progress.clear()
