"""The plots: every point and error bar inside its axes, which start at 0,
whatever the programs' scales, for every CPU set; whiskers of the middle
half of the runs; a drift plot for a noisy configuration."""

import unittest
from typing import Any, Callable, Sequence

from forkbench import plots, stats
from forkbench.model import Config, CpuSet, Summary

from .helpers import settings_for, summary_of, temporary_folder


def sweep_of(slow_on_one_cpu: float) -> list[Summary]:
    """Two programs at two sizes, two depths and two CPU counts; shm on one
    CPU takes slow_on_one_cpu times its time on two."""
    summaries = []
    for count in (1, 2):
        for size in (10 ** 5, 10 ** 7):
            for depth in (0, 3):
                config = Config(size, depth, 4096, 1337, CpuSet(count, tuple(range(count)),
                                                               count == 2))
                base = size / 1e7
                shm = base * (slow_on_one_cpu if count == 1 else 1.0)
                summaries.append(summary_of(config, {"pipe": base, "shm": shm}, "shm"))
    return summaries


class Plots(unittest.TestCase):
    def setUp(self) -> None:
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            self.skipTest("matplotlib is missing")
        self.plt = plt

    def drawn(self, plot: Callable[..., None], summaries: list[Summary],
              runs: Sequence[dict[str, Any]] = ()) -> list[tuple[str, list[tuple[Any, list[float]]]]]:
        """The figures a plot makes, each as (stem, [(y limits, y values)])."""
        figures: list[tuple[str, list[tuple[Any, list[float]]]]] = []

        def save(figure: Any, stem: str, tight: bool = True) -> None:
            axes: list[tuple[Any, list[float]]] = []
            for axis in figure.axes:
                values = [y for line in axis.get_lines() for y in line.get_ydata()]
                for collection in axis.collections:
                    for segment in collection.get_segments():
                        values += [y for _, y in segment]
                axes.append((axis.get_ylim(), values))
            figures.append((stem, axes))
            self.plt.close(figure)

        plot(summaries, list(runs), settings_for(temporary_folder(self)), self.plt, save)
        return figures

    def test_no_point_or_error_bar_is_clipped(self) -> None:
        for plot in (plots.time_and_ratio, plots.scaling):
            for slow in (1.0, 30.0):
                with self.subTest(plot=plot.__name__, slow=slow):
                    figures = self.drawn(plot, sweep_of(slow))
                    self.assertTrue(figures)
                    for stem, axes in figures:
                        for (low, high), values in axes:
                            self.assertTrue(values, stem)
                            # Every axis starts at 0, as the manual says.
                            self.assertEqual(low, 0, stem)
                            self.assertGreaterEqual(high, max(values), stem)

    def test_whiskers_span_the_middle_half_of_the_runs(self) -> None:
        # Nineteen runs near 8.8 ms and one of 405 ms: the whisker is the
        # spread the table's ± gives, and the slow run does not set the axis.
        [summary] = sweep_of(1.0)[:1]
        times = [0.0088 + 0.0001 * (i % 5) for i in range(19)] + [0.405]
        summary.programs["pipe"].times = times
        summary.programs["pipe"].median = 0.0090
        summary.programs["pipe"].min = min(times)
        summary.programs["pipe"].max = max(times)
        figures = dict(self.drawn(plots.time_and_ratio, [summary]))
        [((low, high), values)] = figures["time_vs_depth"]
        self.assertEqual(low, 0)
        self.assertLess(high, 20)
        # Both ends of pipe's whisker are drawn; nothing reaches the slow run.
        drawn = [round(v, 6) for v in values]
        middle = stats.quartiles(times)
        assert middle is not None
        for quartile in middle:
            self.assertIn(round(1000 * quartile, 6), drawn)
        self.assertLess(max(values), 20)

    def test_a_noisy_configuration_gets_its_runs_in_order(self) -> None:
        [summary] = sweep_of(1.0)[:1]
        summary.flags.append("noisy")
        config = summary.config
        runs: list[dict[str, Any]] = [{"size": config.size, "depth": config.depth, "min_size": config.min_size,
                 "seed": config.seed, "cpus": config.cpus.count, "program": name,
                 "round": index, "position": position, "time": 0.001 * (index + 1)}
                for index in range(6) for position, name in enumerate(("pipe", "shm"))]
        [(stem, [((low, high), values)])] = self.drawn(plots.drift, [summary], runs)
        self.assertEqual(stem, "drift_n100000_d0_m4096_s1337_c1")
        self.assertEqual(sorted(values), sorted(1000 * run["time"] for run in runs))
        self.assertEqual(low, 0)
        self.assertGreaterEqual(high, 6)


    def lines_of(self, plot: Callable[..., None], summaries: list[Summary],
                 runs: Sequence[dict[str, Any]] = ()) -> list[tuple[str, str, str, Any, str]]:
        """Every line a plot draws, as (figure number: panel title, label,
        colour, marker, line style)."""
        from matplotlib.colors import to_hex
        lines: list[tuple[str, str, str, Any, str]] = []

        def save(figure: Any, stem: str, tight: bool = True) -> None:
            for axis in figure.axes:
                drawn = [(container.get_label(), container.lines[0])
                         for container in axis.containers]
                drawn += [(line.get_label(), line) for line in axis.get_lines()
                          if not line.get_label().startswith(("_", "1:"))]
                lines.extend((f"{len(figures)}:{axis.get_title()}", label,
                              to_hex(line.get_color()),
                              line.get_marker(), line.get_linestyle()) for label, line in drawn)
            figures.append(stem)
            self.plt.close(figure)

        figures: list[str] = []
        plot(summaries, list(runs), settings_for(temporary_folder(self)), self.plt, save)
        return lines

    def test_a_program_has_one_colour_on_every_plot_and_depths_differ_by_style(self) -> None:
        summaries = sweep_of(1.0)
        noisy = summaries[0]
        noisy.flags.append("noisy")
        runs: list[dict[str, Any]] = [
            {"size": noisy.config.size, "depth": noisy.config.depth, "min_size": 4096,
             "seed": 1337, "cpus": 1, "program": name, "round": index, "position": position,
             "time": 0.001} for index in range(3) for position, name in enumerate(("pipe", "shm"))]
        lines = [line for plot in (plots.time_and_ratio, plots.scaling, plots.drift)
                 for line in self.lines_of(plot, summaries, runs)]
        colours: dict[str, set[str]] = {}
        for title, label, colour, _, _ in lines:
            # A line is labelled by its program, or by its depth in its
            # program's panel ("pipe", "pipe/shm").
            program = label if label in ("pipe", "shm") else title.split(":")[1].split("/")[0]
            colours.setdefault(program, set()).add(colour)
        self.assertEqual(sorted(colours), ["pipe", "shm"], lines)
        self.assertEqual([len(found) for found in colours.values()], [1, 1], colours)
        self.assertNotEqual(colours["pipe"], colours["shm"])
        by_depth = [(title, marker, style) for title, label, _, marker, style in lines
                    if label.startswith("depth")]
        for title in {title for title, _, _ in by_depth}:
            with self.subTest(panel=title):
                styles = [(marker, style) for panel, marker, style in by_depth if panel == title]
                self.assertEqual(len(styles), 2)
                self.assertNotEqual(styles[0][0], styles[1][0])
                self.assertNotEqual(styles[0][1], styles[1][1])


if __name__ == "__main__":
    unittest.main()
