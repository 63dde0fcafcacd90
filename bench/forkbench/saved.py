"""A sweep read back from its folder: summary.json opened, every figure
checked to be one this tool wrote (a field that is not is named), the
records of model made from it, and the Baseline a later sweep compares
with; for --baseline and --diff, the sweep loaded or refused in one line
(UsageError), and a baseline refused that shares nothing with the sweep."""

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
from typing import IO, Any, Iterable, Optional, Sequence, TypeGuard, TypeVar

from .model import (SCHEMA, Baseline, BaselineKey, Change, Config, ConfigKey, CpuSet, Failure,
                    ProbeSeries, ProgramStats, Ratio, Summary, UsageError, cpus_of)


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


def objects_of(entry: dict[str, Any], key: str, where: str,
               absent: Optional[dict[str, Any]] = None) -> dict[str, Any]:
    """entry[key], an object; absent where the key is missing and absent is
    given (a field that older sweeps did not write)."""
    value = entry[key] if absent is None or key in entry else absent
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
                   timeline=entry.get("timeline"), floors=entry.get("floors"),
                   walls={name: checked(Ratio, ratio, f"{name}'s whole-run ratio", where)
                          for name, ratio in objects_of(entry, "walls", where, {}).items()},
                   pairs={label: checked(Ratio, ratio, f"new {label}'s ratio", where)
                          for label, ratio in objects_of(entry, "pairs", where, {}).items()},
                   pair_walls={label: checked(Ratio, ratio, f"new {label}'s whole-run ratio",
                                              where)
                               for label, ratio in objects_of(entry, "pair_walls", where,
                                                              {}).items()})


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


def load_saved(folder: str, option: str) -> SavedSweep:
    """The sweep saved in folder, for --baseline or --diff."""
    path = os.path.join(folder, "summary.json")
    try:
        return read_sweep(folder)
    except OSError as error:
        raise UsageError(f"{option}: cannot read {path}: {error.strerror}") from None
    except ValueError as error:
        raise UsageError(f"{option}: {path} is not a summary of this tool: {error}") from None


def load_baseline(folder: str) -> Baseline:
    return baseline_of(load_saved(folder, "--baseline"))


def check_shared(baseline: Baseline, keys: Iterable[ConfigKey], names: Sequence[str],
                 new: Optional[str] = None) -> None:
    """Refuses a baseline that shares no configuration and program with the
    sweep (the keys of its configurations), before anything runs, saying
    what each has; new names the newer sweep's folder under --diff."""
    wanted = {key + (name,) for key in keys for name in names}
    if wanted & set(baseline.times):
        return
    def listed(keys: Iterable[BaselineKey]) -> str:
        programs: dict[ConfigKey, set[str]] = {}
        for key in keys:
            programs.setdefault(key[:5], set()).add(key[5])
        shown = [f"size={k[0]} depth={k[1]} min_size={k[2]} seed={k[3]} cpus={k[4]} "
                 f"({', '.join(sorted(programs[k]))})" for k in sorted(programs)]
        more = f" and {len(shown) - 3} more" if len(shown) > 3 else ""
        return "; ".join(shown[:3]) + more
    if new is not None:
        raise UsageError(f"--diff: {baseline.folder} shares no configuration and program with "
                         f"{new}: it has {listed(baseline.times) or 'nothing'}; {new} has "
                         f"{listed(wanted) or 'nothing'}")
    raise UsageError(f"--baseline: {baseline.folder} shares no configuration and program with "
                     f"this sweep: it has {listed(baseline.times) or 'nothing'}; this sweep "
                     f"runs {listed(wanted)}")
