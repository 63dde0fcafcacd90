"""How every view of the comparison writes its numbers: milliseconds, MiB,
ratios with their intervals, changes against a baseline, and sizes."""

from typing import Optional

from .model import Change, ProgramStats, Ratio


def format_ms(seconds: float) -> str:
    text = f"{1000 * seconds:.3g}"
    # Three digits, never an exponent: 0.9995 s is 1000 ms.
    return f"{1000 * seconds:.0f}" if seconds >= 1 or "e" in text else text


def format_mib(kib: Optional[float]) -> str:
    return "-" if kib is None else f"{kib / 1024:.1f}" if kib < 10240 else f"{kib / 1024:.0f}"


def format_tree(stats: ProgramStats) -> str:
    """A program's tree figure in MiB, "≥" before it where the largest
    process's peak, which no sample reached, set it."""
    text = format_mib(stats.tree_kib)
    return f"≥{text}" if stats.tree_floored() else text


def format_bound(value: float) -> str:
    """A ratio or a bound of its interval in two decimals, or in as many as
    it takes not to read 1.00 when it is not 1: whether an interval holds 1
    decides a verdict, so a bound of 0.9966 shows as 0.997, never as the
    1.00 that would say the opposite."""
    for digits in range(2, 9):
        text = f"{value:.{digits}f}"
        if value == 1 or text.rstrip("0").rstrip(".") != "1":
            return text
    return f"{value:.12g}"


def format_ratio(ratio: Ratio, interval: bool = True) -> str:
    text = f"{ratio.ratio:.2f}"
    return f"{text} ({format_bound(ratio.low)}-{format_bound(ratio.high)})" if interval else text


def format_spread(iqr: Optional[float]) -> str:
    """The interquartile range over the median as a percentage; "-" for
    fewer than 4 runs, which have none."""
    return "-" if iqr is None else f"{100 * iqr:.0f}%"


def format_change(change: Change, interval: bool = True) -> str:
    """"1.12+ (1.05-1.20)": the median over the baseline's, marked + where
    it is certainly slower and - where certainly faster, and its interval."""
    mark = {"slower": "+", "faster": "-"}.get(change.verdict, "")
    text = f"{format_bound(change.ratio)}{mark}"
    return f"{text} ({format_bound(change.low)}-{format_bound(change.high)})" if interval else text


def size_label(size: int) -> str:
    """10^5, 2.5*10^6, or the plain number."""
    if size >= 1000:
        exponent = len(str(size)) - 1
        mantissa = size / 10 ** exponent
        if mantissa == 1:
            return f"10^{exponent}"
        if round(mantissa, 2) == mantissa:
            return f"{mantissa:g}*10^{exponent}"
    return str(size)
