"""The records every layer shares: what a sweep was asked to do (Settings),
what it runs (Program, CpuSet, Config), what one run measured (RunRecord)
and what a configuration came to (Summary). One schema: the files are
written from these records and read back into them."""

import dataclasses
import errno
import json
import math
import os
import re
import shlex
import stat
import statistics
from dataclasses import dataclass, field
from functools import cache
from typing import IO, Any, NotRequired, Optional, Sequence, TypedDict, TypeGuard, TypeVar

from .program_fields import FIELDS_ERROR, KNOWN

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_BUILD = os.path.join(ROOT, "build", "release")

EXIT_FAILED, EXIT_USAGE, EXIT_SLOWER, EXIT_LEFT_OUT = 1, 2, 3, 4
# The version of summary.json's layout; a reader refuses any other.
SCHEMA = 1



# What an entry of programs.json may say, from program_fields.json: the
# kinds of tree, the calls that move a program's values (the floors program
# measures each of them), and what joins a child of a channel tree to its
# parent.
KINDS: tuple[str, ...] = KNOWN["kind"]
TRANSFERS: tuple[Optional[str], ...] = (None, *KNOWN["transfer"])
CHANNELS: tuple[Optional[str], ...] = (None, *KNOWN["channel"])
FIELDS = ("program", "label", "folder", "kind", "transfer", "channel")


class ProgramEntry(TypedDict):
    """One entry of programs.json."""
    program: str
    label: str
    folder: str
    kind: str
    transfer: Optional[str]


# The fields of an entry that are names (its program, label and folder).
TEXT_FIELDS = ("program", "label", "folder")


def json_kind(value: object) -> str:
    """What a JSON value is, in a sentence's words."""
    if isinstance(value, bool):
        return "true or false"
    if value is None:
        return "null"
    if isinstance(value, (int, float)):
        return "a number"
    return "a list" if isinstance(value, list) else "an object" if isinstance(value, dict) \
        else "a string"


class ProgramListError(ValueError):
    """A programs.json that the tools cannot use; the message names the entry."""


def check_program_list(entries: object) -> list[ProgramEntry]:
    """The entries, when there are some and each has every field, strings
    for its program, label and folder, a known kind, transfer and channel,
    and no program or label comes twice; else ProgramListError."""
    if not isinstance(entries, list):
        raise ProgramListError("programs.json: not a list of entries")
    if not entries:
        raise ProgramListError("programs.json: lists no program")
    seen: dict[str, set[object]] = {"program": set(), "label": set()}
    for index, entry in enumerate(entries):
        name = entry.get("program") if isinstance(entry, dict) else None
        where = f"programs.json: entry {index + 1}" + (f" ({name})" if isinstance(name, str) else "")
        if not isinstance(entry, dict):
            raise ProgramListError(f"{where} is not an object")
        missing = [key for key in FIELDS if key not in entry]
        if missing:
            raise ProgramListError(f"{where} has no {', '.join(missing)}")
        for key in TEXT_FIELDS:
            if not isinstance(entry[key], str):
                raise ProgramListError(f"{where} has a {key} that is {json_kind(entry[key])}, "
                                       "not a string")
        if entry["kind"] not in KINDS:
            raise ProgramListError(f"{where} has the unknown kind {entry['kind']!r} "
                                   f"(known: {', '.join(KINDS)})")
        if entry["transfer"] not in TRANSFERS:
            raise ProgramListError(f"{where} has the unknown transfer {entry['transfer']!r} "
                                   f"(known: null, {', '.join(t for t in TRANSFERS if t)})")
        if entry["channel"] not in CHANNELS:
            raise ProgramListError(f"{where} has the unknown channel {entry['channel']!r} "
                                   f"(known: null, {', '.join(c for c in CHANNELS if c)})")
        for key, values in seen.items():
            if entry[key] in values:
                raise ProgramListError(f"{where} repeats the {key} {entry[key]!r}")
            values.add(entry[key])
    return entries


def program_list(path: str = os.path.join(ROOT, "programs.json")) -> list[ProgramEntry]:
    """The project's programs as programs.json lists them, one record each:
    program, label, folder, kind, transfer and channel; ProgramListError when the
    list cannot be used."""
    if FIELDS_ERROR is not None:
        raise ProgramListError(FIELDS_ERROR)
    try:
        with open(path) as source:
            return check_program_list(json.load(source))
    except (OSError, ValueError) as error:
        if isinstance(error, ProgramListError):
            raise
        raise ProgramListError(f"programs.json cannot be read: {error}") from None


@dataclass(frozen=True)
class ProgramList:
    """The project's programs as the tools use them: the entries, and why
    there are none when the list cannot be used (the tools then refuse to
    start with that sentence)."""
    entries: tuple[ProgramEntry, ...]
    error: Optional[str]

    @property
    def labels(self) -> dict[str, str]:
        """The label each known program writes in its report line."""
        return {entry["program"]: entry["label"] for entry in self.entries}

    @property
    def built(self) -> list[str]:
        """The order in which --programs all names the built programs."""
        return [entry["program"] for entry in self.entries]


@cache
def programs() -> ProgramList:
    """programs.json, read once."""
    try:
        return ProgramList(tuple(program_list()), None)
    except ProgramListError as error:
        return ProgramList((), str(error))


# The list as the tools use it; where it cannot be used, empty, and the
# tools refuse to start with PROGRAM_LIST_ERROR.
PROGRAMS: tuple[ProgramEntry, ...] = programs().entries
PROGRAM_LIST_ERROR: Optional[str] = programs().error
KNOWN_LABELS: dict[str, str] = programs().labels
BUILT_PROGRAMS: list[str] = programs().built


# What identifies a configuration across sweeps (Config.key): size, depth,
# min_size, seed and the count of CPUs; a baseline's times add the program.
ConfigKey = tuple[int, int, int, int, int]
BaselineKey = tuple[int, int, int, int, int, str]
# What the floors program prints (floors.check says what it holds): levels,
# the costs of a start and a wake-up, and per-level lists by kind of work.
Floors = dict[str, Any]


class Grids(TypedDict):
    """The values of each dimension of a grid but the CPU sets."""
    sizes: tuple[int, ...]
    depths: tuple[int, ...]
    min_sizes: tuple[int, ...]
    seeds: tuple[int, ...]


class TimelineEntry(TypedDict):
    """A program's traced run in a configuration: its trace file (relative
    to the output folder) and the seconds of its critical path by phase;
    where the floors know the program, its floors by phase, its distance
    from them and its label."""
    trace: str
    seconds: dict[str, float]
    floors: NotRequired[dict[str, float]]
    distance: NotRequired[Optional[float]]
    label: NotRequired[str]
    # With several traced runs and rounds of floors among them
    # (floors.judge): the runs (and the seconds of the one whose trace file
    # is kept), the floors alone (floors are those with
    # the level's peers), the floor of the path and of all the tree's work
    # over its CPUs, which of them binds ("path" or "CPUs"), each run's
    # distance with their median's interval, the phases whose median is
    # below their floor, or why there is no distance.
    runs: NotRequired[int]
    trace_seconds: NotRequired[dict[str, float]]  # the run of the trace file
    floors_alone: NotRequired[dict[str, float]]
    path_floor: NotRequired[float]
    cpu_floor: NotRequired[float]
    binds: NotRequired[str]
    distances: NotRequired[list[float]]
    interval: NotRequired[list[float]]
    below: NotRequired[list[str]]
    held: NotRequired[dict[str, float]]  # the floor of what the path holds
    no_distance: NotRequired[str]
    # Where the floors measured the machine's own costs
    # (machine_costs.own_fields): what the machine added to the path beyond
    # the warm floors, by kind (median seconds) and each run's total, and the
    # program's own distance, each run's and their median with its interval.
    machine: NotRequired[dict[str, float]]
    machine_runs: NotRequired[list[float]]
    own_distances: NotRequired[list[float]]
    own_distance: NotRequired[float]
    own_interval: NotRequired[list[float]]
    # The microseconds the machine had idled before each traced run began.
    idle_before: NotRequired[list[float]]


class Failure(TypedDict):
    """A configuration that failed, as summary.json lists it."""
    config: str
    message: str


def cpu_list(cpus: Sequence[int]) -> str:
    """[0, 1, 2, 5] as "0-2,5"."""
    ranges: list[list[int]] = []
    for cpu in cpus:
        if ranges and ranges[-1][1] == cpu - 1:
            ranges[-1][1] = cpu
        else:
            ranges.append([cpu, cpu])
    return ",".join(str(a) if a == b else f"{a}-{b}" for a, b in ranges)


@dataclass(frozen=True)
class CpuSet:
    """The CPUs a configuration runs on: the first count usable ones, or
    every usable one (every: the run is left unpinned)."""
    count: int
    cpus: tuple[int, ...]
    every: bool

    @property
    def affinity(self) -> str:
        return cpu_list(self.cpus)


@dataclass(frozen=True)
class Program:
    name: str
    command: tuple[str, ...]
    label: Optional[str]  # None: learnt from the first run


@dataclass(frozen=True)
class Config:
    size: int
    depth: int
    min_size: int
    seed: int
    cpus: CpuSet

    def key(self) -> ConfigKey:
        """What identifies the configuration across sweeps."""
        return (self.size, self.depth, self.min_size, self.seed, self.cpus.count)

    def text(self) -> str:
        return (f"size={self.size} depth={self.depth} min_size={self.min_size} "
                f"seed={self.seed} cpus={self.cpus.count}")

    def stem(self) -> str:
        return (f"n{self.size}_d{self.depth}_m{self.min_size}_s{self.seed}"
                f"_c{self.cpus.count}")

    def value(self, name: str) -> int:
        """A dimension of the grid by name, the CPU set as its count."""
        if name == "cpus":
            return self.cpus.count
        value: int = getattr(self, name)
        return value

    def options(self) -> list[str]:
        return ["--size", str(self.size), "--depth", str(self.depth),
                "--min-size", str(self.min_size), "--seed", str(self.seed)]


@dataclass(frozen=True)
class Helper:
    """What starting a run takes: the run_measured helper, the CPUs this
    tool may use, and how long a run may last (seconds)."""
    path: str
    usable_cpus: tuple[int, ...]
    timeout: float


@dataclass(frozen=True)
class Baseline:
    """An earlier sweep: its times by configuration key and program, the
    command each program ran, and the median of each piece of its probe by
    configuration key (none for a sweep that ran no probe)."""
    folder: str
    times: dict[BaselineKey, list[float]]
    commands: dict[str, Optional[str]]
    probes: dict[ConfigKey, dict[str, float]] = field(default_factory=dict)
    drifts: dict[ConfigKey, float] = field(default_factory=dict)
    # The digest of each program's files, and the reference when its files
    # are the same in both sweeps (then a control for the others' changes).
    digests: dict[str, Optional[str]] = field(default_factory=dict)
    reference: Optional[str] = None
    control: Optional[str] = None


@dataclass(frozen=True)
class Settings:
    """A checked command line, with what it implies (the CPU sets, the
    programs' paths, the baseline's data); nothing changes it after parsing."""
    programs: tuple[Program, ...]
    reference: str
    sizes: tuple[int, ...]
    depths: tuple[int, ...]
    min_sizes: tuple[int, ...]
    seeds: tuple[int, ...]
    cpu_sets: tuple[CpuSet, ...]
    usable_cpus: tuple[int, ...]
    repetitions: int
    min_time: float
    warmup: int
    timeout: float
    sample_ms: float
    memory_runs: int
    noise: float
    interference: float
    out: str
    baseline: Optional[Baseline]
    fail_on_slower: bool
    runner: str
    wide: bool
    plots: bool
    timeline: bool
    quiet: bool
    argv: tuple[str, ...]
    max_time: float = 0.0  # seconds the whole sweep may take; 0: no bound
    dry_run: bool = False  # print the plan only
    pause: float = 0.0  # seconds the machine idles before each traced run

    @property
    def helper(self) -> Helper:
        return Helper(self.runner, self.usable_cpus, self.timeout)

    def configs(self) -> list[Config]:
        return Settings.configs_of({"sizes": self.sizes, "depths": self.depths,
                                    "min_sizes": self.min_sizes, "seeds": self.seeds},
                                   self.cpu_sets)

    @staticmethod
    def configs_of(grids: Grids, cpu_sets: Sequence[CpuSet]) -> list[Config]:
        """Every configuration of the grids, CPU sets outermost."""
        return [Config(size, depth, min_size, seed, cpus) for cpus in cpu_sets
                for size in grids["sizes"] for depth in grids["depths"]
                for min_size in grids["min_sizes"] for seed in grids["seeds"]]

    def names(self) -> list[str]:
        return [program.name for program in self.programs]


@dataclass
class RunRecord:
    """What one run measured: its report line's time, its wall time and the
    resource usage of its reaped tree; tree_kib only in a memory run."""
    time: float
    wall: float
    user_s: float
    sys_s: float
    peak_kib: int
    minflt: int
    majflt: int
    nvcsw: int
    nivcsw: int
    tree_kib: Optional[int] = None
    tree_samples: int = 0


# The usage figures of a run whose medians a program's figures carry.
USAGE_MEDIANS = ("wall", "user_s", "sys_s", "minflt", "majflt", "nvcsw", "nivcsw")

RUN_FIELDS = ["size", "depth", "min_size", "seed", "cpus", "affinity", "program", "round",
              "position"] + [f.name for f in dataclasses.fields(RunRecord)]


def run_row(config: Config, program: str, round_index: int, position: int,
            record: RunRecord) -> dict[str, object]:
    """One line of runs.csv."""
    return {"size": config.size, "depth": config.depth, "min_size": config.min_size,
            "seed": config.seed, "cpus": config.cpus.count, "affinity": config.cpus.affinity,
            "program": program, "round": round_index, "position": position,
            **dataclasses.asdict(record)}


@dataclass
class ProgramStats:
    """A program's figures in one configuration: its sort times (median,
    min, max, spread), the medians of its usage, its largest peak RSS, and
    the summed Pss of its tree from the memory runs (None: no sample)."""
    times: list[float]
    median: float
    min: float
    max: float
    spread: float
    iqr: Optional[float]  # None: fewer than 4 runs
    wall: float
    user_s: float
    sys_s: float
    minflt: float
    majflt: float
    nvcsw: float
    nivcsw: float
    peak_kib: int
    tree_kib: Optional[int] = None
    tree_samples: int = 0
    # The largest sample's sum, KiB (None: no sample); below tree_kib where
    # the largest single process's peak RSS, which no sample reached, set it.
    tree_sampled_kib: Optional[float] = None
    runs: int = 0
    seconds: float = 0.0  # wall time of the counted runs

    def tree_floored(self) -> bool:
        """True when the largest process's peak rather than a sample set
        tree_kib (a tree is never below one of its processes)."""
        return (self.tree_kib is not None and self.tree_sampled_kib is not None and
                self.tree_kib > self.tree_sampled_kib)


STAT_FIELDS = ["runs", "median", "min", "max", "spread", "iqr", "wall", "user_s", "sys_s", "peak_kib",
               "tree_kib", "tree_sampled_kib", "minflt", "majflt", "nvcsw", "nivcsw"]


@dataclass
class Ratio:
    """A program's median over the reference's: low-high is the interval a
    repeat of the sweep would hold, the rounds' own interval (sweep_low to
    sweep_high) widened by how far the machine moved (drift, at least 1)."""
    ratio: float
    low: float
    high: float
    pair_min: float
    pair_max: float
    sweep_low: Optional[float] = None  # None: a sweep that kept no other
    sweep_high: Optional[float] = None
    drift: float = 1.0

    @property
    def moved(self) -> bool:
        """The rounds alone were certain of a difference that the machine's
        moving makes uncertain."""
        if self.sweep_low is None or self.sweep_high is None:
            return False
        return (self.low <= 1 <= self.high) and (self.sweep_high < 1 or self.sweep_low > 1)


@dataclass
class Change:
    """This sweep's median over the baseline's, its interval (with the
    machine's drift between the two sweeps allowed for) and verdict; drift
    is this sweep's probe over the baseline's (None: a sweep ran none)."""
    ratio: float
    low: float
    high: float
    verdict: str
    drift: Optional[float] = None
    control: Optional[str] = None  # the unchanged program it was held against


# The pieces of the probe, each a fixed piece of work timed in the rounds.
PROBE_PIECES = ("memory", "stream", "cpu")


@dataclass
class ProbeSeries:
    """The probe's times in a configuration's rounds: the round of each,
    and by piece its seconds; best is each piece's least time of the sweep
    so far (its least median of a configuration), and slowdown the most by
    which a piece's median in these rounds exceeds that best."""
    rounds: list[int]
    times: dict[str, list[float]]
    best: dict[str, float]
    slowdown: float = 1.0

    def medians(self) -> dict[str, float]:
        return {piece: statistics.median(values) for piece, values in self.times.items() if values}


# The most of the CPUs' time that other work is taken to leave this tool:
# time_shared's factor stays finite.
MOST_SHARED = 0.95


def time_shared(share: float, config: Optional["Config"] = None) -> float:
    """How much longer a run takes on CPUs of which other work took share of
    the time: the CPUs its tree keeps busy at once (its 2^depth leaves, at
    most all of them) over the CPUs others leave it, at least 1; without a
    configuration, every CPU counts: 1 / (1 - share)."""
    left = 1 - min(max(share, 0.0), MOST_SHARED)
    if config is None:
        return 1 / left
    count = config.cpus.count
    busy = min(count, 2 ** min(config.depth, 30))
    return max(1.0, float(busy / (count * left)))


@dataclass
class Summary:
    config: Config
    programs: dict[str, ProgramStats]
    ratios: dict[str, Ratio] = field(default_factory=dict)
    baseline: dict[str, Change] = field(default_factory=dict)
    flags: list[str] = field(default_factory=list)
    warnings: list[str] = field(default_factory=list)
    interference: Optional[float] = None  # share of the CPUs' time others used
    rounds: int = 0
    probe: Optional[ProbeSeries] = None  # the machine's measure in the rounds
    machine: Optional[float] = None  # share of the whole machine's time others used
    timeline: Optional[dict[str, TimelineEntry]] = None  # by program
    floors: Optional[Floors] = None  # what the floors program measured

    def machine_state(self) -> Optional[dict[str, float]]:
        """How slow the machine was for this configuration, by measure: each
        piece of the probe (its median, seconds) and "others", the slowdown
        that other work's share of the CPUs alone makes (1 / (1 - share));
        None for a sweep that ran no probe."""
        if self.probe is None or not self.probe.rounds:
            return None
        state = self.probe.medians()
        if self.interference is not None:
            state["others"] = time_shared(self.interference, self.config)
        return state

    def to_json(self) -> dict[str, Any]:
        c = self.config
        return {"size": c.size, "depth": c.depth, "min_size": c.min_size, "seed": c.seed,
                "cpus": c.cpus.count, "affinity": c.cpus.affinity, "rounds": self.rounds,
                "programs": {name: dataclasses.asdict(s) for name, s in self.programs.items()},
                "ratios": {name: dataclasses.asdict(r) for name, r in self.ratios.items()},
                "baseline": {name: dataclasses.asdict(r) for name, r in self.baseline.items()},
                "flags": self.flags, "warnings": self.warnings,
                "interference": self.interference, "timeline": self.timeline,
                "floors": self.floors, "machine": self.machine,
                "probe": None if self.probe is None else dataclasses.asdict(self.probe)}


def cpus_of(text: str) -> tuple[int, ...]:
    """"0-2,5" as (0, 1, 2, 5): cpu_list read back."""
    cpus: list[int] = []
    for part in filter(None, text.split(",")):
        low, _, high = part.partition("-")
        cpus += range(int(low), int(high or low) + 1)
    return tuple(cpus)


Record = TypeVar("Record")


def is_number(value: object) -> TypeGuard[int | float]:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def is_time(value: object) -> TypeGuard[int | float]:
    """A sort time as a report line gives it: finite seconds, not below 0."""
    return is_number(value) and math.isfinite(value) and value >= 0


def checked(kind: type[Record], fields: dict[str, Any], owner: str, where: str) -> Record:
    """A record of kind from what summary.json holds for it, once every
    figure is a number and every text a text (or None where the record
    allows it)."""
    if not isinstance(fields, dict):
        raise ValueError(f"{owner} at {where} is {fields!r}, not an object")
    record = kind(**fields)
    for field_ in dataclasses.fields(kind):
        value = getattr(record, field_.name)
        if field_.type in (str, Optional[str]):
            if not (isinstance(value, str) or (field_.type != str and value is None)):
                raise ValueError(f"{owner}'s {field_.name} at {where} is {value!r}, not a text")
            continue
        optional = field_.type in (Optional[int], Optional[float])
        if field_.name != "times" and not (is_number(value) or (optional and value is None)):
            raise ValueError(f"{owner}'s {field_.name} at {where} is {value!r}, not a number")
    return record


def checked_stats(name: str, fields: dict[str, Any], config: Config) -> ProgramStats:
    """A program's figures from summary.json, refused unless its times are
    sort times whose median is above 0: every ratio and change divides by it."""
    what = f"{name}'s times at {config.text()}"
    times = fields.get("times")
    if not isinstance(times, list) or not times:
        raise ValueError(f"{what} are {times!r}, not a list of sort times")
    for value in times:
        if not is_time(value):
            raise ValueError(f"{what} hold {value!r}, not finite seconds of at least 0")
    if statistics.median(times) <= 0:
        raise ValueError(f"{what} have a median of 0")
    stats = checked(ProgramStats, fields, name, config.text())
    if not (is_time(stats.median) and stats.median > 0):
        raise ValueError(f"{name}'s median at {config.text()} is {stats.median!r}, "
                         "not finite seconds above 0")
    # The figures that the times make are theirs: a table, a ratio or a
    # gate read them as the times' own.
    for key, value in (("median", statistics.median(times)), ("min", min(times)),
                       ("max", max(times))):
        if not math.isclose(getattr(stats, key), value, rel_tol=1e-9):
            raise ValueError(f"{name}'s {key} at {config.text()} is {getattr(stats, key)!r}, "
                             f"not that of its times ({value!r})")
    return stats


def probe_from_json(entry: Any, where: str) -> Optional[ProbeSeries]:
    """A configuration's probe as to_json wrote it (None for a sweep that
    ran none); ValueError when its times are not times."""
    if entry is None:
        return None
    rounds = entry["rounds"]
    if not isinstance(rounds, list) or not all(is_whole(r, 0, 2 ** 63) for r in rounds):
        raise ValueError(f"the probe's rounds at {where} are {rounds!r}, not round numbers")
    series = ProbeSeries(rounds=rounds,
                         times={piece: list(values) for piece, values in entry["times"].items()},
                         best=dict(entry["best"]), slowdown=entry["slowdown"])
    for values in [*series.times.values(), list(series.best.values()), [series.slowdown]]:
        if not all(is_time(value) and value > 0 for value in values):
            raise ValueError(f"the probe's times at {where} hold {values!r}, not times above 0")
    return series


# No kernel numbers its CPUs past this.
MAX_CPUS = 1 << 16
U64_MAX = 2 ** 64 - 1
CPU_LIST = re.compile(r"[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*")


def is_whole(value: object, low: int, high: int) -> TypeGuard[int]:
    return isinstance(value, int) and not isinstance(value, bool) and low <= value <= high


def whole(entry: dict[str, Any], key: str, low: int, high: int, where: str) -> int:
    """A whole number of a summary's entry, from low to high."""
    value = entry[key]
    if not is_whole(value, low, high):
        raise ValueError(f"the {key} of {where} is {value!r}, not a whole number from {low} "
                         f"to {high}")
    return value


def share_of(entry: dict[str, Any], key: str, where: str) -> Optional[float]:
    """A share of time (None: unknown) of a summary's entry."""
    value = entry.get(key)
    if value is None:
        return None
    if not (is_number(value) and 0 <= value <= 1):
        raise ValueError(f"the {key} of {where} is {value!r}, not a share from 0 to 1")
    return float(value)


def texts_of(entry: dict[str, Any], key: str, where: str) -> list[str]:
    value = entry[key]
    if not isinstance(value, list) or not all(isinstance(text, str) for text in value):
        raise ValueError(f"the {key} of {where} are {value!r}, not a list of texts")
    return value


def affinity_of(text: object, count: int, where: str) -> tuple[int, ...]:
    """The CPUs of a configuration of count CPUs as cpu_list wrote them,
    refused before any range is expanded unless they are count CPUs."""
    if not isinstance(text, str) or not CPU_LIST.fullmatch(text):
        raise ValueError(f"the affinity of {where} is {text!r}, not a list of CPUs like 0-3,8")
    total = 0
    for part in text.split(","):
        low, _, high = part.partition("-")
        first, last = int(low), int(high or low)
        if not first <= last < MAX_CPUS:
            raise ValueError(f"the affinity of {where} is {text!r}, whose {part} names no CPUs")
        total += last - first + 1
    if total != count:
        raise ValueError(f"the affinity of {where} is {text!r}, not the {count} CPU(s) its "
                         "cpus gives")
    return cpus_of(text)


def config_from_json(entry: dict[str, Any], where: str) -> Config:
    """A summary's configuration; ValueError naming the field that is not one."""
    count = whole(entry, "cpus", 1, MAX_CPUS, where)
    return Config(whole(entry, "size", 1, U64_MAX, where), whole(entry, "depth", 0, U64_MAX, where),
                  whole(entry, "min_size", 0, U64_MAX, where),
                  whole(entry, "seed", 0, U64_MAX, where),
                  CpuSet(count, affinity_of(entry["affinity"], count, where), False))


def objects_of(entry: dict[str, Any], key: str, where: str) -> dict[str, Any]:
    value = entry[key]
    if not isinstance(value, dict):
        raise ValueError(f"the {key} of {where} are {value!r}, not an object")
    return value


def summary_from_json(entry: dict[str, Any], number: int = 1) -> Summary:
    """A Summary as to_json wrote it (the number-th of its file);
    ValueError when a figure is not one."""
    if not isinstance(entry, dict):
        raise ValueError(f"summary entry {number} is {entry!r}, not an object")
    config = config_from_json(entry, f"summary entry {number}")
    where = config.text()
    return Summary(config=config,
                   programs={name: checked_stats(name, stats, config)
                             for name, stats in objects_of(entry, "programs", where).items()},
                   ratios={name: checked(Ratio, ratio, f"{name}'s ratio", where)
                           for name, ratio in objects_of(entry, "ratios", where).items()},
                   baseline={name: checked(Change, change, f"{name}'s change", where)
                             for name, change in objects_of(entry, "baseline", where).items()},
                   probe=probe_from_json(entry.get("probe"), where),
                   machine=share_of(entry, "machine", where),
                   flags=texts_of(entry, "flags", where),
                   warnings=texts_of(entry, "warnings", where),
                   interference=share_of(entry, "interference", where),
                   rounds=whole(entry, "rounds", 0, U64_MAX, where),
                   timeline=entry.get("timeline"), floors=entry.get("floors"))


@dataclass
class SavedSweep:
    """A sweep read back from its folder's summary.json."""
    folder: str
    context: dict[str, Any]  # machine.machine_context's, as JSON gave it back
    summaries: list[Summary]
    failures: list[Failure]
    not_run: list[str] = field(default_factory=list)  # what --max-time left out

    def keys(self) -> list[ConfigKey]:
        """The key of every configuration the sweep was to run: those that
        completed, failed or were left out."""
        texts = [failure["config"] for failure in self.failures] + self.not_run
        return [summary.config.key() for summary in self.summaries] + \
            [key for key in map(config_key_of, texts) if key is not None]


# What a file that is not a regular one is, as a reader is told.
FILE_KINDS = ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
              (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"))


def open_regular(path: str) -> IO[str]:
    """path opened for reading as UTF-8 text; OSError when it cannot be, or
    when it is not a regular file (a FIFO would wait for a writer)."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            kind = next((name for test, name in FILE_KINDS if test(mode)), "not a file")
            raise OSError(errno.EINVAL, f"{kind}, not a regular file")
        return os.fdopen(fd, encoding="utf-8")
    except BaseException:
        os.close(fd)
        raise


# The figures of a saved context that --diff reads, and what each must be.
CONTEXT_COUNTS = {"repetitions": 1, "warmup": 0, "memory_runs": 0}  # the least of each
CONTEXT_SHARES = ("interference_limit",)
CONTEXT_SECONDS = ("min_time", "tree_sample_ms")


def context_of(context: object) -> dict[str, Any]:
    """A saved sweep's context, once every figure that is read back from it
    is one: ValueError naming the field that is not."""
    if not isinstance(context, dict):
        raise ValueError(f"the context is {context!r}, not an object")
    programs = context.get("programs", {})
    if not isinstance(programs, dict):
        raise ValueError(f"context.programs is {programs!r}, not an object")
    for name, program in programs.items():
        if not isinstance(program, dict):
            raise ValueError(f"context.programs.{name} is {program!r}, not an object")
        for key in ("command", "digest"):
            value = program.get(key)
            if value is not None and not isinstance(value, str):
                raise ValueError(f"context.programs.{name}.{key} is {value!r}, not a text")
        try:
            shlex.split(program.get("command") or "")
        except ValueError as error:
            raise ValueError(f"context.programs.{name}.command is {program['command']!r}, "
                             f"not a command line ({error})") from None
    reference = context.get("reference")
    if reference is not None and not isinstance(reference, str):
        raise ValueError(f"context.reference is {reference!r}, not a text")
    for key, least in CONTEXT_COUNTS.items():
        if key in context and not is_whole(context[key], least, 2 ** 63):
            raise ValueError(f"context.{key} is {context[key]!r}, not a whole number of at "
                             f"least {least}")
    for key in CONTEXT_SECONDS + CONTEXT_SHARES:
        value = context.get(key, 0)
        if not (is_time(value) and (key not in CONTEXT_SHARES or value <= 1)):
            raise ValueError(f"context.{key} is {value!r}, not "
                             + ("a share from 0 to 1" if key in CONTEXT_SHARES else
                                "finite seconds of at least 0"))
    return context


def check_programs_of(context: dict[str, Any], summaries: Sequence[Summary]) -> None:
    """Refuses a sweep whose configurations do not all have its programs
    (those of the context, else those of the first), whose reference is
    none of them, or whose ratios name another program."""
    names = list(context.get("programs") or {}) or \
        (sorted(summaries[0].programs) if summaries else [])
    reference = context.get("reference")
    if reference is not None and names and reference not in names:
        raise ValueError(f"context.reference {reference!r} is not one of the sweep's programs "
                         f"({', '.join(names)})")
    allowed = {name for name in names if name != reference}
    for summary in summaries:
        where = summary.config.text()
        if set(summary.programs) != set(names):
            raise ValueError(f"the programs at {where} are "
                             f"{', '.join(sorted(summary.programs)) or 'none'}, not the sweep's "
                             f"{', '.join(names)}")
        stray = sorted(name for name in summary.ratios if name not in allowed)
        if stray:
            raise ValueError(f"the ratios at {where} name {stray[0]!r}, which is not one of the "
                             "sweep's programs over its reference")


def failures_of(data: dict[str, Any]) -> tuple[list[Failure], list[str]]:
    """The failures and the configurations left out that summary.json lists."""
    failures, not_run = data.get("failures", []), data.get("not_run", [])
    if not isinstance(failures, list) or not all(
            isinstance(f, dict) and set(f) == {"config", "message"} and
            isinstance(f["config"], str) and config_key_of(f["config"]) is not None and
            isinstance(f["message"], str) for f in failures):
        raise ValueError(f"the failures are {failures!r}, not a list of configurations' "
                         "failures")
    if not isinstance(not_run, list) or not all(
            isinstance(text, str) and config_key_of(text) is not None for text in not_run):
        raise ValueError(f"not_run is {not_run!r}, not a list of configurations")
    return failures, not_run


def read_sweep(folder: str) -> SavedSweep:
    """The sweep saved in folder; OSError when summary.json cannot be read
    (or is not a regular file), ValueError naming the field when it is not
    one this tool wrote in this schema."""
    path = os.path.join(folder, "summary.json")
    with open_regular(path) as source:
        try:
            data = json.load(source)
        except RecursionError:
            raise ValueError("nested too deeply") from None
    try:
        if not isinstance(data, dict):
            raise ValueError(f"not an object but {type(data).__name__}")
        if data.get("schema") != SCHEMA:
            raise ValueError(f"schema {data.get('schema')!r}, not {SCHEMA}")
        context = context_of(data["context"])
        entries = data["summary"]
        if not isinstance(entries, list):
            raise ValueError(f"the summary is {entries!r}, not a list of configurations")
        summaries = [summary_from_json(entry, number)
                     for number, entry in enumerate(entries, 1)]
        check_programs_of(context, summaries)
        failures, not_run = failures_of(data)
        return SavedSweep(os.path.abspath(folder), dict(context), summaries, failures, not_run)
    except (KeyError, TypeError, AttributeError) as error:
        raise ValueError(f"not a summary of this tool ({error!r})") from None


def baseline_of(saved: SavedSweep) -> Baseline:
    """The Baseline a later sweep compares with: its times and commands."""
    times = {summary.config.key() + (name,): list(map(float, stats.times))
             for summary in saved.summaries for name, stats in summary.programs.items()}
    commands = {name: program.get("command")
                for name, program in saved.context.get("programs", {}).items()}
    probes = {summary.config.key(): state for summary in saved.summaries
              if (state := summary.machine_state()) is not None}
    drifts = {summary.config.key(): max(ratio.drift for ratio in summary.ratios.values())
              for summary in saved.summaries if summary.ratios}
    digests = {name: program.get("digest")
               for name, program in saved.context.get("programs", {}).items()}
    return Baseline(saved.folder, times, commands, probes, drifts, digests,
                    saved.context.get("reference"))


def with_control(baseline: Baseline, reference: str, digest: Optional[str]) -> Baseline:
    """The baseline with the reference as the control of every other
    program's change, when it is the same reference with the same files."""
    same = digest is not None and baseline.reference == reference and \
        baseline.digests.get(reference) == digest
    return dataclasses.replace(baseline, control=reference if same else None)


def varies(summaries: Sequence[Summary], name: str) -> bool:
    """True when the summaries' configurations differ in that dimension."""
    return len({s.config.value(name) for s in summaries}) > 1


CONFIG_TEXT = re.compile(r"size=([0-9]+) depth=([0-9]+) min_size=([0-9]+) seed=([0-9]+) "
                         r"cpus=([0-9]+)")


def config_key_of(text: str) -> Optional[ConfigKey]:
    """The key of a configuration as Config.text wrote it; None for any
    other text."""
    match = CONFIG_TEXT.fullmatch(text)
    if match is None:
        return None
    size, depth, min_size, seed, cpus = map(int, match.groups())
    return (size, depth, min_size, seed, cpus)


def summary_key(entry: dict[str, Any]) -> ConfigKey:
    """The configuration key of a summary as summary.json holds it."""
    return (entry["size"], entry["depth"], entry["min_size"], entry["seed"], entry["cpus"])
