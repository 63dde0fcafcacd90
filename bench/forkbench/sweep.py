"""The sweep: every configuration in turn, its programs interleaved in
rounds until each has enough runs, then its memory runs and its traced
runs."""

import os
import statistics
import sys
import time
from typing import TYPE_CHECKING, Optional

from . import floors, machine
from .model import USAGE_MEDIANS, Config, ProgramStats, Settings, Summary, run_row
from .progress import Progress, lower_bound
from .runner import RunFailure, run_once
from .stats import NOISE_WARNING, change_against, ratio_summary, summarize
from .timeline import load_trace, where_time_goes

if TYPE_CHECKING:
    from .files import Writer

# However short the runs, a configuration stops after this many rounds.
MAX_ROUNDS = 1000


def has_enough(runs, seconds, settings):
    """True once a program has --repetitions runs and --min-time seconds of
    them: it takes part in no further round of the configuration."""
    return len(runs) >= settings.repetitions and seconds >= settings.min_time


def run_config(config, settings, labels, progress):
    """Runs every program of one configuration in rounds until each has
    --repetitions runs and --min-time seconds of them; a program that has
    them takes part in no further round, while the others stay interleaved
    (so one program with a costly start-up does not set everyone's count).
    Returns the records by program in round order, the rows for runs.csv,
    the rounds and the share of the CPUs' time other work took meanwhile.
    Raises RunFailure or Interrupted."""
    records = {program.name: [] for program in settings.programs}
    rows = []
    first = True
    own_cpu = 0.0
    tool_before = os.times()
    jiffies_before = machine.cpu_jiffies(config.cpus.cpus)
    round_index = -settings.warmup
    seconds = {program.name: 0.0 for program in settings.programs}  # counted wall time
    while round_index < MAX_ROUNDS:
        taking_part = [program for program in settings.programs if round_index < 0 or
                       not has_enough(records[program.name], seconds[program.name], settings)]
        if not taking_part:
            break
        order = taking_part if round_index % 2 == 0 else taking_part[::-1]
        for position, program in enumerate(order):
            progress.show(f"{config.text()} {program.name}", first)
            first = False
            record = run_once(program, config, settings.helper, labels)
            progress.ran(program.name, config, record)
            own_cpu += record.user_s + record.sys_s
            if round_index >= 0:
                records[program.name].append(record)
                seconds[program.name] += record.wall
                rows.append(run_row(config, program.name, round_index, position, record))
        round_index += 1
    tool_after = os.times()
    own_cpu += (tool_after.user - tool_before.user) + (tool_after.system - tool_before.system)
    share = machine.interference(jiffies_before, machine.cpu_jiffies(config.cpus.cpus), own_cpu)
    return records, rows, round_index, share


def memory_runs(config, settings, labels):
    """The largest summed Pss of each program's tree over its memory runs,
    and the samples it took: (KiB or None, samples) by program."""
    found = {}
    for program in settings.programs:
        peak, samples = None, 0
        if settings.sample_ms > 0:
            for _ in range(settings.memory_runs):
                record = run_once(program, config, settings.helper, labels, sample_ms=settings.sample_ms)
                samples += record.tree_samples
                if record.tree_kib is not None:
                    peak = max(peak or 0, record.tree_kib)
        found[program.name] = (peak, samples)
    return found


def median_of(records, key):
    values = [getattr(r, key) for r in records]
    return statistics.median(values) if values else None


def program_stats(runs, tree):
    times = [r.time for r in runs]
    figures = summarize(times)
    return ProgramStats(times=times, **figures,
                        **{key: median_of(runs, key) for key in USAGE_MEDIANS},
                        peak_kib=max(r.peak_kib for r in runs), tree_kib=tree[0],
                        tree_samples=tree[1], runs=len(runs), seconds=sum(r.wall for r in runs))


def noisy(stats: ProgramStats) -> bool:
    """The middle half of the runs spans more than NOISE_WARNING of their
    median (fewer than 4 runs have no middle half to tell)."""
    return stats.iqr is not None and stats.iqr > NOISE_WARNING


def summarize_config(config: Config, records: dict, trees: dict, settings: Settings, rounds: int,
                     share: Optional[float]) -> Summary:
    summary = Summary(config=config, programs={}, rounds=rounds, interference=share)
    for name, runs in records.items():
        stats = program_stats(runs, trees.get(name, (None, 0)))
        summary.programs[name] = stats
        if noisy(stats):
            summary.warnings.append(f"{name}'s middle half of runs spans "
                                    f"{stats.iqr:.0%} of its median")
    reference = [r.time for r in records[settings.reference]]
    for name, runs in records.items():
        if name != settings.reference:
            summary.ratios[name] = ratio_summary([r.time for r in runs], reference)
    if any(noisy(stats) for stats in summary.programs.values()):
        summary.flags.append("noisy")
    if share is not None and share > settings.interference:
        summary.flags.append("interference")
        summary.warnings.append(
            f"other work took {share:.0%} of CPUs {config.cpus.affinity} "
            f"(more than {settings.interference:.0%})")
    if settings.baseline:
        compare_with_baseline(summary, settings.baseline, settings.noise)
    return summary


def compare_with_baseline(summary, baseline, noise):
    """Each program's change against the baseline's runs of the same
    configuration, and a flag for each that is certain."""
    summary.baseline = {}
    summary.flags = [flag for flag in summary.flags
                     if not flag.endswith((" slower", " faster"))]
    for name, stats in summary.programs.items():
        earlier = baseline.times.get(summary.config.key() + (name,))
        if earlier:
            change = change_against(stats.times, earlier, noise)
            summary.baseline[name] = change
            if change.verdict != "same":
                summary.flags.append(f"{name} {change.verdict}")


def traced_runs(config, settings, labels):
    """One traced run of each program of a configuration, outside the
    statistics; returns, by program, its trace file and where its sort's time
    went, and a sentence for each program whose traced run failed or whose
    trace cannot be read (the others keep theirs)."""
    folder = os.path.join(settings.out, "timelines")
    os.makedirs(folder, exist_ok=True)
    result, failures = {}, []
    for program in settings.programs:
        path = os.path.join(folder, f"timeline_{config.stem()}_{program.name}.json")
        try:
            run_once(program, config, settings.helper, labels, trace=path)
            try:
                events = load_trace(path)
            except (OSError, ValueError) as error:
                raise RunFailure(f"{program.name}: its trace {path} cannot be read: {error}")
        except RunFailure as failure:
            failures.append(f"traced run failed: {failure}")
            continue
        result[program.name] = {"trace": os.path.relpath(path, settings.out),
                                "seconds": where_time_goes(events)}
    return result, failures


def measured_floors(config, settings):
    """The floors of a configuration from the floors program beside the
    helper: (floors or None, a sentence when there are none)."""
    path = os.path.join(os.path.dirname(settings.runner), "floors")
    try:
        return floors.measure(path, config, settings.timeout), None
    except floors.FloorsFailure as failure:
        return None, f"no floors: {failure}"


def add_floors(timeline, measured, labels):
    """Each traced program's floor by phase and its distance, where the
    program is one the floors know."""
    for name, entry in timeline.items():
        program = floors.program_entry(labels.get(name, name))
        if measured is None or program is None:
            continue
        entry["floors"] = floors.path_floors(measured, program)
        entry["distance"] = floors.distance(entry["seconds"], entry["floors"])
        entry["label"] = program["label"]


def advice(summary: Summary, online_cpus: int) -> str:
    """What helps a configuration whose figures are in doubt. Runs are
    pinned already when they have fewer CPUs than the machine has online
    (--cpus, or taskset around the tool)."""
    pinned = summary.config.cpus.count < online_cpus
    if "interference" in summary.flags:
        if pinned:
            return ("the runs are pinned already: quiet those CPUs, or give the tool others "
                    "that nothing else uses (taskset -c LIST bench/compare ...)")
        return ("quiet the machine, or run on CPUs nothing else uses "
                "(taskset -c LIST bench/compare ...)")
    if pinned:
        return "the runs are pinned already: quiet the machine or give them more time (--min-time)"
    return "pin the runs (--cpus) or quiet the machine"


def warning_lines(summary: Summary, failures: list, online_cpus: int) -> list:
    """A configuration's warnings, one finding a line: the doubts on its
    figures (noise, other work) with what helps, then each of failures
    (a traced run or the floors) alone."""
    doubts = [warning for warning in summary.warnings if warning not in failures]
    lines = [f"{summary.config.text()}: {'; '.join(doubts)}: {advice(summary, online_cpus)}"]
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
    labels = {}
    deadline = time.monotonic() + settings.max_time if settings.max_time > 0 else None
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
                records, rows, rounds, share = run_config(config, settings, labels, progress)
                trees = memory_runs(config, settings, labels)
            except RunFailure as failure:
                progress.finished_config(config, time.monotonic() - started)
                progress.clear()
                print(f"compare: FAILED {config.text()}: {failure}", file=sys.stderr)
                writer.add_failure(config.text(), str(failure))
                continue
            summary = summarize_config(config, records, trees, settings, rounds, share)
            failures = []
            if settings.timeline:
                timeline, failures = traced_runs(config, settings, labels)
                summary.floors, failure = measured_floors(config, settings)
                if failure:
                    failures.append(failure)
                add_floors(timeline, summary.floors, labels)
                summary.timeline = timeline or None
                summary.warnings.extend(failures)
            progress.finished_config(config, time.monotonic() - started)
            if summary.warnings:
                progress.clear()
                for line in warning_lines(summary, failures, os.cpu_count()):
                    print(f"compare: warning: {line}", file=sys.stderr)
            writer.add_summary(summary, rows)
    finally:
        progress.clear()
