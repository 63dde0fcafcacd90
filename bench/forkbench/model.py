"""The records every layer shares: what a sweep was asked to do (Settings),
what it runs (Program, CpuSet, Config), what one run measured (RunRecord)
and what a configuration came to (Summary). One schema: the files are
written from these records and read back into them (saved.py)."""

import dataclasses
import os
import statistics
from dataclasses import dataclass, field
from typing import Any, NotRequired, Optional, Sequence, TypedDict

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_BUILD = os.path.join(ROOT, "build", "release")

EXIT_FAILED, EXIT_USAGE, EXIT_SLOWER, EXIT_LEFT_OUT = 1, 2, 3, 4
# The version of summary.json's layout; a reader refuses any other.
SCHEMA = 1


class UsageError(Exception):
    """A command line refused before anything runs, in one line naming the
    bad argument; the tool exits with EXIT_USAGE."""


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
    trace_run: NotRequired[int]  # which run that is, from 1: the nearest the median path
    median_path: NotRequired[float]  # the runs' median path, seconds
    floors_depth: NotRequired[int]  # the shallower tree a ranked program ran, held against its floors
    floors_alone: NotRequired[dict[str, float]]
    path_floor: NotRequired[float]
    cpu_floor: NotRequired[float]
    binds: NotRequired[str]
    distances: NotRequired[list[float]]
    interval: NotRequired[list[float]]
    below: NotRequired[list[str]]
    held: NotRequired[dict[str, float]]  # the floor of what the path holds
    no_distance: NotRequired[str]
    # The root's phases outside the sort (fill, check, output) in the run of
    # the trace file, seconds.
    outside: NotRequired[dict[str, float]]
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
    # --against: the labels whose programs run from both builds, each as
    # new-LABEL and old-LABEL (against_names), the old one its reference.
    against: tuple[str, ...] = ()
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


def against_names(label: str) -> tuple[str, str]:
    """The names a program of --against runs under: from the build under
    test and from the old build."""
    return f"new-{label}", f"old-{label}"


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
    # Each program's whole run (wall time, the helper's fork to its reaping)
    # over the reference's, as ratios holds the sort times'.
    walls: dict[str, Ratio] = field(default_factory=dict)
    # --against: by label, the new build's sort time over the old build's.
    pairs: dict[str, Ratio] = field(default_factory=dict)
    pair_walls: dict[str, Ratio] = field(default_factory=dict)  # the same of whole runs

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
                "walls": {name: dataclasses.asdict(r) for name, r in self.walls.items()},
                "pairs": {label: dataclasses.asdict(r) for label, r in self.pairs.items()},
                "pair_walls": {label: dataclasses.asdict(r)
                               for label, r in self.pair_walls.items()},
                "probe": None if self.probe is None else dataclasses.asdict(self.probe)}


def cpus_of(text: str) -> tuple[int, ...]:
    """"0-2,5" as (0, 1, 2, 5): cpu_list read back."""
    cpus: list[int] = []
    for part in filter(None, text.split(",")):
        low, _, high = part.partition("-")
        cpus += range(int(low), int(high or low) + 1)
    return tuple(cpus)


def varies(summaries: Sequence[Summary], name: str) -> bool:
    """True when the summaries' configurations differ in that dimension."""
    return len({s.config.value(name) for s in summaries}) > 1
