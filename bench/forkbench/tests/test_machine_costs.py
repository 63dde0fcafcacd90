"""The machine's own costs as a tree meets them: the idle spans read from a
fixed trace, what they cost against fixed curves of the floors, and the
program's own distance beside the whole in the table."""

import math
import unittest
from typing import Any

from forkbench import floors, machine_costs, table
from forkbench.machine_costs import FORKED, NEW_MEMORY, WOKEN, Meeting
from forkbench.model import Config, CpuSet, TimelineEntry

from .helpers import FIXED_FLOORS, summary_of
from .test_timeline import complete

# An in-place tree of three processes, in microseconds: the root starts
# both children, waits for their word, merges; each child sorts its half
# and delivers. The right child sorts until 85, the left until 60.
IN_PLACE_TRACE = [
    complete("root", "part", 0, 121, 1), complete("fill", "input", 0, 10, 1),
    complete("sort", "run", 10, 110, 1), complete("check", "check", 110, 120, 1),
    complete("root", "part", 11, 108, 1), complete("start L", "fork", 11, 15, 1, child="L"),
    complete("start R", "fork", 15, 20, 1, child="R"), complete("wait", "wait", 20, 90, 1),
    complete("merge", "merge", 90, 105, 1), complete("settle", "wait", 105, 108, 1),
    complete("L", "part", 16, 61, 2), complete("sort", "local sort", 16, 60, 2),
    complete("deliver", "wait", 60, 61, 2),
    complete("R", "part", 22, 88, 3), complete("sort", "local sort", 22, 85, 3),
    complete("deliver", "wait", 85, 88, 3),
]

# The machine's curves: a wake-up of 10, 20 and 40 us after 0.01, 0.1 and
# 1 ms idle (5 us warm), a fork onto an idle CPU of 100, 150 and 300 us
# (80 warm), new memory 0.2 ms a MiB warm and 0.5 ms after the pause.
MACHINE: dict[str, Any] = {
    "idle_ms": [0.01, 0.1, 1.0], "wake_after_idle": [10e-6, 20e-6, 40e-6], "wake": 5e-6,
    "start_after_idle": [100e-6, 150e-6, 300e-6], "start_warm": 80e-6,
    "pause": 3.0, "touch_warm": 0.2e-3, "touch_after_pause": 0.5e-3}


def program(label: str) -> Any:
    entry = floors.program_entry(label)
    assert entry is not None
    return entry


class Interpolate(unittest.TestCase):
    def test_linear_in_the_logarithm_of_the_span_and_held_at_the_ends(self) -> None:
        spans, figures = [0.01, 0.1, 1.0], [10.0, 20.0, 40.0]
        self.assertEqual(machine_costs.interpolate(spans, figures, 0.1), 20.0)
        self.assertAlmostEqual(machine_costs.interpolate(spans, figures, math.sqrt(0.001)), 15.0)
        self.assertAlmostEqual(machine_costs.interpolate(spans, figures, math.sqrt(0.1)), 30.0)
        self.assertEqual(machine_costs.interpolate(spans, figures, 0.001), 10.0)
        self.assertEqual(machine_costs.interpolate(spans, figures, 50.0), 40.0)
        self.assertEqual(machine_costs.interpolate([], [], 1.0), 0.0)


class Meetings(unittest.TestCase):
    def test_the_right_childs_start_and_the_parents_wait_woke_idle_cpus(self) -> None:
        found = machine_costs.meetings(IN_PLACE_TRACE, "shared", cpus=15, busy_until_us=-1000.0)
        # The right child started at 15, 1015 us after the machine last
        # worked; the root slept from 20 until its right child's sort
        # ended at 85.
        self.assertEqual(found, [Meeting(FORKED, "root", 1015.0), Meeting(WOKEN, "root", 65.0)])

    def test_a_tree_of_more_processes_than_cpus_meets_none(self) -> None:
        self.assertEqual(machine_costs.meetings(IN_PLACE_TRACE, "shared", 2, -1000.0), [])

    def test_ranks_start_no_child(self) -> None:
        found = machine_costs.meetings(IN_PLACE_TRACE, "mpi", 15, -1000.0)
        self.assertEqual([meeting.kind for meeting in found], [WOKEN])

    def test_a_wait_no_child_ended_in_slept_for_none(self) -> None:
        late = [dict(event) for event in IN_PLACE_TRACE]
        for event in late:
            if event["name"] == "sort" and event["pid"] == 3:
                event["dur"] = 95 - 22  # ends after the root's wait
            if event["name"] == "sort" and event["pid"] == 2:
                event["dur"] = 1  # ends before it
        found = machine_costs.meetings(late, "shared", 15, -1000.0)
        self.assertEqual([meeting.kind for meeting in found], [FORKED])


class MachineSeconds(unittest.TestCase):
    def test_each_meeting_costs_its_figure_over_the_warm_one(self) -> None:
        measured = dict(FIXED_FLOORS, **MACHINE)
        found = [Meeting(FORKED, "root", 1015.0), Meeting(WOKEN, "root", 65.0)]
        costs = machine_costs.machine_seconds(found, measured, program("shm"))
        self.assertAlmostEqual(costs[FORKED], 300e-6 - 80e-6)
        self.assertAlmostEqual(costs[WOKEN], 10e-6 + 10e-6 * math.log10(6.5) - 5e-6)
        self.assertEqual(costs[NEW_MEMORY], 0.0)

    def test_a_right_child_over_channels_receives_into_new_memory(self) -> None:
        measured = dict(FIXED_FLOORS, **MACHINE, levels=[2 << 20, 1 << 20])
        costs = machine_costs.machine_seconds([], measured, program("pipe"))
        # 4 MiB of the level-1 half, 0.3 ms a MiB over the warm touch.
        self.assertAlmostEqual(costs[NEW_MEMORY], 4 * 0.3e-3)
        costs = machine_costs.machine_seconds([], measured, program("thread"))
        # A thread's root merge maps 8 bytes a value: 16 MiB.
        self.assertAlmostEqual(costs[NEW_MEMORY], 16 * 0.3e-3)

    def test_floors_without_the_machines_figures_cost_nothing(self) -> None:
        costs = machine_costs.machine_seconds([Meeting(WOKEN, "root", 65.0)], FIXED_FLOORS,
                                              program("shm"))
        self.assertEqual(sum(costs.values()), 0.0)


class OwnDistance(unittest.TestCase):
    def test_the_path_against_its_floor_with_the_machines_costs(self) -> None:
        measured = dict(FIXED_FLOORS, **MACHINE)
        entry = program("shm")
        path = sum(floors.path_floors(measured, entry, peers=True).values())
        found = [Meeting(FORKED, "root", 1015.0)]
        runs = [{"merge": 2 * path}, {"merge": 3 * path}, {"merge": 4 * path}]
        fields = machine_costs.own_fields(runs, [found] * 3, [0, 0, 0], [measured], entry, 15)
        with_machine = path + 220e-6
        self.assertAlmostEqual(fields["own_distance"], 3 * path / with_machine)
        self.assertEqual(len(fields["own_distances"]), 3)
        self.assertAlmostEqual(fields["machine"][FORKED], 220e-6)
        self.assertLess(fields["own_distance"], 3.0)
        self.assertEqual(machine_costs.own_fields(runs, [found] * 3, [0, 0, 0], [FIXED_FLOORS],
                                                  entry, 15), {})


class Table(unittest.TestCase):
    def test_the_machines_row_and_the_programs_own_distance_follow_the_total(self) -> None:
        config = Config(10, 1, 0, 1, CpuSet(15, tuple(range(15)), False))
        entry: TimelineEntry = {
            "trace": "shm.json", "label": "shm", "seconds": {"merge": 0.016},
            "floors": {"merge": 0.008}, "distance": 2.0, "interval": [1.9, 2.1],
            "machine": {WOKEN: 0.001, FORKED: 0.003, NEW_MEMORY: 0.0},
            "own_distance": 1.33, "own_interval": [1.30, 1.40]}
        summary = summary_of(config, {"shm": 1.0}, "shm", timeline={"shm": entry})
        cells = table.time_goes_cells(summary)
        names = [row[1] for row in cells]
        self.assertEqual(names[-3:], ["total", machine_costs.MACHINE_ROW, "the program's own"])
        self.assertEqual(cells[-2][2:4], ["4.00", "25%"])
        self.assertEqual(cells[-1][4], "12.00")
        self.assertEqual(cells[-1][-1], "distance 1.33 (1.30-1.40), the program's own")
        text = table.format_time_goes([summary])
        self.assertIn("distance 2.00 (1.90-2.10)", text)
        self.assertIn("distance 1.33 (1.30-1.40), the program's own", text)
        self.assertIn("the program's own distance holds the path", text)
        # Where the machine added nothing, the two distances are one.
        entry["machine"] = {kind: 0.0 for kind in machine_costs.KINDS}
        entry["own_distance"], entry["own_interval"] = 2.0, [1.9, 2.1]
        cells = table.time_goes_cells(summary_of(config, {"shm": 1.0}, "shm",
                                                 timeline={"shm": entry}))
        self.assertEqual(cells[-1][1], "total")


if __name__ == "__main__":
    unittest.main()
