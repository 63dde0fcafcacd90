"""What the fields of programs.json may name, as program_fields.json lists
them with what each means: the kinds of tree, the calls that move a
program's values (the floors program measures each of them) and what joins
a child of a channel tree to its parent. Configure reads the same file and
refuses it in the same words."""

import json
import os
import re
from typing import Optional

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The fields whose values the file lists.
LISTED = ("kind", "transfer", "channel")
NAME = re.compile(r"[a-z][a-z0-9_]*")


def read_known(path: str = os.path.join(ROOT, "program_fields.json")) -> dict[str, tuple[str, ...]]:
    """{field: its known values in the file's order}; ValueError, with the
    sentence that says what is wrong, when the file cannot be used."""
    try:
        with open(path) as source:
            listed = json.load(source)
    except (OSError, ValueError) as error:
        raise ValueError(f"program_fields.json cannot be read: {error}") from None
    known: dict[str, tuple[str, ...]] = {}
    for field in LISTED:
        values = listed.get(field) if isinstance(listed, dict) else None
        if not isinstance(values, list):
            raise ValueError(f"program_fields.json: {field} is not a list of names and "
                             "their meanings")
        if not values:
            raise ValueError(f"program_fields.json: {field} names nothing")
        names: list[str] = []
        for number, value in enumerate(values, 1):
            name = value.get("name") if isinstance(value, dict) else None
            if not isinstance(name, str) or not NAME.fullmatch(name) or \
                    not isinstance(value.get("meaning"), str):
                raise ValueError(f"program_fields.json: {field} {number} is not a lower-case "
                                 "name with a sentence of what it means")
            if name in names:
                raise ValueError(f"program_fields.json: {field} {number} repeats '{name}'")
            names.append(name)
        known[field] = tuple(names)
    return known


def known_or_error() -> tuple[dict[str, tuple[str, ...]], Optional[str]]:
    """The known values, or none of each and why."""
    try:
        return read_known(), None
    except ValueError as error:
        return {field: () for field in LISTED}, str(error)


KNOWN, FIELDS_ERROR = known_or_error()
