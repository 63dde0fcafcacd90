"""The PNG pictures of a sweep, the only module that imports matplotlib:
time against depth, the ratio against size, time against CPUs, the runs in
the order they ran for noisy configurations, and the timelines. Adding a
plot: a function of (summaries, runs, settings, plt, save) in PLOTS."""

import os
import re
from typing import Any, Callable, Mapping, Optional, Protocol, Sequence

from .model import ProgramStats, Settings, Summary, varies
from .programs import ProgramEntry
from .stats import quartiles
from .formats import size_label
from .floors import event_floor, program_entry
from .timeline import Event, Part, load_trace, ready_share, sort_phase, trace_parts, tree_order

# A line of runs.csv (model.run_row); matplotlib's figures and axes are
# untyped (Debian ships it without type information).
Row = dict[str, Any]


class Save(Protocol):
    """Writes a figure as stem.png in the output folder."""
    def __call__(self, figure: Any, stem: str, tight: bool = True) -> None: ...

PHASE_COLOURS = {"fork": "tab:red", "transfer": "tab:orange", "wait": "lightgrey",
                 "local sort": "tab:blue", "merge": "tab:green", "check": "tab:purple",
                 "ready, no CPU": "gold", "other": "black"}
LEGEND_PHASES = ("fork", "transfer", "wait", "local sort", "merge", "check", "ready, no CPU")
# The part of a bar above its floor (the same work alone on this machine).
ABOVE_FLOOR = {"hatch": "////", "edgecolor": "white", "alpha": 0.55}
# Every file name a plot of this tool may have, to replace only its own.
OWN_PLOTS = re.compile(r"(time_vs_depth|ratio_vs_size|scaling|timeline|drift)"
                       r"[A-Za-z0-9_.^*-]*\.png")


# One colour for one program on every plot (its place in the sweep's
# programs); where a plot draws a line per depth, the depths differ by
# marker and line style, never by colour.
DEPTH_MARKERS = ("o", "s", "^", "D", "v", "P", "X", "*")
DEPTH_LINES = ("-", "--", ":", "-.")


def program_colour(settings: Settings, name: str) -> str:
    """The colour of a program on every plot of the sweep."""
    return f"C{settings.names().index(name) % 10}"


def depth_style(depths: Sequence[int], depth: int) -> dict[str, str]:
    """The marker and line style of a depth's line."""
    index = list(depths).index(depth)
    return {"marker": DEPTH_MARKERS[index % len(DEPTH_MARKERS)],
            "linestyle": DEPTH_LINES[index % len(DEPTH_LINES)]}


def depth_handles(plt: Any, depths: Sequence[int]) -> list[Any]:
    """The legend's keys of the depths, in no program's colour."""
    return [plt.Line2D([], [], color="dimgrey", **depth_style(depths, depth))
            for depth in depths]


def plot_label(size: int) -> str:
    text = size_label(size)
    return re.sub(r"10\^([0-9]+)", r"$10^{\1}$", text).replace("*", r"$\cdot$")


def middle_half(stats: ProgramStats) -> tuple[float, float]:
    """The first and third quartiles of a program's runs, the spread the
    table's ± gives; the median itself when there are too few runs for
    quartiles (the table then shows 0%). One slow run among many moves
    neither."""
    middle = quartiles(stats.times)
    if middle is None:
        return stats.median, stats.median
    return min(middle[0], stats.median), max(middle[1], stats.median)


def from_zero(axis: Any, tops: Sequence[Optional[float]]) -> None:
    """The y axis from 0 to above the highest point or error bar, so that
    nothing is clipped."""
    highest = max([top for top in tops if top is not None] or [1.0])
    axis.set_ylim(0, highest * 1.08 if highest > 0 else 1.0)


# Panels per row of a picture: three fit a laptop's width.
PANELS_PER_ROW = 3


def panel_grid(plt: Any, count: int, width: float, height: float) -> tuple[Any, list[Any]]:
    """A figure of count panels, PANELS_PER_ROW to a row; the panels in
    reading order, the unused ones hidden."""
    columns = min(PANELS_PER_ROW, count)
    rows = -(-count // columns)
    figure, axes = plt.subplots(rows, columns, figsize=(width * columns, height * rows),
                                squeeze=False)
    panels = [axis for row in axes for axis in row]
    for axis in panels[count:]:
        axis.set_visible(False)
    return figure, panels[:count]


def legend_below(figure: Any, axis: Any, columns: int,
                 keys: Optional[tuple[list[Any], list[str]]] = None) -> None:
    """One legend for the whole figure, below every panel, from the lines of
    axis (or the keys given): it covers nothing however many lines there
    are."""
    handles, labels = keys if keys is not None else axis.get_legend_handles_labels()
    figure.legend(handles, labels, loc="upper center", bbox_to_anchor=(0.5, 0.0),
                  ncol=min(columns, len(labels)), fontsize="small", frameon=False)


def suffix(parts: Sequence[tuple[str, object, bool]]) -> str:
    return "".join(f"_{key}{value}" for key, value, many in parts if many)


def many_of(summaries: Sequence[Summary]) -> dict[str, bool]:
    return {key: varies(summaries, key) for key in ("size", "depth", "min_size", "seed", "cpus")}


def time_and_ratio(summaries: Sequence[Summary], runs: Sequence[Row], settings: Settings, plt: Any,
                   save: Save) -> None:
    names = settings.names()
    many = many_of(summaries)
    groups = sorted({(s.config.min_size, s.config.seed, s.config.cpus.count) for s in summaries})
    for min_size, seed, cpus in groups:
        chosen = [s for s in summaries
                  if (s.config.min_size, s.config.seed, s.config.cpus.count) ==
                  (min_size, seed, cpus)]
        tag = suffix([("m", min_size, many["min_size"]), ("s", seed, many["seed"]),
                      ("c", cpus, many["cpus"])])
        fixed = f"min_size {min_size}, seed {seed}, {cpus} CPUs"
        sizes = sorted({s.config.size for s in chosen})
        depths = sorted({s.config.depth for s in chosen})

        figure, panels = panel_grid(plt, len(sizes), 4.5, 3.8)
        for axis, size in zip(panels, sizes):
            tops = []
            for index, name in enumerate(names):
                points = sorted((s.config.depth, s.programs[name]) for s in chosen
                                if s.config.size == size)
                offset = (index - (len(names) - 1) / 2) * 0.08
                middles = [middle_half(p) for _, p in points]
                axis.errorbar([d + offset for d, _ in points],
                              [1000 * p.median for _, p in points],
                              yerr=[[1000 * (p.median - low) for (_, p), (low, _) in
                                     zip(points, middles)],
                                    [1000 * (high - p.median) for (_, p), (_, high) in
                                     zip(points, middles)]],
                              marker="o", capsize=3, label=name,
                              color=program_colour(settings, name))
                tops += [1000 * high for _, high in middles]
            axis.set_title(f"size {plot_label(size)}")
            axis.set_xlabel("depth")
            axis.set_ylabel("sort time (ms)")
            axis.set_xticks(depths)
            from_zero(axis, tops)
        legend_below(figure, panels[0], 5)
        figure.suptitle("Sort time against depth: median, whiskers from the first to the "
                        f"third quartile (the table's ±)\n({fixed})")
        save(figure, "time_vs_depth" + tag)

        others = [name for name in names if name != settings.reference]
        if not others:
            continue
        figure, panels = panel_grid(plt, len(others), 4.5, 3.8)
        for axis, name in zip(panels, others):
            for index, depth in enumerate(depths):
                ratios = sorted((s.config.size, s.ratios[name]) for s in chosen
                                if s.config.depth == depth)
                factor = 10 ** ((index - (len(depths) - 1) / 2) * 0.02)
                axis.errorbar([size * factor for size, _ in ratios],
                              [r.ratio for _, r in ratios],
                              yerr=[[max(0.0, r.ratio - r.low) for _, r in ratios],
                                    [max(0.0, r.high - r.ratio) for _, r in ratios]],
                              capsize=3, label=f"depth {depth}",
                              color=program_colour(settings, name),
                              **depth_style(depths, depth))
            axis.axhline(1.0, color="grey", linewidth=0.8, linestyle=(0, (1, 3)),
                         label=f"1: same time (above: {settings.reference} faster, "
                               "below: the panel's program faster)")
            axis.set_xscale("log")
            axis.set_xticks(sizes)
            axis.set_xticklabels([plot_label(size) for size in sizes])
            axis.minorticks_off()
            axis.set_xlabel("size (values)")
            axis.set_ylabel(f"{name} time / {settings.reference} time")
            from_zero(axis, [1.0] + [s.ratios[name].high for s in chosen if name in s.ratios])
            axis.set_title(f"{name}/{settings.reference}", fontsize="medium")
        # Below the panels, where it covers no line: the depths' markers and
        # line styles (each panel's colour is its program's) and the 1 line.
        same = [(handle, label) for handle, label in zip(*panels[0].get_legend_handles_labels())
                if label.startswith("1:")]
        legend_below(figure, panels[0], 4,
                     (depth_handles(plt, depths) + [handle for handle, _ in same],
                      [f"depth {depth}" for depth in depths] + [label for _, label in same]))
        figure.suptitle(f"Ratio of median sort times, with 95% intervals ({fixed})")
        save(figure, "ratio_vs_size" + tag)


def scaling(summaries: Sequence[Summary], runs: Sequence[Row], settings: Settings, plt: Any,
            save: Save) -> None:
    many = many_of(summaries)
    if not many["cpus"]:
        return
    names = settings.names()
    for size, min_size, seed in sorted({(s.config.size, s.config.min_size, s.config.seed)
                                        for s in summaries}):
        chosen = [s for s in summaries
                  if (s.config.size, s.config.min_size, s.config.seed) == (size, min_size, seed)]
        depths = sorted({s.config.depth for s in chosen})
        counts = sorted({s.config.cpus.count for s in chosen})
        # Each program on its own y axis: one that is slow on 1 CPU must not
        # push another's points off a shared one.
        figure, panels = panel_grid(plt, len(names), 4.5, 3.8)
        for axis, name in zip(panels, names):
            tops = []
            for depth in depths:
                points = sorted((s.config.cpus.count, s.programs[name].median) for s in chosen
                                if s.config.depth == depth)
                axis.plot([c for c, _ in points], [1000 * t for _, t in points],
                          label=f"depth {depth}", color=program_colour(settings, name),
                          **depth_style(depths, depth))
                tops += [1000 * t for _, t in points]
            axis.set_xscale("log", base=2)
            axis.set_xticks(counts)
            axis.set_xticklabels([str(c) for c in counts])
            axis.minorticks_off()
            axis.set_xlabel("CPUs")
            axis.set_ylabel("median sort time (ms)")
            from_zero(axis, tops)
            axis.set_title(name)
        legend_below(figure, panels[0], 5,
                     (depth_handles(plt, depths), [f"depth {depth}" for depth in depths]))
        figure.suptitle(f"Sort time against CPUs (size {plot_label(size)}, "
                        f"min_size {min_size}, seed {seed})")
        save(figure, "scaling" + suffix([("n", size, many["size"]),
                                         ("m", min_size, many["min_size"]),
                                         ("s", seed, many["seed"])]))


def drift(summaries: Sequence[Summary], runs: Sequence[Row], settings: Settings, plt: Any,
          save: Save) -> None:
    """For each noisy configuration, every counted run's time in the order
    it ran, per program: a trend or a jump is the machine changing."""
    for summary in summaries:
        if "noisy" not in summary.flags and "interference" not in summary.flags:
            continue
        key = summary.config.key()
        mine = [row for row in runs if (row["size"], row["depth"], row["min_size"],
                                        row["seed"], row["cpus"]) == key]
        mine.sort(key=lambda row: (row["round"], row["position"]))
        figure, axis = plt.subplots(figsize=(8, 3.6))
        tops = []
        for name in settings.names():
            points = [(index, 1000 * row["time"]) for index, row in enumerate(mine)
                      if row["program"] == name]
            axis.plot([i for i, _ in points], [t for _, t in points], marker=".",
                      linewidth=0.8, label=name, color=program_colour(settings, name))
            tops += [t for _, t in points]
        axis.set_xlabel("run, in the order the runs ran")
        axis.set_ylabel("sort time (ms)")
        # Runs are counted: whole numbers on the axis.
        axis.xaxis.set_major_locator(plt.MaxNLocator(integer=True))
        from_zero(axis, tops)
        # Beside the axes, where it covers no run.
        axis.legend(fontsize="small", loc="upper left", bbox_to_anchor=(1.01, 1.0),
                    frameon=False)
        axis.set_title(f"Runs in order: {summary.config.text()} ({', '.join(summary.flags)})",
                       fontsize="medium")
        save(figure, f"drift_{summary.config.stem()}")


def draw_phase(axis: Any, row: int, phase: Event, zero: float, floor_us: Optional[float]) -> None:
    """One phase's bar: up to its floor in its colour, above it hatched, and
    at its end the time its process was ready but had no CPU (the trace
    says how much of the phase, not when)."""
    colour = PHASE_COLOURS.get(phase["cat"], "black")
    begin, length = phase["ts"] - zero, phase["dur"]
    ready = ready_share(phase, phase["ts"], phase["ts"] + length)
    working = length - ready
    solid = working if floor_us is None else min(working, floor_us)
    pieces: list[tuple[float, float, dict[str, object]]] = [(0.0, solid, {"color": colour}),
              (solid, working - solid, {"facecolor": colour, **ABOVE_FLOOR}),
              (working, ready, {"color": PHASE_COLOURS["ready, no CPU"]})]
    for offset, width, style in pieces:
        if width > 0:
            axis.barh(row, width / 1000, left=(begin + offset) / 1000, height=0.7, linewidth=0,
                      **style)


def trace_title(name: str, entry: Mapping[str, Any]) -> str:
    """A timeline panel's title: the program, and which of its traced runs
    the panel shows (the one nearest their median path) against the
    median."""
    run, runs = entry.get("trace_run"), entry.get("runs")
    if not run or not runs:
        return name
    path = 1000 * sum(entry.get("trace_seconds", {}).values())
    middle = entry.get("median_path")
    median = f"; median of the {runs}: {1000 * middle:.2f} ms" if middle is not None else ""
    return (f"{name}: traced run {run} of {runs}, the nearest the median path "
            f"(its path {path:.2f} ms{median})")


def timelines(summaries: Sequence[Summary], runs: Sequence[Row], settings: Settings, plt: Any,
              save: Save) -> None:
    """One picture per configuration with a timeline: a Gantt chart per
    program, one row per process in tree order, on one time axis from the
    start of the sort."""
    for summary in summaries:
        if not summary.timeline:
            continue
        charts: list[tuple[str, list[Part], Mapping[str, Mapping[str, Any]], float,
                           Optional[ProgramEntry]]] = []
        for name, entry in summary.timeline.items():
            parts, found = trace_parts(load_trace(os.path.join(settings.out, entry["trace"])))
            sort = sort_phase(parts)
            if sort is None:
                continue
            tree: Mapping[str, Mapping[str, Any]] = found
            if not tree:
                # A program of one process: one row, its sort.
                tree = {"root": {"phases": [dict(sort, cat="local sort")]}}
            program = program_entry(entry.get("label", "")) if summary.floors else None
            charts.append((trace_title(name, entry), parts, tree, sort["ts"], program))
        if not charts:
            continue
        rows = [len(tree) + 1 for _, _, tree, _, _ in charts]
        # Each panel has its own time scale below it, so that a panel far
        # from the bottom of a tall picture is read where it is.
        height = 1.4 + 0.9 * len(charts) + 0.2 * sum(rows)
        figure, axes = plt.subplots(len(charts), 1, figsize=(11, height), squeeze=False,
                                    sharex=True, gridspec_kw={"height_ratios": rows})
        for axis, (name, parts, tree, zero, program) in zip(axes[:, 0], charts):
            order = tree_order(tree)
            for row, position in enumerate(order):
                for phase in tree[position]["phases"]:
                    floor = None
                    if program is not None and summary.floors is not None:
                        floor = 1e6 * event_floor(summary.floors, program, position,
                                                  phase["name"])[1]
                    draw_phase(axis, row, phase, zero, floor)
            checks = [p for run in parts for p in run["phases"] if p["name"] == "check"]
            for phase in checks:
                axis.barh(0, phase["dur"] / 1000, left=(phase["ts"] - zero) / 1000,
                          color=PHASE_COLOURS["check"], height=0.7, linewidth=0)
            axis.set_yticks(range(len(order)))
            axis.set_yticklabels(order, fontsize="small")
            axis.invert_yaxis()
            axis.set_title(name, loc="left", fontsize="medium")
            axis.tick_params(axis="x", labelbottom=True, labelsize="small")
            axis.set_xlabel("ms from the start of the sort", fontsize="small")
        ends = [(p["ts"] + p["dur"] - zero) / 1000 for _, parts, tree, zero, _ in charts
                for part in [*tree.values(), *parts] for p in part["phases"]
                if p["name"] != "fill"]
        axes[-1, 0].set_xlim(0, max(ends) * 1.01)
        handles = [plt.Rectangle((0, 0), 1, 1, color=PHASE_COLOURS[p]) for p in LEGEND_PHASES]
        labels = list(LEGEND_PHASES)
        if any(program is not None for *_, program in charts):
            handles.append(plt.Rectangle((0, 0), 1, 1, facecolor="grey", **ABOVE_FLOOR))
            labels.append("above its floor")
        top = 1 - 0.75 / height
        figure.suptitle(f"Timeline: {summary.config.text()}", y=1 - 0.12 / height)
        figure.legend(handles, labels, loc="lower center", ncol=8, fontsize="small",
                      frameon=False, bbox_to_anchor=(0.5, top))
        figure.tight_layout(rect=(0, 0, 1, top))
        save(figure, f"timeline_{summary.config.stem()}", tight=False)


PLOTS: list[Callable[[Sequence[Summary], Sequence[Row], Settings, Any, Save], None]] = [
    time_and_ratio, scaling, drift, timelines]


def write_plots(summaries: Sequence[Summary], runs: Sequence[Row],
                settings: Settings) -> Optional[list[str]]:
    """Writes every plot; returns the files written, or None when matplotlib
    is missing."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    written: list[str] = []

    def save(figure: Any, stem: str, tight: bool = True) -> None:
        path = os.path.join(settings.out, stem + ".png")
        if tight:
            figure.tight_layout()
        # Whatever lies outside the axes (a legend below them) is kept.
        figure.savefig(path, dpi=100, bbox_inches="tight" if tight else None)
        plt.close(figure)
        written.append(path)

    for plot in PLOTS:
        plot(summaries, runs, settings, plt, save)
    return written
