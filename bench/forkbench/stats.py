"""The statistics of a sweep: medians and spread, the ratio of medians with
a bootstrap interval, a change against a baseline that counts only when it
is both certain and larger than the noise, and what a configuration's runs
come to (its Summary: each program's figures, the ratios, the changes, and
the flags and warnings on them)."""

import math
import random
import statistics
from typing import Optional, Sequence, TypedDict

from .model import (USAGE_MEDIANS, Baseline, Change, Config, ProbeSeries, ProgramStats, Ratio,
                    RunRecord, Settings, Summary, against_names, time_shared)

# A program whose runs' interquartile range exceeds this share of their
# median makes a configuration noisy (the range of many runs says more
# about their number than about the machine).
NOISE_WARNING = 0.10

BOOTSTRAP_RESAMPLES = 2000
BOOTSTRAP_SEED = 20261222
LEVEL = 0.95
INTERVAL_METHOD = f"{LEVEL:.0%} block bootstrap of rounds, widened by the drift"
# The probe's drift that makes a configuration's figures doubtful (flag
# "interference"): its median this much above the sweep's best, or its
# second half of rounds this much apart from its first.
PROBE_WARNING = 0.10
# The least count of probes in each half of a configuration's rounds that
# tells a drift within it.
HALF_PROBES = 4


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


def block_length(rounds: int) -> int:
    """Consecutive rounds resampled together: the cube root of their count,
    so that a drift over a few rounds stays inside a block."""
    return max(1, int(round(rounds ** (1 / 3))))


def block_picks(generator: random.Random, count: int) -> list[int]:
    """count round indices drawn as blocks of consecutive rounds (a moving
    block bootstrap), each block starting anywhere a whole one fits."""
    length = min(block_length(count), count)
    picks: list[int] = []
    while len(picks) < count:
        start = generator.randrange(count - length + 1)
        picks += range(start, start + length)
    return picks[:count]


def bootstrap_interval(times: Sequence[float], reference: Sequence[float], paired: bool,
                       level: float = LEVEL, resamples: int = BOOTSTRAP_RESAMPLES,
                       seed: int = BOOTSTRAP_SEED) -> tuple[float, float]:
    """Percentile bootstrap interval of median(times) / median(reference).
    Paired samples (run in the same rounds) are resampled by round; unpaired
    ones each on their own. Paired samples of unequal length (a program
    that left the rounds early) pair their common rounds and resample the
    longer one's further runs on their own. Rounds are drawn in blocks of
    consecutive ones (block_picks), so that what drifts over a few rounds
    stays in each resample as it was. A fixed seed gives the same interval
    for the same data."""
    generator = random.Random(seed)
    ratios = []
    common = min(len(times), len(reference))
    for _ in range(resamples):
        if paired:
            picks = block_picks(generator, common)
            top = [times[i] for i in picks]
            bottom = [reference[i] for i in picks]
            top += [times[generator.randrange(common, len(times))]
                    for _ in range(len(times) - common)]
            bottom += [reference[generator.randrange(common, len(reference))]
                       for _ in range(len(reference) - common)]
        else:
            top = [times[i] for i in block_picks(generator, len(times))]
            bottom = [reference[i] for i in block_picks(generator, len(reference))]
        ratios.append(median_ratio(top, bottom))
    ratios.sort()
    tail = (1 - level) / 2
    low = ratios[int(math.floor(tail * (resamples - 1)))]
    high = ratios[int(math.ceil((1 - tail) * (resamples - 1)))]
    return low, high


def halves_apart(values: Sequence[float]) -> float:
    """How far the medians of the first and the second half of values are
    apart, as a factor of at least 1 (1 for fewer than HALF_PROBES values
    in each half, whose medians say more about the probe's own noise)."""
    if len(values) < 2 * HALF_PROBES:
        return 1.0
    middle = len(values) // 2
    early, late = statistics.median(values[:middle]), statistics.median(values[middle:])
    return max(early / late, late / early)


def probe_drift(probe: Optional[ProbeSeries], share: Optional[float] = None,
                config: Optional[Config] = None) -> float:
    """How far the machine moved around a configuration's rounds, as a
    factor of at least 1: for each piece of the probe, the larger of its
    median over the sweep's best median so far (its slowdown) and the
    distance of its two halves of rounds; the largest over the pieces, and
    over the slowdown that other work's share of the CPUs makes on a tree of
    the configuration's shape (time_shared: the probe, a few milliseconds
    long, runs within one time slice, while a run of many processes waits
    for every CPU that others hold). 1 without a probe, which then allows
    for no drift."""
    if probe is None:
        return 1.0
    drift = max(1.0, probe.slowdown)
    if share is not None:
        drift = max(drift, time_shared(share, config))
    for values in probe.times.values():
        drift = max(drift, halves_apart(values))
    return drift


def runs_drift(times: Sequence[Sequence[float]]) -> float:
    """How far the programs' own runs moved within a configuration: the
    largest distance of the two halves of any program's runs, in round
    order (halves_apart). Where other work shares the CPUs in time, the
    probe, within one time slice, may not see it; the runs do."""
    return max([1.0, *(halves_apart(values) for values in times)])


def config_drift(probe: Optional[ProbeSeries], share: Optional[float], config: Config,
                 times: Sequence[Sequence[float]]) -> float:
    """A configuration's drift: the probe's (probe_drift) or its runs'
    (runs_drift), whichever moved more."""
    return max(probe_drift(probe, share, config), runs_drift(times))


def widened(low: float, high: float, drift: float) -> tuple[float, float]:
    """An interval of a ratio that allows the machine to move by drift: a
    program that the machine's state slows by up to that factor while the
    other stays as it was moves their ratio by up to it, either way."""
    return low / drift, high * drift


def ratio_summary(times: Sequence[float], reference: Sequence[float],
                  drift: float = 1.0) -> Ratio:
    """Ratio of medians, its paired bootstrap interval over the rounds and
    that interval widened by the machine's drift, and the range of the
    ratios of the runs paired round by round."""
    pairs = [t / r for t, r in zip(times, reference) if r > 0]
    sweep_low, sweep_high = bootstrap_interval(times, reference, paired=True)
    low, high = widened(sweep_low, sweep_high, drift)
    return Ratio(ratio=median_ratio(times, reference), low=low, high=high,
                 pair_min=min(pairs) if pairs else math.nan,
                 pair_max=max(pairs) if pairs else math.nan,
                 sweep_low=sweep_low, sweep_high=sweep_high, drift=drift)


def machine_change(now: Optional[dict[str, float]],
                   earlier: Optional[dict[str, float]]) -> Optional[tuple[float, float]]:
    """The least and the most by which the machine's speed changed from an
    earlier sweep to this one, from their probes' medians by piece (each
    piece this sweep's over the earlier's): (low, high) with low <= 1 <=
    high; None when either sweep ran no probe."""
    if not now or not earlier:
        return None
    factors = [now[piece] / earlier[piece] for piece in now
               if piece in earlier and earlier[piece] > 0]
    if not factors:
        return None
    return min([1.0, *factors]), max([1.0, *factors])


def change_against(times: Sequence[float], earlier: Sequence[float], noise: float = 0.0,
                   machine: Optional[tuple[float, float]] = None,
                   drift: float = 1.0) -> Change:
    """This sweep's median over an earlier sweep's, with an unpaired bootstrap
    interval. A program runs slower by as much as the machine does, or not
    at all: the interval and the ratio are divided by every factor between
    the probes' least and most change (machine), and widened by what moved
    within the sweeps (drift). The verdict is "slower" or "faster" when the
    interval so allowed for still excludes 1 and the ratio so allowed for
    still differs from 1 by more than noise, else "same"."""
    low, high = bootstrap_interval(times, earlier, paired=False)
    ratio = median_ratio(times, earlier)
    least, most = machine or (1.0, 1.0)
    low, high = widened(low / most, high / least, drift)
    verdict = "same"
    if low > 1 and ratio / most > 1 + noise:
        verdict = "slower"
    elif high < 1 and ratio / least < 1 - noise:
        verdict = "faster"
    return Change(ratio=ratio, low=low, high=high, verdict=verdict,
                  drift=None if machine is None else (most if most > 1 else least))


def ratio_drift(times: Sequence[float], reference: Sequence[float]) -> float:
    """How far a ratio moved within a sweep: the distance of the two halves
    of its ratios paired round by round (halves_apart)."""
    return halves_apart([t / r for t, r in zip(times, reference) if r > 0])


def change_against_control(times: Sequence[float], control: Sequence[float],
                           earlier: Sequence[float], earlier_control: Sequence[float],
                           noise: float) -> Change:
    """A program's change held against a control that did not change (the
    same reference with the same files in both sweeps): its ratio to the
    control in this sweep over that in the earlier one. What the machine
    did to both cancels. What it did to one more than the other is bounded
    by what it did to the control between the sweeps (a program may feel
    it not at all or twice as much) and by how far the ratio moved within
    either sweep, the larger of which widens the interval of the two
    ratios' paired intervals."""
    now, before = ratio_summary(times, control), ratio_summary(earlier, earlier_control)
    assert now.sweep_low is not None and now.sweep_high is not None
    assert before.sweep_low is not None and before.sweep_high is not None
    ratio = now.ratio / before.ratio
    moved = statistics.median(control) / statistics.median(earlier_control)
    drift = max(moved, 1 / moved, ratio_drift(times, control),
                ratio_drift(earlier, earlier_control))
    low, high = widened(now.sweep_low / before.sweep_high, now.sweep_high / before.sweep_low, drift)
    verdict = "same"
    if low > 1 and ratio > 1 + noise:
        verdict = "slower"
    elif high < 1 and ratio < 1 - noise:
        verdict = "faster"
    return Change(ratio=ratio, low=low, high=high, verdict=verdict, drift=drift)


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
                     share: Optional[float], probe: Optional[ProbeSeries] = None,
                     machine: Optional[float] = None) -> Summary:
    if probe is not None:
        probe.slowdown = max(statistics.median(values) / probe.best[piece]
                             for piece, values in probe.times.items())
    summary = Summary(config=config, programs={}, rounds=rounds, interference=share,
                      probe=probe, machine=machine)
    for name, runs in records.items():
        stats = program_stats(runs, trees.get(name, (None, 0)))
        summary.programs[name] = stats
        if noisy(stats):
            summary.warnings.append(f"{name}'s middle half of runs spans "
                                    f"{stats.iqr:.0%} of its median")
    reference = [r.time for r in records[settings.reference]]
    drift = config_drift(probe, share, config,
                         [[r.time for r in runs] for runs in records.values()])
    for name, runs in records.items():
        if name != settings.reference:
            summary.ratios[name] = ratio_summary([r.time for r in runs], reference, drift)
    summary.walls = whole_run_ratios(records, settings.reference, probe, share, config)
    summary.pairs = against_ratios({name: [r.time for r in runs] for name, runs in records.items()},
                                   settings.against, drift)
    walls = {name: [r.wall for r in runs] for name, runs in records.items()}
    summary.pair_walls = against_ratios(walls, settings.against,
                                        config_drift(probe, share, config, list(walls.values())))
    if any(noisy(stats) for stats in summary.programs.values()):
        summary.flags.append("noisy")
    interference_warnings(summary, settings.interference, probe_drift(probe))
    if settings.baseline:
        compare_with_baseline(summary, settings.baseline, settings.noise)
    return summary


def whole_run_ratios(records: dict[str, list[RunRecord]], reference: str,
                     probe: Optional[ProbeSeries], share: Optional[float],
                     config: Config) -> dict[str, Ratio]:
    """Each program's whole run (its wall time) over the reference's, as
    the sort times' ratios are formed and widened: by the probe's drift,
    or by the whole runs' own halves where they moved more."""
    walls = {name: [r.wall for r in runs] for name, runs in records.items()}
    drift = config_drift(probe, share, config, list(walls.values()))
    return {name: ratio_summary(values, walls[reference], drift)
            for name, values in walls.items() if name != reference}


def against_ratios(times: dict[str, list[float]], labels: Sequence[str],
                   drift: float) -> dict[str, Ratio]:
    """--against: by label, the new build's sort times over the old
    build's, run in the same rounds, widened by the configuration's drift."""
    found = {}
    for label in labels:
        new, old = against_names(label)
        if new in times and old in times:
            found[label] = ratio_summary(times[new], times[old], drift)
    return found


def slower_than(ratio: Ratio, noise: float) -> bool:
    """A program decided slower than what it is held against: the
    interval above 1 and the ratio beyond noise."""
    return ratio.low > 1 and ratio.ratio > 1 + noise


def slower_in_sweep(summary: Summary, settings: Settings) -> list[str]:
    """The one-sweep gate (--fail-on-slower without a baseline): under
    --against the new builds' programs decided slower than their old ones
    ("new pipe"), else the programs decided slower than the reference."""
    if settings.against:
        return [f"new {label}" for label, ratio in summary.pairs.items()
                if slower_than(ratio, settings.noise)]
    return [name for name, ratio in summary.ratios.items() if slower_than(ratio, settings.noise)]


def interference_warnings(summary: Summary, limit: float, drift: float) -> None:
    """Flag "interference", with a warning a finding, when other work took
    more than limit of the configuration's CPUs or of the whole machine's,
    or the probe moved by more than PROBE_WARNING."""
    found = []
    share, machine = summary.interference, summary.machine
    if share is not None and share > limit:
        found.append(f"other work took {share:.0%} of CPUs {summary.config.cpus.affinity} "
                     f"(more than {limit:.0%})")
    if machine is not None and machine > limit and not summary.config.cpus.every:
        found.append(f"other work took {machine:.0%} of the whole machine "
                     f"(more than {limit:.0%})")
    if drift > 1 + PROBE_WARNING:
        found.append(f"the machine moved by {drift:.2f}x during the rounds "
                     f"(the probe's work, the same each time; more than {1 + PROBE_WARNING:.2f}x)")
    if found:
        summary.flags.append("interference")
        summary.warnings.extend(found)


def compare_with_baseline(summary: Summary, baseline: Baseline, noise: float) -> None:
    """Each program's change against the baseline's runs of the same
    configuration, and a flag for each that is certain: held against the
    control where the baseline has one (change_against_control), else
    against the probe's change between the sweeps (change_against). The
    control itself, the same files in both sweeps, is never flagged."""
    summary.baseline = {}
    summary.flags = [flag for flag in summary.flags
                     if not flag.endswith((" slower", " faster"))]
    key = summary.config.key()
    machine = machine_change(summary.machine_state(), baseline.probes.get(key))
    # What moved within either sweep, on top of what moved between them.
    drift = max([baseline.drifts.get(key, 1.0), *(r.drift for r in summary.ratios.values())])
    control = baseline.control
    for name, stats in summary.programs.items():
        earlier = baseline.times.get(key + (name,))
        controls = (summary.programs[control].times, baseline.times.get(key + (control,)))\
            if control is not None and control != name and control in summary.programs else None
        if earlier and controls is not None and controls[1]:
            change = change_against_control(stats.times, controls[0], earlier, controls[1],
                                            noise)
            change.control = control
        elif earlier:
            change = change_against(stats.times, earlier, noise, machine, drift)
            if name == control:
                # Its files are the same in both sweeps: whatever it changed
                # by is what the machine did, shown but never counted.
                change.verdict = "same"
                change.control = control
        else:
            continue
        summary.baseline[name] = change
        if change.verdict != "same":
            summary.flags.append(f"{name} {change.verdict}")
