"""The program list: a list the tools cannot use is refused in one line
that names the entry, by the comparison as by configure; both know the
kinds, transfers and channels of program_fields.json alone."""

import json
import os
import shutil
import subprocess
import sys
import unittest

from forkbench.programs import ProgramListError, check_program_list

from .helpers import temporary_folder

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def entry(program: str, label: str, kind: str = "channel", transfer: str = "pipe",
          channel: str = "pipe") -> dict[str, str]:
    return {"program": program, "label": label, "folder": program, "kind": kind,
            "transfer": transfer, "channel": channel}


def changed(fields: dict[str, str], key: str, value: object) -> dict[str, object]:
    """An entry with one field changed, to any JSON value."""
    entry: dict[str, object] = dict(fields)
    entry[key] = value
    return entry


# The project's own known transfers, as the refusals name them.
with open(os.path.join(ROOT, "program_fields.json")) as fields:
    PROJECT_TRANSFERS = [item["name"] for item in json.load(fields)["transfer"]]
# The number an added transfer has in the file.
ADDED = len(PROJECT_TRANSFERS) + 1

# Each bad list, and the sentence that refuses it.
BAD_LISTS = [
    ([entry("a", "x", transfer="pigeon")],
     "programs.json: entry 1 (a) has the unknown transfer 'pigeon' "
     f"(known: null, {', '.join(PROJECT_TRANSFERS)})"),
    ([entry("a", "x"), entry("b", "y", kind="tree")],
     "programs.json: entry 2 (b) has the unknown kind 'tree' "
     "(known: channel, segment, shared, threads, baseline, mpi)"),
    ([entry("a", "x"), entry("b", "x")], "programs.json: entry 2 (b) repeats the label 'x'"),
    ([entry("a", "x"), entry("a", "y")], "programs.json: entry 2 (a) repeats the program 'a'"),
    ([entry("a", "x", channel="carrier")],
     "programs.json: entry 1 (a) has the unknown channel 'carrier' (known: null, pipe, socket)"),
    ([{"program": "a", "label": "x"}],
     "programs.json: entry 1 (a) has no folder, kind, transfer, channel"),
    ({"program": "a"}, "programs.json: not a list of entries"),
    (["a"], "programs.json: entry 1 is not an object"),
    ([], "programs.json: lists no program"),
    ([changed(entry("a", "x"), "label", 5)],
     "programs.json: entry 1 (a) has a label that is a number, not a string"),
    ([changed(entry("a", "x"), "label", None)],
     "programs.json: entry 1 (a) has a label that is null, not a string"),
    ([changed(entry("a", "x"), "program", ["a"])],
     "programs.json: entry 1 has a program that is a list, not a string"),
    ([changed(entry("a", "x"), "program", {"a": 1})],
     "programs.json: entry 1 has a program that is an object, not a string"),
    ([entry("a", "x"), changed(entry("b", "y"), "folder", True)],
     "programs.json: entry 2 (b) has a folder that is true or false, not a string"),
]


def with_transfer(name: str) -> dict[str, object]:
    """The project's program_fields.json with one more transfer."""
    with open(os.path.join(ROOT, "program_fields.json")) as source:
        fields: dict[str, object] = json.load(source)
    transfers = fields["transfer"]
    assert isinstance(transfers, list)
    fields["transfer"] = [*transfers, {"name": name, "meaning": "a bird that carries a batch"}]
    return fields


# Each program_fields.json the tools cannot use, and the sentence that refuses it.
BAD_FIELDS: list[tuple[object, str]] = [
    ({"kind": [], "transfer": [], "channel": []}, "program_fields.json: kind names nothing"),
    (dict(with_transfer("pigeon"), channel={"pipe": "two pipes"}),
     "program_fields.json: channel is not a list of names and their meanings"),
    (with_transfer("Pigeon"),
     f"program_fields.json: transfer {ADDED} is not a lower-case name with a sentence of what "
     "it means"),
    (with_transfer("pipe"), f"program_fields.json: transfer {ADDED} repeats 'pipe'"),
]


def scratch_root(test: unittest.TestCase, listed: object, fields: object = None) -> str:
    """A scratch copy of the project's CMakeLists.txt and bench/ beside a
    program list of its own and the project's program_fields.json, or
    fields."""
    root = temporary_folder(test)
    shutil.copy(os.path.join(ROOT, "CMakeLists.txt"), root)
    shutil.copytree(os.path.join(ROOT, "bench"), os.path.join(root, "bench"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    with open(os.path.join(root, "programs.json"), "w") as out:
        json.dump(listed, out)
    if fields is None:
        shutil.copy(os.path.join(ROOT, "program_fields.json"), root)
    else:
        with open(os.path.join(root, "program_fields.json"), "w") as out:
            json.dump(fields, out)
    return root


def tool_help(root: str, tool: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, os.path.join(root, "bench", tool), "--help"],
                          capture_output=True, text=True, timeout=60)


def configure(root: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(["cmake", "-S", root, "-B", os.path.join(root, "build"),
                           "-DFORKSORT_TESTS=OFF"], capture_output=True, text=True, timeout=120)


class ProgramList(unittest.TestCase):
    def test_the_projects_list_passes(self) -> None:
        with open(os.path.join(ROOT, "programs.json")) as source:
            listed = json.load(source)
        self.assertEqual(check_program_list(listed), listed)

    def test_a_list_the_tools_cannot_use_is_refused_naming_the_entry(self) -> None:
        for listed, sentence in BAD_LISTS:
            with self.subTest(sentence=sentence):
                with self.assertRaises(ProgramListError) as raised:
                    check_program_list(listed)
                self.assertEqual(str(raised.exception), sentence)

    def test_the_comparison_refuses_a_bad_list_in_one_line(self) -> None:
        # A copy of the tool beside a list of its own.
        # A list of the wrong kind of values, and one that names no program.
        for listed, sentence in (BAD_LISTS[0], BAD_LISTS[-5], BAD_LISTS[-6]):
            root = scratch_root(self, listed)
            for tool, name in (("compare", "compare"), ("ratios", "ratios")):
                with self.subTest(tool=tool, sentence=sentence):
                    result = tool_help(root, tool)
                    self.assertEqual(result.returncode, 2)
                    self.assertEqual(result.stderr, f"{name}: {sentence}\n")
                    self.assertEqual(result.stdout, "")

    def test_the_comparison_refuses_bad_fields_in_one_line(self) -> None:
        with open(os.path.join(ROOT, "programs.json")) as source:
            listed = json.load(source)
        for fields, sentence in BAD_FIELDS:
            with self.subTest(sentence=sentence):
                result = tool_help(scratch_root(self, listed, fields), "compare")
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr, f"compare: {sentence}\n")

    def test_a_transfer_of_program_fields_alone_is_known(self) -> None:
        listed = [entry("a", "x", transfer="pigeon")]
        self.assertEqual(tool_help(scratch_root(self, listed), "compare").returncode, 2)
        result = tool_help(scratch_root(self, listed, with_transfer("pigeon")), "compare")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("--programs", result.stdout)


@unittest.skipUnless(shutil.which("cmake"), "needs cmake")
class Configure(unittest.TestCase):
    def test_configure_refuses_a_bad_list_naming_the_entry(self) -> None:
        # A scratch copy of the project with a bad list, configured alone.
        for listed, sentence in BAD_LISTS:
            with self.subTest(sentence=sentence):
                result = configure(scratch_root(self, listed))
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(sentence, " ".join(result.stderr.split()))

    def test_configure_refuses_bad_fields_in_the_same_words(self) -> None:
        with open(os.path.join(ROOT, "programs.json")) as source:
            listed = json.load(source)
        for fields, sentence in BAD_FIELDS:
            with self.subTest(sentence=sentence):
                result = configure(scratch_root(self, listed, fields))
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(sentence, " ".join(result.stderr.split()))

    def test_a_transfer_of_program_fields_alone_is_known(self) -> None:
        # The scratch project has no folder a: configure gets past the
        # list's checks and stops there.
        listed = [entry("a", "x", transfer="pigeon")]
        refused = configure(scratch_root(self, listed))
        self.assertIn("has the unknown transfer 'pigeon'", " ".join(refused.stderr.split()))
        result = configure(scratch_root(self, listed, with_transfer("pigeon")))
        self.assertNotEqual(result.returncode, 0)
        self.assertNotIn("unknown", result.stderr)
        self.assertIn("add_subdirectory given source \"a\"", " ".join(result.stderr.split()))


if __name__ == "__main__":
    unittest.main()
