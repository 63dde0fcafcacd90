"""The programs' report line, the one line every program writes to standard
error: "STAT: program=LABEL size=N depth=D min_size=M valid=V time=T sec"."""

import math
import re
from typing import Optional, TypedDict



class Report(TypedDict):
    """The fields of a report line."""
    label: str
    size: int
    depth: int
    min_size: int
    valid: bool
    time: float


REPORT = re.compile(
    r"STAT: program=(?P<label>[a-z]+) size=(?P<size>0|[1-9][0-9]*) "
    r"depth=(?P<depth>0|-?[1-9][0-9]*) min_size=(?P<min_size>0|[1-9][0-9]*) "
    r"valid=(?P<valid>[01]) time=(?P<time>[0-9.e+-]+) sec")


def parse_report(line: str) -> Optional[Report]:
    """The fields of one report line (without its newline) as a dict, or None
    when the line is not exactly in the report format."""
    match = REPORT.fullmatch(line)
    if not match:
        return None
    text = match.group("time")
    try:
        seconds = float(text)
    except ValueError:
        return None
    # A time is what %g prints of a finite number of seconds, never negative.
    if "%g" % seconds != text or not math.isfinite(seconds) or seconds < 0:
        return None
    return {
        "label": match.group("label"),
        "size": int(match.group("size")),
        "depth": int(match.group("depth")),
        "min_size": int(match.group("min_size")),
        "valid": match.group("valid") == "1",
        "time": seconds,
    }
