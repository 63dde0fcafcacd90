"""The command line: grids, CPU sets, programs by label, and every refused
argument."""

import os
import sys
import unittest

from forkbench import cli
from forkbench.model import DEFAULT_BUILD, ROOT, Settings
from forkbench.programs import PROGRAMS

from .helpers import RUNNER, good, run_tool, temporary_folder, write_program


class Grid(unittest.TestCase):
    def test_lists_and_ranges(self) -> None:
        self.assertEqual(cli.parse_grid("1e5,1e6,1e7"), [100000, 1000000, 10000000])
        self.assertEqual(cli.parse_grid("0-4"), [0, 1, 2, 3, 4])
        self.assertEqual(cli.parse_grid("3,1-2,3"), [3, 1, 2])
        self.assertEqual(cli.parse_grid("2.5e3"), [2500])
        self.assertEqual(cli.parse_grid("18446744073709551615"), [2 ** 64 - 1])

    def test_malformed_grids(self) -> None:
        for text in ["", "a", "1,,2", "4-2", "1.5", "1e", "-1", "1-", "2.5e0", "1e400"]:
            with self.subTest(text=text):
                with self.assertRaises(ValueError):
                    cli.parse_grid(text)

    def test_huge_ranges_are_refused_before_they_expand(self) -> None:
        with self.assertRaises(OverflowError):
            cli.parse_grid("1-1e18")


class CpuSets(unittest.TestCase):
    def test_counts_that_name_the_same_cpus_are_one_set(self) -> None:
        # On a 2-CPU machine, 2 and all are the same set: it runs once,
        # unpinned (the plots once failed on the duplicate).
        # The counts, the usable CPUs, and the sets as (count, cpus, every).
        cases: list[tuple[list[cli.CpuCount], list[int], list[tuple[int, tuple[int, ...], bool]]]] = [
            ([2, "all"], [0, 1], [(2, (0, 1), True)]),
            (["all", 2], [0, 1], [(2, (0, 1), True)]),
            ([1, 2, "all"], [3, 5, 7], [(1, (3,), False), (2, (3, 5), False),
                                         (3, (3, 5, 7), True)]),
            ([1, 1], [0, 1], [(1, (0,), False)]),
        ]
        for counts, usable, expected in cases:
            with self.subTest(counts=counts, usable=usable):
                sets = cli.cpu_sets(counts, usable)
                self.assertEqual([(s.count, s.cpus, s.every) for s in sets], expected)

    def test_a_count_of_every_usable_cpu_is_all(self) -> None:
        usable = len(os.sched_getaffinity(0))
        folder = temporary_folder(self)
        # Any executable will do: nothing runs.
        settings = cli.parse_arguments(["--cpus", f"{usable},all", "--out", folder,
                                        "--runner", sys.executable,
                                        "--program", f"x={sys.executable}"])
        assert isinstance(settings, Settings)  # no --diff: a sweep's settings
        self.assertEqual([(s.count, s.every) for s in settings.cpu_sets], [(usable, True)])


class Programs(unittest.TestCase):
    def test_programs_by_label_name_the_release_build(self) -> None:
        build = DEFAULT_BUILD
        self.assertEqual(cli.built_programs("pipe,mmap,thread"),
                         [f"pipe={build}/corvail", f"mmap={build}/mmapsort",
                          f"thread={build}/threadsort"])
        specs = cli.built_programs("all")
        labels = [spec.partition("=")[0] for spec in specs]
        # Every program of the list in its order, an MPI one where it is built.
        self.assertEqual(labels, [entry["label"] for entry in PROGRAMS
                                  if entry["kind"] != "mpi" or entry["label"] in labels])
        for entry in PROGRAMS:
            if entry["kind"] == "mpi" and entry["label"] in labels:
                # On this host alone.
                self.assertIn(f"{entry['label']}={ROOT}/bench/onehost --np 15 -- "
                              f"{build}/{entry['program']}", specs)


    def test_std_is_the_default_reference_when_it_takes_part(self) -> None:
        folder = temporary_folder(self)
        programs = {name: write_program(folder, name, good(name)) for name in ("pipe", "shm", "std")}
        for given, reference in [(("pipe", "shm"), "shm"), (("pipe", "std", "shm"), "std"),
                                 (("std", "pipe"), "std")]:
            with self.subTest(given=given):
                args = [word for name in given for word in ("--program", f"{name}={programs[name]}")]
                settings = cli.parse_arguments(args + ["--out", os.path.join(folder, "out"),
                                                       "--runner", "/bin/true"])
                assert isinstance(settings, Settings)  # no --diff: a sweep's settings
                self.assertEqual(settings.reference, reference)


@unittest.skipUnless(RUNNER, "RUNNER names the built run_measured helper")
class Refused(unittest.TestCase):
    def test_every_bad_argument_is_refused_before_anything_runs(self) -> None:
        folder = temporary_folder(self)
        out = os.path.join(folder, "out")
        pipe = write_program(folder, "pipe", good("pipe"))
        not_executable = os.path.join(folder, "plain")
        with open(not_executable, "w") as target:
            target.write("#!/bin/sh\n")
        a_file = os.path.join(folder, "a-file")
        with open(a_file, "w"):
            pass
        marker = os.path.join(folder, "ran")
        spy = write_program(folder, "spy", f"touch {marker}\n" + good("shm"))
        too_many = [arg for i in range(cli.MAX_PROGRAMS + 1)
                    for arg in ("--program", f"p{i}={spy}")]
        nested = os.path.join(folder, "nested")
        os.mkdir(nested)
        with open(os.path.join(nested, "summary.json"), "w") as summary:
            summary.write("[" * 100000)
        made = sorted(os.listdir(folder))
        for args, message in [
            (["--bogus"], "unrecognized arguments"),
            (["--sizes", "1e5,x"], "malformed list"),
            (["--depths", "4-2"], "malformed list"),
            (["--sizes", "0"], "0 is outside 1 to 2147483648"),
            (["--sizes", "2147483649"], "2147483649 is outside 1 to 2147483648"),
            (["--depths", "2147483648"], "2147483648 is outside 0 to 2147483647"),
            (["--seeds", "18446744073709551616"], "is outside 0 to 18446744073709551615"),
            (["--min-sizes", "18446744073709551616"], "is outside 0 to 18446744073709551615"),
            (["--sizes", "1e5-1e6"], "more than 10000 values"),
            (["--sizes", "1-1e9"], "more than 10000 values"),
            (["--sizes", "1-100", "--depths", "0-200"], "20100 configurations, more than 10000"),
            (["--repetitions", "0"], "--repetitions must be at least 1"),
            (["--pause", "-1"], "--pause: -1 is no pause of 0 to 60 seconds"),
            (["--pause", "nan"], "--pause: nan is no pause of 0 to 60 seconds"),
            (["--repetitions", "x"], "invalid int value"),
            (["--warmup", "-1"], "--warmup must not be negative"),
            (["--memory-runs", "-1"], "--memory-runs must not be negative"),
            (["--timeout", "nan"], "--timeout must be a finite number"),
            (["--timeout", "inf"], "--timeout must be a finite number"),
            (["--timeout", "0"], "--timeout must be a finite number"),
            (["--timeout", "1e300"], "at most 86400"),
            (["--programs", ""], "'' is not one of pipe, shm, std"),
            (["--baseline", nested], "is not a summary of this tool"),
            (["--sample-ms", "-1"], "--sample-ms must be between"),
            (["--min-time", "-1"], "--min-time must be between 0 and 86400"),
            (["--min-time", "nan"], "--min-time must be between 0 and 86400"),
            (["--noise", "101"], "--noise must be between 0 and 100 percent"),
            (["--interference", "-5"], "--interference must be between 0 and 100"),
            (["--cpus", "0"], "0 is not a count of CPUs"),
            (["--cpus", "100000"], "CPUs this tool may use"),
            (["--out", a_file], "exists and is not a folder"),
            (["--out", "/dev/null/x"], "cannot be written"),
            (["--out", ""], "--out: the folder's name is empty"),
            (["--out", "/proc/x"], "--out: cannot make /proc/x: No such file or directory"),
            (["--out", os.path.join(folder, "out\udcff")],
             f"--out: {folder}/out\\xff is not UTF-8 text"),
            (["--program", os.path.join(folder, "missing")], "use NAME=COMMAND"),
            (["--program", f"x={os.path.join(folder, 'missing')}"], "does not exist"),
            (["--program", f"x={not_executable}"], "is not executable"),
            (["--program", "x=no-such-command-here"], "is not found on PATH"),
            (["--program", "x="], "the command is empty"),
            (["--program", f"x={spy}", "--program", f"x={spy}"], "x is given twice"),
            (too_many, f"at most {cli.MAX_PROGRAMS} programs"),
            (["--programs", "pipe,bogus"], "'bogus' is not one of pipe, shm, std"),
            (["--reference", "nobody"], "nobody is not one of pipe, shm"),
            (["--against", folder], "--against takes the programs from both builds: give them "
                                    "with --programs LABELS, not --program"),
            (["--baseline", folder], "cannot read"),
            (["--baseline", a_file + "-none"], "cannot read"),
        ]:
            with self.subTest(args=args):
                programs = [] if "--program" in args else ["--program", f"pipe={pipe}",
                                                           "--program", f"shm={spy}"]
                result = run_tool(*programs, "--out", out, *args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(marker))
                # Checking the arguments makes nothing, not even the output folder.
                self.assertFalse(os.path.exists(out))
                self.assertEqual(sorted(os.listdir(folder)), made)


if __name__ == "__main__":
    unittest.main()
