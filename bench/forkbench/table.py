"""The sweep's table (standard output and summary.md), its legend, and the
"where the time goes" tables. Adding a column: one (header, cell) pair in
table_columns, and a line in table_legend when it needs explaining."""

import textwrap
from dataclasses import dataclass
from typing import Callable, Optional, Sequence

from .formats import (format_change, format_mib, format_ms, format_ratio, format_spread,
                      format_tree, size_label)
from .model import USAGE_MEDIANS, ProgramStats, Settings, Summary, TimelineEntry, varies
from .stats import INTERVAL_METHOD, NOISE_WARNING
from .floors import calibration, program_entry, stand_in_note
from .machine_costs import MACHINE_ROW
from .timeline import PHASES

# The table fits this many columns; wider, it drops what COMPACT names, in
# turn, and if it still does not fit it takes one row per program.
TABLE_WIDTH = 100
COMPACT = ["cpu ms", "tree MiB", "peak MiB"]
# A column of the table: its header, and its cell of a configuration; of
# the table with one row per program, its cell of a configuration and a
# program.
Column = tuple[str, Callable[[Summary], str]]
LongColumn = tuple[str, Callable[[Summary, str], str]]
# A program's line of a "where the time goes" table: phase, ms, share of
# the path, floor ms (with its peers) or None, alone ms or None.
PhaseLine = tuple[str, float, float, Optional[float], Optional[float]]

# The header and format of each usage median in the wide table.
USAGE_COLUMNS: dict[str, tuple[str, Callable[[float], str]]] = {"wall": ("wall ms", format_ms), "user_s": ("user s", lambda v: f"{v:.3g}"),
                 "sys_s": ("sys s", lambda v: f"{v:.3g}"), "minflt": ("minflt", lambda v: f"{v:.0f}"),
                 "majflt": ("majflt", lambda v: f"{v:.0f}"), "nvcsw": ("vcsw", lambda v: f"{v:.0f}"),
                 "nivcsw": ("ivcsw", lambda v: f"{v:.0f}")}


def config_cell(attribute: str) -> Callable[[Summary], str]:
    """The cell of a dimension of the configuration."""
    return lambda s: str(getattr(s.config, attribute))


def program_cell(name: str, cell: Callable[[ProgramStats], str]) -> Callable[[Summary], str]:
    """The cell of one of name's figures."""
    return lambda s: cell(s.programs[name])


def ratio_cell(name: str, interval: bool) -> Callable[[Summary], str]:
    """The cell of name's ratio to the reference."""
    return lambda s: format_ratio(s.ratios[name], interval=interval)


def usage_cell(key: str, form: Callable[[float], str]) -> Callable[[ProgramStats], str]:
    """The cell of a program's usage median key."""
    return lambda p: form(getattr(p, key))


def table_columns(summaries: Sequence[Summary], settings: Settings, wide: bool,
                  compact: int = 0) -> list[Column]:
    """(header, cell function) pairs; compact drops the first compact of
    COMPACT to fit TABLE_WIDTH."""
    names = settings.names()
    dropped = set(COMPACT[:compact]) if not wide else set()
    columns: list[Column] = [("size", lambda s: size_label(s.config.size)),
                             ("depth", lambda s: str(s.config.depth))]
    for attribute, header in (("min_size", "min"), ("seed", "seed")):
        if wide or varies(summaries, attribute):
            columns.append((header, config_cell(attribute)))
    if wide or varies(summaries, "cpus"):
        columns.append(("cpus", lambda s: str(s.config.cpus.count)))
    if wide:
        columns.append(("runs", lambda s: "/".join(str(s.programs[n].runs) for n in names)))

    def per_program(header: str, cell: Callable[[ProgramStats], str]) -> None:
        for name in names:
            columns.append((header.format(name=name), program_cell(name, cell)))

    for name in names:
        columns.append((f"{name} ms", program_cell(name, lambda p: format_ms(p.median))))
        columns.append(("±", program_cell(name, lambda p: format_spread(p.iqr))))
        if wide:
            columns.append((f"{name} min-max", program_cell(name, lambda p: "-".join(
                format_ms(getattr(p, k)) for k in ("min", "max")))))
    for name in names:
        if name != settings.reference:
            columns.append((f"{name}/{settings.reference}",
                            ratio_cell(name, "intervals" not in dropped)))
    if settings.baseline:
        columns.append(("vs baseline", lambda s: "/".join(
            format_change(s.baseline[n], "intervals" not in dropped) if n in s.baseline else "-"
            for n in names)))
    if "peak MiB" not in dropped:
        columns.append(("peak MiB", lambda s: "/".join(format_mib(s.programs[n].peak_kib)
                                                     for n in names)))
    if "tree MiB" not in dropped:
        columns.append(("tree MiB", lambda s: "/".join(format_tree(s.programs[n])
                                                     for n in names)))
    if "cpu ms" not in dropped:
        columns.append(("cpu ms", lambda s: "/".join(
            format_ms(s.programs[n].user_s + s.programs[n].sys_s) for n in names)))
    if wide:
        for key in USAGE_MEDIANS:
            header, form = USAGE_COLUMNS[key]
            per_program("{name} " + header, usage_cell(key, form))
        columns.append(("others", lambda s: "-" if s.interference is None
                        else f"{100 * s.interference:.0f}%"))
    columns.append(("flags", lambda s: ",".join(flag.replace(" ", ":") for flag in s.flags)))
    return columns


def render(summaries: Sequence[Summary], columns: Sequence[Column]) -> list[str]:
    rows = [[header for header, _ in columns]]
    rows += [[cell(s) for _, cell in columns] for s in summaries]
    widths = [max(len(row[i]) for row in rows) for i in range(len(columns))]
    return ["  ".join(cell.rjust(width) for cell, width in zip(row, widths)).rstrip()
            for row in rows]


def long_columns(summaries: Sequence[Summary], settings: Settings) -> list[LongColumn]:
    """(header, cell function of a summary and a program) pairs of the table
    with one row per program and configuration: every figure of the one-row
    table, each ratio with its interval, in a width that does not grow with
    the number of programs."""
    def first(cell: Callable[[Summary], str]) -> Callable[[Summary, str], str]:
        # Shown on a configuration's first row only.
        return lambda s, name: cell(s) if name == settings.names()[0] else ""

    columns: list[LongColumn] = [("size", first(lambda s: size_label(s.config.size))),
                                 ("depth", first(lambda s: str(s.config.depth)))]
    for attribute, header in (("min_size", "min"), ("seed", "seed")):
        if varies(summaries, attribute):
            columns.append((header, first(config_cell(attribute))))
    if varies(summaries, "cpus"):
        columns.append(("cpus", first(lambda s: str(s.config.cpus.count))))
    columns += [("program", lambda s, name: name),
                ("ms", lambda s, name: format_ms(s.programs[name].median)),
                ("±", lambda s, name: format_spread(s.programs[name].iqr)),
                (f"ratio to {settings.reference}", lambda s, name: "-" if name not in s.ratios
                 else format_ratio(s.ratios[name]))]
    if settings.baseline:
        columns.append(("vs baseline", lambda s, name: format_change(s.baseline[name])
                        if name in s.baseline else "-"))
    columns += [("peak MiB", lambda s, name: format_mib(s.programs[name].peak_kib)),
                ("tree MiB", lambda s, name: format_tree(s.programs[name])),
                ("cpu ms", lambda s, name: format_ms(s.programs[name].user_s +
                                                     s.programs[name].sys_s))]
    return columns


def render_long(summaries: Sequence[Summary], settings: Settings) -> list[str]:
    """The rows of each configuration, then its flags on a line of their own."""
    columns = long_columns(summaries, settings)
    rows = [[header for header, _ in columns]]
    flags: dict[int, str] = {}
    for summary in summaries:
        rows += [[cell(summary, name) for _, cell in columns] for name in settings.names()]
        if summary.flags:
            flags[len(rows) - 1] = "flags: " + ", ".join(f.replace(" ", ":") for f in summary.flags)
    widths = [max(len(row[i]) for row in rows) for i in range(len(columns))]
    align = [str.ljust if header == "program" else str.rjust for header, _ in columns]
    indent = " " * (sum(widths[:columns.index(next(c for c in columns if c[0] == "program"))]) +
                    2 * [c[0] for c in columns].index("program"))
    lines: list[str] = []
    for index, row in enumerate(rows):
        lines.append("  ".join(how(cell, width) for cell, width, how in zip(row, widths, align))
                     .rstrip())
        if index in flags:
            lines.append(indent + flags[index])
    return lines


def per_program_legend(legend: Sequence[str], settings: Settings) -> list[str]:
    """The legend of a table with one row per program: its figures are each
    program's own, not a list of all of them."""
    names = "/".join(settings.names())
    ref = settings.reference
    return [line.replace(f"NAME/{ref}: ratio of medians", f"ratio to {ref}: median over {ref}'s")
            .replace(f"; MiB {names}", "; MiB").replace(f"; ms {names}", "; ms")
            .replace(f"baseline's, {names};", "baseline's;") for line in legend]


def fitting(summaries: Sequence[Summary], settings: Settings,
            wide: bool) -> tuple[list[str], int, bool]:
    """The table's lines, how many of COMPACT it dropped to fit, and whether
    it took one row per program (when even without them a row per
    configuration is wider than TABLE_WIDTH)."""
    for compact in range(len(COMPACT) + 1):
        lines = render(summaries, table_columns(summaries, settings, wide, compact))
        if wide or max(len(line) for line in lines) <= TABLE_WIDTH:
            return lines, compact, False
    return render_long(summaries, settings), 0, True


def format_table(summaries: Sequence[Summary], settings: Settings, wide: bool = False) -> str:
    lines, compact, long = fitting(summaries, settings, wide)
    dropped = COMPACT[:compact]
    notice = []
    if dropped:
        shown = ", ".join(name.split()[0] for name in dropped)
        notice = [f"(not shown, to fit {TABLE_WIDTH} columns: {shown}; --wide shows them)"]
    legend = table_legend(summaries, settings, wide, dropped)
    if long:
        legend = per_program_legend(legend, settings)
        legend.append(f"one row per program, to fit {TABLE_WIDTH} columns (--wide: one row per "
                      "configuration)")
    return "\n".join(legend + lines + notice) + "\n"


def run_counts(summaries: Sequence[Summary]) -> str:
    counts = [stats.runs for s in summaries for stats in s.programs.values()]
    low, high = min(counts), max(counts)
    return str(low) if low == high else f"{low} to {high}"


def table_legend(summaries: Sequence[Summary], settings: Settings, wide: bool,
                 dropped: Sequence[str] = ()) -> list[str]:
    """The lines above the table: what its shown columns mean and what is
    fixed."""
    names = "/".join(settings.names())
    fixed: list[str] = []
    if not wide:
        for attribute in ("min_size", "seed", "cpus"):
            if summaries and not varies(summaries, attribute):
                fixed.append(f"{attribute} {summaries[0].config.value(attribute)}")
    interval = "" if "intervals" in dropped else f" ({INTERVAL_METHOD})"
    unknown = any(stats.iqr is None for s in summaries for stats in s.programs.values())
    legend = [f"ms: median sort time of {run_counts(summaries) if summaries else 0} runs per "
              f"program (at least {settings.repetitions} and {settings.min_time:g} s)",
              "±: interquartile range / median, the measure of the noisy flag "
              f"(above {NOISE_WARNING:.0%})" +
              ("; -: fewer than 4 runs" if unknown else ""),
              f"NAME/{settings.reference}: ratio of medians{interval}"]
    if any(s.walls for s in summaries):
        legend.append("  whole run (verdicts): that ratio of the runs' wall times (fork to "
                      "reaping)")
    drifts = [max((r.drift for r in s.ratios.values()), default=1.0) for s in summaries
              if s.probe is not None]
    if drifts and "intervals" not in dropped:
        legend.append("  drift: how far the machine moved (probe, runs' halves, others' share): "
                      f"up to {max(drifts):.2f}x")
    if settings.baseline:
        legend.append(f"vs baseline: median over the baseline's, {names} (interval allowing for the "
                      "probe's change)")
        legend.append(f"  + slower, - faster: the interval excludes 1, the change beyond "
                      f"±{settings.noise:.0%} however the machine moved")
        if settings.baseline.control is not None:
            legend.append(f"  {settings.baseline.control}: the control (its files unchanged), "
                          "never marked: its change is the machine's")
    if "peak MiB" not in dropped:
        legend.append(f"peak: largest process's peak RSS; MiB {names}")
    if "tree MiB" not in dropped:
        sampled = (f"{settings.memory_runs} memory run(s), samples ≤{settings.sample_ms:g} ms apart"
                   if settings.sample_ms > 0 and settings.memory_runs > 0 else "not sampled")
        figures = [stats for s in summaries for stats in s.programs.values()]
        unsampled = sampled != "not sampled" and any(stats.tree_kib is None for stats in figures)
        legend.append(f"tree: summed Pss at its peak, {sampled}; MiB {names}")
        if any(stats.tree_floored() for stats in figures):
            legend.append("tree ≥: the largest process's peak, which no sample reached "
                          "(a tree holds at least that)")
        if unsampled:
            legend.append("tree -: no sample (each memory run ended before its first sample)")
    if "cpu ms" not in dropped:
        legend.append(f"cpu: median user + system CPU time of the run's tree; ms {names}")
    if fixed:
        legend.append("fixed: " + ", ".join(fixed))
    return legend


def format_markdown(summaries: Sequence[Summary], settings: Settings) -> str:
    columns = table_columns(summaries, settings, wide=False) if summaries else []
    if not columns:
        return ""
    from .verdict import gate_line, verdict_lines
    gate = gate_line(settings, summaries)
    lines = [f"**{gate}**", ""] if gate is not None else []
    lines += [f"- {line}" for line in verdict_lines(summaries, settings.reference)] + [""]
    lines += ["| " + " | ".join(header for header, _ in columns) + " |",
              "|" + "---|" * len(columns)]
    lines += ["| " + " | ".join(cell(s) for _, cell in columns) + " |" for s in summaries]
    timed = [summary for summary in summaries if summary.timeline]
    if timed:
        # What the figures mean, once above every configuration's table.
        lines += ["", f"Where the time goes: {TIME_GOES_NOTE}."]
    for summary in timed:
        if summary.timeline:
            lines += ["", f"Where the time goes, {summary.config.text()}:", "",
                      "| " + " | ".join(TIME_GOES_HEADERS) + " |",
                      "|" + "---|" * len(TIME_GOES_HEADERS)]
            lines += ["| " + " | ".join(cells) + " |" for cells in time_goes_cells(summary)]
            notes = time_goes_notes(summary)
            if notes:
                lines += [""] + [note.replace(STAND_IN_MARK, "\\" + STAND_IN_MARK, 1)
                                 for note in notes]
    return "\n".join(lines) + "\n"


TIME_GOES_NOTE = ("the sort's critical path, median of the traced runs; floor: the same work with "
                  "the peers a tree gives it at once on these CPUs, alone: by itself, contention: "
                  "floor over alone; held: the floor of the work the path holds of that phase (a "
                  "walk may hold part of a piece of work, or parts of two), x held: ms over "
                  "held, ! below 0.95; the total's is the distance, the path over the larger of its floor and the floor of all "
                  "the tree's work on the CPUs (the root's merge, which follows the rest, whole, "
                  "the rest shared; which binds: path or CPUs), with its 95% interval over the "
                  "runs, widened by how far their earlier and later halves lie apart: 1 is what "
                  "the machine allows")
TIME_GOES_HEADERS = ("program", "phase", "ms", "share", "floor ms", "alone ms", "contention",
                     "held ms", "x held")
# The mark of a figure whose floor is a stand-in, explained under the table.
STAND_IN_MARK = "*"
# The mark of a phase below its floor.
BELOW_MARK = "!"


@dataclass
class TimeGoesRow:
    """A program's lines of a "where the time goes" table: (phase, ms, share
    of the path, floor ms or None, alone ms or None) for every phase that
    took time or has a floor, the path's total ms, its floor ms (the larger
    of the path's and the CPUs') and distance (None without floors), its
    trace file, why its transfer floor is a stand-in (None when it is the
    program's own mechanism), the distance's interval, the CPUs' floor and
    which binds, the phases below their floor and why there is no
    distance."""
    name: str
    phases: list[PhaseLine]
    total_ms: float
    floor_ms: Optional[float]
    distance: Optional[float]
    trace: str
    stand_in: Optional[str] = None
    interval: Optional[tuple[float, float]] = None
    cpu_ms: Optional[float] = None
    binds: Optional[str] = None
    below: tuple[str, ...] = ()
    no_distance: Optional[str] = None
    label: str = ""
    held_ms: Optional[dict[str, float]] = None
    # What the machine added beyond the warm floors (idle CPUs woken, new
    # memory), and the program's own distance with its interval.
    machine_ms: Optional[float] = None
    own_distance: Optional[float] = None
    own_interval: Optional[tuple[float, float]] = None


def time_goes_rows(summary: Summary) -> list[TimeGoesRow]:
    """The rows of a configuration's "where the time goes" table, for every
    view of it (the text table, summary.md, report.html)."""
    rows: list[TimeGoesRow] = []
    for name, entry in (summary.timeline or {}).items():
        seconds = entry["seconds"]
        floors = entry.get("floors")
        alone = entry.get("floors_alone")
        total = sum(seconds.values())
        phases: list[PhaseLine] = []
        for phase in PHASES:
            floor = None if floors is None else floors.get(phase)
            by_itself = None if alone is None else alone.get(phase)
            if seconds.get(phase, 0.0) > 0 or floor:
                phases.append((phase, 1000 * seconds.get(phase, 0.0),
                               seconds.get(phase, 0.0) / total if total else 0.0,
                               None if floor is None else 1000 * floor,
                               None if by_itself is None else 1000 * by_itself))
        stand_in = None
        if floors is not None and floors.get("transfer"):
            stand_in = stand_in_note(program_entry(entry.get("label", "")))
        floor_ms = None if floors is None else 1000 * sum(floors.values())
        cpu = entry.get("cpu_floor")
        if floor_ms is not None and cpu is not None:
            floor_ms = max(floor_ms, 1000 * cpu)
        interval = entry.get("interval")
        rows.append(TimeGoesRow(name, phases, 1000 * total, floor_ms,
                                entry.get("distance"), entry.get("trace", ""), stand_in,
                                None if interval is None else (interval[0], interval[1]),
                                None if cpu is None else 1000 * cpu, entry.get("binds"),
                                tuple(entry.get("below", ())), entry.get("no_distance"),
                                entry.get("label", ""),
                                None if "held" not in entry else
                                {phase: 1000 * value for phase, value in entry["held"].items()},
                                *own_parts(entry)))
    return rows


def own_parts(entry: TimelineEntry) -> tuple[Optional[float], Optional[float],
                                             Optional[tuple[float, float]]]:
    """(machine ms, own distance, its interval) of an entry, None where the
    floors measured no machine's costs."""
    own = entry.get("own_distance")
    interval = entry.get("own_interval")
    if own is None or interval is None:
        return None, None, None
    return (1000 * sum(entry.get("machine", {}).values()), own, (interval[0], interval[1]))


def own_cells(row: TimeGoesRow, mark: str) -> list[list[str]]:
    """The rows under a total where the machine's costs were measured: what
    the machine added beyond the warm floors, and the path against the
    floor with it, whose x floor is the program's own distance; none where
    the machine added nothing, and the two distances are one."""
    if row.machine_ms is None or row.own_distance is None or row.own_interval is None:
        return []
    if row.machine_ms <= 0:
        return []
    floor = "-" if row.floor_ms is None else f"{row.floor_ms + row.machine_ms:.2f}"
    share = f"{row.machine_ms / row.total_ms:.0%}" if row.total_ms else ""
    low, high = row.own_interval
    return [["", MACHINE_ROW, f"{row.machine_ms:.2f}", share, "", "", "", "", ""],
            ["", "the program's own", f"{row.total_ms:.2f}", "", floor, "", "", "",
             f"distance {row.own_distance:.2f} ({low:.2f}-{high:.2f}), the program's own{mark}"]]


def times_floor(ms: float, floor_ms: Optional[float]) -> str:
    return "-" if floor_ms is None or floor_ms <= 0 else f"{ms / floor_ms:.1f}"


def total_cell(row: TimeGoesRow, mark: str) -> str:
    """The total's last cell: the distance, with its interval and what binds
    where the runs give them."""
    if row.no_distance:
        return "no distance"
    if row.distance is None:
        return "-"
    if row.interval is None:
        return f"distance {row.distance:.1f}{mark}"
    low, high = row.interval
    binds = f", bound by the {row.binds}" if row.binds else ""
    return f"distance {row.distance:.2f} ({low:.2f}-{high:.2f}){binds}{mark}"


def time_goes_cells(summary: Summary) -> list[list[str]]:
    """The table's cells, row by row, in the order of TIME_GOES_HEADERS: a
    program's phases, then, where the runs give it, the floor of all its
    work over the CPUs, then its total, whose quotient is named the
    distance. A figure over a stand-in floor carries STAND_IN_MARK, a phase
    below its floor BELOW_MARK (time_goes_notes says why)."""
    cpus = summary.config.cpus.count
    cells: list[list[str]] = []
    for row in time_goes_rows(summary):
        mark = STAND_IN_MARK if row.stand_in else ""
        for index, (phase, ms, share, floor_ms, alone_ms) in enumerate(row.phases):
            # The quotient is over the floor of what the path holds of the
            # phase, which the row shows beside it; without helds (a sweep
            # of before them), the path holds its floor's work.
            held = None if row.held_ms is None or floor_ms is None else row.held_ms.get(phase)
            if held is None:
                held = floor_ms
            times = times_floor(ms, held)
            if phase == "transfer" and times != "-":
                times += mark
            if phase in row.below:
                times += BELOW_MARK
            contention = ("-" if floor_ms is None or not alone_ms else
                          f"{floor_ms / alone_ms:.2f}")
            cells.append([row.name if index == 0 else "", phase, f"{ms:.2f}", f"{share:.0%}",
                          "-" if floor_ms is None else f"{floor_ms:.2f}",
                          "-" if alone_ms is None else f"{alone_ms:.2f}", contention,
                          "-" if held is None else f"{held:.2f}", times])
        if row.cpu_ms is not None:
            cells.append(["", f"work on {cpus} CPUs", "", "", f"{row.cpu_ms:.2f}", "", "", "",
                          ""])
        cells.append(["" if row.phases else row.name, "total", f"{row.total_ms:.2f}", "",
                      "-" if row.floor_ms is None else f"{row.floor_ms:.2f}", "", "", "",
                      total_cell(row, mark)])
        cells += own_cells(row, mark)
    return cells


def time_goes_notes(summary: Summary) -> list[str]:
    """What a reader needs beside the table: why a marked figure's floor is
    a stand-in, which phases are below their floor, why a program has no
    distance, and what the baseline's distance says of the floors."""
    notes: list[str] = []
    for row in time_goes_rows(summary):
        if row.stand_in:
            notes.append(f"{STAND_IN_MARK} {row.name}: {row.stand_in}")
    for row in time_goes_rows(summary):
        if row.below:
            notes.append(f"{BELOW_MARK} {row.name}: {', '.join(row.below)} below 0.95 times "
                         "its floor: that floor is no lower bound here")
        if row.no_distance:
            notes.append(f"{row.name}: no distance: {row.no_distance}")
        entry = (summary.timeline or {}).get(row.name)
        ran = None if entry is None else entry.get("floors_depth")
        if ran is not None:
            notes.append(f"{row.name}: its tree stopped at depth {ran}, where its ranks did (its "
                         f"last ranks sort what deeper levels would have): its floors are those "
                         f"of a tree of depth {ran}")
        if row.label == "std" and row.distance is not None and row.interval is not None:
            off = calibration(row.distance, *row.interval)
            notes.append(f"calibration: {off}" if off else
                         f"calibration: std's distance {row.distance:.2f} "
                         f"({row.interval[0]:.2f}-{row.interval[1]:.2f}) holds 1")
    return notes + machine_notes(summary)


def machine_notes(summary: Summary) -> list[str]:
    """What the machine's row and the program's own distance are, where a
    program has them."""
    if not any(row.own_distance is not None for row in time_goes_rows(summary)):
        return []
    return [f"{MACHINE_ROW}: what this machine added to the path beyond its warm floors, "
            "read from each run's trace: parents woken on CPUs idle while they waited, right "
            "children forked onto CPUs idle since the machine last worked, memory new to the "
            "run first touched after the pause the runs leave; the program's own distance "
            "holds the path against the floor with them (what a better program could take "
            "off), the total's against the warm floor alone"]


def format_time_goes(summaries: Sequence[Summary]) -> str:
    """The "where the time goes" tables of the configurations that have one."""
    lines: list[str] = []
    for summary in summaries:
        if not summary.timeline:
            continue
        lines.append(f"where the time goes: {summary.config.text()}")
        if len(lines) == 1:
            # What the figures mean, said above the first table only.
            lines += textwrap.wrap(f"({TIME_GOES_NOTE})", TABLE_WIDTH)
        rows = [list(TIME_GOES_HEADERS)] + time_goes_cells(summary)
        for row in rows:
            if row[1] == MACHINE_ROW:
                # Named whole in the note under the table: whole here, it
                # would widen the phase column past TABLE_WIDTH.
                row[1] = MACHINE_ROW.split(":")[0]
        if any(row[-1].endswith(STAND_IN_MARK) for row in rows):
            # Marked or not, the figures keep their decimal points in line.
            for row in rows[1:]:
                if not row[-1].endswith(STAND_IN_MARK):
                    row[-1] += " "
        # A total's distance, with its interval and its bound, goes on a line
        # of its own under the total: in the last column it would widen the
        # whole table past TABLE_WIDTH.
        distances = {index: row[-1].strip() for index, row in enumerate(rows)
                     if row[-1].lstrip().startswith("distance")}
        for index in distances:
            rows[index][-1] = ""
        widths = [max(len(row[i]) for row in rows) for i in range(len(TIME_GOES_HEADERS))]
        for index, row in enumerate(rows):
            lines.append("  ".join(cell.ljust(width) if i < 2 else cell.rjust(width)
                                   for i, (cell, width) in enumerate(zip(row, widths))).rstrip())
            if index in distances:
                lines.append(" " * (widths[0] + 2) + distances[index])
        for note in time_goes_notes(summary):
            lines += textwrap.wrap(note, TABLE_WIDTH, subsequent_indent="  ")
    return "\n".join(lines) + "\n" if lines else ""
