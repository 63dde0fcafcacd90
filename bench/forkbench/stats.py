"""The statistics of a sweep: medians and spread, the ratio of medians with
a bootstrap interval, a change against a baseline that counts only when it
is both certain and larger than the noise, and what a configuration's runs
come to (its Summary: each program's figures, the ratios, the changes, and
the flags and warnings on them)."""

import math
import random
import statistics
from typing import Optional, Sequence, TypedDict

from .model import (USAGE_MEDIANS, Baseline, Change, Config, ProgramStats, Ratio, RunRecord,
                    Settings, Summary)

# A program whose runs' interquartile range exceeds this share of their
# median makes a configuration noisy (the range of many runs says more
# about their number than about the machine).
NOISE_WARNING = 0.10

BOOTSTRAP_RESAMPLES = 2000
BOOTSTRAP_SEED = 20261222
LEVEL = 0.95
INTERVAL_METHOD = (f"{LEVEL:.0%} percentile bootstrap, {BOOTSTRAP_RESAMPLES} resamples of "
                   "the rounds")


class Figures(TypedDict):
    """What summarize gives: a program's time figures in a configuration."""
    median: float
    min: float
    max: float
    spread: float
    iqr: Optional[float]


def summarize(samples: list[float]) -> Figures:
    """Median, minimum, maximum, relative spread ((max - min) / median) and
    relative interquartile range (None for fewer than 4 samples, which have
    no quartiles to speak of)."""
    median = statistics.median(samples)
    low, high = min(samples), max(samples)
    spread = (high - low) / median if median > 0 else 0.0
    iqr = None
    middle = quartiles(samples)
    if middle is not None:
        iqr = (middle[1] - middle[0]) / median if median > 0 else 0.0
    return {"median": median, "min": low, "max": high, "spread": spread, "iqr": iqr}


def quartiles(samples: list[float]) -> tuple[float, float] | None:
    """The first and third quartiles of samples (the middle half, whose
    width over the median is the table's ±); None for fewer than 4."""
    if len(samples) < 4:
        return None
    low, _, high = statistics.quantiles(samples, n=4, method="inclusive")
    return low, high


def median_ratio(times: Sequence[float], reference: Sequence[float]) -> float:
    below = statistics.median(reference)
    return statistics.median(times) / below if below > 0 else math.inf


def bootstrap_interval(times: Sequence[float], reference: Sequence[float], paired: bool,
                       level: float = LEVEL, resamples: int = BOOTSTRAP_RESAMPLES,
                       seed: int = BOOTSTRAP_SEED) -> tuple[float, float]:
    """Percentile bootstrap interval of median(times) / median(reference).
    Paired samples (run in the same rounds) are resampled by round; unpaired
    ones each on their own. Paired samples of unequal length (a program
    that left the rounds early) pair their common rounds and resample the
    longer one's further runs on their own. A fixed seed gives the same
    interval for the same data."""
    generator = random.Random(seed)
    ratios = []
    common = min(len(times), len(reference))
    for _ in range(resamples):
        if paired:
            picks = [generator.randrange(common) for _ in range(common)]
            top = [times[i] for i in picks]
            bottom = [reference[i] for i in picks]
            top += [times[generator.randrange(common, len(times))]
                    for _ in range(len(times) - common)]
            bottom += [reference[generator.randrange(common, len(reference))]
                       for _ in range(len(reference) - common)]
        else:
            top = [generator.choice(times) for _ in times]
            bottom = [generator.choice(reference) for _ in reference]
        ratios.append(median_ratio(top, bottom))
    ratios.sort()
    tail = (1 - level) / 2
    low = ratios[int(math.floor(tail * (resamples - 1)))]
    high = ratios[int(math.ceil((1 - tail) * (resamples - 1)))]
    return low, high


def ratio_summary(times: Sequence[float], reference: Sequence[float]) -> Ratio:
    """Ratio of medians, its paired bootstrap interval and the range of the
    ratios of the runs paired round by round."""
    pairs = [t / r for t, r in zip(times, reference) if r > 0]
    low, high = bootstrap_interval(times, reference, paired=True)
    return Ratio(ratio=median_ratio(times, reference), low=low, high=high,
                 pair_min=min(pairs) if pairs else math.nan,
                 pair_max=max(pairs) if pairs else math.nan)


def change_against(times: Sequence[float], earlier: Sequence[float], noise: float = 0.0) -> Change:
    """This sweep's median over an earlier sweep's, with an unpaired bootstrap
    interval; the verdict is "slower" or "faster" when the interval
    excludes 1 and the ratio differs from 1 by more than noise, else
    "same"."""
    low, high = bootstrap_interval(times, earlier, paired=False)
    ratio = median_ratio(times, earlier)
    verdict = "same"
    if low > 1 and ratio > 1 + noise:
        verdict = "slower"
    elif high < 1 and ratio < 1 - noise:
        verdict = "faster"
    return Change(ratio=ratio, low=low, high=high, verdict=verdict)


def median_of(records: Sequence[RunRecord], key: str) -> float:
    """The median of a usage figure over records (summarize has refused
    none already)."""
    values: list[float] = [getattr(r, key) for r in records]
    return statistics.median(values)


def program_stats(runs: Sequence[RunRecord], tree: tuple[Optional[int], int]) -> ProgramStats:
    times = [r.time for r in runs]
    figures = summarize(times)
    return ProgramStats(times=times, **figures,
                        **{key: median_of(runs, key) for key in USAGE_MEDIANS},
                        peak_kib=max(r.peak_kib for r in runs), tree_kib=tree[0],
                        tree_samples=tree[1], runs=len(runs), seconds=sum(r.wall for r in runs))


def noisy(stats: ProgramStats) -> bool:
    """The middle half of the runs spans more than NOISE_WARNING of their
    median (fewer than 4 runs have no middle half to tell)."""
    return stats.iqr is not None and stats.iqr > NOISE_WARNING


def summarize_config(config: Config, records: dict[str, list[RunRecord]],
                     trees: dict[str, tuple[Optional[int], int]], settings: Settings, rounds: int,
                     share: Optional[float]) -> Summary:
    summary = Summary(config=config, programs={}, rounds=rounds, interference=share)
    for name, runs in records.items():
        stats = program_stats(runs, trees.get(name, (None, 0)))
        summary.programs[name] = stats
        if noisy(stats):
            summary.warnings.append(f"{name}'s middle half of runs spans "
                                    f"{stats.iqr:.0%} of its median")
    reference = [r.time for r in records[settings.reference]]
    for name, runs in records.items():
        if name != settings.reference:
            summary.ratios[name] = ratio_summary([r.time for r in runs], reference)
    if any(noisy(stats) for stats in summary.programs.values()):
        summary.flags.append("noisy")
    if share is not None and share > settings.interference:
        summary.flags.append("interference")
        summary.warnings.append(
            f"other work took {share:.0%} of CPUs {config.cpus.affinity} "
            f"(more than {settings.interference:.0%})")
    if settings.baseline:
        compare_with_baseline(summary, settings.baseline, settings.noise)
    return summary


def compare_with_baseline(summary: Summary, baseline: Baseline, noise: float) -> None:
    """Each program's change against the baseline's runs of the same
    configuration, and a flag for each that is certain."""
    summary.baseline = {}
    summary.flags = [flag for flag in summary.flags
                     if not flag.endswith((" slower", " faster"))]
    for name, stats in summary.programs.items():
        earlier = baseline.times.get(summary.config.key() + (name,))
        if earlier:
            change = change_against(stats.times, earlier, noise)
            summary.baseline[name] = change
            if change.verdict != "same":
                summary.flags.append(f"{name} {change.verdict}")
