"""The answer first: for each configuration, one sentence that says which
program is fastest and by how much against the reference, with the ratio's
interval, or that no difference is certain."""

import shutil
import textwrap
from typing import Optional, Sequence

from .model import Ratio, Summary, varies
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
    reference (the reference fastest: against the next program); with more
    than two programs, the order by median and the programs not certainly
    different from the reference."""
    medians = {name: stats.median for name, stats in summary.programs.items()}
    order = sorted(medians, key=lambda name: medians[name])
    others = [name for name in order if name != reference and name in summary.ratios]
    if not others:
        return f"{reference} alone"
    if order[0] == reference:
        line = reference_against(reference, others[0], summary.ratios[others[0]])
    else:
        line = against(order[0], summary.ratios[order[0]], reference)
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


def format_verdicts(summaries: Sequence[Summary], reference: str) -> str:
    """The verdicts as standard output gives them, each from a "verdict:"
    line, wrapped between words (never inside an interval or a name) and its
    continuation indented under its text."""
    head = "verdict: "
    columns = shutil.get_terminal_size((VERDICT_WIDTH, 24)).columns
    width = max(MIN_WIDTH, min(VERDICT_WIDTH, columns))
    return "".join(
        "\n".join(textwrap.wrap(f"{head}{line}", width, subsequent_indent=" " * len(head),
                                break_long_words=False, break_on_hyphens=False)) + "\n"
        for line in verdict_lines(summaries, reference))
