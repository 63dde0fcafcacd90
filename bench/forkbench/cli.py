"""The command line of bench/compare, checked into one frozen Settings
record before anything runs."""

import argparse
from dataclasses import dataclass
import decimal
import math
import os
import re
import shlex
import shutil
from typing import Literal, NoReturn, Optional, Sequence, Union

from .machine import program_digest
from .model import (DEFAULT_BUILD, ROOT, CpuSet, Grids, Program, Settings, UsageError,
                    against_names)
from .programs import BUILT_PROGRAMS, KNOWN_LABELS, PROGRAMS
from .saved import (SavedSweep, baseline_of, check_shared, load_baseline, load_saved,
                    with_control)

# The programs' own limits (the README's option table).
SIZE_MAX = 2 ** 31
DEPTH_MAX = 2 ** 31 - 1
U64_MAX = 2 ** 64 - 1
MAX_CONFIGS = 10000
# Programs given by hand; --programs all takes every program of the list,
# however many it holds.
MAX_PROGRAMS = max(10, len(BUILT_PROGRAMS))
# tarnwick on one host through bench/onehost: 15 ranks (every position of
# depth 3), unbound like the fork trees, yielding while they wait, speaking
# only over shared memory, reachable by no one else.
MPI_RANKS = 15

USAGE_EPILOG = f"""\
grids:
  --sizes, --depths, --min-sizes and --seeds take comma-separated numbers and
  inclusive ranges: 1e5,1e6 is 100000 and 1000000; 0-4 is 0,1,2,3,4; 2.5e3 is
  2500. --cpus takes counts and "all": 1,2,4,all. A sweep runs every
  combination, at most {MAX_CONFIGS} configurations.

programs:
  --program NAME=COMMAND adds a program (up to {MAX_PROGRAMS}); COMMAND is split like a
  shell line and gets --size, --depth, --min-size and --seed appended, e.g.
  --program std=build/release/stdsort or --program "mpi=bench/onehost --np 15 -- tarnwick".
  Without --program: pipe=corvail and shm=drenmoor of the release build.
  --programs all names every program of the release build by its label
  ({", ".join(entry["label"] for entry in PROGRAMS if entry["kind"] != "mpi")}, and mpi when tarnwick
  and mpirun are there, as bench/onehost --np {MPI_RANKS}); --programs pipe,mmap,thread
  names some of them. Both kinds may be given together.
  Ratios are each program's median over the reference's (--reference,
  default std when it takes part, as with --programs all; else the second
  program, else the first). Each configuration ends with a verdict: the
  fastest program against the reference, with the ratio's interval.

runs:
  Each configuration runs its programs in rounds, the order reversed every
  round, after --warmup uncounted rounds, until every program has at least
  --repetitions counted runs and --min-time seconds of them; a program that
  has them leaves the rounds, the others stay interleaved. The progress line
  estimates the time left from the runs so far; --max-time bounds the whole
  sweep, and --dry-run prints the plan without running. Timed runs carry
  no memory sampler; the tree's summed memory comes from --memory-runs more
  runs of each program, sampled from a CPU outside the run's set where there
  is one, and counted in no time.

examples:
  bench/compare
  bench/compare --against build/before --fail-on-slower   # this build against an older one
  bench/compare --sizes 1e7 --depths 0,3 --cpus 1,2,4,8,all --repetitions 7 \\
      --program pipe=build/release/corvail --program shm=build/release/drenmoor \\
      --program std=build/release/stdsort --reference std

exit status:
  0 every run valid; 1 a configuration failed (the others still ran; with
  --diff, one of NEW's, and 4 likewise for NEW's sweep), or a file of --out
  could not be written once the runs had begun (the sweep ends there, its
  files whole); 2 bad arguments, a --baseline that shares no configuration
  and program with the sweep, or an --out that another sweep is writing or
  that cannot be made or written (nothing ran); 3 with
  --fail-on-slower, a configuration got slower than --baseline or, with
  --diff, NEW than OLD; without either, a program of this sweep slower than
  the reference where the interval excludes 1, or with --against a new
  build's program slower than its old one (1 wins over 3); 4 --max-time
  left configurations out (1 and 3 win over 4; a --fail-on-slower gate that
  compared nothing never exits 0); 128+N ended by signal N (any that would
  end the tool: SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, ...), the
  completed configurations written.
"""


# A count of --cpus: a number of CPUs, or all of them.
CpuCount = Union[int, Literal["all"]]


class ArgumentParser(argparse.ArgumentParser):
    """Reports a bad argument as one line with status 2, like every other
    check of the command line."""

    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


class HelpFormatter(argparse.RawDescriptionHelpFormatter,
                    argparse.ArgumentDefaultsHelpFormatter):
    """The epilog as written, every option's default after its help."""


def build_parser() -> ArgumentParser:
    parser = ArgumentParser(
        prog="bench/compare", formatter_class=HelpFormatter,
        description="Runs sort programs (default: corvail and drenmoor of the release build) "
                    "interleaved over a grid of configurations and summarises their sort times, "
                    "CPU and memory.",
        epilog=USAGE_EPILOG)
    add = parser.add_argument
    add("--program", action="append", metavar="NAME=COMMAND",
        help=f"a program to compare (repeatable, up to {MAX_PROGRAMS}; without it "
             "pipe=build/release/corvail and shm=build/release/drenmoor)")
    add("--programs", metavar="LABELS",
        help="built programs by label, comma-separated, or all "
             f"({','.join(KNOWN_LABELS.values())})")
    add("--reference", metavar="NAME",
        help="denominator of every ratio (without it: std when it takes part, else the "
             "second program)")
    add("--sizes", default="1e5,1e6", help="values per run")
    add("--depths", default="0-4", help="tree depths")
    add("--min-sizes", default="4096", help="minimum sizes")
    add("--seeds", default="1337", help="input seeds")
    add("--cpus", default="all",
        help="CPU counts to run on, each the first k CPUs this tool may use, e.g. 1,2,4,all")
    add("--repetitions", type=int, default=5,
        help="least number of counted runs per program and configuration")
    add("--min-time", type=float, default=1.0,
        help="least seconds of counted runs per program and configuration (wall time)")
    add("--warmup", type=int, default=1, help="uncounted rounds first")
    add("--timeout", type=float, default=600,
        help="seconds one run may take, reaping included")
    add("--sample-ms", type=float, default=1,
        help="longest interval between the tree's memory samples in the memory runs "
             "(a young run is sampled more often), ms")
    add("--memory-runs", type=int, default=3,
        help="runs per program and configuration that sample the tree's memory, "
             "outside the time statistics; 0: none")
    add("--noise", type=float, default=2.0,
        help="percent a change against --baseline must exceed, besides its interval "
             "excluding 1, to count")
    add("--interference", type=float, default=10.0,
        help="percent of the run's CPUs' time other work may use before a configuration "
             "is flagged")
    add("--out", default=os.path.join(ROOT, "build", "compare"),
        help="folder for the CSV, JSON, Markdown, PNG and HTML files")
    add("--baseline", metavar="DIR",
        help="folder of an earlier sweep: mark each configuration faster or slower than it "
             "where the change is certain and above --noise")
    add("--fail-on-slower", action="store_true",
        help="exit 3 when a configuration got slower: than --baseline or, with --diff, NEW "
             "than OLD; else in this sweep, a new build's program than its old one "
             "(--against) or a program than the reference, where the interval excludes 1 "
             "and the ratio exceeds --noise")
    add("--against", metavar="OLD_BUILD_DIR",
        help="run the same programs (--programs, default pipe,shm) from this older build "
             "and from --build in one interleaved sweep, each old one the reference of its "
             "new one: a verdict per configuration and program (new pipe against old pipe)")
    add("--build", metavar="DIR", default=DEFAULT_BUILD,
        help="the build folder whose programs --programs, --against and the default pair run")
    add("--diff", nargs=2, metavar=("OLD", "NEW"),
        help="run nothing: print the table and verdicts of the sweep saved in NEW "
             "against the one saved in OLD, as --baseline OLD would have (with its exit "
             "status under --fail-on-slower)")
    add("--runner", default=os.path.join(DEFAULT_BUILD, "run_measured"),
        help="the run_measured helper")
    add("--wide", action="store_true", help="show every column in the table")
    add("--no-plots", action="store_true", help="write no PNG files")
    add("--timeline", action="store_true",
        help="after each configuration's runs, traced runs of each program (outside "
             "the statistics: at least 3 and 0.5 s, at most 15) with the floors of its work "
             "on this machine measured among them (the floors program, 3 to 5 times): trace "
             "files, a timeline picture and a table of where the sort's time goes, with each "
             "phase's floor alone and with its peers and the path's distance to the bound "
             "that binds, with its interval")
    add("--pause", type=float, default=0.0, metavar="SECONDS",
        help="with --timeline, leave the machine idle this long before each traced run "
             "(0: back to back), as a run started by hand after a while finds it")
    add("--quiet", action="store_true", help="no progress line")
    add("--max-time", type=float, default=0.0, metavar="SECONDS",
        help="bound on the whole sweep: a configuration that would end past it (by the "
             "costs measured so far; before any, by each program's --min-time) is not "
             "started, and the status is then 4; 0: no bound")
    add("--dry-run", action="store_true",
        help="print the plan (configurations, programs, the least time it takes) and run nothing")
    return parser


def parse_number(text: str) -> int:
    """A whole non-negative number below 10^30, in plain or exponent
    notation (1e5, 2.5e3)."""
    text = text.strip()
    if not re.fullmatch(r"[0-9]+(\.[0-9]+)?([eE]\+?[0-9]+)?", text):
        raise ValueError(text)
    try:
        value = decimal.Decimal(text)
    except decimal.InvalidOperation:
        raise ValueError(text) from None
    if value >= 10 ** 30 or value != value.to_integral_value():
        raise ValueError(text)
    return int(value)


def parse_grid(text: str, limit: int = MAX_CONFIGS) -> list[int]:
    """A comma-separated list of numbers and inclusive ranges a-b, without
    repeats. More than limit values raise OverflowError before any range is
    expanded."""
    parts: list[range] = []
    count = 0
    for item in text.split(","):
        if "-" in item:
            first, _, last = item.partition("-")
            low, high = parse_number(first), parse_number(last)
            if low > high:
                raise ValueError(item)
            parts.append(range(low, high + 1))
        else:
            value = parse_number(item)
            parts.append(range(value, value + 1))
        count += len(parts[-1])
        if count > limit:
            raise OverflowError(text)
    values = list(dict.fromkeys(value for part in parts for value in part))
    if not values:
        raise ValueError(text)
    return values


def parse_cpu_counts(text: str) -> list[CpuCount]:
    """Counts of CPUs and "all", comma-separated, without repeats."""
    counts: list[CpuCount] = []
    for item in text.split(","):
        item = item.strip()
        if item == "all":
            counts.append("all")
        elif re.fullmatch(r"[1-9][0-9]{0,5}", item):
            counts.append(int(item))
        else:
            raise ValueError(item)
    return list(dict.fromkeys(counts))


def cpu_sets(counts: Sequence[CpuCount], usable: Sequence[int]) -> tuple[CpuSet, ...]:
    """One CpuSet per distinct set of CPUs: a count that names every usable
    CPU is "all", run once and unpinned."""
    sets: dict[int, CpuSet] = {}
    for count in counts:
        size = len(usable) if count == "all" else count
        if size not in sets:
            every = size == len(usable)
            sets[size] = CpuSet(size, tuple(usable if every else usable[:size]), every)
    return tuple(sets.values())


def parse_program(text: str) -> tuple[str, list[str]]:
    name, equals, command = text.partition("=")
    if not equals or not re.fullmatch(r"[A-Za-z][A-Za-z0-9_.-]{0,15}", name):
        raise ValueError("use NAME=COMMAND, NAME of letters, digits, '_', '.', '-' "
                         "(at most 16, a letter first)")
    try:
        words = shlex.split(command)
    except ValueError as error:
        raise ValueError(f"{command!r}: {error}") from None
    if not words:
        raise ValueError("the command is empty")
    return name, words


def check_executable(word: str, what: str) -> str:
    """The path of the command word (looked up on PATH without a '/')."""
    path = word if "/" in word else shutil.which(word)
    if path is None:
        raise UsageError(f"{what}: {word} is not found on PATH")
    if not os.path.isfile(path):
        raise UsageError(f"{what}: {path} does not exist")
    if not os.access(path, os.X_OK):
        raise UsageError(f"{what}: {path} is not executable")
    return os.path.abspath(path)


def check_grid(name: str, text: str, low: int, high: int) -> tuple[int, ...]:
    try:
        values = parse_grid(text)
    except OverflowError:
        raise UsageError(f"{name}: {text!r} expands to more than {MAX_CONFIGS} values") from None
    except ValueError:
        raise UsageError(f"{name}: malformed list {text!r}: use numbers and ranges "
                         "like 1e5,1e6 or 0-4") from None
    for value in values:
        if not low <= value <= high:
            raise UsageError(f"{name}: {value} is outside {low} to {high}")
    return tuple(values)


def check_out(folder: str) -> None:
    """Checks that the output folder can take files, or can be made where
    it is to be, without making anything: the sweep makes it."""
    if not folder:
        raise UsageError("--out: the folder's name is empty")
    if os.path.exists(folder) and not os.path.isdir(folder):
        raise UsageError(f"--out: {folder} exists and is not a folder")
    existing = os.path.abspath(folder)
    while not os.path.exists(existing):
        existing = os.path.dirname(existing)
    if not os.path.isdir(existing) or not os.access(existing, os.W_OK | os.X_OK):
        reason = "not a folder" if not os.path.isdir(existing) else "Permission denied"
        raise UsageError(f"--out: {folder} cannot be written: {reason} ({existing})")


def check_text(argv: Sequence[str]) -> None:
    """Refuses an argument that is not UTF-8 (a file name may be any
    bytes): the sweep's files and its page hold every argument as text."""
    for index, word in enumerate(argv):
        try:
            word.encode()
        except UnicodeEncodeError:
            shown = os.fsencode(word).decode(errors="backslashreplace")
            option = word.partition("=")[0] if word.startswith("--") else \
                argv[index - 1] if index and argv[index - 1].startswith("--") else "an argument"
            raise UsageError(f"{option}: {shown} is not UTF-8 text, and a sweep's files and "
                             "page hold every argument as text") from None


def mpi_command(tarnwick: str) -> list[str]:
    """The line that runs tarnwick on this host alone, reachable by no one
    else (see bench/onehost)."""
    return [os.path.join(ROOT, "bench", "onehost"), "--np", str(MPI_RANKS), "--", tarnwick]


def built_programs(text: str, build: str = DEFAULT_BUILD) -> list[str]:
    """NAME=COMMAND specs for --programs: every built program ("all"), or
    those whose labels are listed, from the build folder build."""
    by_label = {KNOWN_LABELS[name]: name for name in BUILT_PROGRAMS}
    launched = {entry["label"] for entry in PROGRAMS if entry["kind"] == "mpi"}
    wanted = list(by_label) if text == "all" else [word.strip() for word in text.split(",")]
    specs: list[str] = []
    for label in wanted:
        if label not in by_label:
            raise UsageError(f"--programs: {label!r} is not one of {', '.join(by_label)} or all")
        path = os.path.join(build, by_label[label])
        if label in launched:
            if not os.access(path, os.X_OK) or shutil.which("mpirun") is None:
                if text == "all":
                    continue
                shown = os.path.relpath(path, ROOT) if build == DEFAULT_BUILD else path
                raise UsageError(f"--programs: {label} needs {shown} and mpirun")
            specs.append(f"{label}=" + shlex.join(mpi_command(path)))
        else:
            specs.append(f"{label}={shlex.quote(path)}")
    return specs


def expected_label(words: Sequence[str]) -> Optional[str]:
    """The label a known program writes; None for others, whose label is
    learnt from their first run."""
    for word in words:
        label = KNOWN_LABELS.get(os.path.basename(word))
        if label:
            return label
    return None


def against_specs(args: argparse.Namespace) -> list[str]:
    """--against OLD: NAME=COMMAND specs of the same programs (--programs,
    default pipe,shm) from both builds, each old one before its new one:
    old-LABEL from OLD, new-LABEL from --build."""
    if args.program:
        raise UsageError("--against takes the programs from both builds: give them with "
                         "--programs LABELS, not --program")
    if not os.path.isdir(args.against):
        raise UsageError(f"--against: {args.against} is not a folder")
    text = args.programs or "pipe,shm"
    specs = []
    for old, new in zip(built_programs(text, args.against), built_programs(text, args.build)):
        label, _, old_command = old.partition("=")
        new_command = new.partition("=")[2]
        new_name, old_name = against_names(label)
        specs += [f"{old_name}={old_command}", f"{new_name}={new_command}"]
    return specs


def against_labels(programs: Sequence[Program]) -> tuple[str, ...]:
    """The labels of --against's programs, in order."""
    return tuple(program.name.partition("-")[2] for program in programs
                 if program.name.startswith("new-"))


def check_programs(args: argparse.Namespace) -> tuple[Program, ...]:
    if args.against is not None:
        return programs_of(against_specs(args))
    specs: list[str] = built_programs(args.programs, args.build) \
        if args.programs is not None else []
    specs += args.program or []
    if len(specs) > MAX_PROGRAMS:
        raise UsageError(f"--program: at most {MAX_PROGRAMS} programs")
    specs = specs or [f"pipe={os.path.join(args.build, 'corvail')}",
                      f"shm={os.path.join(args.build, 'drenmoor')}"]
    return programs_of(specs)


def programs_of(specs: Sequence[str]) -> tuple[Program, ...]:
    """The checked programs of NAME=COMMAND specs."""
    programs: list[Program] = []
    for spec in specs:
        try:
            name, words = parse_program(spec)
        except ValueError as error:
            raise UsageError(f"--program {spec}: {error}") from None
        if any(name == other.name for other in programs):
            raise UsageError(f"--program: {name} is given twice")
        path = check_executable(words[0], f"--program {name}")
        programs.append(Program(name, (path, *words[1:]), expected_label(words)))
    return tuple(programs)


def check_range(name: str, value: float, low: float, high: float, what: str) -> None:
    if not (math.isfinite(value) and low <= value <= high):
        raise UsageError(f"{name} must be {what}")


def parse_arguments(argv: Sequence[str]) -> Union[Settings, "Diff"]:
    """The checked Settings; raises UsageError (status 2) naming the first
    bad argument. Nothing runs before this has passed."""
    args = build_parser().parse_args(argv)
    if args.diff:
        return parse_diff(args)
    check_text(argv)
    if args.repetitions < 1:
        raise UsageError("--repetitions must be at least 1")
    if args.warmup < 0:
        raise UsageError("--warmup must not be negative")
    if args.memory_runs < 0:
        raise UsageError("--memory-runs must not be negative")
    # Beyond a day no deadline means anything, and the clock's arithmetic
    # stays far from overflow.
    if not (math.isfinite(args.timeout) and 0 < args.timeout <= 86400):
        raise UsageError("--timeout must be a finite number of seconds above 0 and at most 86400")
    check_range("--sample-ms", args.sample_ms, 0, 60000, "between 0 and 60000")
    check_range("--min-time", args.min_time, 0, 86400, "between 0 and 86400 seconds")
    check_range("--noise", args.noise, 0, 100, "between 0 and 100 percent")
    check_range("--max-time", args.max_time, 0, 10 ** 7, "between 0 and 10000000 seconds")
    check_range("--interference", args.interference, 0, 100, "between 0 and 100 percent")
    grids: Grids = {"sizes": check_grid("--sizes", args.sizes, 1, SIZE_MAX),
                    "depths": check_grid("--depths", args.depths, 0, DEPTH_MAX),
                    "min_sizes": check_grid("--min-sizes", args.min_sizes, 0, U64_MAX),
                    "seeds": check_grid("--seeds", args.seeds, 0, U64_MAX)}
    try:
        counts = parse_cpu_counts(args.cpus)
    except ValueError as error:
        raise UsageError(f"--cpus: {error} is not a count of CPUs or 'all'") from None
    usable = sorted(os.sched_getaffinity(0))
    for count in counts:
        if count != "all" and count > len(usable):
            raise UsageError(f"--cpus: {count} is more than the {len(usable)} CPUs "
                             "this tool may use")
    sets = cpu_sets(counts, usable)
    total = math.prod(len(values) for values in (grids["sizes"], grids["depths"],
                                                 grids["min_sizes"], grids["seeds"])) * len(sets)
    if total > MAX_CONFIGS:
        raise UsageError(f"the grid has {total} configurations, more than {MAX_CONFIGS}")
    programs = check_programs(args)
    names = [program.name for program in programs]
    reference = args.reference
    if reference is None and args.against is not None:
        reference = names[0]  # the old build's first program
    if reference is None:
        # The baseline when it takes part, as a reader expects; else the second.
        reference = "std" if "std" in names else names[1] if len(names) > 1 else names[0]
    elif reference not in names:
        raise UsageError(f"--reference: {reference} is not one of {', '.join(names)}")
    runner = check_executable(args.runner, "--runner")
    if args.against is not None and args.baseline:
        raise UsageError("--against runs both builds in this sweep: --baseline does not go "
                         "with it")
    baseline = load_baseline(args.baseline) if args.baseline else None
    if baseline:
        check_shared(baseline, [config.key() for config in Settings.configs_of(grids, sets)],
                     names)
        chosen = next(program for program in programs if program.name == reference)
        baseline = with_control(baseline, reference, program_digest(chosen.command))
    pause = checked_pause(args.pause)
    if not args.dry_run:
        check_out(args.out)
    return Settings(
        programs=programs, reference=reference, **grids, cpu_sets=sets,
        usable_cpus=tuple(usable), repetitions=args.repetitions, min_time=args.min_time,
        warmup=args.warmup, timeout=args.timeout, sample_ms=args.sample_ms,
        memory_runs=args.memory_runs, noise=args.noise / 100,
        interference=args.interference / 100, out=args.out, baseline=baseline,
        fail_on_slower=args.fail_on_slower, runner=runner, wide=args.wide,
        plots=not args.no_plots, timeline=args.timeline, quiet=args.quiet, argv=tuple(argv),
        max_time=args.max_time, dry_run=args.dry_run,
        against=against_labels(programs) if args.against is not None else (),
        pause=pause)


def checked_pause(seconds: float) -> float:
    """--pause's seconds, refused in one line unless 0 to 60."""
    if not 0 <= seconds <= 60:
        raise UsageError(f"--pause: {seconds:g} is no pause of 0 to 60 seconds")
    return seconds


def parse_diff(args: argparse.Namespace) -> "Diff":
    """--diff OLD NEW: the two saved sweeps, and Settings that describe NEW as
    its own sweep against OLD as the baseline."""
    given = [option for option in ("baseline", "programs", "program", "timeline", "against")
             if getattr(args, option)]
    if given:
        raise UsageError(f"--diff runs nothing: --{given[0].replace('_', '-')} does not go with it")
    if not (math.isfinite(args.noise) and 0 <= args.noise <= 100):
        raise UsageError("--noise must be between 0 and 100 percent")
    old, new = (load_saved(folder, "--diff") for folder in args.diff)
    context = new.context
    names = list(context.get("programs", {})) or sorted(
        {name for summary in new.summaries for name in summary.programs})
    programs = tuple(Program(name, tuple(shlex.split(context.get("programs", {}).get(name, {})
                                                         .get("command") or name)), None)
                     for name in names)
    reference = context.get("reference") or names[0]
    baseline = with_control(baseline_of(old), reference,
                            context.get("programs", {}).get(reference, {}).get("digest"))
    settings = Settings(
        programs=programs, reference=reference, sizes=(), depths=(), min_sizes=(), seeds=(),
        cpu_sets=(), usable_cpus=(), repetitions=int(context.get("repetitions", 1)),
        min_time=float(context.get("min_time", 0.0)), warmup=int(context.get("warmup", 0)),
        timeout=600.0, sample_ms=float(context.get("tree_sample_ms", 0.0)),
        memory_runs=int(context.get("memory_runs", 0)), noise=args.noise / 100,
        interference=float(context.get("interference_limit", 0.1)), out=new.folder,
        baseline=baseline, fail_on_slower=args.fail_on_slower, runner="",
        wide=args.wide, plots=False, timeline=False, quiet=True, argv=tuple(args.diff),
        against=against_labels(programs))
    # What failed or was left out in NEW counts too: the gate then fails as
    # it would have in the sweep itself.
    check_shared(baseline, new.keys(), names, new.folder)
    return Diff(settings, new)


@dataclass(frozen=True)
class Diff:
    """--diff: the settings that describe the newer sweep, and that sweep."""
    settings: Settings
    new: SavedSweep
