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
and merges."""

import json
import os
import subprocess
from typing import Callable, Mapping, Optional

from .model import PROGRAMS, TRANSFERS
from .model import Config, Floors, ProgramEntry  # the annotations' types

# The phases that have a floor; "ready, no CPU" and "other" have none.
FLOOR_PHASES = ("fork", "transfer", "wait", "local sort", "merge")
# drenmoor's slot table: a position forks only while its right child's slot
# is below 4096, so no path splits more than 11 levels.
SEGMENT_LEVELS = 11
# The kernel's layout of values by the kind of tree (programs.json).
LAYOUT = {"channel": "copy", "mpi": "copy", "shared": "in_place", "threads": "in_place",
          "segment": "list"}


# Transfers whose floor is a stand-in for work the floors program cannot do
# alone, and why: a phase's "x floor" there says what the program adds to
# the stand-in, not how far it is from what the machine allows.
STAND_IN_TRANSFERS: dict[object, str] = {
    "memcpy": "its transfer's floor is a memcpy within one process (the floors start no MPI "
              "job), while its halves cross processes as MPI messages: that x floor, and the "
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


def measure(path: str, config: Config, timeout: float) -> Floors:
    """The floors of config on its CPUs, as the floors program prints them;
    FloorsFailure says why there are none."""
    cpus = config.cpus.cpus
    try:
        done = subprocess.run([path, *config.options()], capture_output=True, text=True,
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
    # One transfer floor for each transfer a program may name.
    transfers = sorted(key for key in floors if key.startswith("transfer."))
    if transfers != sorted(f"transfer.{name}" for name in TRANSFERS if name):
        raise ValueError(f"transfers {transfers} are not those of the program list")
    for key, values in floors.items():
        if "." in key and len(values) != len(levels):
            raise ValueError(f"{key} has {len(values)} levels, not {len(levels)}")
        if "." in key and not all(value is None or float(value) >= 0 for value in values):
            raise ValueError(f"{key} holds a figure that is no time")


def split_levels(floors: Floors, entry: ProgramEntry) -> int:
    """Levels the least path splits."""
    if entry["kind"] == "baseline":
        return 0
    levels = len(floors["levels"]) - 1
    return min(levels, SEGMENT_LEVELS) if entry["kind"] == "segment" else levels


def level_of(place: str) -> int:
    return 0 if place == "root" else len(place)


def event_floor(floors: Floors, entry: ProgramEntry, place: str,
                event: str) -> tuple[Optional[str], float]:
    """(phase, seconds) of the floor of one event of a trace: the work it
    stands for, alone; seconds 0 where the event stands for no work of its
    own (a wait for a child's work, drenmoor's cut)."""
    kind = entry["kind"]
    level = level_of(place)
    last = len(floors["levels"]) - 1

    def at(key: str, index: int) -> float:
        # A level the least path does not take was not measured: no floor.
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
        # The child's start and its half: nothing goes down in cma (the child
        # finds its half in its copy of memory), no process starts in mpi.
        start = 0.0 if kind == "mpi" else floors["fork_private"]
        half = 0.0 if transfer == "cma" else at(f"transfer.{transfer}", level + 1)
        return "transfer", start + half
    if event.startswith("take"):
        return "transfer", at(f"transfer.{transfer}", level + 1)
    if event.startswith("start"):
        return "fork", floors["thread_start" if kind == "threads" else "fork_shared"]
    # A parent is woken once by its children's end: at the wait of an
    # in-place tree, at the settle of a copying one. Threads and ranks do not
    # end.
    woken = "settle" if kind == "channel" else "wait"
    if event == woken and kind not in ("threads", "mpi"):
        return "wait", floors["wake"]
    return ("wait", 0.0) if event in ("wait", "settle") else (None, 0.0)


def least_path(entry: ProgramEntry) -> Callable[[int], list[tuple[str, str]]]:
    """The events of the least path, as (place, event) pairs."""
    if entry["kind"] == "baseline":
        return lambda levels: [("root", "sort")]
    copying = entry["kind"] in ("channel", "mpi")
    down = ("hand down L", "hand down R") if copying else ("start L", "start R")
    up = (("take R", "settle") if copying else ("wait",)) + ("merge",)

    def events(levels: int) -> list[tuple[str, str]]:
        places = ["root"] + ["R" * level for level in range(1, levels + 1)]
        path = [(places[level], name) for level in range(levels) for name in down]
        path.append((places[levels], "sort"))
        path += [(places[level], name) for level in reversed(range(levels)) for name in up]
        return path
    return events


def path_floors(floors: Floors, entry: ProgramEntry) -> dict[str, float]:
    """Seconds of the least path's floor by phase (FLOOR_PHASES)."""
    totals = {phase: 0.0 for phase in FLOOR_PHASES}
    for place, event in least_path(entry)(split_levels(floors, entry)):
        phase, seconds = event_floor(floors, entry, place, event)
        if phase is not None:
            totals[phase] += seconds
    return totals


def distance(seconds: dict[str, float], floor_seconds: dict[str, float]) -> Optional[float]:
    """The critical path (every phase's seconds) over the sum of its floors;
    None without a floor."""
    floor = sum(floor_seconds.values())
    return sum(seconds.values()) / floor if floor > 0 else None
