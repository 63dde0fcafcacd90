"""The progress of a sweep on standard error: configurations done of all,
the one running, and the time left from a cost model of the runs so far."""

import math
import shutil
import statistics
import sys
import time
from typing import Optional, Sequence

from .model import Config, RunRecord, Settings


def sort_cost(n: float) -> float:
    return n * math.log2(n + 2)


class CostModel:
    """What the runs cost, learnt from the runs so far: one run of a program
    in a configuration takes its start-up (its wall time less its sort time)
    plus its sort time scaled by n log n from the nearest configuration it
    ran in; a configuration takes each program's warm-up, the rounds it
    needs for --repetitions and --min-time, and its memory and traced runs.
    The tool's own cost per configuration is learnt as the share by which
    finished configurations took longer than their runs."""

    def __init__(self, settings: Settings) -> None:
        self.settings = settings
        # program: {(size, depth): (walls, sort times)}
        self.runs: dict[str, dict[tuple[int, int], tuple[list[float], list[float]]]] = {}
        self.predicted = 0.0  # of the finished configurations
        self.actual = 0.0

    def ran(self, name: str, config: Config, record: RunRecord) -> None:
        walls, times = self.runs.setdefault(name, {}).setdefault(
            (config.size, config.depth), ([], []))
        walls.append(record.wall)
        times.append(record.time)

    def run_seconds(self, name: str, config: Config) -> Optional[float]:
        """One run's predicted wall time, or None before the program ran."""
        known = self.runs.get(name)
        if not known:
            return None
        near = min(known, key=lambda key: (abs(math.log(key[0]) - math.log(config.size)),
                                           abs(key[1] - config.depth)))
        walls, times = known[near]
        wall, sort = statistics.median(walls), statistics.median(times)
        start_up = max(0.0, wall - sort)
        return start_up + sort * sort_cost(config.size) / sort_cost(near[0])

    def config_seconds(self, config: Config) -> Optional[float]:
        """The predicted seconds of a whole configuration, or None while a
        program has not run yet."""
        settings = self.settings
        total = 0.0
        for program in settings.programs:
            run = self.run_seconds(program.name, config)
            if run is None:
                return None
            counted = max(settings.repetitions, math.ceil(settings.min_time / run) if run > 0 else 1)
            extra = settings.memory_runs if settings.sample_ms > 0 else 0
            extra += 1 if settings.timeline else 0
            total += (settings.warmup + counted + extra) * run
        return total

    def finished(self, config: Config, seconds: float) -> None:
        predicted = self.config_seconds(config)
        if predicted:
            self.predicted += predicted
            self.actual += seconds

    def scale(self) -> float:
        return self.actual / self.predicted if self.predicted > 0 else 1.0


def lower_bound(settings: Settings, configs: Sequence[Config]) -> float:
    """What a sweep takes at least: each program's --min-time (or its
    --repetitions of runs, which take some time too) in every configuration."""
    return len(configs) * len(settings.programs) * settings.min_time


class Progress:
    """Configurations done of all, the one running and the time left,
    estimated from the costs of the runs so far (CostModel)."""

    def __init__(self, configs: Sequence[Config], settings: Settings, quiet: bool) -> None:
        self.configs = list(configs)
        self.total = len(configs)
        self.done = 0
        self.costs = CostModel(settings)
        self.current_started: Optional[float] = None
        self.quiet = quiet
        self.tty = sys.stderr.isatty()

    def started_config(self) -> None:
        self.current_started = time.monotonic()

    def ran(self, name: str, config: Config, record: RunRecord) -> None:
        self.costs.ran(name, config, record)

    def finished_config(self, config: Config, seconds: float) -> None:
        self.done += 1
        self.costs.finished(config, seconds)

    def estimate(self) -> Optional[float]:
        """Seconds left, or None before every program has run once."""
        left = 0.0
        scale = self.costs.scale()
        for index, config in enumerate(self.configs[self.done:]):
            seconds = self.costs.config_seconds(config)
            if seconds is None:
                return None
            seconds *= scale
            if index == 0 and self.current_started is not None:
                seconds = max(0.0, seconds - (time.monotonic() - self.current_started))
            left += seconds
        return left

    def show(self, text: str, new_config: bool) -> None:
        # On a terminal one line is rewritten at every run; into a file or a
        # pipe one line is written as each configuration starts.
        if self.quiet or not (self.tty or new_config):
            return
        left = self.estimate()
        tail = f", about {format_duration(left)} left" if left is not None else ""
        line = f"[{self.done}/{self.total}] {text}{tail}"
        if self.tty:
            width = shutil.get_terminal_size().columns - 1
            sys.stderr.write("\r\x1b[K" + line[:max(width, 1)])
        else:
            sys.stderr.write(line + "\n")
        sys.stderr.flush()

    def clear(self) -> None:
        if self.tty and not self.quiet:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()


def format_duration(seconds: float) -> str:
    seconds = int(round(seconds))
    if seconds < 60:
        return f"{seconds} s"
    if seconds < 3600:
        return f"{seconds // 60} min {seconds % 60:02d} s"
    return f"{seconds // 3600} h {seconds % 3600 // 60:02d} min"
