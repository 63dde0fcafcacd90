"""bench/compare: the run of a sweep from the command line to its files."""

import shlex
import sys
from typing import Any, Mapping, Optional, Sequence

from .cli import Diff, parse_arguments
from .files import (FolderInUse, OutputError, Writer, hold_folder, output_error,
                    remove_partial_plots)
from .machine import load_average, machine_context
from .page import write_report
from .model import (EXIT_FAILED, EXIT_LEFT_OUT, EXIT_SLOWER, EXIT_USAGE, Settings, Summary,
                    UsageError)
from .programs import PROGRAM_LIST_ERROR
from .plots import write_plots
from .runner import become_subreaper
from .signals import Interrupted, raise_on_stop_signals, signal_name
from .traced import MAX_RUNS, MIN_RUNS
from .progress import format_duration, lower_bound
from .stats import compare_with_baseline, slower_in_sweep
from .sweep import sweep
from .table import format_table, format_time_goes
from .verdict import format_verdicts, format_warning, gate_line, slower_count


def say(text: str) -> None:
    print(f"compare: {text}", file=sys.stderr)


def warn(text: str) -> None:
    """A warning, wrapped as the verdicts are."""
    sys.stderr.write(format_warning(text))


def same_files(before: Optional[str], now: Optional[str]) -> str:
    """What a moved program's digests say: that its files are the same
    ("", when either sweep has no digest or they differ)."""
    if before is None or before != now:
        return ""
    return f": the same file, by its digest (SHA-256 {before[:12]})"


def baseline_notes(settings: Settings, summaries: Sequence[Summary],
                   new: Optional[str] = None,
                   digests: Optional[Mapping[str, Any]] = None) -> list[str]:
    """What --baseline could not compare: programs that ran another command
    there (or the same file by another path), and a baseline with nothing in
    common; under --diff, new is the newer sweep's folder. digests: each
    program's digest in this sweep (or the newer one)."""
    notes: list[str] = []
    if not settings.baseline:
        return notes
    for program in settings.programs:
        before = settings.baseline.commands.get(program.name)
        now = shlex.join(program.command)
        if before is not None and before != now:
            same = same_files(settings.baseline.digests.get(program.name),
                              (digests or {}).get(program.name))
            notes.append(f"--diff: {program.name} ran {before!r} in {settings.baseline.folder} "
                         f"and {now!r} in {new}{same}" if new else
                         f"--baseline: {program.name} ran {before!r} there and {now!r} "
                         f"here{same}")
    if summaries and not any(s.baseline for s in summaries):
        option, ours = ("--diff", new) if new else ("--baseline", "this sweep")
        notes.append(f"{option}: {settings.baseline.folder} has no configuration and "
                     f"program in common with {ours}; nothing was compared")
    elif not summaries:
        notes.append(f"--diff: no configuration of {new} completed; nothing was compared with "
                     f"{settings.baseline.folder}" if new else
                     f"--baseline: no configuration completed; nothing was compared with "
                     f"{settings.baseline.folder}")
    return notes


def program_digests(context: Mapping[str, Any]) -> dict[str, Any]:
    """Each program's digest, as a sweep's context records it."""
    programs = context.get("programs")
    if not isinstance(programs, dict):
        return {}
    return {name: entry.get("digest") for name, entry in programs.items()
            if isinstance(entry, dict)}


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
        try:
            written = write_plots(writer.summaries, writer.runs, settings)
        except OSError as error:
            remove_partial_plots(settings.out)
            raise output_error(f"the plots in {settings.out}", error) from None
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
    settings, new = request.settings, request.new
    summaries = new.summaries
    # --diff's settings hold the older sweep as their baseline.
    assert settings.baseline is not None
    for summary in summaries:
        compare_with_baseline(summary, settings.baseline, settings.noise)
    for failure in new.failures:
        say(f"FAILED {failure['config']}: {failure['message']}")
    if new.not_run:
        total = len(summaries) + len(new.failures) + len(new.not_run)
        say(f"--max-time: {new.folder} stopped before {len(new.not_run)} of {total} "
            f"configuration(s), from {new.not_run[0]}")
    if summaries:
        sys.stdout.write(format_table(summaries, settings, settings.wide))
        sys.stdout.write(format_verdicts(summaries, settings.reference))
    for note in baseline_notes(settings, summaries, new.folder,
                               program_digests(new.context)):
        warn(note)
    return gate_status(settings, summaries, len(new.failures), bool(new.not_run))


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
    gate = gate_line(settings, summaries)
    if gate is not None:
        say(gate)
    return EXIT_SLOWER if slower_count(settings, summaries) and settings.fail_on_slower else 0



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
        except OSError as error:
            say(f"--out: cannot make {settings.out}: {error.strerror}; nothing ran")
            return EXIT_USAGE
        context = machine_context(settings)
        try:
            writer = Writer(settings, context)
        except OutputError as error:
            say(f"--out: {error}; nothing ran")
            return EXIT_USAGE
        sweep(settings, writer)
        print_tables(writer)
        done.add("tables")
        notes = baseline_notes(settings, writer.summaries,
                               digests=program_digests(writer.context))
        done.add("files")
        finish_outputs(writer, notes)
        done.add("written")
    except Interrupted as interrupt:
        if writer is None:
            say(f"ended by {signal_name(interrupt.signum)} before the first run")
            return 128 + interrupt.signum
        if "tables" not in done:
            print_tables(writer)
        failed: Optional[OutputError] = None
        if "written" not in done:
            try:
                finish_outputs(writer, baseline_notes(settings, writer.summaries,
                                                      digests=program_digests(writer.context)),
                               plots="files" not in done)
            except OutputError as error:
                failed = error
        if sys.stderr.isatty():
            print(file=sys.stderr)  # past the ^C the terminal echoed
        if failed is not None:
            say(f"ended by {signal_name(interrupt.signum)}; --out: {failed}")
        else:
            say(f"ended by {signal_name(interrupt.signum)}; {len(writer.summaries)} completed "
                f"configuration(s) written to {settings.out}")
        return 128 + interrupt.signum
    except OutputError as error:
        # The folder takes no more: the sweep ends, its files so far whole.
        assert writer is not None  # only the writer raises it past its making
        writer.close()
        if "tables" not in done:
            print_tables(writer)
        say(f"--out: {error}; the sweep ended there with {len(writer.summaries)} completed "
            "configuration(s)")
        return EXIT_FAILED
    say(f"wrote {settings.out}")
    for note in notes:
        warn(note)
    return sweep_status(settings, writer)


def sweep_status(settings: Settings, writer: Writer) -> int:
    return gate_status(settings, writer.summaries, len(writer.failures), bool(writer.not_run))


def gate_status(settings: Settings, summaries: Sequence[Summary], failed: int,
                left_out: bool) -> int:
    """A sweep's status, and --diff's of the sweep it reads: EXIT_FAILED
    when configurations failed; else EXIT_SLOWER as slower_status has it;
    else EXIT_LEFT_OUT when --max-time left configurations out; else 0, but
    for a gate that compared nothing."""
    if failed:
        say(f"{failed} configuration(s) failed")
        return EXIT_FAILED
    if settings.baseline and not any(s.baseline for s in summaries):
        status = 0  # the notes said why
    else:
        status = slower_status(settings, summaries)
    if status:
        return status
    if left_out:
        return EXIT_LEFT_OUT
    if settings.baseline and settings.fail_on_slower and \
            not any(s.baseline for s in summaries):
        return EXIT_FAILED
    return 0
