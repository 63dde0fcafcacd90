"""Tests of the programs' timelines (FORKSORT_TRACE): one valid Trace Event
file per run with every tree position and its phases in order, a failed run
included, and a run's output the same with and without a trace."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from typing import Any, Optional, TypedDict

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("BUILD", "")
# AddressSanitizer cannot start with a data limit.
SANITIZED = os.environ.get("SANITIZED") == "1"
ONEHOST = os.path.join(os.path.dirname(HERE), "bench", "onehost")
# Open MPI's own allocations outlive MPI_Finalize; under AddressSanitizer
# LeakSanitizer would count them as the program's.
ENVIRONMENT = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")

COPYING = ["hand down L", "hand down R", "ready merge", "take L", "take R", "settle", "merge"]
# Over channels a parent then waits for the child that is ready first, and
# reaps its children after the merge.
CHANNELS = ["hand down L", "hand down R", "ready merge", "wait", "take L", "take R", "merge",
            "settle"]
# An in-place tree's child says that its half is sorted ("deliver") and
# then reaps its own children; a thread's children end with their bodies.
# A process that merges into memory of its own maps it while its children
# sort (not a thread: the address space's lock would hold up its siblings).
IN_PLACE = ["start L", "start R", "wait", "merge", "deliver", "settle"]
THREADS = ["start L", "start R", "wait", "merge", "deliver"]
# The phases of a child that hands down, by the kind of the program's tree
# (programs.json); None for a program of one process.
HANDING_DOWN = {"channel": CHANNELS, "shared": IN_PLACE[:2] + ["ready merge"] + IN_PLACE[2:],
                "threads": THREADS, "segment": ["split", *IN_PLACE], "mpi": COPYING,
                "baseline": None}
with open(os.path.join(os.path.dirname(HERE), "programs.json")) as listed:
    ENTRIES: list[dict[str, Any]] = json.load(listed)
# Program, the phases of a child that hands down.
PROGRAMS = [(entry["program"], HANDING_DOWN[entry["kind"]]) for entry in ENTRIES]
KIND = {entry["program"]: entry["kind"] for entry in ENTRIES}
# The first program of each kind, in the list's order.
FIRST_OF_KIND: dict[str, str] = {}
for entry in ENTRIES:
    FIRST_OF_KIND.setdefault(entry["kind"], entry["program"])
# One program of each kind that runs on its own (an MPI program runs under
# a launcher): what a run does with its trace file differs by its kind of
# tree, not by how its values move.
ONE_OF_EACH_KIND = [program for kind, program in FIRST_OF_KIND.items() if kind != "mpi"]
# The first copying tree over channels.
CHANNEL_TREE = FIRST_OF_KIND["channel"]


def positions_phases(handing_down: list[str], depth: int) -> dict[str, list[list[str]]]:
    """The phases of every position of a tree of depth levels whose
    children that hand down have handing_down: a leaf sorts (and says so
    where its parents wait for that word), and the root, whose result goes
    to no parent, says nothing."""
    says = "deliver" in handing_down
    expected = {name: [["sort", "deliver"] if says and name != "root" else ["sort"]]
                for name in names_at(depth)}
    for name in names_at(depth - 1) if depth > 0 else []:
        expected[name] = [[phase for phase in handing_down
                           if name != "root" or phase != "deliver"]]
    return expected
RUN = ["fill", "sort", "check", "output"]


class Event(TypedDict, total=False):
    """One event of a trace file, as the programs write it: a phase or a
    part ("X"), a process's name ("M"), or a flow's start or end ("s", "f")."""
    name: str
    cat: str
    ph: str
    pid: int
    tid: int
    ts: float
    dur: float
    id: int
    bp: str
    args: dict[str, Any]


# A command in a mount namespace of its own, whose mounts no other process
# sees and which goes with it; as a user that may not make one, in a user
# namespace of its own as well.
PRIVATE_MOUNTS = ["unshare", "--mount", "--propagation", "private"]
if os.geteuid() != 0:
    PRIVATE_MOUNTS.insert(1, "--map-root-user")
# ON_A_TMPFS SIZE FOLDER LEFT COMMAND...: runs the command with its trace on
# a tmpfs of SIZE mounted on FOLDER, then copies what the tmpfs holds into
# LEFT; its status is the command's (125 when the tmpfs or the copy fails).
ON_A_TMPFS = """size=$1 folder=$2 left=$3
shift 3
mount -t tmpfs -o "size=$size" forksort-trace "$folder" || exit 125
FORKSORT_TRACE="$folder/run.json" "$@"
status=$?
cp -a "$folder/." "$left/" || exit 125
exit "$status"
"""


def command(program: str, *args: str) -> list[str]:
    path = os.path.join(BUILD, program)
    if KIND[program] == "mpi":
        return [ONEHOST, "--np", "15", "--", path, *args]
    return [path, *args]


def takes_in_order(phases: list[str]) -> list[str]:
    """The phases with the takes as "take L", "take R": a parent over
    channels takes first the child that is ready first."""
    if "take R" in phases and "take L" in phases and \
            phases.index("take R") + 1 == phases.index("take L"):
        at = phases.index("take R")
        return phases[:at] + ["take L", "take R"] + phases[at + 2:]
    return phases


def parts(events: list[Event]) -> dict[str, list[list[str]]]:
    """Each block of the trace: {position name: [phase names in time order]}.
    The root has two: its run, and its part of the tree."""
    blocks: dict[tuple[int, int], list[Event]] = {}
    for event in events:
        if event["ph"] == "X":
            blocks.setdefault((event["pid"], event["tid"]), []).append(event)
    found: dict[str, list[list[str]]] = {}
    for block in blocks.values():
        tree_parts = sorted((event for event in block if event["cat"] == "part"),
                            key=lambda event: event["dur"])
        inside: dict[int, list[str]] = {id(part): [] for part in tree_parts}
        for event in sorted(block, key=lambda event: event["ts"]):
            if event["cat"] == "part":
                continue
            # An event belongs to the innermost part that holds it.
            holder = next(part for part in tree_parts
                          if part["ts"] <= event["ts"] <= part["ts"] + part["dur"])
            inside[id(holder)].append(event["name"])
        for part in tree_parts:
            # A copying tree takes first the child that is ready first.
            phases = inside[id(part)]
            if phases[2:4] == ["take R", "take L"]:
                phases[2:4] = ["take L", "take R"]
            found.setdefault(part["name"], []).append(phases)
    return found


def names_at(depth: int) -> list[str]:
    """root, L, R, LL, LR, ... down to depth."""
    names, level = ["root"], [""]
    for _ in range(depth):
        level = [prefix + side for prefix in level for side in "LR"]
        names += level
    return names


@unittest.skipUnless(BUILD, "BUILD names the folder of the built programs")
class Timeline(unittest.TestCase):
    def setUp(self) -> None:
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.trace = os.path.join(self.folder, "run.json")

    def traced(self, program: str, *args: str, env: Optional[dict[str, str]] = None,
               **options: Any) -> subprocess.CompletedProcess[str]:
        return subprocess.run(command(program, *args), capture_output=True, text=True,
                              env=dict(env or ENVIRONMENT, FORKSORT_TRACE=self.trace),
                              timeout=300, **options)

    def test_every_position_has_its_phases_in_order(self) -> None:
        for program, handing_down in PROGRAMS:
            if KIND[program] == "mpi" and not os.path.exists(os.path.join(BUILD, program)):
                continue
            for depth in (0, 1, 3):
                with self.subTest(program=program, depth=depth):
                    result = self.traced(program, "--size", "100000", "--depth", str(depth))
                    self.assertEqual(result.returncode, 0, result.stderr)
                    with open(self.trace) as source:
                        events: list[Event] = json.load(source)
                    found = parts(events)
                    run = [inside for inside in found.pop("root") if inside[:1] == ["fill"]]
                    self.assertEqual(run, [RUN])
                    if handing_down is None:
                        self.assertEqual(found, {})
                        continue
                    expected = positions_phases(handing_down, depth)
                    found["root"] = [inside for inside in parts(events)["root"]
                                     if inside[:1] != ["fill"]]
                    self.assertEqual({name: [takes_in_order(inside) for inside in blocks]
                                      for name, blocks in found.items()}, expected)
                    # Each process of the tree names itself, and each child
                    # is the end of a flow from its parent's start.
                    named = {event["args"]["name"] for event in events if event["ph"] == "M"}
                    self.assertEqual(named, set(names_at(depth)))
                    starts = sorted(event["id"] for event in events if event["ph"] == "s")
                    ends = sorted(event["id"] for event in events if event["ph"] == "f")
                    self.assertEqual(starts, ends)
                    self.assertEqual(len(ends), len(names_at(depth)) - 1)

    @unittest.skipIf(SANITIZED, "AddressSanitizer cannot start with a data limit")
    def test_a_failed_run_leaves_a_whole_trace(self) -> None:
        # Children that cannot hold their half: the root holds its 80 MB of
        # input within the limit, a child that adds its half's copy does not.
        def ignore_sigpipe() -> None:
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        script = 'ulimit -d 100000 && exec "$@"'
        result = subprocess.run(["/bin/sh", "-c", script, "sh",
                                 *command(CHANNEL_TREE, "--size", "20000000", "--depth", "1")],
                                capture_output=True, text=True, timeout=300,
                                env=dict(ENVIRONMENT, FORKSORT_TRACE=self.trace),
                                preexec_fn=ignore_sigpipe)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertRegex(result.stderr, r"^ERROR: [^\n]+\n$")
        with open(self.trace) as source:
            events: list[Event] = json.load(source)
        self.assertIn("fill", [event["name"] for event in events])

    def test_the_output_is_the_same_with_and_without_a_trace(self) -> None:
        unwritable = os.path.join(self.folder, "no-such-folder", "run.json")
        for program in ONE_OF_EACH_KIND:
            for args in (["--size", "20000", "--print"], ["--help"], ["--size", "x"]):
                with self.subTest(program=program, args=args):
                    plain = subprocess.run(command(program, *args), capture_output=True,
                                           text=True, timeout=120)
                    for path in (self.trace, unwritable):
                        traced = subprocess.run(command(program, *args), capture_output=True,
                                                text=True, timeout=120,
                                                env=dict(os.environ, FORKSORT_TRACE=path))
                        self.assertEqual(traced.returncode, plain.returncode)
                        self.assertEqual(traced.stdout, plain.stdout)
                        self.assertEqual(re.sub(r"time=\S+", "", traced.stderr),
                                         re.sub(r"time=\S+", "", plain.stderr))
                    self.assertFalse(os.path.exists(unwritable))

    def built(self) -> list[str]:
        return [program for program, _ in PROGRAMS
                if os.path.exists(os.path.join(BUILD, program))]

    def test_a_target_that_is_no_regular_file_turns_tracing_off(self) -> None:
        # A FIFO with no reader would block the open for ever; with a
        # reader, its writes would block the run. Neither is a trace file.
        fifo = os.path.join(self.folder, "fifo")
        os.mkfifo(fifo)
        for target in (fifo, "/dev/null", self.folder):
            for program in self.built():
                with self.subTest(program=program, target=target):
                    plain = subprocess.run(command(program, "--size", "5000", "--print"),
                                           capture_output=True, text=True, timeout=120,
                                           env=ENVIRONMENT)
                    traced = subprocess.run(command(program, "--size", "5000", "--print"),
                                            capture_output=True, text=True, timeout=120,
                                            env=dict(ENVIRONMENT, FORKSORT_TRACE=target))
                    self.assertEqual(traced.returncode, 0, traced.stderr)
                    self.assertEqual(traced.stdout, plain.stdout)
        self.assertTrue(os.path.exists(fifo))

    def test_a_trace_that_fills_its_file_system_leaves_no_file(self) -> None:
        # Each run's trace goes to a tmpfs of its own, mounted in a private
        # mount namespace: a small one fills in the middle of the trace (the
        # root's writes of the tree's parts, or an MPI rank's append of its
        # own), a roomy one holds it whole. Whatever is left in it after the
        # run is copied out before the namespace goes.
        mount = shutil.which("mount")
        if mount is None or subprocess.run(
                [*PRIVATE_MOUNTS, mount, "-t", "tmpfs", "none", self.folder],
                capture_output=True).returncode != 0:
            self.skipTest("no private mount namespace with a tmpfs here")
        for program, small, args in self.filling():
            plain = self.untraced(program, args)
            for size in (small, "64m"):
                with self.subTest(program=program, size=size):
                    mounted = os.path.join(self.folder, f"{program}-{size}")
                    left = os.path.join(self.folder, f"{program}-{size}-left")
                    os.mkdir(mounted)
                    os.mkdir(left)
                    traced = subprocess.run(
                        [*PRIVATE_MOUNTS, "/bin/sh", "-c", ON_A_TMPFS, "sh", size, mounted, left,
                         *command(program, *args)],
                        capture_output=True, text=True, env=ENVIRONMENT, timeout=300)
                    self.assertSameRun(traced, plain)
                    self.assertEqual(os.listdir(mounted), [])
                    if size == small:
                        self.assertEqual(os.listdir(left), [])
                        continue
                    self.assertEqual(os.listdir(left), ["run.json"])
                    with open(os.path.join(left, "run.json")) as source:
                        events: list[Event] = json.load(source)
                    self.assertIn("merge", [event["name"] for event in events])

    def test_a_trace_beyond_the_file_size_limit_leaves_no_file(self) -> None:
        # The write past the limit fails (EFBIG) instead of ending the
        # process that made it with SIGXFSZ. Not tarnwick: Open MPI's own
        # shared-memory files do not start under such a limit.
        for program, _, args in self.filling():
            if program == "tarnwick":
                continue
            with self.subTest(program=program):
                plain = self.untraced(program, args)
                limited = subprocess.run(["/bin/sh", "-c", 'ulimit -f 16 && exec "$@"', "sh",
                                          *command(program, *args)],
                                         capture_output=True, text=True, timeout=300,
                                         env=dict(ENVIRONMENT, FORKSORT_TRACE=self.trace))
                self.assertSameRun(limited, plain)
                self.assertFalse(os.path.exists(self.trace))

    def filling(self) -> list[tuple[str, str, list[str]]]:
        """Runs of the built programs whose trace is larger than 64 KiB
        (tarnwick's larger than 8 KiB, and made of its ranks' own appends):
        (program, a tmpfs size it fills, arguments)."""
        tree = ["--size", "100000", "--depth", "7", "--min-size", "0"]
        cases = [("corvail", "64k", tree), ("drenmoor", "64k", tree),
                 ("threadsort", "64k", tree), ("mmapsort", "64k", tree),
                 ("tarnwick", "8k", ["--size", "100000", "--depth", "3"])]
        return [case for case in cases if os.path.exists(os.path.join(BUILD, case[0]))]

    def untraced(self, program: str, args: list[str]) -> subprocess.CompletedProcess[str]:
        plain = subprocess.run(command(program, *args), capture_output=True, text=True,
                               env=ENVIRONMENT, timeout=300)
        self.assertEqual(plain.returncode, 0, plain.stderr)
        return plain

    def assertSameRun(self, traced: subprocess.CompletedProcess[str],
                      plain: subprocess.CompletedProcess[str]) -> None:
        """The same status and output as the untraced run; the same report
        line but for the time."""
        self.assertEqual(traced.returncode, plain.returncode, traced.stderr)
        self.assertEqual(traced.stdout, plain.stdout)
        self.assertEqual(re.sub(r"time=\S+", "", traced.stderr),
                         re.sub(r"time=\S+", "", plain.stderr))

    def test_a_closed_standard_stream_never_writes_into_the_trace(self) -> None:
        # Started with standard output or error closed, the trace file would
        # be the lowest free descriptor: the values or the report would go
        # into it. The run fails as it does without a trace.
        for program in ONE_OF_EACH_KIND:
            for closed in (1, 2):
                with self.subTest(program=program, closed=closed):
                    def close_stream(fd: int = closed) -> None:
                        os.close(fd)
                    outcomes: list[tuple[int, str]] = []
                    for env in (ENVIRONMENT, dict(ENVIRONMENT, FORKSORT_TRACE=self.trace)):
                        if os.path.exists(self.trace):
                            os.unlink(self.trace)
                        result = subprocess.run(command(program, "--size", "5", "--print"),
                                                capture_output=True, text=True, timeout=120,
                                                env=env, preexec_fn=close_stream)
                        outcomes.append((result.returncode,
                                         re.sub(r"time=\S+", "", result.stdout + result.stderr)))
                    self.assertEqual(outcomes[1], outcomes[0])
                    self.assertEqual(outcomes[0][0], 1)
                    with open(self.trace) as source:
                        text = source.read()
                    events: list[Event] = json.loads(text)
                    self.assertIn("fill", [event["name"] for event in events])
                    self.assertNotIn("STAT", text)
                    self.assertNotIn("ERROR", text)


    def test_a_process_kept_from_its_cpu_records_its_wait(self) -> None:
        # Two busy loops on the one CPU of the run: every process of the
        # tree is ready for long stretches in which it gets no CPU.
        cpu = sorted(os.sched_getaffinity(0))[-1]
        loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                  preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
                 for _ in range(2)]
        for loop in loops:
            self.addCleanup(loop.wait)
            self.addCleanup(loop.kill)
        done = self.traced(CHANNEL_TREE, "--size", "1000000", "--depth", "1",
                           preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.trace) as source:
            events: list[Event] = json.load(source)
        sorts = [event for event in events if event.get("ph") == "X" and event["name"] == "sort"
                 and event["cat"] == "local sort"]
        self.assertEqual(len(sorts), 2)
        # Each leaf sorts 500,000 values while two loops share its CPU.
        for event in sorts:
            self.assertGreater(event["args"]["ready_us"], 0, event)
            self.assertLess(event["args"]["ready_us"], event["dur"], event)


if __name__ == "__main__":
    unittest.main()
