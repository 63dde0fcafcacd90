"""The project's programs as programs.json lists them: each entry read and
checked against the kinds, transfers and channels of program_fields.json,
once, into the list every tool uses (a list it cannot use is refused in one
sentence that names the entry)."""

import json
import os
from dataclasses import dataclass
from functools import cache
from typing import Optional, TypedDict

from .model import ROOT
from .program_fields import FIELDS_ERROR, KNOWN

# What an entry of programs.json may say, from program_fields.json: the
# kinds of tree, the calls that move a program's values (the floors program
# measures each of them), and what joins a child of a channel tree to its
# parent.
KINDS: tuple[str, ...] = KNOWN["kind"]
TRANSFERS: tuple[Optional[str], ...] = (None, *KNOWN["transfer"])
CHANNELS: tuple[Optional[str], ...] = (None, *KNOWN["channel"])
FIELDS = ("program", "label", "folder", "kind", "transfer", "channel")


class ProgramEntry(TypedDict):
    """One entry of programs.json."""
    program: str
    label: str
    folder: str
    kind: str
    transfer: Optional[str]


# The fields of an entry that are names (its program, label and folder).
TEXT_FIELDS = ("program", "label", "folder")


def json_kind(value: object) -> str:
    """What a JSON value is, in a sentence's words."""
    if isinstance(value, bool):
        return "true or false"
    if value is None:
        return "null"
    if isinstance(value, (int, float)):
        return "a number"
    return "a list" if isinstance(value, list) else "an object" if isinstance(value, dict) \
        else "a string"


class ProgramListError(ValueError):
    """A programs.json that the tools cannot use; the message names the entry."""


def check_program_list(entries: object) -> list[ProgramEntry]:
    """The entries, when there are some and each has every field, strings
    for its program, label and folder, a known kind, transfer and channel,
    and no program or label comes twice; else ProgramListError."""
    if not isinstance(entries, list):
        raise ProgramListError("programs.json: not a list of entries")
    if not entries:
        raise ProgramListError("programs.json: lists no program")
    seen: dict[str, set[object]] = {"program": set(), "label": set()}
    for index, entry in enumerate(entries):
        name = entry.get("program") if isinstance(entry, dict) else None
        where = f"programs.json: entry {index + 1}" + (f" ({name})" if isinstance(name, str) else "")
        if not isinstance(entry, dict):
            raise ProgramListError(f"{where} is not an object")
        missing = [key for key in FIELDS if key not in entry]
        if missing:
            raise ProgramListError(f"{where} has no {', '.join(missing)}")
        for key in TEXT_FIELDS:
            if not isinstance(entry[key], str):
                raise ProgramListError(f"{where} has a {key} that is {json_kind(entry[key])}, "
                                       "not a string")
        if entry["kind"] not in KINDS:
            raise ProgramListError(f"{where} has the unknown kind {entry['kind']!r} "
                                   f"(known: {', '.join(KINDS)})")
        if entry["transfer"] not in TRANSFERS:
            raise ProgramListError(f"{where} has the unknown transfer {entry['transfer']!r} "
                                   f"(known: null, {', '.join(t for t in TRANSFERS if t)})")
        if entry["channel"] not in CHANNELS:
            raise ProgramListError(f"{where} has the unknown channel {entry['channel']!r} "
                                   f"(known: null, {', '.join(c for c in CHANNELS if c)})")
        for key, values in seen.items():
            if entry[key] in values:
                raise ProgramListError(f"{where} repeats the {key} {entry[key]!r}")
            values.add(entry[key])
    return entries


def program_list(path: str = os.path.join(ROOT, "programs.json")) -> list[ProgramEntry]:
    """The project's programs as programs.json lists them, one record each:
    program, label, folder, kind, transfer and channel; ProgramListError when the
    list cannot be used."""
    if FIELDS_ERROR is not None:
        raise ProgramListError(FIELDS_ERROR)
    try:
        with open(path) as source:
            return check_program_list(json.load(source))
    except (OSError, ValueError) as error:
        if isinstance(error, ProgramListError):
            raise
        raise ProgramListError(f"programs.json cannot be read: {error}") from None


@dataclass(frozen=True)
class ProgramList:
    """The project's programs as the tools use them: the entries, and why
    there are none when the list cannot be used (the tools then refuse to
    start with that sentence)."""
    entries: tuple[ProgramEntry, ...]
    error: Optional[str]

    @property
    def labels(self) -> dict[str, str]:
        """The label each known program writes in its report line."""
        return {entry["program"]: entry["label"] for entry in self.entries}

    @property
    def built(self) -> list[str]:
        """The order in which --programs all names the built programs."""
        return [entry["program"] for entry in self.entries]


@cache
def programs() -> ProgramList:
    """programs.json, read once."""
    try:
        return ProgramList(tuple(program_list()), None)
    except ProgramListError as error:
        return ProgramList((), str(error))


# The list as the tools use it; where it cannot be used, empty, and the
# tools refuse to start with PROGRAM_LIST_ERROR.
PROGRAMS: tuple[ProgramEntry, ...] = programs().entries
PROGRAM_LIST_ERROR: Optional[str] = programs().error
KNOWN_LABELS: dict[str, str] = programs().labels
BUILT_PROGRAMS: list[str] = programs().built
