"""The records every layer shares: what a sweep was asked to do (Settings),
what it runs (Program, CpuSet, Config), what one run measured (RunRecord)
and what a configuration came to (Summary). One schema: the files are
written from these records and read back into them."""

import dataclasses
import json
import os
from dataclasses import dataclass, field
from typing import Optional

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_BUILD = os.path.join(ROOT, "build", "release")

EXIT_FAILED, EXIT_USAGE, EXIT_SLOWER = 1, 2, 3
# The version of summary.json's layout; a reader refuses any other.
SCHEMA = 1



# What an entry of programs.json may say: the kinds of tree, the calls that
# move a program's values (the floors program measures each of them), and
# what joins a child of a channel tree to its parent.
KINDS = ("channel", "segment", "shared", "threads", "baseline", "mpi")
TRANSFERS = (None, "pipe", "socket", "vmsplice", "cma", "memcpy")
CHANNELS = (None, "pipe", "socket")
FIELDS = ("program", "label", "folder", "kind", "transfer", "channel")


class ProgramListError(ValueError):
    """A programs.json that the tools cannot use; the message names the entry."""


def check_program_list(entries: object) -> list[dict]:
    """The entries, when each has every field with a known kind, transfer
    and channel and no program or label comes twice; else ProgramListError."""
    if not isinstance(entries, list):
        raise ProgramListError("programs.json: not a list of entries")
    seen: dict[str, set] = {"program": set(), "label": set()}
    for index, entry in enumerate(entries):
        name = entry.get("program") if isinstance(entry, dict) else None
        where = f"programs.json: entry {index + 1}" + (f" ({name})" if isinstance(name, str) else "")
        if not isinstance(entry, dict):
            raise ProgramListError(f"{where} is not an object")
        missing = [key for key in FIELDS if key not in entry]
        if missing:
            raise ProgramListError(f"{where} has no {', '.join(missing)}")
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


def program_list(path: str = os.path.join(ROOT, "programs.json")) -> list[dict]:
    """The project's programs as programs.json lists them, one record each:
    program, label, folder, kind, transfer and channel; ProgramListError when the
    list cannot be used."""
    try:
        with open(path) as source:
            return check_program_list(json.load(source))
    except (OSError, ValueError) as error:
        if isinstance(error, ProgramListError):
            raise
        raise ProgramListError(f"programs.json cannot be read: {error}") from None


# The list as the tools use it; where it cannot be used, empty, and the
# tools refuse to start with PROGRAM_LIST_ERROR.
try:
    PROGRAMS = program_list()
    PROGRAM_LIST_ERROR = None
except ProgramListError as error:
    PROGRAMS, PROGRAM_LIST_ERROR = [], str(error)
# The label each known program writes in its report line.
KNOWN_LABELS = {entry["program"]: entry["label"] for entry in PROGRAMS}
# The order in which --programs all names the built programs.
BUILT_PROGRAMS = [entry["program"] for entry in PROGRAMS]


def cpu_list(cpus):
    """[0, 1, 2, 5] as "0-2,5"."""
    ranges = []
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
    cpus: tuple
    every: bool

    @property
    def affinity(self):
        return cpu_list(self.cpus)


@dataclass(frozen=True)
class Program:
    name: str
    command: tuple
    label: Optional[str]  # None: learnt from the first run


@dataclass(frozen=True)
class Config:
    size: int
    depth: int
    min_size: int
    seed: int
    cpus: CpuSet

    def key(self):
        """What identifies the configuration across sweeps."""
        return (self.size, self.depth, self.min_size, self.seed, self.cpus.count)

    def text(self):
        return (f"size={self.size} depth={self.depth} min_size={self.min_size} "
                f"seed={self.seed} cpus={self.cpus.count}")

    def stem(self):
        return (f"n{self.size}_d{self.depth}_m{self.min_size}_s{self.seed}"
                f"_c{self.cpus.count}")

    def value(self, name):
        """A dimension of the grid by name, the CPU set as its count."""
        return self.cpus.count if name == "cpus" else getattr(self, name)

    def options(self):
        return ["--size", str(self.size), "--depth", str(self.depth),
                "--min-size", str(self.min_size), "--seed", str(self.seed)]


@dataclass(frozen=True)
class Helper:
    """What starting a run takes: the run_measured helper, the CPUs this
    tool may use, and how long a run may last (seconds)."""
    path: str
    usable_cpus: tuple
    timeout: float


@dataclass(frozen=True)
class Baseline:
    """An earlier sweep: its times by configuration key and program, and the
    command each program ran."""
    folder: str
    times: dict
    commands: dict


@dataclass(frozen=True)
class Settings:
    """A checked command line, with what it implies (the CPU sets, the
    programs' paths, the baseline's data); nothing changes it after parsing."""
    programs: tuple
    reference: str
    sizes: tuple
    depths: tuple
    min_sizes: tuple
    seeds: tuple
    cpu_sets: tuple
    usable_cpus: tuple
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
    argv: tuple
    max_time: float = 0.0  # seconds the whole sweep may take; 0: no bound
    dry_run: bool = False  # print the plan only

    @property
    def helper(self):
        return Helper(self.runner, self.usable_cpus, self.timeout)

    def configs(self):
        return Settings.configs_of({"sizes": self.sizes, "depths": self.depths,
                                    "min_sizes": self.min_sizes, "seeds": self.seeds},
                                   self.cpu_sets)

    @staticmethod
    def configs_of(grids, cpu_sets):
        """Every configuration of the grids, CPU sets outermost."""
        return [Config(size, depth, min_size, seed, cpus) for cpus in cpu_sets
                for size in grids["sizes"] for depth in grids["depths"]
                for min_size in grids["min_sizes"] for seed in grids["seeds"]]

    def names(self):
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


def run_row(config, program, round_index, position, record):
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
    times: list
    median: float
    min: float
    max: float
    spread: float
    iqr: float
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
    runs: int = 0
    seconds: float = 0.0  # wall time of the counted runs


STAT_FIELDS = ["runs", "median", "min", "max", "spread", "iqr", "wall", "user_s", "sys_s", "peak_kib",
               "tree_kib", "minflt", "majflt", "nvcsw", "nivcsw"]


@dataclass
class Ratio:
    ratio: float
    low: float
    high: float
    pair_min: float
    pair_max: float


@dataclass
class Change:
    """This sweep's median over the baseline's, its interval and verdict."""
    ratio: float
    low: float
    high: float
    verdict: str


@dataclass
class Summary:
    config: Config
    programs: dict
    ratios: dict = field(default_factory=dict)
    baseline: dict = field(default_factory=dict)
    flags: list = field(default_factory=list)
    warnings: list = field(default_factory=list)
    interference: Optional[float] = None  # share of the CPUs' time others used
    rounds: int = 0
    timeline: Optional[dict] = None
    floors: Optional[dict] = None  # what the floors program measured

    def to_json(self):
        c = self.config
        return {"size": c.size, "depth": c.depth, "min_size": c.min_size, "seed": c.seed,
                "cpus": c.cpus.count, "affinity": c.cpus.affinity, "rounds": self.rounds,
                "programs": {name: dataclasses.asdict(s) for name, s in self.programs.items()},
                "ratios": {name: dataclasses.asdict(r) for name, r in self.ratios.items()},
                "baseline": {name: dataclasses.asdict(r) for name, r in self.baseline.items()},
                "flags": self.flags, "warnings": self.warnings,
                "interference": self.interference, "timeline": self.timeline,
                "floors": self.floors}


def cpus_of(text):
    """"0-2,5" as (0, 1, 2, 5): cpu_list read back."""
    cpus = []
    for part in filter(None, text.split(",")):
        low, _, high = part.partition("-")
        cpus += range(int(low), int(high or low) + 1)
    return tuple(cpus)


def summary_from_json(entry):
    """A Summary as to_json wrote it."""
    cpus = cpus_of(entry["affinity"])
    config = Config(int(entry["size"]), int(entry["depth"]), int(entry["min_size"]),
                    int(entry["seed"]), CpuSet(int(entry["cpus"]), cpus, False))
    return Summary(config=config,
                   programs={name: ProgramStats(**stats) for name, stats in entry["programs"].items()},
                   ratios={name: Ratio(**ratio) for name, ratio in entry["ratios"].items()},
                   baseline={name: Change(**change) for name, change in entry["baseline"].items()},
                   flags=list(entry["flags"]), warnings=list(entry["warnings"]),
                   interference=entry["interference"], rounds=int(entry["rounds"]),
                   timeline=entry.get("timeline"), floors=entry.get("floors"))


@dataclass
class SavedSweep:
    """A sweep read back from its folder's summary.json."""
    folder: str
    context: dict
    summaries: list
    failures: list


def read_sweep(folder):
    """The sweep saved in folder; OSError when summary.json cannot be read,
    ValueError when it is not one this tool wrote in this schema."""
    path = os.path.join(folder, "summary.json")
    with open(path) as source:
        try:
            data = json.load(source)
        except RecursionError:
            raise ValueError("nested too deeply") from None
    try:
        if data.get("schema") != SCHEMA:
            raise ValueError(f"schema {data.get('schema')!r}, not {SCHEMA}")
        return SavedSweep(os.path.abspath(folder), dict(data["context"]),
                          [summary_from_json(entry) for entry in data["summary"]],
                          list(data.get("failures", [])))
    except (KeyError, TypeError, AttributeError) as error:
        raise ValueError(f"not a summary of this tool ({error!r})") from None


def baseline_of(saved):
    """The Baseline a later sweep compares with: its times and commands."""
    times = {summary.config.key() + (name,): list(map(float, stats.times))
             for summary in saved.summaries for name, stats in summary.programs.items()}
    commands = {name: program.get("command")
                for name, program in saved.context.get("programs", {}).items()}
    return Baseline(saved.folder, times, commands)


def varies(summaries, name):
    """True when the summaries' configurations differ in that dimension."""
    return len({s.config.value(name) for s in summaries}) > 1


def summary_key(entry):
    """The configuration key of a summary as summary.json holds it."""
    return (entry["size"], entry["depth"], entry["min_size"], entry["seed"], entry["cpus"])
