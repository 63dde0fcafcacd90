"""bench/ratios: every program that runs on its own held against stdsort,
the one-process std::stable_sort of the same values. Every case below runs
interleaved (each round runs every command once, in turn) through the same helper as
the comparison's timed runs, and each case gets the ratio of its median
sort time to stdsort's, the bootstrap interval of that ratio over the
rounds, and the range of the ratios paired round by round."""

import argparse
import os
import statistics
import sys
import textwrap
import time
from typing import Mapping

from .model import DEFAULT_BUILD, Config, CpuSet, Floors, Helper, Program
from .programs import KNOWN_LABELS, PROGRAM_LIST_ERROR, PROGRAMS
from .runner import RunFailure, run_once
from .signals import Interrupted, raise_on_stop_signals, signal_name
from .stats import INTERVAL_METHOD, ratio_summary
from . import floors
from .formats import format_ms
from .progress import format_duration

# The baseline every case is divided by, at the case's size: the program of
# kind baseline (stdsort).
BASELINE = next((entry["program"] for entry in PROGRAMS if entry["kind"] == "baseline"), "")
# What each program of programs.json is run at: (what, size, depth).
SHAPES = [
    ("default (1e5, depth 3)", 100000, 3),
    ("1e7 depth 3", 10000000, 3),
    ("local path 1e6 (depth 0)", 1000000, 0),
    ("1e5 depth 0", 100000, 0),
]
# (name, program, size, depth): every shape of every program that runs on
# its own (an MPI program needs a launcher), shape by shape in the list's
# order.
CASES = [(f"{entry['program']} {what}", entry["program"], size, depth)
         for what, size, depth in SHAPES for entry in PROGRAMS
         if entry["kind"] not in ("baseline", "mpi")]
# The width of the case column: its longest name and a space, at least 34.
CASE_WIDTH = max([33, *(len(name) for name, _, _, _ in CASES)]) + 1


# What the distance column means, under the table's legend.
DISTANCE_LEGEND = [
    "distance: the median sort time over the case's floor, the least work its tree must do on",
    "  the critical path: start its two children one after the other and hand each its half at",
    "  every level, sort one leaf, then at every level take one half back (corvail), be woken",
    "  and merge (depth 0: one sort); each piece timed alone on this machine by the build's",
    "  floors program.",
    "  1 is what the machine allows; 1.5 is half as long again.",
]
# What the interval column says after a single round: resampling one round
# gives it back every time, a width of nothing that is no certainty.
NO_INTERVAL = ("none: one round gives no interval (--rounds 2 or more for the "
               f"{INTERVAL_METHOD})")
# The mark of a distance below 1, and why one is.
BELOW_ONE_MARK = "*"
BELOW_ONE_NOTE = ("* below 1: the runs beat their floors, which happens when the floors (measured "
                  "once, after the rounds) met a busier moment than the runs; read it as about 1, "
                  "or run again on a quieter machine")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="bench/ratios", description=__doc__.split("\n\n")[0],
        epilog="exit status: 0; 1 when a run fails; 2 for bad arguments; 128+N ended by "
               "signal N")
    parser.add_argument("--rounds", type=int, default=11,
                        help="counted runs of each command (default: %(default)s)")
    parser.add_argument("--build", default=DEFAULT_BUILD,
                        help="folder of the built programs (default: %(default)s)")
    parser.add_argument("--runner", help="the run_measured helper (default: run_measured in "
                                         "the --build folder)")
    return parser


def round_text(index: int, rounds: int, seconds: list[float]) -> str:
    """The progress line before round index (-1: the warm-up), with the time
    the rounds left will take at the mean of those run so far (the warm-up's
    while none has run)."""
    if index < 0:
        return "warm-up"
    text = f"round {index + 1}/{rounds}"
    counted = seconds[1:] or seconds
    if counted:
        left = (rounds - index) * sum(counted) / len(counted)
        text += f", about {format_duration(left)} left, then the floors"
    return text


# A command of the rounds: its program, size and tree depth.
CommandKey = tuple[str, int, int]


def commands(build: str) -> dict[CommandKey, tuple[Program, Config]]:
    """(program, config) of every command to run, each once: the cases and
    stdsort at each of their sizes."""
    usable = tuple(sorted(os.sched_getaffinity(0)))
    every = CpuSet(len(usable), usable, True)
    found: dict[CommandKey, tuple[Program, Config]] = {}
    for _, name, size, depth in CASES:
        for program, tree_depth in ((name, depth), (BASELINE, 0)):
            found.setdefault((program, size, tree_depth), (
                Program(program, (os.path.join(build, program),), KNOWN_LABELS[program]),
                Config(size, tree_depth, 4096, 1337, every)))
    return found


def helper_for(runner: str) -> Helper:
    return Helper(runner, tuple(sorted(os.sched_getaffinity(0))), timeout=600.0)


def main(argv: list[str]) -> int:
    if PROGRAM_LIST_ERROR is not None:
        print(f"ratios: {PROGRAM_LIST_ERROR}", file=sys.stderr)
        return 2
    if not BASELINE:
        print("ratios: programs.json lists no program of kind baseline", file=sys.stderr)
        return 2
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    runner = args.runner or os.path.join(args.build, "run_measured")
    todo = commands(args.build)
    for path in [runner] + [program.command[0] for program, _ in todo.values()]:
        if not os.access(path, os.X_OK):
            parser.error(f"{path} is not an executable program")
    helper = helper_for(runner)
    times: dict[CommandKey, list[float]] = {key: [] for key in todo}
    labels: dict[str, str] = {}
    print(f"ratios: {args.rounds} rounds of {len(todo)} commands on "
          f"{len(helper.usable_cpus)} CPUs, after one warm-up run of each", file=sys.stderr)
    # On a terminal the progress rewrites one line; elsewhere it is a line each.
    tty = sys.stderr.isatty()
    start, ending = ("\r", "") if tty else ("", "\n")
    raise_on_stop_signals()
    round_seconds: list[float] = []  # the warm-up's, then each counted round's
    try:
        for round_index in range(-1, args.rounds):
            text = round_text(round_index, args.rounds, round_seconds)
            print(f"{start}{text}", end="\x1b[K" if tty else ending, file=sys.stderr, flush=True)
            began = time.monotonic()
            for key, (command, config) in todo.items():
                record = run_once(command, config, helper, labels)
                if round_index >= 0:
                    times[key].append(record.time)
            round_seconds.append(time.monotonic() - began)
    except RunFailure as failure:
        print(f"\nratios: {failure}", file=sys.stderr)
        return 1
    except Interrupted as interrupt:
        print(f"\nratios: ended by {signal_name(interrupt.signum)}", file=sys.stderr)
        return 128 + interrupt.signum
    if tty:
        print("\r\x1b[Kfloors", end="", file=sys.stderr, flush=True)
    measured, missing = case_floors(args.build, todo, helper)
    if tty:
        print("\r\x1b[K", end="", file=sys.stderr)
    if args.rounds == 1:
        print(f"interval: {NO_INTERVAL}")
    else:
        print(f"interval: {INTERVAL_METHOD}")
    print(*DISTANCE_LEGEND, sep="\n")
    print(f"  none: {missing}" if missing else "  (floors measured after the rounds)")
    print(f"{'case':{CASE_WIDTH}} {'median ms':>10} {'stdsort ms':>10} {'ratio':>6} {'interval':>12}"
          "  paired range  distance")
    below_one = False
    for name, program, size, depth in CASES:
        mine, base = times[(program, size, depth)], times[(BASELINE, size, 0)]
        ratio = ratio_summary(mine, base)
        distance = "-"
        if (size, depth) in measured:
            entry = floors.program_entry(KNOWN_LABELS[program])
            assert entry is not None  # every case's program is in programs.json
            floor = floors.path_floors(measured[(size, depth)], entry)
            value = floors.distance({'all': statistics.median(mine)}, floor)
            distance = "-" if value is None else f"{value:.2f}"
            # Marked when it reads below 1: 0.996 reads 1.00 and is 1.
            if value is not None and float(distance) < 1:
                distance += BELOW_ONE_MARK
                below_one = True
        interval = f"{ratio.low:5.3f}-{ratio.high:5.3f}" if args.rounds > 1 else "none"
        print(f"{name:{CASE_WIDTH}} {format_ms(statistics.median(mine)):>10} "
              f"{format_ms(statistics.median(base)):>10} {ratio.ratio:6.3f} "
              f"{interval:>11}  {ratio.pair_min:.3f}-{ratio.pair_max:.3f}"
              f"  {distance:>8}")
    if below_one:
        print(*textwrap.wrap(BELOW_ONE_NOTE, 100, subsequent_indent="  "), sep="\n")
    return 0


def case_floors(build: str, todo: Mapping[CommandKey, tuple[Program, Config]],
                helper: Helper) -> tuple[dict[tuple[int, int], Floors], str]:
    """The floors of each case's (size, depth), from the floors program of
    the build, on every usable CPU: ({(size, depth): floors}, why there are
    none or "")."""
    path = os.path.join(build, "floors")
    every = CpuSet(len(helper.usable_cpus), helper.usable_cpus, True)
    measured: dict[tuple[int, int], Floors] = {}
    cases = {(size, depth) for _, _, size, depth in CASES}
    for _, config in todo.values():
        key = (config.size, config.depth)
        if key not in cases or key in measured:
            continue
        try:
            measured[key] = floors.measure(path, Config(config.size, config.depth, config.min_size,
                                                        config.seed, every), helper.timeout)
        except floors.FloorsFailure as failure:
            return {}, str(failure)
    return measured, ""
