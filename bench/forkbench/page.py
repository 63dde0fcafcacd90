"""report.html: one self-contained page of a sweep, built from the rows
the text tables are made of (table.py): its contents, the verdicts, the
results, where the time went, the warnings, the context and every picture
inside the page, so that it reads offline and travels as one file."""

import base64
import html
import os
from typing import Any, Mapping, Optional, Sequence

from .files import Writer, write_atomically
from .machine import format_state
from .model import Settings, Summary
from .table import (TIME_GOES_HEADERS, TIME_GOES_NOTE, long_columns, per_program_legend,
                    table_legend, time_goes_cells, time_goes_notes, time_goes_rows)
from .verdict import configuration_label, gate_line, verdict_lines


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
    """One HTML table of configurations, a row per program, from the text
    table's columns of one row per program (long_columns): numbers
    aligned, every ratio with its interval, the configuration's flags."""
    names = settings.names()
    sampling = settings.sample_ms > 0 and settings.memory_runs > 0
    columns = long_columns(summaries, settings)
    ratio_header = f"ratio to {settings.reference}"
    head = [f"{header} (95%)" if header == ratio_header else header for header, _ in columns]
    rows = ["<table>", "<tr>" + "".join(f"<th>{html.escape(h)}</th>" for h in head + ["flags"])
            + "</tr>"]
    for summary in summaries:
        for index, name in enumerate(names):
            first = index == 0
            cells = []
            for header, text_of in columns:
                text = text_of(summary, name)
                if header == "tree MiB" and sampling and summary.programs[name].tree_kib is None:
                    text = "no sample"
                cells.append(cell(text, number=header != "program"))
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


def write_report(writer: Writer, pictures: list[str], notes: list[str]) -> None:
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
