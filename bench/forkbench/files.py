"""The output folder: runs.csv and runs.json (every counted run),
summary.csv, summary.json and summary.md (rewritten as configurations
complete), and at the end report.html, one self-contained page of
everything."""

import base64
import csv
import fcntl
import html
import io
import json
import os
import time
from typing import Any, Mapping, Optional, Sequence

from .machine import format_state
from .model import RUN_FIELDS, SCHEMA, STAT_FIELDS, Failure, Settings, Summary
from .plots import OWN_PLOTS
from .formats import (format_change, format_mib, format_ms, format_ratio, format_spread,
                      format_tree, size_label)
from .table import (TIME_GOES_HEADERS, TIME_GOES_NOTE, format_markdown, format_table,
                    format_time_goes, per_program_legend, table_legend, time_goes_cells,
                    time_goes_notes, time_goes_rows)
from .verdict import configuration_label, gate_line, verdict_lines

# The last chunk of every whole PNG file.
PNG_END = b"IEND\xaeB`\x82"
OWN_FILES = ("runs.csv", "runs.json", "summary.csv", "summary.json", "summary.md",
             "report.html")


def summary_fields(settings: Settings) -> list[str]:
    fields = ["size", "depth", "min_size", "seed", "cpus", "affinity", "rounds", "interference"]
    for name in settings.names():
        fields += [f"{name}_{key}" for key in STAT_FIELDS]
    for name in settings.names():
        if name != settings.reference:
            stem = f"{name}_over_{settings.reference}"
            fields += [stem, f"{stem}_low", f"{stem}_high"]
    if settings.baseline:
        fields += [f"{name}_over_baseline" for name in settings.names()]
    return fields + ["flags"]


def flat_summary(summary: Summary, settings: Settings) -> dict[str, object]:
    c = summary.config
    row: dict[str, object] = {"size": c.size, "depth": c.depth, "min_size": c.min_size, "seed": c.seed,
           "cpus": c.cpus.count, "affinity": c.cpus.affinity, "rounds": summary.rounds,
           "interference": summary.interference}
    for name, stats in summary.programs.items():
        for key in STAT_FIELDS:
            row[f"{name}_{key}"] = getattr(stats, key)
    for name, ratio in summary.ratios.items():
        stem = f"{name}_over_{settings.reference}"
        row.update({stem: ratio.ratio, f"{stem}_low": ratio.low, f"{stem}_high": ratio.high})
    if settings.baseline:
        for name in settings.names():
            change = summary.baseline.get(name)
            row[f"{name}_over_baseline"] = change.ratio if change else None
    row["flags"] = " ".join(summary.flags)
    return row


class FolderInUse(Exception):
    """Another sweep holds the output folder."""


def hold_folder(folder: str) -> int:
    """Makes the output folder and locks it for the sweep's life: an
    exclusive flock on the folder itself, which leaves nothing in it and
    which the kernel drops however the tool ends. Returns the descriptor
    that holds it (closed on exec: no run inherits it); raises FolderInUse
    when another sweep holds it."""
    os.makedirs(folder, exist_ok=True)
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        raise FolderInUse(folder) from None
    return fd


class OutputError(Exception):
    """A file of the output folder could not be written: the message names
    it and says why. The files written before it stay whole."""


def output_error(path: str, error: Exception) -> OutputError:
    reason = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
    return OutputError(f"cannot write {path}: {reason}")


def write_atomically(path: str, text: str) -> None:
    """Replaces path with text whole, or leaves it as it was and raises
    OutputError; no temporary file is left either way."""
    temporary = f"{path}.tmp-{os.getpid()}"
    try:
        with open(temporary, "w", encoding="utf-8", newline="") as out:
            out.write(text)
        os.replace(temporary, path)
    except (OSError, UnicodeError) as error:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise output_error(path, error) from None


def csv_text(fields: Sequence[str], rows: Sequence[dict[str, object]], header: bool) -> str:
    text = io.StringIO()
    writer = csv.DictWriter(text, fieldnames=fields)
    if header:
        writer.writeheader()
    writer.writerows(rows)
    return text.getvalue()


def append_whole(fd: int, path: str, text: str, size: int) -> int:
    """Appends text to the file of fd, which holds size bytes; returns its
    new size. When the text cannot be written whole (a full filesystem),
    cuts the file back to size and raises OutputError."""
    encoded = text.encode()
    data = memoryview(encoded)
    try:
        while data:
            data = data[os.write(fd, data):]
    except OSError as error:
        try:
            os.ftruncate(fd, size)
            os.lseek(fd, size, os.SEEK_SET)
        except OSError:
            pass
        raise output_error(path, error) from None
    return size + len(encoded)


def remove_partial_plots(folder: str) -> None:
    """Removes each picture of this tool's names in folder that is not a
    whole PNG (a write that failed midway); the sweep made every one of
    them, having removed the earlier ones first."""
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        if not OWN_PLOTS.fullmatch(name):
            continue
        path = os.path.join(folder, name)
        try:
            with open(path, "rb") as source:
                source.seek(max(0, os.fstat(source.fileno()).st_size - len(PNG_END)))
                whole = source.read() == PNG_END
            if not whole:
                os.unlink(path)
        except OSError:
            pass


class Writer:
    """The output folder: runs.csv grows by the rows of each configuration
    as it completes, and the summaries are rewritten as configurations
    complete (at most every two seconds, and at the end)."""

    def __init__(self, settings: Settings, context: dict[str, Any]) -> None:
        self.settings, self.context = settings, context
        self.runs: list[dict[str, object]] = []
        self.summaries: list[Summary] = []
        self.failures: list[Failure] = []
        self.not_run: list[str] = []  # configurations --max-time left out
        self.written_at = 0.0
        self.write_seconds = 0.0
        self.runs_path = os.path.join(settings.out, "runs.csv")
        self.runs_fd = -1
        try:
            os.makedirs(settings.out, exist_ok=True)
            for name in os.listdir(settings.out):
                if name in OWN_FILES or OWN_PLOTS.fullmatch(name):
                    os.unlink(os.path.join(settings.out, name))
            self.runs_fd = os.open(self.runs_path,
                                   os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
        except OSError as error:
            raise output_error(getattr(error, "filename", None) or settings.out, error) from None
        # runs.csv holds whole rows only: each append that fails is cut back.
        try:
            self.runs_size = append_whole(self.runs_fd, self.runs_path,
                                          csv_text(RUN_FIELDS, [], header=True), 0)
            self.write_summaries()
        except OutputError:
            self.close()
            raise

    def add_summary(self, summary: Summary, rows: Sequence[dict[str, object]]) -> None:
        """Takes a completed configuration; OutputError when its rows cannot
        be added to runs.csv whole (it is not taken then) or the summaries
        cannot be rewritten."""
        self.runs_size = append_whole(self.runs_fd, self.runs_path,
                                      csv_text(RUN_FIELDS, rows, header=False), self.runs_size)
        self.runs.extend(rows)
        self.summaries.append(summary)
        self.maybe_write()

    def add_failure(self, config: str, message: str) -> None:
        self.failures.append({"config": config, "message": message})
        self.maybe_write()

    def maybe_write(self) -> None:
        # Rewriting everything costs time in proportion to what is done;
        # the interval grows with it, so a long sweep is not quadratic.
        spent = self.write_seconds * 20
        if time.monotonic() - self.written_at >= max(2.0, spent):
            self.write_summaries()

    def write_summaries(self) -> None:
        started = time.monotonic()
        out = self.settings.out
        rows = [flat_summary(s, self.settings) for s in self.summaries]
        write_atomically(os.path.join(out, "summary.csv"),
                         csv_text(summary_fields(self.settings), rows, header=True))
        write_atomically(os.path.join(out, "summary.json"), json.dumps(
            {"schema": SCHEMA, "context": self.context,
             "summary": [s.to_json() for s in self.summaries],
             "failures": self.failures, "not_run": self.not_run}, indent=1) + "\n")
        write_atomically(os.path.join(out, "summary.md"),
                         format_markdown(self.summaries, self.settings))
        self.written_at = time.monotonic()
        self.write_seconds = self.written_at - started

    def finish(self, load_after: Optional[float]) -> None:
        self.context["load_after"] = load_after
        self.close()
        write_atomically(os.path.join(self.settings.out, "runs.json"),
                         json.dumps(self.runs, indent=1) + "\n")
        self.write_summaries()

    def close(self) -> None:
        if self.runs_fd >= 0:
            os.close(self.runs_fd)
            self.runs_fd = -1


PAGE_STYLE = (
    "body{font-family:sans-serif;margin:1.5em auto;max-width:1280px;padding:0 1em;"
    "line-height:1.4}"
    "table{border-collapse:collapse;margin:.5em 0 1.5em}"
    "th,td{padding:.15em .6em;border-bottom:1px solid #ddd;text-align:left;"
    "vertical-align:top}"
    "td.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}"
    "tr.first td{border-top:2px solid #999}"
    ".flag{color:#a40;font-size:90%}"
    "img{max-width:100%;height:auto;display:block;margin:1em 0}"
    "figcaption{font-size:90%;color:#555}"
    "code{background:#f4f4f4;padding:0 .2em}"
    ".gate{font-weight:bold}"
    "details{margin:.3em 0}summary{cursor:pointer;font-weight:bold;padding:.2em 0}"
    "details[open]>summary{margin-bottom:.3em}"
    "ul.contents{columns:1}")


def cell(text: str, number: bool = False, extra: str = "") -> str:
    kind = ' class="n"' if number else ""
    return f"<td{kind}{extra}>{html.escape(text)}</td>"


def results_table(summaries: Sequence[Summary], settings: Settings) -> list[str]:
    """One HTML table of configurations, a row per program: numbers aligned,
    every ratio with its interval, the configuration's flags."""
    names = settings.names()
    sampling = settings.sample_ms > 0 and settings.memory_runs > 0
    head = ["size", "depth", "program", "ms", "±", f"ratio to {settings.reference} (95%)"]
    if settings.baseline:
        head.append("vs baseline")
    head += ["peak MiB", "tree MiB", "cpu ms", "flags"]
    rows = ["<table>", "<tr>" + "".join(f"<th>{html.escape(h)}</th>" for h in head) + "</tr>"]
    for summary in summaries:
        for index, name in enumerate(names):
            stats = summary.programs[name]
            first = index == 0
            cells = [cell(size_label(summary.config.size) if first else "", True),
                     cell(str(summary.config.depth) if first else "", True),
                     cell(name), cell(format_ms(stats.median), True),
                     cell(format_spread(stats.iqr), True),
                     cell(format_ratio(summary.ratios[name]) if name in summary.ratios else "-",
                          True)]
            if settings.baseline:
                change = summary.baseline.get(name)
                cells.append(cell(format_change(change) if change else "-", True))
            tree = format_tree(stats) if stats.tree_kib is not None or not sampling else "no sample"
            cells += [cell(format_mib(stats.peak_kib), True), cell(tree, True),
                      cell(format_ms(stats.user_s + stats.sys_s), True)]
            flags = ", ".join(flag.replace(" ", ":") for flag in summary.flags) if first else ""
            cells.append(f'<td class="flag">{html.escape(flags)}</td>')
            row_class = ' class="first"' if first else ""
            rows.append(f"<tr{row_class}>" + "".join(cells) + "</tr>")
    return rows + ["</table>"]


# How to open a trace file, beside every "where the time goes" table: a
# viewer that needs no network first, and where the links point.
TRACE_HELP = (
    "<p>The last column of each table links each program's trace file (Trace Event Format): of "
    "its traced runs, the one whose critical path is nearest their median. To open one with "
    "no network, use <a href=\"https://github.com/jlfwong/speedscope\">speedscope</a> from npm "
    "(Node.js): <code>npx --yes speedscope timelines/FILE.json</code> in this folder (--yes: "
    "npx asks before it fetches a package, and where npm is set not to ask it refuses), or "
    "<code>npm install -g speedscope</code> once and then <code>speedscope FILE.json</code>; it "
    "opens the trace in your browser from files on this machine, one process at a time "
    "(<kbd>n</kbd> and <kbd>p</kbd> step through them, each from its own start). The picture "
    "<code>timeline_*.png</code> in each block lays the same runs' processes on one time axis. "
    "Online, "
    "<a href=\"https://ui.perfetto.dev\">Perfetto</a> opens the same file (Open trace file).</p>"
    "<p>The links are relative to this page: they hold while report.html stays in its folder "
    "beside <code>timelines/</code>, and moving or copying the whole folder keeps them; a copy "
    "of report.html alone keeps its tables and pictures but not the traces.</p>")


def which_run(entry: Mapping[str, Any]) -> str:
    """" (run 2 of 5)": which traced run a trace file holds, where known."""
    run, runs = entry.get("trace_run"), entry.get("runs")
    return f" (run {run} of {runs})" if run and runs else ""


def time_goes_id(summary: Summary) -> str:
    """The anchor of a configuration's "where the time goes" block."""
    return f"time-{summary.config.stem()}"


def time_goes_help() -> list[str]:
    """What every "where the time goes" block's figures mean and how to
    open its traces, said once above them all."""
    return [f"<p>{html.escape(TIME_GOES_NOTE[0].upper() + TIME_GOES_NOTE[1:])}.</p>",
            TRACE_HELP]


def embedded(path: str) -> str:
    """A picture inside the page, with its file name under it."""
    with open(path, "rb") as source:
        data = base64.b64encode(source.read()).decode()
    name = os.path.basename(path)
    return (f'<figure><img alt="{html.escape(name)}" src="data:image/png;base64,{data}">'
            f"<figcaption>{html.escape(name)}</figcaption></figure>")


def time_goes_table(summary: Summary, settings: Settings,
                    picture: Optional[str] = None) -> list[str]:
    """Where a configuration's sort time went, per program and phase, with
    the floors, a link to each trace file and its timeline picture, in a
    block that folds (closed at first: a sweep of many configurations would
    make a page too long to find one in)."""
    rows = [f'<details id="{time_goes_id(summary)}"><summary>Where the time goes, '
            f"{html.escape(summary.config.text())}</summary>", "<table>",
            "<tr>" + "".join(f"<th>{html.escape(h)}</th>" for h in TIME_GOES_HEADERS) +
            "<th>trace</th></tr>"]
    traces = {row.name: row.trace for row in time_goes_rows(summary)}
    for cells in time_goes_cells(summary):
        link = ""
        if cells[0]:
            target = html.escape(traces[cells[0]])
            link = (f'<a href="{target}" title="{target}">{html.escape(cells[0])}.json</a>'
                    f"{html.escape(which_run((summary.timeline or {}).get(cells[0], {})))}")
        row_class = ' class="first"' if cells[0] else ""
        rows.append(f"<tr{row_class}>" + cell(cells[0]) + cell(cells[1]) +
                    "".join(cell(text, True) for text in cells[2:]) + f"<td>{link}</td></tr>")
    rows.append("</table>")
    rows += [f"<p>{html.escape(note)}</p>" for note in time_goes_notes(summary)]
    if picture is not None:
        rows.append(embedded(picture))
    return rows + ["</details>"]


def contents(summaries: Sequence[Summary], sections: Sequence[str]) -> list[str]:
    """The page's contents: its sections, and under "Where the time goes" a
    link to each configuration's block."""
    items = []
    for section in sections:
        anchor = section.lower().replace(" ", "-")
        item = f'<li><a href="#{anchor}">{html.escape(section)}</a>'
        if section == "Where the time goes":
            item += ": " + ", ".join(
                f'<a href="#{time_goes_id(s)}">{html.escape(configuration_label(s, summaries))}'
                "</a>" for s in summaries if s.timeline)
        items.append(item + "</li>")
    return ['<nav><ul class="contents">'] + items + ["</ul></nav>"]


def heading(section: str) -> str:
    """A section's heading, with the anchor the contents link to."""
    return f'<h2 id="{section.lower().replace(" ", "-")}">{html.escape(section)}</h2>'


def format_load(load: float | None) -> str:
    """A load average as people write it: two digits below 10 (4.6, 0.05),
    whole numbers above (469)."""
    if load is None:
        return "unknown"
    return f"{load:.2g}" if load < 10 else f"{load:.0f}"


def format_memory(text: str | None) -> str:
    """/proc/meminfo's "24678064 kB" in GiB; anything else as it is."""
    fields = (text or "").split()
    if len(fields) == 2 and fields[0].isdigit() and fields[1] == "kB":
        return f"{int(fields[0]) / 1024 ** 2:.1f} GiB"
    return text or "unknown"


def format_build(build: dict[str, str] | str) -> str:
    """A program's build (machine.build_of) as fields a reader scans:
    build type, compiler, flags, FORKSORT_TUNED."""
    if not isinstance(build, dict):
        return str(build)
    return (f"{build.get('build_type', 'unknown')} build; compiler "
            f"{build.get('compiler', 'unknown')}; flags {build.get('flags', 'unknown')}; "
            f"FORKSORT_TUNED {build.get('tuned', 'unknown')}")


def context_rows(context: dict[str, Any]) -> list[tuple[str, str]]:
    """The Context section's (heading, text) rows: the machine, its state and
    load, each program's command and its build (one row for all of them when
    they share one)."""
    date = context["date"].replace("T", " ").replace("+00:00", " UTC")
    rows = [("date", date),
            ("machine", f"{context['cpu']}, {format_memory(context['memory'])}, kernel "
                        f"{context['kernel']}"),
            ("CPUs", f"{context['usable_cpus']} usable ({context['tool_affinity']}) of "
                     f"{context['online_cpus']} online"),
            ("state", format_state(context["machine_state"])),
            ("load", f"{format_load(context['load_before'])} before, "
                     f"{format_load(context['load_after'])} after (1-minute load average)")]
    programs = context["programs"]
    builds = {format_build(program["build"]) for program in programs.values()}
    for name, program in programs.items():
        rows.append((f"program {name}", program["command"]))
        if len(builds) > 1:
            rows.append((f"build of {name}", format_build(program["build"])))
    if len(builds) == 1:
        rows.append(("build", f"{builds.pop()} (every program)"))
    return rows


def write_report(writer: "Writer", pictures: list[str], notes: list[str]) -> None:
    """report.html: its contents, the verdicts, then a section per
    configuration group (min_size, seed and CPUs) with its verdicts and its
    table; where each configuration's time went, in a block that folds with
    its timeline picture, under one explanation; the warnings and failures,
    the machine, and every other picture inside the page itself, so that it
    reads offline and travels as one file."""
    settings = writer.settings
    context = writer.context
    timed = [summary for summary in writer.summaries if summary.timeline]
    pictured = {f"timeline_{summary.config.stem()}.png": summary for summary in timed}
    timelines = {pictured[os.path.basename(path)].config.key(): path for path in pictures
                 if os.path.basename(path) in pictured}
    plots = [path for path in pictures if path not in timelines.values()]
    warnings = [f"{s.config.text()}: {'; '.join(s.warnings)}" for s in writer.summaries
                if s.warnings] + [f"FAILED {f['config']}: {f['message']}"
                                  for f in writer.failures] + list(notes)
    if writer.not_run:
        warnings.append(f"--max-time: not run: {'; '.join(writer.not_run)}")
    sections = (["Verdicts", "Results"] * bool(writer.summaries) +
                ["Where the time goes"] * bool(timed) + ["Warnings"] * bool(warnings) +
                ["Context"] + ["Plots"] * bool(plots))
    parts = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
             '<meta name="viewport" content="width=device-width, initial-scale=1">',
             "<title>bench/compare report</title>",
             f"<style>{PAGE_STYLE}</style></head><body>",
             "<h1>bench/compare report</h1>",
             f"<p>{html.escape(context['date'])}: "
             f"<code>{html.escape(' '.join(['bench/compare', *context['arguments']]))}</code></p>"]
    parts += contents(writer.summaries, sections)
    if writer.summaries:
        parts.append(heading("Verdicts"))
        gate = gate_line(settings, writer.summaries)
        if gate is not None:
            parts.append(f'<p class="gate">{html.escape(gate)}</p>')
        parts += ["<ul>"] + [
            f"<li>{html.escape(line)}</li>"
            for line in verdict_lines(writer.summaries, settings.reference)] + ["</ul>"]
        groups: dict[tuple[int, int, int], list[Summary]] = {}
        for summary in writer.summaries:
            c = summary.config
            groups.setdefault((c.min_size, c.seed, c.cpus.count), []).append(summary)
        legend = per_program_legend(table_legend(writer.summaries, settings, wide=True), settings)
        parts += [heading("Results"), "<ul>"] + [
            f"<li>{html.escape(line)}</li>" for line in legend
            if not line.startswith(("fixed:", "others:"))] + ["</ul>"]
        for (min_size, seed, cpus), chosen in groups.items():
            parts.append(f"<h3>min_size {min_size}, seed {seed}, {cpus} CPUs</h3>")
            if len(groups) > 1:
                parts += ["<ul>"] + [f"<li>{html.escape(line)}</li>"
                                     for line in verdict_lines(chosen, settings.reference)]
                parts += ["</ul>"]
            parts += results_table(chosen, settings)
    if timed:
        parts += [heading("Where the time goes"), *time_goes_help(),
                  "<p>Each configuration's table and its timeline picture fold open below.</p>"]
        for summary in timed:
            parts += time_goes_table(summary, settings, timelines.get(summary.config.key()))
    if warnings:
        parts += [heading("Warnings"), "<ul>"] + [
            f"<li>{html.escape(text)}</li>" for text in warnings] + ["</ul>"]
    parts += [heading("Context"), "<table>"] + [
        f"<tr><th>{html.escape(key)}</th><td>{html.escape(value)}</td></tr>"
        for key, value in context_rows(context)] + ["</table>"]
    if plots:
        parts.append(heading("Plots"))
        parts += [embedded(path) for path in plots]
    parts.append("</body></html>")
    write_atomically(os.path.join(settings.out, "report.html"), "\n".join(parts) + "\n")
