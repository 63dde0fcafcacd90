"""Reading a run's timeline (Trace Event Format, as the programs write it
when FORKSORT_TRACE names a file): its parts by tree position, and where the
root's sort interval went along its critical path."""

import json
import numbers

# The phases of the critical path, in the order of the tables.
PHASES = ["fork", "transfer", "wait", "local sort", "merge", "other"]


class BadTrace(ValueError):
    """A trace file that is not a timeline as the programs write one."""


def check_events(events):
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


def load_trace(path):
    """The checked events of a trace file; OSError when it cannot be read,
    BadTrace (a ValueError) when it is no timeline."""
    try:
        with open(path) as source:
            events = json.load(source)
    except RecursionError:
        raise BadTrace("nested too deeply to be a trace") from None
    return check_events(events)


def trace_parts(events):
    """The parts of a trace: each block's part event ("root", "L", ...) with
    the phases it holds, by name. The root has two: its whole run (the one
    that holds "fill") and its part of the tree."""
    blocks = {}
    for event in events:
        if event.get("ph") == "X":
            blocks.setdefault((event["pid"], event["tid"]), []).append(event)
    runs, tree = [], {}
    for block in blocks.values():
        parts = sorted((e for e in block if e["cat"] == "part"), key=lambda e: e["dur"])
        held = {id(part): [] for part in parts}
        for event in sorted(block, key=lambda e: e["ts"]):
            holder = next((part for part in parts if event["cat"] != "part" and
                           part["ts"] <= event["ts"] <= part["ts"] + part["dur"]), None)
            if holder is not None:
                held[id(holder)].append(event)
        for part in parts:
            record = {"name": part["name"], "begin": part["ts"], "end": part["ts"] + part["dur"],
                      "pid": part["pid"], "tid": part["tid"], "phases": held[id(part)]}
            if any(phase["name"] == "fill" for phase in record["phases"]):
                runs.append(record)
            else:
                tree[part["name"]] = record
    return runs, tree


def sort_phase(runs):
    """The root's sort interval (the reported one), or None."""
    return next((p for run in runs for p in run["phases"] if p["name"] == "sort"), None)


def where_time_goes(events):
    """Seconds of the root's sort interval on the critical path, by phase:
    the root's own phases, and while it waits for a child, what that child
    (the one that ends last) did meanwhile, down the tree. Time a parent
    waits outside its child's part is transfer when a result comes back
    (take) and wait when the parent only reaps (wait); time in no phase is
    other."""
    runs, tree = trace_parts(events)
    totals = {phase: 0.0 for phase in PHASES}
    sort = sort_phase(runs)
    if sort is None:
        return totals
    if "root" not in tree:
        # A program of one process: its whole sort is the local sort.
        totals["local sort"] = sort["dur"]
        return {phase: micros / 1e6 for phase, micros in totals.items()}

    def children(name, phase):
        if "child" in phase.get("args", {}):
            return [phase["args"]["child"]]
        prefix = "" if name == "root" else name
        return [prefix + side for side in "LR" if prefix + side in tree]

    def walk(name, begin, end):
        cursor = begin
        for phase in tree[name]["phases"]:
            start, stop = max(phase["ts"], begin), min(phase["ts"] + phase["dur"], end)
            if stop <= start:
                continue
            totals["other"] += max(0.0, start - cursor)
            cursor = stop
            if phase["cat"] != "wait":
                totals[phase["cat"] if phase["cat"] in totals else "other"] += stop - start
                continue
            awaited = [tree[child] for child in children(name, phase) if child in tree]
            if not awaited:
                totals["wait"] += stop - start
                continue
            last = max(awaited, key=lambda part: part["end"])
            inner_start, inner_stop = max(start, last["begin"]), min(stop, last["end"])
            outside = "transfer" if phase["name"].startswith("take") else "wait"
            if inner_stop <= inner_start:
                totals[outside] += stop - start
                continue
            totals[outside] += (inner_start - start) + (stop - inner_stop)
            walk(last["name"], inner_start, inner_stop)
        totals["other"] += max(0.0, end - cursor)

    begin, end = sort["ts"], sort["ts"] + sort["dur"]
    walk("root", max(begin, tree["root"]["begin"]), min(end, tree["root"]["end"]))
    totals["other"] += max(0.0, tree["root"]["begin"] - begin) + max(0.0, end - tree["root"]["end"])
    return {phase: micros / 1e6 for phase, micros in totals.items()}


def tree_order(names):
    """Tree positions in depth-first order: root, L, LL, ..., LR, R, ..."""
    return sorted(names, key=lambda name: "" if name == "root" else name.replace("L", "0")
                  .replace("R", "1"))
