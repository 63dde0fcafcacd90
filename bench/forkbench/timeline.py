"""Reading a run's timeline (Trace Event Format, as the programs write it
when FORKSORT_TRACE names a file): its parts by tree position, and where the
root's sort interval went along its critical path."""

import json
import numbers
from dataclasses import dataclass
from typing import Any, Iterable, Optional, TypedDict

# The phases of the critical path, in the order of the tables.
# "ready, no CPU": time a process of the path was ready to run but waited
# for a CPU (the kernel's run_delay, which the trace records per phase).
PHASES = ["fork", "transfer", "wait", "local sort", "merge", "ready, no CPU", "other"]


# An event of a trace, as JSON gives it back (check_events says what a
# complete one holds).
Event = dict[str, Any]


class Part(TypedDict):
    """A part of the tree (or the root's whole run) in a trace: its name
    ("root", "L", ...), its interval in microseconds, when its result was
    delivered (the end of its "deliver" phase; its end when it has none: it
    reaps its own children after it delivers), its process and thread, and
    the events within it."""
    name: str
    begin: float
    end: float
    delivered: float
    pid: object
    tid: object
    phases: list[Event]


class BadTrace(ValueError):
    """A trace file that is not a timeline as the programs write one."""


def check_events(events: object) -> list[Event]:
    """The events, when they are a Trace Event array whose complete events
    ("ph": "X") carry what the tables read; else BadTrace says what is
    missing."""
    if not isinstance(events, list):
        raise BadTrace(f"a JSON {type(events).__name__}, not an array of events")
    for index, event in enumerate(events):
        if not isinstance(event, dict):
            raise BadTrace(f"event {index} is not an object")
        if event.get("ph") != "X":
            continue
        for key in ("ts", "dur"):
            if not isinstance(event.get(key), numbers.Real) or isinstance(event.get(key), bool):
                raise BadTrace(f"event {index} has no number {key!r}")
        for key in ("name", "cat"):
            if not isinstance(event.get(key), str):
                raise BadTrace(f"event {index} has no text {key!r}")
        for key in ("pid", "tid"):
            if key not in event:
                raise BadTrace(f"event {index} has no {key!r}")
    return events


def load_trace(path: str) -> list[Event]:
    """The checked events of a trace file; OSError when it cannot be read,
    BadTrace (a ValueError) when it is no timeline (one without the root's
    sort, the interval every table reads, included)."""
    try:
        with open(path) as source:
            loaded = json.load(source)
    except RecursionError:
        raise BadTrace("nested too deeply to be a trace") from None
    events = check_events(loaded)
    if sort_phase(trace_parts(events)[0]) is None:
        raise BadTrace("it holds no sort of the root")
    return events


def trace_parts(events: list[Event]) -> tuple[list[Part], dict[str, Part]]:
    """The parts of a trace: each block's part event ("root", "L", ...) with
    the phases it holds, by name. The root has two: its whole run (the one
    that holds "fill") and its part of the tree."""
    blocks: dict[tuple[object, object], list[Event]] = {}
    for event in events:
        if event.get("ph") == "X":
            blocks.setdefault((event["pid"], event["tid"]), []).append(event)
    runs: list[Part] = []
    tree: dict[str, Part] = {}
    for block in blocks.values():
        parts = sorted((e for e in block if e["cat"] == "part"), key=lambda e: float(e["dur"]))
        held: dict[int, list[Event]] = {id(part): [] for part in parts}
        for event in sorted(block, key=lambda e: float(e["ts"])):
            holder = next((part for part in parts if event["cat"] != "part" and
                           part["ts"] <= event["ts"] <= part["ts"] + part["dur"]), None)
            if holder is not None:
                held[id(holder)].append(event)
        for part in parts:
            end = part["ts"] + part["dur"]
            delivered = next((p["ts"] + p["dur"] for p in held[id(part)] if p["name"] == "deliver"),
                             end)
            record: Part = {"name": part["name"], "begin": part["ts"], "end": end,
                            "delivered": delivered, "pid": part["pid"], "tid": part["tid"],
                            "phases": held[id(part)]}
            if any(phase["name"] == "fill" for phase in record["phases"]):
                runs.append(record)
            else:
                tree[part["name"]] = record
    return runs, tree


def sort_phase(runs: list[Part]) -> Optional[Event]:
    """The root's sort interval (the reported one), or None."""
    return next((p for run in runs for p in run["phases"] if p["name"] == "sort"), None)


@dataclass
class Segment:
    """A stretch of the critical path: the tree position it lies in, the
    event it is part of, its phase (PHASES) and its microseconds."""
    place: str
    event: str
    phase: str
    micros: float


def ready_share(phase: Event, start: float, stop: float) -> float:
    """Of phase's stretch [start, stop), the microseconds its thread was
    ready but had no CPU: the phase's own figure spread evenly over it (the
    trace says how much, not when)."""
    ready = phase.get("args", {}).get("ready_us")
    if not isinstance(ready, numbers.Real) or phase["dur"] <= 0:
        return 0.0
    share: float = min(stop - start, max(0.0, float(ready)) * (stop - start) / phase["dur"])
    return share


def awaited_child(awaited: list[Part], start: float, stop: float) -> Part:
    """The child a wait from start to stop followed: of the children that
    delivered within it, the last to deliver (a wait for both children ends
    with the second, a wait for the first ready with the first); when none
    did, the one that delivered last."""
    ended = [part for part in awaited if start <= part["delivered"] <= stop]
    return max(ended or awaited, key=lambda part: part["delivered"])


def critical_path(events: list[Event]) -> list[Segment]:
    """The root's sort interval along its critical path, as Segments in
    time order. The root's own phases count as what they are, each less the
    time its process was ready but had no CPU ("ready, no CPU"). Where a
    phase concerns a child (a hand down, a start) or waits for children, the
    part of it that a child's own part overlaps, up to the child's delivery,
    follows that child (for a wait, awaited_child) and counts the child's
    phases as what they are,
    down the tree; what lies outside the child's part counts as the
    parent's phase, transfer for a take. Time in no phase is other."""
    runs, tree = trace_parts(events)
    sort = sort_phase(runs)
    if sort is None:
        return []
    if "root" not in tree:
        # A program of one process: its whole sort is the local sort.
        return [Segment("root", "sort", "local sort", float(sort["dur"]))]
    path: list[Segment] = []

    def add(place: str, event: str, phase: str, micros: float) -> None:
        if micros > 0:
            path.append(Segment(place, event, phase, micros))

    def own(name: str, phase: Event, category: str, start: float, stop: float) -> None:
        """A stretch of a phase of name's own."""
        ready = ready_share(phase, start, stop)
        add(name, phase["name"], category, stop - start - ready)
        add(name, phase["name"], "ready, no CPU", ready)

    def children(name: str, phase: Event) -> list[str]:
        if "child" in phase.get("args", {}):
            child: str = phase["args"]["child"]
            return [child]
        prefix = "" if name == "root" else name
        return [prefix + side for side in "LR" if prefix + side in tree]

    def walk(name: str, begin: float, end: float) -> None:
        cursor = begin
        for phase in tree[name]["phases"]:
            start, stop = max(phase["ts"], begin), min(phase["ts"] + phase["dur"], end)
            if stop <= start:
                continue
            add(name, "", "other", start - cursor)
            cursor = stop
            category = phase["cat"] if phase["cat"] in PHASES else "other"
            awaited = [tree[child] for child in children(name, phase) if child in tree]
            if phase["cat"] != "wait" and "child" not in phase.get("args", {}):
                own(name, phase, category, start, stop)
                continue
            if not awaited:
                own(name, phase, category, start, stop)
                continue
            last = awaited_child(awaited, start, stop)
            inner_start, inner_stop = max(start, last["begin"]), min(stop, last["delivered"])
            outside = category
            if phase["cat"] == "wait":
                outside = "transfer" if phase["name"].startswith("take") else "wait"
            if inner_stop <= inner_start:
                own(name, phase, outside, start, stop)
                continue
            own(name, phase, outside, start, inner_start)
            walk(last["name"], inner_start, inner_stop)
            own(name, phase, outside, inner_stop, stop)
        add(name, "", "other", end - cursor)

    begin, end = sort["ts"], sort["ts"] + sort["dur"]
    root = tree["root"]
    add("root", "", "other", max(0.0, root["begin"] - begin))
    walk("root", max(begin, root["begin"]), min(end, root["end"]))
    add("root", "", "other", max(0.0, end - root["end"]))
    return path


def where_time_goes(events: list[Event]) -> dict[str, float]:
    """Seconds of the root's sort interval on the critical path, by phase
    (critical_path summed)."""
    totals = {phase: 0.0 for phase in PHASES}
    for segment in critical_path(events):
        totals[segment.phase] += segment.micros
    return {phase: micros / 1e6 for phase, micros in totals.items()}


# An event's share of the critical path: (place, event, phase, fraction),
# the fraction of the event's time that the path counts as that phase.
Held = tuple[str, str, str, float]


def held_events(events: list[Event]) -> list[Held]:
    """What of each event the critical path holds: for every event it
    passes through, the share of the event's time it counts as each phase.
    A walk may leave a child for another (a parent's ready merge follows
    one child, its wait the other, the children of a tree over few CPUs
    start late) and so hold only part of a piece of work."""
    _, tree = trace_parts(events)
    durations = {(name, phase["name"]): float(phase["dur"])
                 for name, part in tree.items() for phase in part["phases"]}
    shares: dict[tuple[str, str, str], float] = {}
    for segment in critical_path(events):
        length = durations.get((segment.place, segment.event), 0.0)
        if segment.event and length > 0:
            key = (segment.place, segment.event, segment.phase)
            shares[key] = shares.get(key, 0.0) + segment.micros / length
    return [(place, event, phase, share) for (place, event, phase), share in shares.items()]


def tree_order(names: Iterable[str]) -> list[str]:
    """Tree positions in depth-first order: root, L, LL, ..., LR, R, ..."""
    return sorted(names, key=lambda name: "" if name == "root" else name.replace("L", "0")
                  .replace("R", "1"))
