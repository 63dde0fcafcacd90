"""The answer first: for each configuration, one sentence that says which
program is fastest and by how much against the reference, with the ratio's
interval, or that no difference is certain."""

import math
import shutil
import textwrap
from typing import Optional, Sequence

from .model import Ratio, Settings, Summary, varies
from .formats import format_bound, size_label
from .stats import slower_in_sweep


def times(ratio: Ratio) -> Optional[tuple[str, float, float, float]]:
    """A ratio of medians as "times faster" or "times slower": (word, factor,
    low, high), the factor at least 1; None when the interval holds 1."""
    if ratio.high < 1:
        return "faster", 1 / ratio.ratio, 1 / ratio.high, 1 / ratio.low
    if ratio.low > 1:
        return "slower", ratio.ratio, ratio.low, ratio.high
    return None


# What a verdict says where the rounds alone told a difference that the
# machine's moving during them leaves in doubt.
MOVED = "the machine moved during the sweep: no certain answer"


# What the verdict's ratios are of: the sort time each report line gives.
MEASURE = "in sort time"


def uncertain(first: str, second: str, ratio: Ratio) -> str:
    """"shm: no certain difference from pipe in sort time", or, where the
    rounds alone were certain, "shm against pipe in sort time: the machine
    moved during the sweep: no certain answer"."""
    if ratio.moved:
        return f"{first} against {second} {MEASURE}: {MOVED}"
    return f"{first}: no certain difference from {second} {MEASURE}"


def against(name: str, ratio: Ratio, reference: str) -> str:
    """"shm: 1.41 (1.38-1.44) times faster than pipe in sort time" for
    name's ratio to the reference, or why no difference is certain
    (uncertain)."""
    told = times(ratio)
    if told is None:
        return uncertain(name, reference, ratio)
    word, factor, low, high = told
    return (f"{name}: {factor:.2f} ({format_bound(low)}-{format_bound(high)}) times {word} "
            f"than {reference} {MEASURE}")


def reference_against(reference: str, name: str, ratio: Ratio) -> str:
    """The same sentence with the reference first: how it compares with
    name, whose ratio to it is ratio."""
    told = times(ratio)
    if told is None:
        return uncertain(reference, name, ratio)
    word, factor, low, high = told
    word = "faster" if word == "slower" else "slower"
    return (f"{reference}: {factor:.2f} ({format_bound(low)}-{format_bound(high)}) times {word} "
            f"than {name} {MEASURE}")


def verdict(summary: Summary, reference: str) -> str:
    """One line for a configuration: the fastest program against the
    reference (the reference fastest: against the next program), the two
    in the sweep's order when no difference is certain; with more
    than two programs, the order by median and the programs not certainly
    different from the reference."""
    medians = {name: stats.median for name, stats in summary.programs.items()}
    order = sorted(medians, key=lambda name: medians[name])
    others = [name for name in order if name != reference and name in summary.ratios]
    if not others:
        return f"{reference} alone"
    subject = others[0] if order[0] == reference else order[0]
    ratio = summary.ratios[subject]
    if times(ratio) is None:
        # Undecided, the pair is named in the sweep's order, not by medians
        # that the same machine may order either way in the next sweep.
        sweep_order = list(summary.programs)
        first, second = sorted((subject, reference), key=sweep_order.index)
        line = uncertain(first, second, ratio)
    elif order[0] == reference:
        line = reference_against(reference, subject, ratio)
    else:
        line = against(subject, ratio, reference)
    if len(order) > 2:
        line += "; by median: " + ", ".join(order)
        same = [name for name in others if times(summary.ratios[name]) is None
                and not summary.ratios[name].moved]
        moved = [name for name in others if summary.ratios[name].moved]
        if same:
            line += f" (no certain difference from {reference}: {', '.join(same)})"
        if moved:
            line += f" ({MOVED} against {reference}: {', '.join(moved)})"
    return line


def slower_count(settings: Settings, summaries: Sequence[Summary]) -> int:
    """The configurations in which a program got slower: than the baseline
    where there is one; else, in the sweep itself, a new build's program
    than its old one (--against) or a program than the reference."""
    if settings.baseline:
        return sum(any(change.verdict == "slower" for change in summary.baseline.values())
                   for summary in summaries)
    return sum(bool(slower_in_sweep(summary, settings)) for summary in summaries)


def sweep_gate_text(settings: Settings) -> str:
    """What the one-sweep gate held each program against."""
    if settings.against:
        return "the new build against the old one"
    return f"against {settings.reference} in this sweep"


def gate_line(settings: Settings, summaries: Sequence[Summary]) -> Optional[str]:
    """"against B: 4 configuration(s) slower", the answer of a gate, as
    standard error, summary.md and report.html give it: against the
    baseline, or within the sweep where --fail-on-slower or --against asks
    for one; None without a gate."""
    if settings.baseline:
        where = f"against {settings.baseline.folder}"
    elif settings.fail_on_slower or settings.against:
        where = sweep_gate_text(settings)
    else:
        return None
    return f"{where}: {slower_count(settings, summaries)} configuration(s) slower"


def configuration_label(summary: Summary, summaries: Sequence[Summary]) -> str:
    """size and depth, and the other dimensions that vary in the sweep."""
    parts = [f"size={size_label(summary.config.size)}", f"depth={summary.config.depth}"]
    for attribute in ("min_size", "seed", "cpus"):
        if varies(summaries, attribute):
            parts.append(f"{attribute}={summary.config.value(attribute)}")
    return " ".join(parts)


def verdict_lines(summaries: Sequence[Summary], reference: str) -> list[str]:
    """"size=10^5 depth=3: <verdict>; whole run: <its ratio>" for each
    configuration, with the configuration's flags after it ("[noisy,
    interference]"): a verdict is read apart from its table, and its doubts
    go with it. Under --against, a verdict per program of the new build
    against the old one instead. A line of its own where the whole run
    tells another story (outside_sort_line)."""
    lines = []
    for summary in summaries:
        label = configuration_label(summary, summaries)
        flags = f" [{', '.join(summary.flags)}]" if summary.flags else ""
        if summary.pairs:
            lines += [f"{label}: {pair_verdict(name, ratio)}"
                      f"{run_clause('; whole run', summary.pair_walls.get(name))}{flags}"
                      for name, ratio in summary.pairs.items()]
            continue
        lines.append(f"{label}: {verdict(summary, reference)}"
                     f"{whole_run_clause(summary, reference)}{flags}")
        outside = outside_sort_line(summary, reference)
        if outside:
            lines.append(f"{label}: {outside}")
    return lines


def pair_verdict(label: str, ratio: Ratio) -> str:
    """"new pipe: 1.16 (1.10-1.22) times slower than old pipe in sort time"."""
    return against(f"new {label}", ratio, f"old {label}")


def reciprocal(value: float) -> float:
    """1 / value, infinite for 0 (a run may report a time of 0)."""
    return 1 / value if value != 0 else math.inf


def inverse(ratio: Ratio) -> Ratio:
    """The ratio the other way round, its interval with it."""
    return Ratio(ratio=reciprocal(ratio.ratio), low=reciprocal(ratio.high),
                 high=reciprocal(ratio.low), pair_min=reciprocal(ratio.pair_max),
                 pair_max=reciprocal(ratio.pair_min),
                 sweep_low=None if ratio.sweep_high is None else reciprocal(ratio.sweep_high),
                 sweep_high=None if ratio.sweep_low is None else reciprocal(ratio.sweep_low),
                 drift=ratio.drift)


def verdict_subject(summary: Summary, reference: str) -> Optional[tuple[str, str, str]]:
    """The two programs the verdict sentence compares, as (subject, other,
    the program whose ratio to the reference it reads): the fastest against
    the reference, or the reference, fastest, against the next."""
    medians = {name: stats.median for name, stats in summary.programs.items()}
    order = sorted(medians, key=lambda name: medians[name])
    others = [name for name in order if name != reference and name in summary.ratios]
    if not others:
        return None
    if order[0] == reference:
        return reference, others[0], others[0]
    return order[0], reference, order[0]


def subject_ratio(ratios: dict[str, Ratio], subject: tuple[str, str, str]) -> Optional[Ratio]:
    """The subject's ratio to the other program of the verdict."""
    ratio = ratios.get(subject[2])
    if ratio is None:
        return None
    return inverse(ratio) if subject[0] != subject[2] else ratio


def whole_run_clause(summary: Summary, reference: str) -> str:
    """"; whole run: 1.02 (0.95-1.09) times faster": the verdict's subject
    against the same program by the whole run (its wall time); "" for a
    sweep that kept no whole-run ratio."""
    subject = verdict_subject(summary, reference)
    wall = subject_ratio(summary.walls, subject) if subject else None
    if subject is None or wall is None:
        return ""
    # With more programs the order by median comes between: name the two.
    return run_clause("; whole run" + (f", {subject[0]} against {subject[1]}"
                                       if len(summary.programs) > 2 else ""), wall)


def run_clause(head: str, wall: Optional[Ratio]) -> str:
    """"<head>: 1.02 (0.95-1.09) times faster", or "<head>: no certain
    difference (0.95-1.09)"; "" without a ratio."""
    if wall is None:
        return ""
    told = times(wall)
    if told is None:
        return (f"{head}: no certain difference "
                f"({format_bound(wall.low)}-{format_bound(wall.high)})")
    word, factor, low, high = told
    return f"{head}: {factor:.2f} ({format_bound(low)}-{format_bound(high)}) times {word}"


# The whole run and the sort time tell different stories when their ratios
# lie further apart than this factor (or point opposite ways, one of them
# certain).
WHOLE_RUN_APART = 1.10


def outside_sort_line(summary: Summary, reference: str) -> Optional[str]:
    """Where the whole run's ratio and the sort time's differ in direction
    or by more than WHOLE_RUN_APART: says so, with each program's time
    outside the sort (its whole run less its sort, medians) and, from its
    traced run where there is one, the phases of the root outside the sort
    (fill, check, output); None where they agree."""
    subject = verdict_subject(summary, reference)
    if subject is None:
        return None
    sort, wall = subject_ratio(summary.ratios, subject), subject_ratio(summary.walls, subject)
    if sort is None or wall is None:
        return None
    opposite = (sort.ratio - 1) * (wall.ratio - 1) < 0 and \
        (times(sort) is not None or times(wall) is not None)
    if not all(math.isfinite(r) and r > 0 for r in (sort.ratio, wall.ratio)):
        return None
    if not opposite and max(sort.ratio / wall.ratio, wall.ratio / sort.ratio) <= WHOLE_RUN_APART:
        return None
    first, second = subject[0], subject[1]
    parts = []
    for name in (first, second):
        stats = summary.programs[name]
        outside = max(0.0, stats.wall - stats.median)
        phases = traced_outside(summary, name)
        parts.append(f"{name} {outside * 1e3:.1f} ms a run" + (f" ({phases})" if phases else ""))
    return (f"the whole run differs from the sort time ({first}/{second}: sort time "
            f"{sort.ratio:.2f}, whole run {wall.ratio:.2f}); outside the sort: "
            + ", ".join(parts)
            + (" (the rest is the processes' start and exit)" if summary.timeline else
               " (--timeline names the phases)"))


def traced_outside(summary: Summary, name: str) -> str:
    """"fill 0.9 ms, check 0.3 ms": the root's phases outside the sort in
    the program's traced run, largest first, those that round to 0.1 ms or
    more; "" without one."""
    entry = (summary.timeline or {}).get(name)
    phases = entry.get("outside", {}) if entry else {}
    ordered = sorted(phases.items(), key=lambda item: -item[1])
    # A phase that rounds to 0.0 ms says nothing.
    return ", ".join(f"{phase} {seconds * 1e3:.1f} ms" for phase, seconds in ordered
                     if seconds >= 0.00005)


# Standard output's verdicts fit the width of the table above them, or a
# narrower terminal's (not below MIN_WIDTH).
VERDICT_WIDTH = 100
MIN_WIDTH = 60


def wrapped(head: str, text: str) -> str:
    """head and text as lines of the table's width (or a narrower
    terminal's, not below MIN_WIDTH), wrapped between words (never inside an
    interval, a name or a path) and the continuation indented under the
    text."""
    columns = shutil.get_terminal_size((VERDICT_WIDTH, 24)).columns
    width = max(MIN_WIDTH, min(VERDICT_WIDTH, columns))
    return "\n".join(textwrap.wrap(f"{head}{text}", width, subsequent_indent=" " * len(head),
                                   break_long_words=False, break_on_hyphens=False)) + "\n"


def format_verdicts(summaries: Sequence[Summary], reference: str) -> str:
    """The verdicts as standard output gives them, each from a "verdict:"
    line (wrapped)."""
    return "".join(wrapped("verdict: ", line) for line in verdict_lines(summaries, reference))


def format_warning(text: str) -> str:
    """A warning as standard error gives it: from a "compare: warning:" line,
    wrapped as the verdicts are."""
    return wrapped("compare: warning: ", text)
