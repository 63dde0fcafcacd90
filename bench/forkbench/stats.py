"""The statistics of a sweep: medians and spread, the ratio of medians with
a bootstrap interval, and a change against a baseline that counts only
when it is both certain and larger than the noise."""

import math
import random
import statistics

from .model import Change, Ratio

# A program whose runs' interquartile range exceeds this share of their
# median makes a configuration noisy (the range of many runs says more
# about their number than about the machine).
NOISE_WARNING = 0.10

BOOTSTRAP_RESAMPLES = 2000
BOOTSTRAP_SEED = 20261222
LEVEL = 0.95
INTERVAL_METHOD = (f"{LEVEL:.0%} percentile bootstrap, {BOOTSTRAP_RESAMPLES} resamples of "
                   "the rounds")


def summarize(samples: list[float]) -> dict[str, float | None]:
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


def median_ratio(times, reference):
    below = statistics.median(reference)
    return statistics.median(times) / below if below > 0 else math.inf


def bootstrap_interval(times, reference, paired, level=LEVEL,
                       resamples=BOOTSTRAP_RESAMPLES, seed=BOOTSTRAP_SEED):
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


def ratio_summary(times, reference):
    """Ratio of medians, its paired bootstrap interval and the range of the
    ratios of the runs paired round by round."""
    pairs = [t / r for t, r in zip(times, reference) if r > 0]
    low, high = bootstrap_interval(times, reference, paired=True)
    return Ratio(ratio=median_ratio(times, reference), low=low, high=high,
                 pair_min=min(pairs) if pairs else math.nan,
                 pair_max=max(pairs) if pairs else math.nan)


def change_against(times, earlier, noise=0.0):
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
