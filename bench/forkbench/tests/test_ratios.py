"""bench/ratios over stand-ins of known times: every case against stdsort,
and a failing run named."""

import os
import subprocess
import sys
import unittest

from .helpers import BENCH, RUNNER, good, temporary_folder, write_program


@unittest.skipUnless(RUNNER, "RUNNER names the built run_measured helper")
class Ratios(unittest.TestCase):
    def build(self, corvail_body):
        folder = temporary_folder(self)
        write_program(folder, "corvail", corvail_body)
        write_program(folder, "drenmoor", good("shm", 0.5))
        write_program(folder, "stdsort", good("std", 0.25))
        return folder

    def ratios(self, folder):
        return subprocess.run([sys.executable, os.path.join(BENCH, "ratios"), "--rounds", "3",
                               "--build", folder, "--runner", RUNNER],
                              capture_output=True, text=True, timeout=300)

    def test_every_case_against_stdsort_of_its_size(self):
        result = self.ratios(self.build(good("pipe", 0.125)))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("3 rounds of 11 commands", result.stderr)
        self.assertEqual(result.stderr.count("round "), 3)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 2 + 8)
        self.assertRegex(lines[2], r"^corvail default \(1e5, depth 3\) +125 +250 +0\.500 "
                                   r"0\.500-0\.500  0\.500-0\.500$")
        self.assertRegex(lines[3], r"^drenmoor default .* 500 +250 +2\.000 ")

    def test_a_failing_run_is_named(self):
        result = self.ratios(self.build('echo "ERROR: left child failed" >&2; exit 1\n'))
        self.assertEqual(result.returncode, 1)
        self.assertIn("exit status 1; it said 'ERROR: left child failed'", result.stderr)
        self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
