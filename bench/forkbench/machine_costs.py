"""The machine's own costs as a run's tree meets them, beside the warm
floors: a parent woken on a CPU that was idle while it waited, a right child
forked onto a CPU idle since the machine last worked, and memory new to the
run touched after the pause the runs leave between them. The floors program
measures each (a wake-up and a fork after each of a range of idle spans, a
first touch of new memory warm and after the pause); this module reads from
a traced run how long each CPU the path's events land on had been idle, and
gives what the machine added to the path beyond its warm floors: a row of
its own, "the machine". The whole distance holds the path against what the
warm machine allows; the program's own holds it against that and the
machine's costs, which no better program could take off."""

import bisect
import math
import statistics
from dataclasses import dataclass
from typing import Any, Optional, Sequence

from .floors import cpu_floor, median_interval, path_floors, split_levels
from .model import Floors
from .programs import ProgramEntry
from .stats import halves_apart, widened
from .timeline import Event, Part, critical_path, trace_parts, tree_order

# The row of the "where the time goes" table and its kinds, in its order.
MACHINE_ROW = "the machine: idle CPUs woken, new memory"
WOKEN = "idle CPUs woken"
FORKED = "forks onto idle CPUs"
NEW_MEMORY = "new memory"
KINDS = (WOKEN, FORKED, NEW_MEMORY)
# The bytes of new memory a process of the path touches on it, a value: a
# right child over channels receives its half (4 bytes a value) into a
# buffer it maps as the half comes; a thread's merge maps its node array
# (8 bytes a value) inside the merge. The other trees map theirs while
# their children sort, off the path, or touch only memory the root had.
RECEIVED_BYTES = 4
THREAD_MERGE_BYTES = 8
MIB = 1 << 20
# The phases of a child that end its work before it hands its result up.
WORK_PHASES = ("merge", "local sort")


@dataclass
class Meeting:
    """A place on the path where a CPU that had been idle was woken: the
    kind (WOKEN for a parent's return from a wait, FORKED for a right
    child's start), the tree position and how long the CPU had been idle,
    in microseconds."""
    kind: str
    place: str
    idle_us: float


def interpolate(spans_ms: Sequence[float], figures: Sequence[float], span_ms: float) -> float:
    """The figure at span_ms, linear in the logarithm of the span between
    the measured ones, held at the ends beyond them."""
    if not spans_ms:
        return 0.0
    if span_ms <= spans_ms[0]:
        return float(figures[0])
    if span_ms >= spans_ms[-1]:
        return float(figures[-1])
    upper = bisect.bisect_left(spans_ms, span_ms)
    low, high = math.log(spans_ms[upper - 1]), math.log(spans_ms[upper])
    weight = (math.log(span_ms) - low) / (high - low) if high > low else 0.0
    return float(figures[upper - 1]) + weight * (float(figures[upper]) - float(figures[upper - 1]))


def ready_at(part: Part) -> float:
    """When a child's own work ended and its result began to go up: the end
    of its last merge or sort, else its delivery."""
    ends = [float(p["ts"]) + float(p["dur"]) for p in part["phases"] if p["cat"] in WORK_PHASES]
    return max(ends) if ends else part["delivered"]


def waited_idle(phase: Event, children: Sequence[Part]) -> float:
    """Microseconds a parent slept in a wait until a child it waited for
    was ready (0 when none became ready within it: it did not sleep for
    one)."""
    begin, end = float(phase["ts"]), float(phase["ts"]) + float(phase["dur"])
    within = [ready_at(child) for child in children if begin <= ready_at(child) <= end]
    return max(within) - begin if within else 0.0


def is_wait(phase: Event) -> bool:
    name = str(phase["name"])
    return phase["cat"] == "wait" and (name == "wait" or name.startswith("take"))


def meetings(events: list[Event], kind: str, cpus: int,
             busy_until_us: Optional[float]) -> list[Meeting]:
    """Where the path of a traced run woke an idle CPU. Each parent on the
    path is woken once from its longest wait for a child (the CPU it slept
    on ran nothing else), and each right child on it lands on a CPU idle
    since the machine last worked (busy_until_us, the end of the previous
    run or floors; the run's own start when unknown). A tree of more
    processes than CPUs keeps its CPUs busy: it meets none. So does a
    program of one process; ranks (mpi) start no child."""
    runs, tree = trace_parts(events)
    if "root" not in tree or len(tree) > cpus:
        return []
    since = busy_until_us if busy_until_us is not None else (runs[0]["begin"] if runs else None)
    places = {segment.place for segment in critical_path(events)}
    found: list[Meeting] = []
    for place in tree_order(name for name in places if name in tree):
        prefix = "" if place == "root" else place
        children = [tree[prefix + side] for side in "LR" if prefix + side in tree]
        if not children:
            continue
        phases = tree[place]["phases"]
        started = next((p for p in phases if p["name"] in ("hand down R", "start R")), None)
        if started is not None and kind != "mpi" and since is not None:
            found.append(Meeting(FORKED, place, max(0.0, float(started["ts"]) - since)))
        slept = max((waited_idle(p, children) for p in phases if is_wait(p)), default=0.0)
        if slept > 0:
            found.append(Meeting(WOKEN, place, slept))
    return found


def has_machine(floors: Floors) -> bool:
    """Whether floors hold the machine's figures (older floors do not)."""
    return all(key in floors for key in ("idle_ms", "wake_after_idle", "start_after_idle",
                                         "start_warm", "touch_warm", "touch_after_pause"))


def new_bytes(floors: Floors, entry: ProgramEntry) -> float:
    """The bytes of memory new to the run that the least path touches."""
    levels = floors["levels"]
    split = split_levels(floors, entry)
    if entry["kind"] == "channel":
        return float(sum(RECEIVED_BYTES * levels[level] for level in range(1, split + 1)))
    if entry["kind"] == "threads":
        return float(sum(THREAD_MERGE_BYTES * levels[level] for level in range(split)))
    return 0.0


def machine_seconds(found: Sequence[Meeting], floors: Floors,
                    entry: ProgramEntry) -> dict[str, float]:
    """Seconds the machine added to a run's path beyond the warm floors, by
    kind (KINDS): each meeting's figure at its idle span over the warm one,
    and the new memory's first touch after the pause over the warm touch."""
    costs = {kind: 0.0 for kind in KINDS}
    if not has_machine(floors):
        return costs
    spans = [float(span) for span in floors["idle_ms"]]
    warm = {WOKEN: float(floors["wake"]), FORKED: float(floors["start_warm"])}
    curves = {WOKEN: floors["wake_after_idle"], FORKED: floors["start_after_idle"]}
    for meeting in found:
        idle = interpolate(spans, curves[meeting.kind], meeting.idle_us / 1000)
        costs[meeting.kind] += max(0.0, idle - warm[meeting.kind])
    per_mib = max(0.0, float(floors["touch_after_pause"]) - float(floors["touch_warm"]))
    costs[NEW_MEMORY] = per_mib * new_bytes(floors, entry) / MIB
    return costs


def own_fields(runs: Sequence[Optional[dict[str, float]]], found: Sequence[Sequence[Meeting]],
               pairs: Sequence[int], rounds: Sequence[Floors], entry: ProgramEntry,
               cpus: int) -> dict[str, Any]:
    """A program's traced runs held against the floors and the machine's
    costs of each run (found[i]: meetings of run i), where the floors
    measured them: "machine", the median seconds by kind; "machine_runs",
    each run's total; "own_distances", each run's path over the larger of
    its path's floor with the machine's costs and the floor of all its
    work on the CPUs; "own_distance" and "own_interval", their median and
    interval, as for the whole distance. Empty where there is none."""
    rows: list[tuple[float, dict[str, float]]] = []
    for run, meet, pair in zip(runs, found, pairs):
        if run is None:
            continue
        floors = rounds[pair]
        path = sum(path_floors(floors, entry, peers=True).values())
        costs = machine_seconds(meet, floors, entry)
        bound = max(path + sum(costs.values()), cpu_floor(floors, entry, cpus))
        if bound > 0:
            rows.append((sum(run.values()) / bound, costs))
    if not rows or not all(has_machine(r) for r in rounds):
        return {}
    distances = [own for own, _ in rows]
    middle, low, high = median_interval(distances)
    return {"machine": {kind: statistics.median(costs[kind] for _, costs in rows)
                        for kind in KINDS},
            "machine_runs": [sum(costs.values()) for _, costs in rows],
            "own_distances": distances, "own_distance": middle,
            "own_interval": list(widened(low, high, halves_apart(distances)))}


def trace_end(events: list[Event]) -> Optional[float]:
    """The last moment of a trace, in microseconds of the monotonic clock."""
    ends = [float(e["ts"]) + float(e["dur"]) for e in events if e.get("ph") == "X"]
    return max(ends) if ends else None


def trace_begin(events: list[Event]) -> Optional[float]:
    """The first moment of a trace (the root's start)."""
    begins = [float(e["ts"]) for e in events if e.get("ph") == "X"]
    return min(begins) if begins else None
