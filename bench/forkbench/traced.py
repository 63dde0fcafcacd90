"""The traced runs of a configuration: more runs of each program, outside
the statistics, that write their timelines, in rounds (the programs'
order reversed each time) with the floors program measured among them;
where each sort's time went along its critical path (timeline), and how
far that is from the floors measured nearest it (floors.judge)."""

import math
import os
import statistics
import time
from typing import Optional

from . import floors, machine_costs
from .model import Config, Floors, Program, Settings, Summary, TimelineEntry
from .runner import RunFailure, run_once
from .timeline import BadTrace, Held, held_events, load_trace, where_time_goes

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


def add_timeline(summary: Summary, config: Config, settings: Settings,
                 labels: dict[str, str]) -> list[str]:
    """The traced runs and the floors of a configuration, into its summary
    (timeline, floors, and a warning for each that failed); returns those
    warnings."""
    folder = os.path.join(settings.out, "timelines")
    os.makedirs(folder, exist_ok=True)
    failures: list[str] = []
    failed: set[str] = set()
    runs: dict[str, list[Optional[dict[str, float]]]] = {p.name: [] for p in settings.programs}
    helds: dict[str, list[list[Held]]] = {p.name: [] for p in settings.programs}
    # Where each run's path woke idle CPUs, how long the machine had idled
    # before it, and when the machine last worked (a run's or the floors'
    # end, on the monotonic clock the traces use, in microseconds).
    met: dict[str, list[list[machine_costs.Meeting]]] = {p.name: [] for p in settings.programs}
    idled: dict[str, list[float]] = {p.name: [] for p in settings.programs}
    busy_until: Optional[float] = None
    # The trace file of each program holds its last run.
    traces: dict[str, str] = {}
    rounds: list[Floors] = []
    measured_at: list[int] = []
    wanted = floors.needs(labels.get(p.name, p.name) for p in settings.programs)
    planned = MIN_RUNS
    count = FLOOR_ROUNDS
    index = 0
    floors_failed = False
    while index < planned:
        order = settings.programs if index % 2 == 0 else settings.programs[::-1]
        for program in order:
            if program.name in failed:
                continue
            path = os.path.join(folder, f"timeline_{config.stem()}_{program.name}.json")
            try:
                if settings.pause > 0:
                    time.sleep(settings.pause)
                seconds, held = traced_run(program, config, settings, labels, path)
                runs[program.name].append(seconds)
                helds[program.name].append(held)
                meetings, idle, busy_until = run_meetings(path, labels.get(program.name, program.name),
                                                          config.cpus.count, busy_until)
                met[program.name].append(meetings)
                idled[program.name].append(idle)
                traces[program.name] = os.path.relpath(path, settings.out)
            except RunFailure as error:
                failures.append(f"traced run failed: {error}")
                failed.add(program.name)
        if index == 0:
            # As many rounds as the shortest sorts need for their seconds.
            shortest = min((sum(run.values()) for name, taken in runs.items()
                            for run in taken if run), default=SECONDS)
            planned = max(MIN_RUNS, min(MAX_RUNS, math.ceil(SECONDS / max(shortest, 1e-9))))
        if not floors_failed and index in floor_rounds(planned, count):
            started = time.monotonic()
            gaps = [gap for taken in idled.values() for gap in taken]
            pause = statistics.median(gaps) / 1e6 if gaps else settings.pause
            measured, failure = measured_floors(config, settings, wanted, pause)
            busy_until = time.monotonic() * 1e6
            if index == 0 and time.monotonic() - started < QUICK_FLOORS:
                count = QUICK_FLOOR_ROUNDS
            if measured is None:
                floors_failed = True
                failures.append(failure or "no floors")
            else:
                rounds.append(measured)
                measured_at.append(index)
        index += 1
    summary.floors = floors.median_floors(rounds) if rounds else None
    timeline: dict[str, TimelineEntry] = {}
    for name, taken in runs.items():
        if name not in traces:
            continue
        entry: TimelineEntry = {"trace": traces[name], "runs": len(taken),
                                "seconds": median_seconds(taken),
                                "trace_seconds": taken[-1] or {}}
        known = floors.program_entry(labels.get(name, name))
        if rounds and known is not None:
            pairs = [nearest(i, measured_at) for i in range(len(taken))]
            entry.update(floors.judge(taken, pairs, rounds, known,  # type: ignore[typeddict-item]
                                      config.cpus.count, helds[name]))
            if "distances" in entry:
                entry.update(machine_costs.own_fields(  # type: ignore[typeddict-item]
                    taken, met[name], pairs, rounds, known, config.cpus.count))
            entry["idle_before"] = idled[name]
        elif not any(taken):
            entry["no_distance"] = "its trace holds no sort of the root"
        timeline[name] = entry
    summary.timeline = timeline or None
    summary.warnings.extend(failures)
    return failures


def traced_run(program: Program, config: Config, settings: Settings, labels: dict[str, str],
               path: str) -> tuple[Optional[dict[str, float]], list[Held]]:
    """One traced run: the seconds of its critical path by phase (None when
    its trace holds no sort of the root) and what of each event the path
    holds (timeline.held_events). Raises RunFailure for a run that failed
    or a trace that is none."""
    run_once(program, config, settings.helper, labels, trace=path)
    name = program.name
    try:
        events = load_trace(path)
        return where_time_goes(events), held_events(events)
    except BadTrace as error:
        if NO_ROOT_SORT in str(error):
            return None, []
        raise RunFailure(f"{name}: its trace {path} cannot be read: {error}") from None
    except OSError as error:
        raise RunFailure(f"{name}: its trace {path} cannot be read: {error}") from None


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
                    pause: Optional[float] = None) -> tuple[Optional[Floors], Optional[str]]:
    """The floors of a configuration from the floors program beside the
    helper: (floors or None, a sentence when there are none); pause: the
    seconds the runs leave between them."""
    path = os.path.join(os.path.dirname(settings.runner), "floors")
    try:
        return floors.measure(path, config, settings.timeout, only, pause), None
    except floors.FloorsFailure as failure:
        return None, f"no floors: {failure}"
