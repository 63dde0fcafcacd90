"""bench/ratios over stand-ins of known times: every case against stdsort,
what its distance means and the mark of one below 1, the time the rounds
left will take, each default once in --help, and a failing run named."""

import json
import os
import subprocess
import sys
import unittest

from forkbench.programs import KNOWN_LABELS
from forkbench.ratios import CASES

from .helpers import BENCH, FIXED_FLOORS, RUNNER, good, temporary_folder, write_program


def case_lines(stdout: str) -> list[str]:
    """The table's rows, one per case, below its header."""
    lines = stdout.splitlines()
    header = next(index for index, line in enumerate(lines) if line.startswith("case "))
    return lines[header + 1:header + 1 + len(CASES)]


def case_line(stdout: str, name: str) -> str:
    """The row of the case of this name."""
    return next(line for line in case_lines(stdout) if line.startswith(f"{name} "))


@unittest.skipUnless(RUNNER, "RUNNER names the built run_measured helper")
class Ratios(unittest.TestCase):
    def build(self, corvail_body: str) -> str:
        # Every other program of the cases takes 0.5 s, stdsort 0.25 s.
        folder = temporary_folder(self)
        for program in {program for _, program, _, _ in CASES} - {"corvail"}:
            write_program(folder, program, good(KNOWN_LABELS[program], 0.5))
        write_program(folder, "corvail", corvail_body)
        write_program(folder, "stdsort", good("std", 0.25))
        return folder

    def ratios(self, folder: str, rounds: int = 3) -> subprocess.CompletedProcess[str]:
        return subprocess.run([sys.executable, os.path.join(BENCH, "ratios"), "--rounds", str(rounds),
                               "--build", folder, "--runner", RUNNER],
                              capture_output=True, text=True, timeout=300)

    def test_every_case_against_stdsort_of_its_size(self) -> None:
        result = self.ratios(self.build(good("pipe", 0.125)))
        self.assertEqual(result.returncode, 0, result.stderr)
        # Each case once, and stdsort at each of their three sizes.
        self.assertEqual(len({(program, size, depth) for _, program, size, depth in CASES}),
                         len(CASES))
        self.assertIn(f"3 rounds of {len(CASES) + 3} commands", result.stderr)
        self.assertEqual(result.stderr.count("round "), 3)
        # Every round says how long the rest will take, from those run so far.
        for index in (1, 2, 3):
            self.assertRegex(result.stderr, rf"round {index}/3, about \d+ s left, then the "
                                            "floors")
        lines = case_lines(result.stdout)
        self.assertEqual([line.split()[0] for line in lines],
                         [program for _, program, _, _ in CASES])
        self.assertRegex(result.stdout, r"\n  none: .*floors")
        self.assertRegex(lines[0], r"^corvail default \(1e5, depth 3\) +125 +250 +0\.500 "
                                   r"0\.500-0\.500  0\.500-0\.500 +-$")
        self.assertRegex(lines[1], r"^drenmoor default .* 500 +250 +2\.000 ")
        # Every program that runs on its own, at each of the four shapes.
        for _, program, _, _ in CASES:
            self.assertEqual(sum(line.split()[0] == program for line in lines), 4)
        for row in lines[2:]:
            if not row.startswith("corvail "):
                self.assertRegex(row, r" 500 +250 +2\.000 ")

    def test_one_round_gives_no_interval(self) -> None:
        # The stand-ins' times never vary, so from two rounds on the
        # interval is one point; a single round has none at all.
        folder = self.build(good("pipe", 0.125))
        for rounds, legend, interval in (
                (1, "interval: none: one round gives no interval (--rounds 2 or more", "none"),
                (2, "interval: 95% block bootstrap of rounds", r"(?P=ratio)-(?P=ratio)")):
            with self.subTest(rounds=rounds):
                result = self.ratios(folder, rounds)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith(legend), result.stdout)
                # ratio, interval, paired range
                for line in case_lines(result.stdout):
                    self.assertRegex(line, rf" (?P<ratio>0\.500|2\.000) +{interval}  "
                                           r"(?P=ratio)-(?P=ratio) ")

    def test_each_case_has_its_distance_from_the_floors_of_the_build(self) -> None:
        folder = self.build(good("pipe", 0.125))
        # Floors of the build that answer alike for every size, a ten-
        # thousandth of the fixed ones: corvail's least path then costs
        # 0.1096 s (two hand downs, a sort, a take, a wake-up and a merge),
        # drenmoor's 0.1294 s (with its right child's begin), a local path
        # its sort at the root's level (0.06 s).
        scaled = {key: [v * 1e-4 for v in value] if isinstance(value, list) else value * 1e-4
                  for key, value in FIXED_FLOORS.items()}
        scaled["levels"] = FIXED_FLOORS["levels"]
        scaled["segment_levels"] = FIXED_FLOORS["segment_levels"]
        # At depth 0 ($4) one level: the root's.
        root = {key: value[:1] if isinstance(value, list) else value for key, value in scaled.items()}
        write_program(folder, "floors", f"if [ \"$4\" = 0 ]; then echo '{json.dumps(root)}'; "
                                        f"else echo '{json.dumps(scaled)}'; fi\n")
        result = self.ratios(folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("(floors measured after the rounds)", result.stdout)
        # What the distance is and what its figures mean, above the table.
        self.assertIn("distance: the median sort time over the case's floor, the least work",
                      result.stdout)
        self.assertIn("1 is what the machine allows", result.stdout)
        lines = case_lines(result.stdout)
        self.assertRegex(lines[0], r"^corvail default .*  +1\.14$")  # 0.125 / 0.1096
        self.assertRegex(lines[1], r"^drenmoor default .*  +3\.86$")  # 0.5 / 0.1294
        self.assertRegex(case_line(result.stdout, "corvail local path 1e6 (depth 0)"),
                         r"  +2\.08$")  # 0.125 / 0.06
        # Every case has its distance.
        for row in lines:
            self.assertRegex(row, r"  +\d+\.\d\d$")
        self.assertNotIn("below 1", result.stdout)

    def test_a_distance_below_1_is_marked_and_explained(self) -> None:
        folder = self.build(good("pipe", 0.125))
        # Floors a thousandth of the fixed ones: corvail's least path costs
        # 1.096 s, more than its 0.125 s run.
        scaled = {key: [v * 1e-3 for v in value] if isinstance(value, list) else value * 1e-3
                  for key, value in FIXED_FLOORS.items()}
        scaled["levels"] = FIXED_FLOORS["levels"]
        scaled["segment_levels"] = FIXED_FLOORS["segment_levels"]
        write_program(folder, "floors", f"echo '{json.dumps(scaled)}'\n")
        result = self.ratios(folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = case_lines(result.stdout)
        self.assertRegex(lines[0], r"^corvail default .*  +0\.11\*$")  # 0.125 / 1.096
        note = result.stdout.split("\n* below 1: ", 1)[1]
        self.assertIn("the floors (measured once, after the rounds) met a busier moment",
                      " ".join(note.split()))

    def test_help_gives_each_default_once(self) -> None:
        result = subprocess.run([sys.executable, os.path.join(BENCH, "ratios"), "--help"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0)
        text = " ".join(result.stdout.split())
        self.assertNotIn("(default: None)", text)
        self.assertIn("--runner RUNNER the run_measured helper (default: run_measured in the "
                      "--build folder)", text)
        self.assertIn("(default: 11)", text)
        self.assertEqual(text.count("(default:"), 3)

    def test_a_failing_run_is_named(self) -> None:
        result = self.ratios(self.build('echo "ERROR: left child failed" >&2; exit 1\n'))
        self.assertEqual(result.returncode, 1)
        self.assertIn("exit status 1; it said 'ERROR: left child failed'", result.stderr)
        self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
