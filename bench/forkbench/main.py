"""bench/compare: the run of a sweep from the command line to its files."""

import shlex
import sys
from typing import Optional, Sequence

from .cli import Diff, UsageError, parse_arguments
from .files import FolderInUse, Writer, hold_folder, write_report
from .machine import load_average, machine_context
from .model import (EXIT_FAILED, EXIT_LEFT_OUT, EXIT_SLOWER, EXIT_USAGE, PROGRAM_LIST_ERROR,
                    Settings, Summary)
from .plots import write_plots
from .runner import become_subreaper
from .signals import Interrupted, raise_on_stop_signals, signal_name
from .traced import MAX_RUNS, MIN_RUNS
from .progress import format_duration, lower_bound
from .stats import compare_with_baseline, slower_in_sweep
from .sweep import sweep
from .table import format_table, format_time_goes
from .verdict import format_verdicts


def say(text: str) -> None:
    print(f"compare: {text}", file=sys.stderr)


def baseline_notes(settings: Settings, summaries: Sequence[Summary],
                   new: Optional[str] = None) -> list[str]:
    """What --baseline could not compare: programs that ran another command
    there, and a baseline with nothing in common; under --diff, new is the
    newer sweep's folder."""
    notes: list[str] = []
    if not settings.baseline:
        return notes
    for program in settings.programs:
        before = settings.baseline.commands.get(program.name)
        now = shlex.join(program.command)
        if before is not None and before != now:
            notes.append(f"--diff: {program.name} ran {before!r} in {settings.baseline.folder} "
                         f"and {now!r} in {new}" if new else
                         f"--baseline: {program.name} ran {before!r} there and {now!r} here")
    if summaries and not any(s.baseline for s in summaries):
        option, ours = ("--diff", new) if new else ("--baseline", "this sweep")
        notes.append(f"{option}: {settings.baseline.folder} has no configuration and "
                     f"program in common with {ours}; nothing was compared")
    elif not summaries:
        notes.append(f"--baseline: no configuration completed; nothing was compared with "
                     f"{settings.baseline.folder}")
    return notes


def print_tables(writer: Writer) -> None:
    if writer.summaries:
        sys.stdout.write(format_table(writer.summaries, writer.settings, writer.settings.wide))
        sys.stdout.write(format_verdicts(writer.summaries, writer.settings.reference))
        sys.stdout.write(format_time_goes(writer.summaries))


def finish_outputs(writer: Writer, notes: list[str], plots: bool = True) -> None:
    """Every file of the folder; plots=False leaves the pictures out (a
    signal came while they were drawn)."""
    writer.finish(load_average())
    settings = writer.settings
    pictures: list[str] = []
    if plots and settings.plots and writer.summaries:
        written = write_plots(writer.summaries, writer.runs, settings)
        if written is not None:
            pictures = written
        else:
            say(f"{sys.executable} cannot import matplotlib; no plots written "
                "(Debian's python3-matplotlib serves /usr/bin/python3, which the tool's "
                "first line names: run bench/compare itself, not another python3)")
    write_report(writer, pictures, notes)


def diff(request: Diff) -> int:
    """--diff: the newer saved sweep's table and verdicts against the older
    one, and the status a sweep with --baseline would have had."""
    settings, summaries = request.settings, request.new.summaries
    # --diff's settings hold the older sweep as their baseline.
    assert settings.baseline is not None
    for summary in summaries:
        compare_with_baseline(summary, settings.baseline, settings.noise)
    sys.stdout.write(format_table(summaries, settings, settings.wide))
    sys.stdout.write(format_verdicts(summaries, settings.reference))
    for note in baseline_notes(settings, summaries, request.new.folder):
        say(f"warning: {note}")
    return slower_status(settings, summaries)


def format_plan(settings: Settings) -> str:
    """--dry-run: what the sweep would run, and the least time it takes."""
    configs = settings.configs()
    grid = []
    for header, values in (("sizes", settings.sizes), ("depths", settings.depths),
                           ("min sizes", settings.min_sizes), ("seeds", settings.seeds),
                           ("cpus", tuple(c.count for c in settings.cpu_sets))):
        grid.append(f"{header} {', '.join(str(v) for v in values)}")
    programs = ", ".join(f"{p.name}={shlex.join(p.command)}" for p in settings.programs)
    bound = format_duration(lower_bound(settings, configs))
    per_run = settings.warmup + settings.repetitions + (
        settings.memory_runs if settings.sample_ms > 0 else 0) + (MIN_RUNS if settings.timeline else 0)
    traced = f", {MIN_RUNS} to {MAX_RUNS} traced runs" if settings.timeline else ""
    return (f"plan: {len(configs)} configuration(s) ({'; '.join(grid)})\n"
            f"programs: {programs}; reference {settings.reference}\n"
            f"each program, each configuration: {settings.warmup} warm-up, at least "
            f"{settings.repetitions} runs and {settings.min_time:g} s, "
            f"{settings.memory_runs if settings.sample_ms > 0 else 0} memory run(s)"
            f"{traced} (at least {per_run} runs)\n"
            f"time: at least {bound} (the --min-time of every program in every configuration); "
            "the progress line estimates the rest from the first runs\n"
            + (f"bound: --max-time {settings.max_time:g} s\n" if settings.max_time > 0 else ""))


def slower_status(settings: Settings, summaries: Sequence[Summary]) -> int:
    """0, or EXIT_SLOWER when a configuration got slower than the baseline
    and --fail-on-slower asks for it."""
    slower = [s for s in summaries if any(c.verdict == "slower" for c in s.baseline.values())]
    if settings.baseline:
        say(f"against {settings.baseline.folder}: {len(slower)} configuration(s) slower")
    else:
        slower = [s for s in summaries if slower_in_sweep(s, settings)]
        if settings.fail_on_slower or settings.against:
            say(f"{sweep_gate_text(settings)}: {len(slower)} configuration(s) slower")
    return EXIT_SLOWER if slower and settings.fail_on_slower else 0


def sweep_gate_text(settings: Settings) -> str:
    """What the one-sweep gate held each program against."""
    if settings.against:
        return "the new build against the old one"
    return f"against {settings.reference} in this sweep"


def main(argv: list[str]) -> int:
    if PROGRAM_LIST_ERROR is not None:
        say(PROGRAM_LIST_ERROR)
        return EXIT_USAGE
    try:
        settings = parse_arguments(argv)
    except UsageError as error:
        say(str(error))
        return EXIT_USAGE
    if isinstance(settings, Diff):
        return diff(settings)
    if settings.dry_run:
        sys.stdout.write(format_plan(settings))
        return 0
    become_subreaper()
    raise_on_stop_signals()
    writer: Optional[Writer] = None
    # How far the end has come when a signal arrives: the tables printed,
    # the files being written (the pictures are then left out).
    done: set[str] = set()
    try:
        try:
            hold_folder(settings.out)  # its descriptor stays open until the tool ends
        except FolderInUse:
            say(f"--out: {settings.out} is in use by another sweep; nothing ran")
            return EXIT_USAGE
        writer = Writer(settings, machine_context(settings))
        sweep(settings, writer)
        print_tables(writer)
        done.add("tables")
        notes = baseline_notes(settings, writer.summaries)
        done.add("files")
        finish_outputs(writer, notes)
        done.add("written")
    except Interrupted as interrupt:
        if writer is None:
            say(f"ended by {signal_name(interrupt.signum)} before the first run")
            return 128 + interrupt.signum
        if "tables" not in done:
            print_tables(writer)
        if "written" not in done:
            finish_outputs(writer, baseline_notes(settings, writer.summaries),
                           plots="files" not in done)
        if sys.stderr.isatty():
            print(file=sys.stderr)  # past the ^C the terminal echoed
        say(f"ended by {signal_name(interrupt.signum)}; {len(writer.summaries)} completed "
            f"configuration(s) written to {settings.out}")
        return 128 + interrupt.signum
    say(f"wrote {settings.out}")
    for note in notes:
        say(f"warning: {note}")
    return sweep_status(settings, writer)


def sweep_status(settings: Settings, writer: Writer) -> int:
    """EXIT_FAILED when a configuration failed; else EXIT_SLOWER as
    slower_status has it; else EXIT_LEFT_OUT when --max-time left
    configurations out; else 0, but for a gate that compared nothing."""
    if writer.failures:
        say(f"{len(writer.failures)} configuration(s) failed")
        return EXIT_FAILED
    if settings.baseline and not any(s.baseline for s in writer.summaries):
        status = 0  # the notes said why
    else:
        status = slower_status(settings, writer.summaries)
    if status:
        return status
    if writer.not_run:
        return EXIT_LEFT_OUT
    if settings.baseline and settings.fail_on_slower and \
            not any(s.baseline for s in writer.summaries):
        return EXIT_FAILED
    return 0
