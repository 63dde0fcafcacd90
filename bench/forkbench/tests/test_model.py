"""The program list: a list the tools cannot use is refused in one line
that names the entry, by the comparison as by configure."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from forkbench.model import ProgramListError, check_program_list

from .helpers import temporary_folder

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def entry(program: str, label: str, kind: str = "channel", transfer: str = "pipe",
          channel: str = "pipe") -> dict[str, str]:
    return {"program": program, "label": label, "folder": program, "kind": kind,
            "transfer": transfer, "channel": channel}


# Each bad list, and the sentence that refuses it.
BAD_LISTS = [
    ([entry("a", "x", transfer="pigeon")],
     "programs.json: entry 1 (a) has the unknown transfer 'pigeon' "
     "(known: null, pipe, socket, vmsplice, cma, memcpy, tcp, memfd)"),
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
]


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
        root = temporary_folder(self)
        shutil.copytree(os.path.join(ROOT, "bench"), os.path.join(root, "bench"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        listed, sentence = BAD_LISTS[0]
        with open(os.path.join(root, "programs.json"), "w") as out:
            json.dump(listed, out)
        for tool, name in (("compare", "compare"), ("ratios", "ratios")):
            with self.subTest(tool=tool):
                result = subprocess.run([sys.executable, os.path.join(root, "bench", tool),
                                         "--help"], capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr, f"{name}: {sentence}\n")
                self.assertEqual(result.stdout, "")


@unittest.skipUnless(shutil.which("cmake"), "needs cmake")
class Configure(unittest.TestCase):
    def test_configure_refuses_a_bad_list_naming_the_entry(self) -> None:
        # A scratch copy of the project with a bad list, configured alone.
        for listed, sentence in BAD_LISTS[:5]:
            with self.subTest(sentence=sentence):
                root = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, root, True)
                shutil.copy(os.path.join(ROOT, "CMakeLists.txt"), root)
                with open(os.path.join(root, "programs.json"), "w") as out:
                    json.dump(listed, out)
                result = subprocess.run(["cmake", "-S", root, "-B", os.path.join(root, "build"),
                                         "-DFORKSORT_TESTS=OFF"],
                                        capture_output=True, text=True, timeout=120)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(sentence, " ".join(result.stderr.split()))


if __name__ == "__main__":
    unittest.main()
