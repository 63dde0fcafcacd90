"""The floors: the least path of each kind of tree priced exactly from fixed
floors, the distance of a fixed trace, the floors with peers and the bound
that binds, a phase below its floor and the runs that get no distance, and
the floors program measuring positive, finite figures at a small size."""

import math
import os
import unittest

from typing import Any

from forkbench import floors, table
from forkbench.model import Config, CpuSet, TimelineEntry
from forkbench.programs import TRANSFERS, ProgramEntry
from forkbench.timeline import held_events, where_time_goes

from .helpers import FIXED_FLOORS as FIXED, RUNNER, summary_of
from .test_timeline import SMALL_TRACE

def entry(label: str) -> ProgramEntry:
    found = floors.program_entry(label)
    assert found is not None, label
    return found


class LeastPath(unittest.TestCase):
    def test_each_kind_of_tree_prices_its_own_work(self) -> None:
        # (label, fork, transfer, wait, local sort, merge) of a tree that
        # splits once: two starts with their halves, the leaf's sort, one
        # half back, the root's merge, and where a parent learns from a
        # child's word that its half is sorted, the right child's begin and
        # one wake-up.
        cases = [
            # fork inside the hand down: 2 x (fork 1 + pipe 10) + take 10,
            # and the right child, which the path follows, starts and takes
            # its half in 15, 5 more than between running processes; the
            # half coming back wakes the parent, which reaps after its merge
            ("pipe", 0, 2 * (1 + 10) + 10 + (15 - 10), 0, 60, 1000),
            ("socket", 0, 2 * (1 + 20) + 20 + (30 - 20), 0, 60, 1000),
            ("splice", 0, 2 * (1 + 30) + 30 + (45 - 30), 0, 60, 1000),
            ("tcp", 0, 2 * (1 + 150) + 150 + (225 - 150), 0, 60, 1000),
            # nothing goes down: two forks, and the copy out of the child,
            # or the child's memfd handed up and mapped
            ("cma", 0, 2 * 1 + 40, 0, 60, 1000),
            ("memfd", 0, 2 * 1 + 160, 0, 60, 1000),
            # ranks are running: three copies, and no process ends
            ("mpi", 0, 3 * 50, 0, 60, 1000),
            ("mmap", 2 * 2, 0, 7 + 4, 70, 1100),
            ("thread", 2 * 3, 0, 0, 70, 1100),
            ("shm", 2 * 2, 0, 6 + 4, 80, 1200),
            # one process: std::stable_sort of everything
            ("std", 0, 0, 0, 900, 0),
        ]
        for label, fork, transfer, wait, local, merge in cases:
            with self.subTest(label=label):
                self.assertEqual(floors.path_floors(FIXED, entry(label)),
                                 {"fork": fork, "transfer": transfer, "wait": wait,
                                  "local sort": local, "merge": merge})

    def test_drenmoor_splits_no_deeper_than_its_slots(self) -> None:
        deep = dict(FIXED, levels=list(range(20, 0, -1)))
        for key, values in FIXED.items():
            if "." in key:
                deep[key] = [values[1]] * 20
        self.assertEqual(floors.split_levels(deep, entry("shm")), 11)
        self.assertEqual(floors.split_levels(deep, entry("mmap")), 19)
        # The cap is the floors program's, not a copy of it.
        self.assertEqual(floors.split_levels(dict(deep, segment_levels=5), entry("shm")), 5)
        # 11 levels of two starts, one begin, one wake-up and one merge each.
        self.assertEqual(floors.path_floors(deep, entry("shm"))["fork"], 11 * 2 * 2.0)
        self.assertEqual(floors.path_floors(deep, entry("shm"))["merge"], 11 * 120.0)

    def test_an_event_costs_its_floor_at_its_level(self) -> None:
        pipe, shm = entry("pipe"), entry("shm")
        self.assertEqual(floors.event_floor(FIXED, pipe, "root", "hand down L"), ("transfer", 11.0))
        self.assertEqual(floors.event_floor(FIXED, pipe, "root", "hand down R"), ("transfer", 11.0))
        self.assertEqual(floors.event_floor(FIXED, pipe, "R", floors.RECEIVE), ("transfer", 5.0))
        self.assertEqual(floors.event_floor(FIXED, pipe, "L", "sort"), ("local sort", 60.0))
        self.assertEqual(floors.event_floor(FIXED, pipe, "root", "wait"), ("wait", 0.0))
        self.assertEqual(floors.event_floor(FIXED, pipe, "root", "settle"), ("wait", 0.0))
        self.assertEqual(floors.event_floor(FIXED, shm, "root", "split"), (None, 0.0))
        self.assertEqual(floors.event_floor(FIXED, shm, "root", "wait"), ("wait", 4.0))
        self.assertEqual(floors.event_floor(FIXED, shm, "R", floors.BEGIN), ("wait", 6.0))
        self.assertEqual(floors.event_floor(FIXED, shm, "R", "deliver"), ("wait", 0.0))
        self.assertEqual(floors.event_floor(FIXED, shm, "R", "merge"), ("merge", 120.0))


class Distance(unittest.TestCase):
    def test_the_distance_is_the_path_over_the_sum_of_its_floors(self) -> None:
        seconds = where_time_goes(SMALL_TRACE)  # 100 us in all
        microfloors = {"fork": 5e-6, "transfer": 10e-6, "wait": 0.0, "local sort": 20e-6,
                       "merge": 5e-6}
        distance = floors.distance(seconds, microfloors)
        assert distance is not None
        self.assertAlmostEqual(distance, 100 / 40)
        self.assertIsNone(floors.distance(seconds, {phase: 0.0 for phase in floors.FLOOR_PHASES}))


# FIXED with every figure of a level's work twice as long with its peers.
PEERS: dict[str, Any] = dict(FIXED, **{f"peers.{key}": [2 * v for v in values]
                                       for key, values in FIXED.items()
                                       if key.startswith(("transfer.", "hand_down.", "begin.",
                                                          "sort.", "merge."))})
# A run of shm near its floors with peers (4 + 4 + 6 + 160 + 2400 = 2574: a
# child's begin takes no peers).
SHM_RUN = {"fork": 5.0, "wait": 17.0, "local sort": 200.0, "merge": 3000.0, "other": 0.0}


class WithPeers(unittest.TestCase):
    def test_the_distance_uses_the_floors_with_peers_and_the_bound_that_binds(self) -> None:
        shm = entry("shm")
        self.assertEqual(floors.path_floors(PEERS, shm, peers=True),
                         {"fork": 4.0, "transfer": 0.0, "wait": 10.0, "local sort": 160.0,
                          "merge": 2400.0})
        # The tree's work: both starts, the wake-up and the root's merge,
        # and both leaves' sorts.
        self.assertEqual(floors.work_floor(PEERS, shm), 2 + 2 + 4 + 2400 + 2 * 160)
        on_two = floors.judge([SHM_RUN] * 3, [0, 0, 0], [PEERS], shm, cpus=2)
        self.assertEqual(on_two["binds"], "path")
        # The root's merge follows the rest of the work and runs alone.
        self.assertEqual(on_two["cpu_floor"], 2400 + (2728 - 2400) / 2)
        self.assertEqual(on_two["floors_alone"]["merge"], 1200.0)
        self.assertEqual(on_two["floors"]["merge"], 2400.0)
        self.assertAlmostEqual(on_two["distance"], 3222 / 2574)
        self.assertEqual(on_two["interval"], [3222 / 2574] * 2)
        # On one CPU all the tree's work is longer than its path: it binds.
        on_one = floors.judge([SHM_RUN] * 3, [0, 0, 0], [PEERS], shm, cpus=1)
        self.assertEqual(on_one["binds"], "CPUs")
        self.assertAlmostEqual(on_one["distance"], 3222 / 2728)
        self.assertEqual(on_one["below"], [])

    def test_an_in_place_trees_forks_have_the_peers_of_their_level(self) -> None:
        # Three levels: the root forks alone, its two children at once.
        three = dict(FIXED, levels=[100, 50, 25], **{"fork.shared": [2.0, 2.0, None],
                                                    "peers.fork.shared": [2.0, 5.0, None]})
        for key, values in FIXED.items():
            if "." in key:
                three[key] = values + [values[-1]]
        for label in ("shm", "mmap"):
            with self.subTest(label=label):
                self.assertEqual(floors.path_floors(three, entry(label), peers=True)["fork"],
                                 2 * 2.0 + 2 * 5.0)
                self.assertEqual(floors.path_floors(three, entry(label))["fork"], 4 * 2.0)
        # Threads start as threads; a copying tree's forks are staggered.
        self.assertEqual(floors.path_floors(three, entry("thread"), peers=True)["fork"], 4 * 3.0)
        self.assertEqual(floors.event_floor(three, entry("pipe"), "R", "hand down R", True),
                         floors.event_floor(FIXED, entry("pipe"), "R", "hand down R", True))

    def test_a_distance_that_moved_within_the_runs_has_a_wider_interval(self) -> None:
        shm = entry("shm")
        later = {phase: 1.2 * seconds for phase, seconds in SHM_RUN.items()}
        steady = floors.judge([SHM_RUN] * 8, [0] * 8, [PEERS], shm, cpus=2)
        self.assertEqual(steady["interval"], [3222 / 2574] * 2)
        # The later half 1.2 times the earlier: the runs' own interval
        # (1 to 1.2 times) widened by 1.2 each way.
        moved = floors.judge([SHM_RUN] * 4 + [later] * 4, [0] * 8, [PEERS], shm, cpus=2)
        low, high = moved["interval"]
        self.assertAlmostEqual(low, 3222 / 2574 / 1.2)
        self.assertAlmostEqual(high, 1.2 * 3222 / 2574 * 1.2)

    def test_each_run_meets_the_floors_of_its_own_round(self) -> None:
        slower = {key: [2 * v for v in value] if isinstance(value, list) and "." in key else value
                  for key, value in PEERS.items()}
        judged = floors.judge([SHM_RUN, SHM_RUN, SHM_RUN], [0, 1, 1], [PEERS, slower],
                              entry("shm"), cpus=2)
        self.assertEqual(sorted(judged["distances"]),
                         sorted([3222 / 2574] + [3222 / (4 + 16 + 320 + 4800)] * 2))

    def test_a_phase_below_its_floor_is_flagged(self) -> None:
        fast_merge = dict(SHM_RUN, merge=2000.0)  # above 1200 alone, below 0.95 x 2400
        judged = floors.judge([fast_merge] * 3, [0, 0, 0], [PEERS], entry("shm"), cpus=2)
        self.assertEqual(judged["below"], ["merge"])
        shm_entry: Any = dict(judged, trace="shm.json", runs=3)
        timeline: dict[str, TimelineEntry] = {"shm": shm_entry}
        summary = summary_of(Config(100, 1, 0, 1, CpuSet(2, (0, 1), True)), {"shm": 1.0}, "shm",
                             timeline=timeline)
        text = table.format_time_goes([summary])
        [merge] = [line for line in text.splitlines() if line.split()[:1] == ["merge"]]
        self.assertTrue(merge.endswith("0.8!"), merge)
        self.assertIn("! shm: merge below 0.95 times its floor", text)

    def test_a_staggered_tree_is_held_against_its_floors_alone(self) -> None:
        # Transfers with peers (2 x (1 + 20) + 20) and the right child's
        # start with them (30 - 20), the sort and the merge alone: the
        # copying trees' levels do not work at once.
        self.assertEqual(floors.path_floors(PEERS, entry("pipe"), peers=True),
                         {"fork": 0.0, "transfer": 72.0, "wait": 0.0, "local sort": 60.0,
                          "merge": 1000.0})

    def test_a_phase_is_held_against_what_its_path_holds(self) -> None:
        # The walk held half of the leaf's sort (the rest it counted in
        # another child) and all of the root's merge.
        run = {"fork": 4.0, "wait": 16.0, "local sort": 100.0, "merge": 2400.0}
        held = [("R", "sort", "local sort", 0.5), ("root", "merge", "merge", 1.0)]
        judged = floors.judge([run] * 3, [0, 0, 0], [PEERS], entry("shm"), cpus=2)
        self.assertEqual(judged["below"], ["local sort"])
        judged = floors.judge([run] * 3, [0, 0, 0], [PEERS], entry("shm"), cpus=2,
                              helds=[held] * 3)
        self.assertEqual(judged["held"]["local sort"], 80.0)
        self.assertEqual(judged["below"], [])
        # The distance keeps the whole least path.
        self.assertAlmostEqual(judged["distance"], 2520 / 2574)
        # A wait's ends are on the path however long the child between
        # them works: the right child's begin (6) and the wake-up (4), not
        # a hundredth of them.
        judged = floors.judge([run] * 3, [0, 0, 0], [PEERS], entry("shm"), cpus=2,
                              helds=[[("root", "wait", "wait", 0.01)]] * 3)
        self.assertEqual(judged["held"]["wait"], 10.0)
        # A program of one process holds no tree events: its path is its
        # least path, held against that path's floors (here far below).
        alone = floors.judge([{"local sort": 100.0}] * 3, [0, 0, 0], [PEERS], entry("std"),
                             cpus=2, helds=[[]] * 3)
        self.assertNotIn("held", alone)
        self.assertEqual(alone["below"], ["local sort"])

    def test_a_trace_says_what_of_each_event_its_path_holds(self) -> None:
        held = {(place, event): share for place, event, phase, share in held_events(SMALL_TRACE)
                if phase != "ready, no CPU"}
        for (place, event), share in held.items():
            self.assertTrue(0 < share <= 1, (place, event, share))
        self.assertIn(("root", "merge"), held)

    def test_no_distance_without_a_root_sort_or_below_the_resolution(self) -> None:
        judged = floors.judge([None, None, None], [0, 0, 0], [PEERS], entry("shm"), cpus=2)
        self.assertNotIn("distance", judged)
        self.assertIn("no sort of the root", judged["no_distance"])
        # Recording the path's 8 phases would cost more than a tenth of it.
        costly = dict(PEERS, phase_cost=100.0)
        judged = floors.judge([SHM_RUN] * 3, [0, 0, 0], [costly], entry("shm"), cpus=2)
        self.assertNotIn("distance", judged)
        self.assertIn("would measure the trace", judged["no_distance"])


# The keys of the machine's own costs beside the floors.
MACHINE_KEYS = ("idle_ms", "wake_after_idle", "start_after_idle", "start_warm", "pause",
                "touch_warm", "touch_after_pause")


@unittest.skipUnless(RUNNER, "RUNNER names the built run_measured helper, beside floors")
class FloorsProgram(unittest.TestCase):
    def test_every_floor_is_a_positive_finite_figure(self) -> None:
        path = os.path.join(os.path.dirname(RUNNER), "floors")
        config = Config(20000, 2, 1000, 1337, CpuSet(1, (sorted(os.sched_getaffinity(0))[0],), False))
        measured = floors.measure(path, config, timeout=120)
        self.assertEqual(measured["levels"], [20000, 10000, 5000])
        self.assertEqual(measured["segment_levels"], 11)
        figures = [value for key, value in measured.items() if key not in
                   ("size", "depth", "min_size", "seed", "levels", "max_peers",
                    "segment_levels") + MACHINE_KEYS]
        figures = [x for value in figures for x in (value if isinstance(value, list) else [value])]
        # Five starts and wake-ups and the cost of a traced phase; per level
        # what a least path takes: every transfer of the program list, the
        # four hand downs to a new child and the two begins of an in-place
        # child into each of the 2 lower levels, three sorts at the leaves',
        # std::stable_sort at the root's, five merges above the leaves, an
        # in-place tree's forks at the 2 levels that fork; and each
        # transfer, hand down and begin, the three sorts, three merges and
        # the forks with their peers.
        measures = [name for name in TRANSFERS if name]
        transfers = len(measures)
        self.assertEqual(sorted(key for key in measured if key.startswith("transfer.")),
                         sorted(f"transfer.{name}" for name in measures))
        self.assertEqual(sorted(key for key in measured if key.startswith("hand_down.")),
                         ["hand_down.pipe", "hand_down.socket", "hand_down.tcp",
                          "hand_down.vmsplice"])
        measured_figures = [x for x in figures if x is not None]
        self.assertEqual(len(measured_figures), 6 + (transfers + 4 + 2) * 2 + 3 + 1 + 5 * 2 + 2 +
                         (transfers + 4 + 2) * 2 + 3 + 3 * 2 + 2)
        for figure in measured_figures:
            self.assertTrue(math.isfinite(figure) and figure > 0, figure)
        for label in ("pipe", "shm", "cma", "tcp", "memfd", "mmap", "thread", "mpi", "std"):
            self.assertGreater(sum(floors.path_floors(measured, entry(label)).values()), 0)
        # The machine's own: a wake-up and a fork after each idle span, the
        # fork warm, and new memory warm and after no pause (none given).
        self.assertEqual(measured["idle_ms"], [0.1, 0.3, 1, 3, 10, 30, 100, 300])
        for key in ("wake_after_idle", "start_after_idle"):
            self.assertEqual(len(measured[key]), len(measured["idle_ms"]), key)
        self.assertEqual(measured["pause"], 0)
        for figure in (measured["wake_after_idle"] + measured["start_after_idle"] +
                       [measured[key] for key in ("start_warm", "touch_warm",
                                                  "touch_after_pause")]):
            self.assertTrue(math.isfinite(figure) and figure > 0, figure)

    def test_a_failing_floors_program_is_named(self) -> None:
        config = Config(10, 0, 0, 1, CpuSet(1, (sorted(os.sched_getaffinity(0))[0],), False))
        with self.assertRaisesRegex(floors.FloorsFailure, "nonexistent"):
            floors.measure("/nonexistent/floors", config, timeout=10)


if __name__ == "__main__":
    unittest.main()
