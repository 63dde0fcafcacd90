"""The traced runs of a configuration: one more run of each program, outside
the statistics, that writes its timeline; where its sort's time went along
the critical path (timeline), and how far that is from the floors the
floors program measures beside the helper (floors)."""

import os
from typing import Optional

from . import floors
from .model import Config, Floors, Settings, Summary, TimelineEntry
from .runner import RunFailure, run_once
from .timeline import load_trace, where_time_goes


def add_timeline(summary: Summary, config: Config, settings: Settings,
                 labels: dict[str, str]) -> list[str]:
    """The traced runs and the floors of a configuration, into its summary
    (timeline, floors, and a warning for each that failed); returns those
    warnings."""
    timeline, failures = traced_runs(config, settings, labels)
    summary.floors, failure = measured_floors(config, settings)
    if failure:
        failures.append(failure)
    add_floors(timeline, summary.floors, labels)
    summary.timeline = timeline or None
    summary.warnings.extend(failures)
    return failures


def traced_runs(config: Config, settings: Settings,
                labels: dict[str, str]) -> tuple[dict[str, TimelineEntry], list[str]]:
    """One traced run of each program of a configuration, outside the
    statistics; returns, by program, its trace file and where its sort's time
    went, and a sentence for each program whose traced run failed or whose
    trace cannot be read (the others keep theirs)."""
    folder = os.path.join(settings.out, "timelines")
    os.makedirs(folder, exist_ok=True)
    result: dict[str, TimelineEntry] = {}
    failures: list[str] = []
    for program in settings.programs:
        path = os.path.join(folder, f"timeline_{config.stem()}_{program.name}.json")
        try:
            run_once(program, config, settings.helper, labels, trace=path)
            try:
                events = load_trace(path)
            except (OSError, ValueError) as error:
                raise RunFailure(f"{program.name}: its trace {path} cannot be read: {error}")
        except RunFailure as failure:
            failures.append(f"traced run failed: {failure}")
            continue
        result[program.name] = {"trace": os.path.relpath(path, settings.out),
                                "seconds": where_time_goes(events)}
    return result, failures


def measured_floors(config: Config, settings: Settings) -> tuple[Optional[Floors], Optional[str]]:
    """The floors of a configuration from the floors program beside the
    helper: (floors or None, a sentence when there are none)."""
    path = os.path.join(os.path.dirname(settings.runner), "floors")
    try:
        return floors.measure(path, config, settings.timeout), None
    except floors.FloorsFailure as failure:
        return None, f"no floors: {failure}"


def add_floors(timeline: dict[str, TimelineEntry], measured: Optional[Floors],
               labels: dict[str, str]) -> None:
    """Each traced program's floor by phase and its distance, where the
    program is one the floors know."""
    for name, entry in timeline.items():
        program = floors.program_entry(labels.get(name, name))
        if measured is None or program is None:
            continue
        entry["floors"] = floors.path_floors(measured, program)
        entry["distance"] = floors.distance(entry["seconds"], entry["floors"])
        entry["label"] = program["label"]
