"""The traced runs of a configuration: more runs of each program, outside
the statistics, that write their timelines, in rounds (the programs'
order reversed each time) with the floors program measured among them;
where each sort's time went along its critical path (timeline), and how
far that is from the floors measured nearest it (floors.judge)."""

import dataclasses
import math
import os
import statistics
import time
from typing import Optional

from . import floors, machine_costs
from .model import Config, Floors, Program, Settings, Summary, TimelineEntry
from .programs import ProgramEntry
from .runner import RunFailure, run_once
from .timeline import (BadTrace, Held, held_events, load_trace, sort_phase, trace_parts,
                       where_time_goes)

# Traced runs per program: at least MIN_RUNS, more until each program's
# traced sorts add up to SECONDS, at most MAX_RUNS.
MIN_RUNS = 3
SECONDS = 0.5
MAX_RUNS = 15
# Rounds of the floors among them: the first, the last and between; more
# where the floors are quick (a floors run under QUICK_FLOORS seconds),
# since the other work of a shared machine moves the floors as much as the
# runs (at 10^6 the list merge's floor moved from 14 to 48 ms between
# three runs a minute apart while another sweep ran).
FLOOR_ROUNDS = 3
QUICK_FLOOR_ROUNDS = 5
QUICK_FLOORS = 5.0
NO_ROOT_SORT = "it holds no sort of the root"
# The trees whose shape is set by more than the configuration: an MPI job's
# tree stops where its ranks do (15 ranks hold a tree of depth 3 whatever
# the depth), its last ranks sorting what deeper levels would have.
RANKED = ("mpi",)


def shallower(config: Config, ran: int, entry: Optional[ProgramEntry]) -> Optional[int]:
    """The depth of the tree a ranked program ran, where it is less than the
    configuration's: its floors are those of that tree; None otherwise."""
    if entry is None or entry["kind"] not in RANKED or ran >= config.depth:
        return None
    return ran


def floor_rounds(runs: int, wanted: int = FLOOR_ROUNDS) -> list[int]:
    """The rounds after which the floors are measured, spread evenly over
    runs rounds (at most wanted of them, the first and the last)."""
    if runs <= 1:
        return [0]
    count = min(wanted, runs)
    return sorted({round(i * (runs - 1) / (count - 1)) for i in range(count)})


def nearest(index: int, measured_at: list[int]) -> int:
    """The floors round (its position in measured_at) nearest round index."""
    return min(range(len(measured_at)), key=lambda k: (abs(measured_at[k] - index), k))


def typical_run(runs: list[Optional[dict[str, float]]]) -> Optional[int]:
    """The run whose critical path is nearest the runs' median path (the
    earliest of equals), the one a picture shows as typical; None when no
    run's trace has a sort."""
    totals = {index: sum(run.values()) for index, run in enumerate(runs) if run}
    if not totals:
        return None
    middle = statistics.median(totals.values())
    return min(totals, key=lambda index: (abs(totals[index] - middle), index))


def add_timeline(summary: Summary, config: Config, settings: Settings,
                 labels: dict[str, str]) -> list[str]:
    """The traced runs and the floors of a configuration, into its summary
    (timeline, floors, and a warning for each that failed); returns those
    warnings. Each program's trace file holds its typical run."""
    folder = os.path.join(settings.out, "timelines")
    os.makedirs(folder, exist_ok=True)
    failures: list[str] = []
    failed: set[str] = set()
    runs: dict[str, list[Optional[dict[str, float]]]] = {p.name: [] for p in settings.programs}
    helds: dict[str, list[list[Held]]] = {p.name: [] for p in settings.programs}
    # Each run's trace file, by program, until the typical one is chosen.
    written: dict[str, list[str]] = {p.name: [] for p in settings.programs}
    # Where each run's path woke idle CPUs, how long the machine had idled
    # before it, and when the machine last worked (a run's or the floors'
    # end, on the monotonic clock the traces use, in microseconds).
    met: dict[str, list[list[machine_costs.Meeting]]] = {p.name: [] for p in settings.programs}
    idled: dict[str, list[float]] = {p.name: [] for p in settings.programs}
    busy_until: Optional[float] = None
    rounds: list[Floors] = []
    measured_at: list[int] = []
    # The deepest level of each program's traced trees, and the floors of
    # the shallower trees that ranked programs ran, by depth, measured in
    # the same rounds as the configuration's.
    deepest: dict[str, int] = {}
    depths: dict[str, int] = {}
    shallow: dict[int, list[Floors]] = {}
    wanted = floors.needs(labels.get(p.name, p.name) for p in settings.programs)
    planned = MIN_RUNS
    count = FLOOR_ROUNDS
    index = 0
    floors_failed = False
    try:
        while index < planned:
            order = settings.programs if index % 2 == 0 else settings.programs[::-1]
            for program in order:
                if program.name in failed:
                    continue
                path = os.path.join(folder, f"timeline_{config.stem()}_{program.name}"
                                            f".run{len(written[program.name]) + 1}.json")
                try:
                    if settings.pause > 0:
                        time.sleep(settings.pause)
                    seconds, held, ran = traced_run(program, config, settings, labels, path)
                    deepest[program.name] = max(deepest.get(program.name, 0), ran)
                    runs[program.name].append(seconds)
                    helds[program.name].append(held)
                    written[program.name].append(path)
                    meetings, idle, busy_until = run_meetings(
                        path, labels.get(program.name, program.name), config.cpus.count,
                        busy_until)
                    met[program.name].append(meetings)
                    idled[program.name].append(idle)
                except RunFailure as error:
                    remove(path)
                    failures.append(f"traced run failed: {error}")
                    failed.add(program.name)
            if index == 0:
                # As many rounds as the shortest sorts need for their seconds.
                shortest = min((sum(run.values()) for name, taken in runs.items()
                                for run in taken if run), default=SECONDS)
                planned = max(MIN_RUNS, min(MAX_RUNS, math.ceil(SECONDS / max(shortest, 1e-9))))
            if not floors_failed and index in floor_rounds(planned, count):
                started = time.monotonic()
                # The floors' pause: the one the traced runs left the machine.
                gaps = [gap for taken in idled.values() for gap in taken]
                pause = statistics.median(gaps) / 1e6 if gaps else settings.pause
                # The machine's own costs once a configuration: each round of
                # them sleeps through seconds of idle spans.
                measured, failure = measured_floors(config, settings, wanted, pause,
                                                    machine=not rounds)
                busy_until = time.monotonic() * 1e6
                if index == 0 and time.monotonic() - started < QUICK_FLOORS:
                    count = QUICK_FLOOR_ROUNDS
                if measured is None:
                    floors_failed = True
                    failures.append(failure or "no floors")
                else:
                    if index == 0:
                        depths = ran_depths(config, labels, deepest)
                    for depth in sorted(set(depths.values())):
                        found, failure = measured_floors(
                            dataclasses.replace(config, depth=depth), settings,
                            floors.needs(labels.get(name, name) for name, ran in depths.items()
                                         if ran == depth), machine=not shallow.get(depth))
                        if found is None:
                            failures.append(f"{failure}: at depth {depth}, the floors of the "
                                            "configuration's depth instead")
                            depths = {name: ran for name, ran in depths.items() if ran != depth}
                        else:
                            shallow.setdefault(depth, []).append(found)
                    rounds.append(measured)
                    measured_at.append(index)
            index += 1
        traces = {name: keep_typical(paths, runs[name], os.path.join(
            folder, f"timeline_{config.stem()}_{name}.json"))
            for name, paths in written.items() if paths}
    finally:
        # Interrupted, no run's file is left behind; else only the kept ones.
        for paths in written.values():
            for path in paths:
                remove(path)
    summary.floors = floors.median_floors(rounds) if rounds else None
    timeline: dict[str, TimelineEntry] = {}
    for name, taken in runs.items():
        if name not in traces:
            continue
        kept = traces[name]
        totals = [sum(run.values()) for run in taken if run]
        entry: TimelineEntry = {"trace": os.path.relpath(kept[0], settings.out),
                                "runs": len(taken), "seconds": median_seconds(taken),
                                "trace_seconds": taken[kept[1]] or {}, "trace_run": kept[1] + 1}
        if totals:
            entry["median_path"] = statistics.median(totals)
        known = floors.program_entry(labels.get(name, name))
        if rounds and known is not None:
            pairs = [nearest(i, measured_at) for i in range(len(taken))]
            held_against = shallow[depths[name]] if name in depths else rounds
            if name in depths:
                entry["floors_depth"] = depths[name]
            entry.update(floors.judge(taken, pairs, held_against,  # type: ignore[typeddict-item]
                                      known, config.cpus.count, helds[name]))
            if "distances" in entry:
                entry.update(machine_costs.own_fields(  # type: ignore[typeddict-item]
                    taken, met[name], pairs, held_against, known, config.cpus.count))
            entry["idle_before"] = idled[name]
        elif not any(taken):
            entry["no_distance"] = "its trace holds no sort of the root"
        outside = outside_phases(kept[0])
        if outside:
            entry["outside"] = outside
        timeline[name] = entry
    summary.timeline = timeline or None
    summary.warnings.extend(failures)
    return failures


def keep_typical(paths: list[str], runs: list[Optional[dict[str, float]]],
                 target: str) -> tuple[str, int]:
    """Renames the trace file of the typical run (the last run's when none
    has a sort) to target; returns target and that run's index."""
    chosen = typical_run(runs)
    if chosen is None:
        chosen = len(paths) - 1
    os.replace(paths[chosen], target)
    return target, chosen


def remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def ran_depths(config: Config, labels: dict[str, str], deepest: dict[str, int]) -> dict[str, int]:
    """The ranked programs whose traced trees stopped above the
    configuration's depth, and the depth they stopped at."""
    found = {name: shallower(config, ran, floors.program_entry(labels.get(name, name)))
             for name, ran in deepest.items()}
    return {name: depth for name, depth in found.items() if depth is not None}


def traced_run(program: Program, config: Config, settings: Settings, labels: dict[str, str],
               path: str) -> tuple[Optional[dict[str, float]], list[Held], int]:
    """One traced run: the seconds of its critical path by phase (None when
    its trace holds no sort of the root), what of each event the path holds
    (timeline.held_events) and the deepest level of its tree. Raises
    RunFailure for a run that failed or a trace that is none."""
    run_once(program, config, settings.helper, labels, trace=path)
    name = program.name
    try:
        events = load_trace(path)
        tree = trace_parts(events)[1]
        ran = max((floors.level_of(place) for place in tree), default=0)
        return where_time_goes(events), held_events(events), ran
    except BadTrace as error:
        if NO_ROOT_SORT in str(error):
            return None, [], 0
        raise RunFailure(f"{name}: its trace {path} cannot be read: {error}") from None
    except OSError as error:
        raise RunFailure(f"{name}: its trace {path} cannot be read: {error}") from None


def outside_phases(path: str) -> dict[str, float]:
    """The root's phases outside its sort in the trace at path (fill, check,
    output: what the whole run holds besides the sort), seconds by name;
    empty when the trace cannot be read or has no sort."""
    try:
        runs = trace_parts(load_trace(path))[0]
    except (OSError, BadTrace):
        return {}
    sort = sort_phase(runs)
    if sort is None:
        return {}
    begin, end = float(sort["ts"]), float(sort["ts"]) + float(sort["dur"])
    found: dict[str, float] = {}
    for run in runs:
        for phase in run["phases"]:
            start, stop = float(phase["ts"]), float(phase["ts"]) + float(phase["dur"])
            if stop <= begin or start >= end:
                found[phase["name"]] = found.get(phase["name"], 0.0) + (stop - start) / 1e6
    return found


def median_seconds(runs: list[Optional[dict[str, float]]]) -> dict[str, float]:
    """Each phase's median seconds over the runs whose trace has a sort."""
    traced = [run for run in runs if run is not None]
    if not traced:
        return {}
    phases = list(dict.fromkeys(phase for run in traced for phase in run))
    return {phase: sorted(run.get(phase, 0.0) for run in traced)[len(traced) // 2]
            for phase in phases}


def run_meetings(path: str, label: str, cpus: int, busy_until: Optional[float]
                 ) -> tuple[list[machine_costs.Meeting], float, Optional[float]]:
    """Of the traced run whose trace is path: where its path woke idle CPUs
    (machine_costs.meetings, with the machine last busy at busy_until), how
    long the machine had idled before it began (microseconds), and when it
    ended (the new busy_until)."""
    entry = floors.program_entry(label)
    try:
        events = load_trace(path)
    except (BadTrace, OSError):
        return [], 0.0, busy_until
    begin, end = machine_costs.trace_begin(events), machine_costs.trace_end(events)
    idle = 0.0 if busy_until is None or begin is None else max(0.0, begin - busy_until)
    found = [] if entry is None else machine_costs.meetings(events, entry["kind"], cpus,
                                                            busy_until)
    return found, idle, end if end is not None else busy_until


def measured_floors(config: Config, settings: Settings, only: Optional[list[str]] = None,
                    pause: Optional[float] = None,
                    machine: bool = True) -> tuple[Optional[Floors], Optional[str]]:
    """The floors of a configuration from the floors program beside the
    helper: (floors or None, a sentence when there are none); pause: the
    seconds the runs leave between them; machine: whether to measure the
    machine's own costs too."""
    path = os.path.join(os.path.dirname(settings.runner), "floors")
    try:
        return floors.measure(path, config, settings.timeout, only, pause, machine), None
    except floors.FloorsFailure as failure:
        return None, f"no floors: {failure}"
