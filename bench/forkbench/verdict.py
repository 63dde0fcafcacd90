"""The answer first: for each configuration, one sentence that says which
program is fastest and by how much against the reference, with the ratio's
interval, or that no difference is certain."""

import shutil
import textwrap
from typing import Optional, Sequence

from .model import Ratio, Settings, Summary, varies
from .formats import format_bound, size_label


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


def uncertain(first: str, second: str, ratio: Ratio) -> str:
    """"shm: no certain difference from pipe", or, where the rounds alone
    were certain, "shm against pipe: the machine moved during the sweep: no
    certain answer"."""
    if ratio.moved:
        return f"{first} against {second}: {MOVED}"
    return f"{first}: no certain difference from {second}"


def against(name: str, ratio: Ratio, reference: str) -> str:
    """"shm: 1.41 (1.38-1.44) times faster than pipe" for name's ratio to
    the reference, or why no difference is certain (uncertain)."""
    told = times(ratio)
    if told is None:
        return uncertain(name, reference, ratio)
    word, factor, low, high = told
    return (f"{name}: {factor:.2f} ({format_bound(low)}-{format_bound(high)}) times {word} "
            f"than {reference}")


def reference_against(reference: str, name: str, ratio: Ratio) -> str:
    """The same sentence with the reference first: how it compares with
    name, whose ratio to it is ratio."""
    told = times(ratio)
    if told is None:
        return uncertain(reference, name, ratio)
    word, factor, low, high = told
    word = "faster" if word == "slower" else "slower"
    return (f"{reference}: {factor:.2f} ({format_bound(low)}-{format_bound(high)}) times {word} "
            f"than {name}")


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


def slower_count(summaries: Sequence[Summary]) -> int:
    """The configurations in which a program got slower than the baseline."""
    return sum(any(change.verdict == "slower" for change in summary.baseline.values())
               for summary in summaries)


def gate_line(settings: Settings, summaries: Sequence[Summary]) -> Optional[str]:
    """"against B: 4 configuration(s) slower", the answer of a sweep with a
    baseline, as standard error, summary.md and report.html give it; None
    without a baseline."""
    if not settings.baseline:
        return None
    return (f"against {settings.baseline.folder}: {slower_count(summaries)} "
            "configuration(s) slower")


def configuration_label(summary: Summary, summaries: Sequence[Summary]) -> str:
    """size and depth, and the other dimensions that vary in the sweep."""
    parts = [f"size={size_label(summary.config.size)}", f"depth={summary.config.depth}"]
    for attribute in ("min_size", "seed", "cpus"):
        if varies(summaries, attribute):
            parts.append(f"{attribute}={summary.config.value(attribute)}")
    return " ".join(parts)


def verdict_lines(summaries: Sequence[Summary], reference: str) -> list[str]:
    """"size=10^5 depth=3: <verdict>" for each configuration, with the
    configuration's flags after it ("[noisy, interference]"): a verdict is
    read apart from its table, and its doubts go with it."""
    return [f"{configuration_label(summary, summaries)}: {verdict(summary, reference)}"
            + (f" [{', '.join(summary.flags)}]" if summary.flags else "")
            for summary in summaries]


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
