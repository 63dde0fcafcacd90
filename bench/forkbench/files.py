"""The output folder: runs.csv and runs.json (every counted run),
summary.csv, summary.json and summary.md (rewritten as configurations
complete), each written whole or not at all; report.html, at the end, is
the page's (page.py)."""

import csv
import fcntl
import io
import json
import os
import time
from typing import Any, Optional, Sequence

from .model import RUN_FIELDS, SCHEMA, STAT_FIELDS, Failure, Settings, Summary
from .plots import OWN_PLOTS
from .table import format_markdown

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
