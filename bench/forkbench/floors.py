"""How far a run is from what the machine allows. The floors program
measures, on this machine and at the counts of values a configuration holds
at each level of its tree, what each kind of work on a critical path costs
alone (a fork, a wake-up, a transfer by each mechanism, the kernel's sort
and merge, a sequential read); this module lays those floors along the path
a program's tree must follow at the least, phase by phase, and gives the
distance: the measured critical path over the sum of its floors.

The least path of a tree that splits K levels: at each level its two
children are started one after the other (the second is the path's), each
with its half (a copying tree's hand down holds the fork and the transfer);
the leaf at level K sorts; then at each level on the way back one sorted half
comes back (a copying tree's take), the parent is woken by its child's end,
and merges.

The work a level does at once (its transfers, its merges, the leaves'
sorts) has a floor with its peers too, measured with as many processes
doing it at once as the tree gives the level: that is the floor the
distance uses, and its quotient over the floor alone is the machine's
contention. A run's floor is the larger of its path's and of all its
tree's work over the CPUs it may use (the root's merge, which follows all
the rest, counted whole); judge says which binds and holds the traced runs
against the floors measured among them."""

import json
import os
import random
import statistics
import subprocess
from typing import Any, Callable, Iterable, Mapping, Optional, Sequence

from .model import Config, Floors  # the annotations' types
from .programs import PROGRAMS, TRANSFERS, ProgramEntry
from .stats import halves_apart, widened

# The phases that have a floor; "ready, no CPU" and "other" have none.
FLOOR_PHASES = ("fork", "transfer", "wait", "local sort", "merge")
# The trees whose leaves and parents work staggered: each parent hands its
# right child its half only once the left has its own, so the leaf on the
# path, the last to start, sorts partly alone, and a level's merges end as
# their subtrees' transfers did. Their sorts and merges are held against
# the floors alone (at 10^7 depth 3 corvail's path's local sort was 0.79
# times the floor with its peers, its merges 0.88 to 0.95); their
# transfers, and every level's work in the in-place trees, whose children
# all start within a few milliseconds, against the floors with peers; but
# for a child's begin, alone: a level's children begin each as its parent
# has begun and forked, one after another (at 10^5 mmapsort's wait on the
# path was 0.16 ms in a sweep, against 0.17 with the begins' peers and 0.13
# alone).
STAGGERED = ("channel", "mpi")
# The kernel's layout of values by the kind of tree (programs.json).
LAYOUT = {"channel": "copy", "mpi": "copy", "shared": "in_place", "threads": "in_place",
          "segment": "list"}
# The in-place trees of processes: their parents learn from a word on a
# pipe that a child's half is sorted.
IN_PLACE = ("segment", "shared")
# The least path's event of a right child over channels that starts and
# takes in its half: the hand down less the transfer between running
# processes (the left child does that off the path).
RECEIVE = "receive"
# The least path's event of a right child of an in-place tree of processes
# that gets a CPU and maps its half before its part begins, while its parent
# waits: the child's begin (the left child does that off the path).
BEGIN = "begin"
# The events of a least path that no trace names.
UNTRACED = (RECEIVE, BEGIN)


# Transfers whose floor is a stand-in for work the floors program cannot do
# alone, and why: a phase's "x held" there says what the program adds to
# the stand-in, not how far it is from what the machine allows.
STAND_IN_TRANSFERS: dict[object, str] = {
    "memcpy": "its transfer's floor is a memcpy within one process (the floors start no MPI "
              "job), while its halves cross processes as MPI messages: that x held, and the "
              "distance with it, holds MPI against a plain copy, not against what the machine "
              "allows for MPI"}


def stand_in_note(entry: Mapping[str, object] | None) -> str | None:
    """Why the transfer floor of a program (its programs.json record) is a
    stand-in, or None when it measures the program's own mechanism."""
    return STAND_IN_TRANSFERS.get((entry or {}).get("transfer"))


class FloorsFailure(Exception):
    pass


def program_entry(label: str) -> Optional[ProgramEntry]:
    """The programs.json record of the program that writes this label, or
    None for a program the project does not know."""
    return next((entry for entry in PROGRAMS if entry["label"] == label), None)


def needs(labels: Iterable[str]) -> list[str]:
    """What the floors program must measure (its --only) for the programs of
    these labels: their layouts and transfers."""
    wanted: set[str] = set()
    for label in labels:
        entry = program_entry(label)
        if entry is None:
            continue
        wanted.add("stable" if entry["kind"] == "baseline" else LAYOUT[entry["kind"]])
        if entry.get("transfer"):
            wanted.add(str(entry["transfer"]))
    return sorted(wanted)


def measure(path: str, config: Config, timeout: float,
            only: Optional[Sequence[str]] = None, pause: Optional[float] = None,
            machine: bool = True) -> Floors:
    """The floors of config on its CPUs, as the floors program prints them
    (only: what to measure, everything when None; pause: the seconds the
    runs leave between them, after which it touches new memory; machine:
    whether to measure the machine's own costs, seconds of idle spans);
    FloorsFailure says why there are none."""
    cpus = config.cpus.cpus
    chosen = [] if only is None else ["--only", ",".join(only)]
    if pause is not None:
        chosen += ["--pause-ms", f"{1000 * pause:.3f}"]
    if not machine:
        chosen.append("--no-machine")
    try:
        done = subprocess.run([path, *chosen, *config.options()], capture_output=True, text=True,
                              timeout=timeout, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    except (OSError, subprocess.SubprocessError) as error:
        raise FloorsFailure(f"{path}: {error}") from None
    if done.returncode != 0:
        raise FloorsFailure(f"{path}: exit status {done.returncode}: {done.stderr.strip()!r}")
    try:
        floors: Floors = json.loads(done.stdout)
        check(floors)
    except (ValueError, KeyError, TypeError) as error:
        raise FloorsFailure(f"{path}: not floors ({error})") from None
    return floors


def check(floors: Floors) -> None:
    """Raises when floors lack what the path needs."""
    levels = floors["levels"]
    if not levels or not all(isinstance(n, int) for n in levels):
        raise ValueError("no levels")
    for key in ("fork_private", "fork_shared", "thread_start", "wake"):
        float(floors[key])
    if not isinstance(floors["segment_levels"], int) or floors["segment_levels"] < 0:
        raise ValueError("segment_levels is no count of levels")
    # One transfer floor for each transfer a program may name.
    transfers = {key for key in floors if key.startswith("transfer.")}
    if transfers != {f"transfer.{name}" for name in TRANSFERS if name}:
        raise ValueError(f"transfers {sorted(transfers)} are not those of the program list")
    for key, values in floors.items():
        if "." in key and len(values) != len(levels):
            raise ValueError(f"{key} has {len(values)} levels, not {len(levels)}")
        if "." in key and not all(value is None or float(value) >= 0 for value in values):
            raise ValueError(f"{key} holds a figure that is no time")


def split_levels(floors: Floors, entry: ProgramEntry) -> int:
    """Levels the least path splits: a segment tree no more than its slot
    table lets it (the floors program's segment_levels, from drenmoor's own
    table)."""
    if entry["kind"] == "baseline":
        return 0
    levels = len(floors["levels"]) - 1
    return min(levels, int(floors["segment_levels"])) if entry["kind"] == "segment" else levels


def level_of(place: str) -> int:
    return 0 if place == "root" else len(place)


def event_floor(floors: Floors, entry: ProgramEntry, place: str,
                event: str, peers: bool = False) -> tuple[Optional[str], float]:
    """(phase, seconds) of the floor of one event of a trace: the work it
    stands for, alone (or with its level's peers, where the floors have
    them); seconds 0 where the event stands for no work of its own (a wait
    for a child's work, drenmoor's cut)."""
    kind = entry["kind"]
    level = level_of(place)
    last = len(floors["levels"]) - 1

    def at(key: str, index: int) -> float:
        # A level the least path does not take was not measured: no floor.
        if peers and f"peers.{key}" in floors and (key.startswith(("transfer.", "hand_down.")) or
                                                   (kind not in STAGGERED and
                                                    not key.startswith("begin."))):
            key = f"peers.{key}"
        return floors[key][min(index, last)] or 0.0

    if kind == "baseline":
        return ("local sort", at("sort.stable", 0)) if event == "sort" else (None, 0.0)
    layout = LAYOUT[kind]
    transfer = entry.get("transfer")
    if event == "sort":
        return "local sort", at(f"sort.{layout}", level)
    if event == "merge":
        return "merge", at(f"merge.{layout}", level)
    if event.startswith("hand down"):
        # The child's start and its half: no process starts in mpi; over
        # channels a half goes down where the floors hand one down (none in
        # cma and memfd: the child finds its half in its copy of memory).
        start = 0.0 if kind == "mpi" else floors["fork_private"]
        goes_down = kind == "mpi" or f"hand_down.{transfer}" in floors
        half = at(f"transfer.{transfer}", level + 1) if goes_down else 0.0
        return "transfer", start + half
    if event == RECEIVE:
        # What a child that is only starting adds to its half's transfer
        # before it holds it: a CPU, and new memory for the batch. A trace
        # shows it in its parent's hand down or, once the parent's write is
        # done, in its wait for the child's part to begin.
        if f"hand_down.{transfer}" not in floors:
            return "transfer", 0.0
        return "transfer", max(0.0, at(f"hand_down.{transfer}", level) -
                               at(f"transfer.{transfer}", level))
    if event == BEGIN:
        # Floors measured before children had a begin have none.
        if f"begin.{layout}" not in floors:
            return "wait", 0.0
        return "wait", at(f"begin.{layout}", level)
    if event.startswith("take"):
        return "transfer", at(f"transfer.{transfer}", level + 1)
    if event.startswith("start"):
        if kind == "threads":
            return "fork", floors["thread_start"]
        # The level's processes start their children at once (floors
        # measured before they had forks by level have the one figure).
        return "fork", at("fork.shared", level) if "fork.shared" in floors else floors["fork_shared"]
    # A parent of an in-place tree is woken once by its children's word that
    # their halves are sorted, at its wait, and reaps them after it has said
    # its own. A tree over channels learns that a child is done from its
    # half, whose transfer holds that wake-up, and reaps the children after
    # its merge. The merge hides the children's exits in both. Threads and
    # ranks do not end.
    if event == "wait" and kind in IN_PLACE:
        return "wait", floors["wake"]
    return ("wait", 0.0) if event in ("wait", "settle", "deliver") else (None, 0.0)


def least_path(entry: ProgramEntry) -> Callable[[int], list[tuple[str, str]]]:
    """The events of the least path, as (place, event) pairs; over channels
    each right child's RECEIVE of its half, and in an in-place tree of
    processes each right child's BEGIN, which no trace names."""
    if entry["kind"] == "baseline":
        return lambda levels: [("root", "sort")]
    copying = entry["kind"] in ("channel", "mpi")
    down = ("hand down L", "hand down R") if copying else ("start L", "start R")
    # Over channels a parent reaps its children after the merge; a process
    # of an in-place tree says that its half is sorted (deliver) before it
    # reaps its own; threads end instead.
    up = {"channel": ("take R", "merge", "settle"),
          "mpi": ("take R", "settle", "merge"),
          "threads": ("wait", "merge", "deliver")}.get(entry["kind"],
                                                      ("wait", "merge", "deliver", "settle"))
    leaf = ("sort",) if copying else ("sort", "deliver")
    receives = entry["kind"] == "channel"
    begins = entry["kind"] in IN_PLACE

    def events(levels: int) -> list[tuple[str, str]]:
        places = ["root"] + ["R" * level for level in range(1, levels + 1)]
        path: list[tuple[str, str]] = []
        for level in range(levels):
            path += [(places[level], name) for name in down]
            if receives:
                path.append((places[level + 1], RECEIVE))
            if begins:
                path.append((places[level + 1], BEGIN))
        path += [(places[levels], name) for name in leaf]
        # The root's result goes to its caller: it delivers to no parent.
        path += [(places[level], name) for level in reversed(range(levels)) for name in up
                 if level > 0 or name != "deliver"]
        return path
    return events


def path_floors(floors: Floors, entry: ProgramEntry, peers: bool = False) -> dict[str, float]:
    """Seconds of the least path's floor by phase (FLOOR_PHASES), each
    event's work alone or with its peers."""
    totals = {phase: 0.0 for phase in FLOOR_PHASES}
    for place, event in least_path(entry)(split_levels(floors, entry)):
        phase, seconds = event_floor(floors, entry, place, event, peers)
        if phase is not None:
            totals[phase] += seconds
    return totals


def work_floor(floors: Floors, entry: ProgramEntry) -> float:
    """Seconds of all the work of the tree, every process's floors with
    their peers summed: what its CPUs must do between them at the least. A
    level l holds 2^l processes, each doing the least path's events of its
    level (both hand downs or starts, the takes, the wake-up, the merge);
    the 2^K leaves sort."""
    if entry["kind"] == "baseline":
        return path_floors(floors, entry, peers=True)["local sort"]
    levels = split_levels(floors, entry)
    copying = entry["kind"] in ("channel", "mpi")
    down = ("hand down L", "hand down R") if copying else ("start L", "start R")
    up = (("take L", "take R", "settle") if copying else ("wait",)) + ("merge",)
    total = 0.0
    for level in range(levels + 1):
        place = "root" if level == 0 else "R" * level
        events = ("sort",) if level == levels else down + up
        total += 2 ** level * sum(event_floor(floors, entry, place, event, True)[1]
                                  for event in events)
    return total


def cpu_floor(floors: Floors, entry: ProgramEntry, cpus: int) -> float:
    """Seconds that all the tree's work takes at the least on cpus CPUs:
    the root's merge begins only once every other piece of the tree's
    work is done, and runs in one process, so it is counted whole; the
    rest is shared by the CPUs (on 2 CPUs at 10^7, drenmoor's root merge
    is 0.7 of its 3.4 s of work)."""
    work = work_floor(floors, entry)
    last = 0.0 if entry["kind"] == "baseline" else event_floor(floors, entry, "root", "merge",
                                                                peers=True)[1]
    return last + (work - last) / max(1, cpus)


def distance(seconds: dict[str, float], floor_seconds: dict[str, float]) -> Optional[float]:
    """The critical path (every phase's seconds) over the sum of its floors;
    None without a floor."""
    floor = sum(floor_seconds.values())
    return sum(seconds.values()) / floor if floor > 0 else None


# A phase whose median is below this share of its floor is flagged: the
# floor is no lower bound there.
BELOW_FLOOR = 0.95
# No distance when the path's floor is less than this many times the cost
# of recording its traced phases: the figure would measure the trace.
RESOLUTION = 10.0
BOOTSTRAP_RESAMPLES = 2000


def median_floors(rounds: Sequence[Floors]) -> Floors:
    """One set of floors from several rounds: each figure's median (a level
    that has a figure in no round stays None)."""
    merged: Floors = dict(rounds[0])
    for key, value in rounds[0].items():
        if isinstance(value, list) and "." in key:
            merged[key] = [None if all(r[key][i] is None for r in rounds) else
                           statistics.median(r[key][i] for r in rounds if r[key][i] is not None)
                           for i in range(len(value))]
        elif isinstance(value, float):
            # The machine's own figures come from the first round alone.
            merged[key] = statistics.median(float(r[key]) for r in rounds if key in r)
    return merged


def median_interval(samples: Sequence[float], seed: int = 1) -> tuple[float, float, float]:
    """(median, low, high): the median and its 95% percentile bootstrap
    interval (fixed seed: the same samples give the same interval)."""
    middle = statistics.median(samples)
    if len(samples) < 2:
        return middle, middle, middle
    chooser = random.Random(seed)
    medians = sorted(statistics.median(chooser.choices(samples, k=len(samples)))
                     for _ in range(BOOTSTRAP_RESAMPLES))
    return middle, medians[int(0.025 * len(medians))], medians[int(0.975 * len(medians)) - 1]


def judge(runs: Sequence[Optional[dict[str, float]]], pairs: Sequence[int],
          rounds: Sequence[Floors], entry: ProgramEntry, cpus: int,
          helds: Sequence[Sequence[tuple[str, str, str, float]]] = ()) -> dict[str, Any]:
    """A program's traced runs against the floors of the rounds they ran
    among: runs[i] is the seconds by phase of run i's critical path (None
    when its trace has no sort of the root), pairs[i] the floors round it
    ran nearest. Returns the fields of its timeline entry: the median
    seconds by phase, the floors by phase with peers ("floors") and alone,
    the floor of its path and of its work over its CPUs, which binds, each
    run's distance (in the order given), their median and interval (widened
    by how far the earlier and later runs lie apart), the phases below their
    floor, or no_distance: why there is no distance. The walk may hold
    only part of a piece of work (it leaves a child for another), so a
    phase is held against the floor of what its path holds: each event's
    floor times the share of it on the path (helds[i]:
    timeline.held_events of run i), given as "held"; the distance keeps
    the whole least path, which no walk makes shorter."""
    with_peers = [path_floors(r, entry, peers=True) for r in rounds]
    alone = [path_floors(r, entry) for r in rounds]
    found: dict[str, Any] = {
        "label": entry["label"],
        "floors": {p: statistics.median(f[p] for f in with_peers) for p in FLOOR_PHASES},
        "floors_alone": {p: statistics.median(f[p] for f in alone) for p in FLOOR_PHASES}}
    path = [sum(f.values()) for f in with_peers]
    work = [cpu_floor(r, entry, cpus) for r in rounds]
    found["path_floor"] = statistics.median(path)
    found["cpu_floor"] = statistics.median(work)
    found["binds"] = "CPUs" if found["cpu_floor"] > found["path_floor"] else "path"
    traced = [(run, pair) for run, pair in zip(runs, pairs) if run is not None]
    if not traced:
        found["seconds"] = {}
        found["no_distance"] = ("its trace holds no sort of the root: there is no critical path "
                                "to hold against the floors")
        return found
    phases = sorted({phase for run, _ in traced for phase in run})
    found["seconds"] = {phase: statistics.median(run.get(phase, 0.0) for run, _ in traced)
                        for phase in phases}
    stamps = statistics.median(float(r.get("phase_cost") or 0.0) for r in rounds)
    recorded = len([event for _, event in least_path(entry)(split_levels(rounds[0], entry))
                    if event not in UNTRACED]) + 1
    if found["path_floor"] < RESOLUTION * recorded * stamps:
        found["no_distance"] = (
            f"its path's floor, {1e6 * found['path_floor']:.2f} us, is less than "
            f"{RESOLUTION:g} times what recording its {recorded} traced phases costs "
            f"({1e6 * stamps:.2f} us each): the figure would measure the trace, not the work")
        return found
    distances = [sum(run.values()) / max(path[pair], work[pair]) for run, pair in traced
                 if max(path[pair], work[pair]) > 0]
    if not distances:
        found["no_distance"] = "its path has no floor"
        return found
    found["distances"] = distances
    found["distance"], low, high = median_interval(distances)
    # The runs' interval holds what the machine did while they ran; how far
    # their earlier and later halves lie apart says how far it moved.
    found["interval"] = list(widened(low, high, halves_apart(distances)))
    bound = found["floors"]
    # A program of one process has no tree events for its path to hold: its
    # path is its least path, whose floor is the bound.
    if any(helds):
        per_run = [held_floors(rounds[pair], entry, held) for held, pair in zip(helds, pairs)]
        bound = {phase: statistics.median(h[phase] for h in per_run) for phase in FLOOR_PHASES}
        found["held"] = bound
    found["below"] = [phase for phase in FLOOR_PHASES if bound[phase] > 0 and
                      found["seconds"].get(phase, 0.0) < BELOW_FLOOR * bound[phase]]
    return found


def held_floors(floors: Floors, entry: ProgramEntry,
                held: Sequence[tuple[str, str, str, float]]) -> dict[str, float]:
    """The floor of what a path holds, by phase: each event's floor (with
    its peers) times the share of it the path counts as that phase; a
    wait's whole, with an in-place child's begin."""
    totals = {phase: 0.0 for phase in FLOOR_PHASES}
    for place, event, phase, share in held:
        floor_phase, seconds = event_floor(floors, entry, place, event, peers=True)
        if floor_phase != phase:
            continue
        if phase == "wait":
            # A wait's floor is what its ends cost, not a share of its
            # length: the path holds a wait from its start to its child's
            # part (an in-place child's begin) and from the child's word to
            # the parent's return (the wake-up), and the child between.
            below = "R" if place == "root" else place + "R"
            begin = (event_floor(floors, entry, below, BEGIN, peers=True)[1]
                     if event == "wait" and entry["kind"] in IN_PLACE else 0.0)
            totals[phase] += seconds + begin
        else:
            totals[phase] += share * seconds
    return totals


def calibration(distance: float, low: float, high: float) -> Optional[str]:
    """What the baseline's distance (1 by construction) says of the floors:
    None when its interval holds 1, else by how much they are off."""
    if low <= 1 <= high:
        return None
    way = "below" if distance > 1 else "above"
    return (f"std's distance {distance:.2f} ({low:.2f}-{high:.2f}) does not hold 1: the floors "
            f"are about {abs(distance - 1):.0%} {way} what the same work took in the runs, "
            f"and every distance of this configuration is off with them")
