"""Reading a run's timeline: the critical path of a fixed trace, tree
order, and the picture and the tables made from it."""

import json
import os
import unittest
from typing import Any

from forkbench import floors, plots, table
from forkbench.model import Config, CpuSet, TimelineEntry
from forkbench.timeline import critical_path, tree_order, where_time_goes

from forkbench.traced import outside_phases

from .helpers import FIXED_FLOORS, settings_for, summary_of, temporary_folder


def complete(name: str, category: str, begin: float, end: float, pid: int,
             **args: Any) -> dict[str, Any]:
    event: dict[str, Any] = {"name": name, "cat": category, "ph": "X", "ts": begin, "dur": end - begin,
             "pid": pid, "tid": pid}
    if args:
        event["args"] = args
    return event


# A copying tree of three processes, in microseconds: the root's run (fill,
# sort, check, output) and its part, which hands both halves down, takes
# them back and merges; each child sorts its half.
SMALL_TRACE = [
    {"name": "process_name", "ph": "M", "pid": 1, "tid": 1, "args": {"name": "root"}},
    complete("root", "part", 0, 121, 1), complete("fill", "input", 0, 10, 1),
    complete("sort", "run", 10, 110, 1), complete("check", "check", 110, 120, 1),
    complete("output", "output", 120, 121, 1),
    complete("root", "part", 11, 109, 1), complete("hand down L", "transfer", 11, 21, 1, child="L"),
    complete("hand down R", "transfer", 21, 31, 1, child="R"),
    complete("take L", "wait", 31, 91, 1, child="L"), complete("take R", "wait", 91, 96, 1, child="R"),
    complete("merge", "merge", 96, 109, 1),
    complete("L", "part", 15, 85, 2), complete("sort", "local sort", 15, 85, 2),
    complete("R", "part", 25, 94, 3), complete("sort", "local sort", 25, 94, 3),
]


class Timeline(unittest.TestCase):
    def test_where_the_time_goes_follows_the_critical_path(self) -> None:
        seconds = where_time_goes(SMALL_TRACE)
        # Handing L down until 15, then L's sort until the hand down ends at
        # 21; handing R down until 25, then R's sort until 31; waiting for L,
        # which sorts until 85, then 6 more for its result; R sorts 3 more
        # and its result takes 2; the merge 13; 2 outside the root's part.
        expected = {"fork": 0, "transfer": 16, "wait": 0, "local sort": 69, "merge": 13,
                    "ready, no CPU": 0, "other": 2}
        self.assertEqual({phase: round(value * 1e6, 6) for phase, value in seconds.items()},
                         expected)
        self.assertAlmostEqual(sum(seconds.values()), 100e-6)

    def test_the_roots_phases_outside_its_sort(self) -> None:
        folder = temporary_folder(self)
        path = os.path.join(folder, "trace.json")
        with open(path, "w") as out:
            json.dump(SMALL_TRACE, out)
        # fill 0-10, check 110-120, output 120-121; nothing within the sort.
        self.assertEqual({phase: round(seconds * 1e6, 6)
                          for phase, seconds in outside_phases(path).items()},
                         {"fill": 10, "check": 10, "output": 1})
        self.assertEqual(outside_phases(os.path.join(folder, "none.json")), {})

    def test_children_that_work_while_their_parent_hands_down_count_as_what_they_do(self) -> None:
        # An MPI-like tree on too few CPUs: L's leaf LL receives its half and
        # sorts it (30..70) while L is still in its hand down of LL (20..80),
        # and LR sorts (90..120) inside L's hand down of LR (80..125). Before,
        # every microsecond of those bars was transfer and no local sort was
        # on the path.
        trace = [
            complete("root", "part", 0, 200, 1), complete("fill", "input", 0, 9, 1),
            complete("sort", "run", 9, 190, 1),
            complete("root", "part", 10, 190, 1),
            complete("hand down L", "transfer", 10, 20, 1, child="L"),
            complete("take L", "wait", 20, 180, 1, child="L"),
            complete("merge", "merge", 180, 190, 1),
            complete("L", "part", 20, 170, 2),
            complete("hand down L", "transfer", 20, 80, 2, child="LL"),
            complete("hand down R", "transfer", 80, 125, 2, child="LR"),
            complete("take L", "wait", 125, 130, 2, child="LL"),
            complete("take R", "wait", 130, 140, 2, child="LR"),
            complete("merge", "merge", 140, 170, 2),
            complete("LL", "part", 30, 70, 3), complete("sort", "local sort", 30, 70, 3),
            complete("LR", "part", 90, 120, 4), complete("sort", "local sort", 90, 120, 4),
        ]
        seconds = {phase: round(value * 1e6, 6) for phase, value in where_time_goes(trace).items()}
        # Transfer: root 10 + 10 outside L's part; L's hand downs 10 + 10 and
        # 10 + 5 outside their children's parts; the takes 5 + 10. Other: the
        # sort's first microsecond, before the root's part.
        self.assertEqual(seconds, {"fork": 0, "transfer": 70, "wait": 0, "local sort": 70,
                                   "merge": 40, "ready, no CPU": 0, "other": 1})

    def test_a_wait_for_the_first_ready_child_follows_that_child(self) -> None:
        # Over channels a parent waits for whichever child is ready first:
        # R here (its part ends at 50), though L ends later.
        trace = [
            complete("root", "part", -10, 110, 1), complete("fill", "input", -10, -1, 1),
            complete("sort", "run", -1, 100, 1),
            complete("root", "part", 0, 100, 1),
            complete("wait", "wait", 0, 52, 1),
            complete("take R", "wait", 52, 60, 1, child="R"),
            complete("take L", "wait", 60, 90, 1, child="L"),
            complete("merge", "merge", 90, 100, 1),
            complete("L", "part", 0, 85, 2), complete("sort", "local sort", 0, 85, 2),
            complete("R", "part", 0, 50, 3), complete("sort", "local sort", 0, 50, 3),
        ]
        path = critical_path(trace)
        self.assertEqual([(s.place, s.phase, s.micros) for s in path][:3],
                         [("root", "other", 1), ("R", "local sort", 50), ("root", "wait", 2)])

    def test_a_wait_follows_a_child_to_its_delivery_not_its_reaping(self) -> None:
        # An in-place tree: R delivers (its word at 48..50) before it reaps
        # its own children (settle 50..80), and the root's wait ends at 54
        # on that word; L delivered at 40. The path follows R to 50, and R's
        # settle, after its delivery, is not on it.
        trace = [
            complete("root", "part", -10, 110, 1), complete("fill", "input", -10, -1, 1),
            complete("sort", "run", -1, 100, 1),
            complete("root", "part", 0, 100, 1),
            complete("wait", "wait", 0, 54, 1),
            complete("merge", "merge", 54, 90, 1),
            complete("deliver", "wait", 90, 91, 1),
            complete("settle", "wait", 91, 100, 1),
            complete("L", "part", 0, 60, 2), complete("merge", "merge", 0, 38, 2),
            complete("deliver", "wait", 38, 40, 2), complete("settle", "wait", 40, 60, 2),
            complete("R", "part", 0, 80, 3), complete("merge", "merge", 0, 48, 3),
            complete("deliver", "wait", 48, 50, 3), complete("settle", "wait", 50, 80, 3),
        ]
        path = [(s.place, s.event, s.micros) for s in critical_path(trace)]
        self.assertEqual(path[:4], [("root", "", 1), ("R", "merge", 48), ("R", "deliver", 2),
                                    ("root", "wait", 4)])
        self.assertNotIn("settle", [event for place, event, _ in path if place != "root"])

    def test_time_without_a_cpu_counts_apart_from_the_phase_it_interrupted(self) -> None:
        # The leaf was ready but had no CPU for 28 of its 70 us of sorting;
        # the root for 4 of its 10 us of merging. The leaf's sort lies on the
        # path in two stretches (inside the root's hand down, then inside its
        # take), each with its share of the 28.
        trace = [
            complete("root", "part", -10, 110, 1), complete("fill", "input", -10, -1, 1),
            complete("sort", "run", -1, 100, 1),
            complete("root", "part", 0, 100, 1),
            complete("hand down L", "transfer", 0, 20, 1, child="L"),
            complete("take L", "wait", 20, 90, 1, child="L"),
            complete("merge", "merge", 90, 100, 1, ready_us=4),
            complete("L", "part", 10, 80, 2), complete("sort", "local sort", 10, 80, 2, ready_us=28),
        ]
        path = [(s.place, s.phase, round(s.micros, 6)) for s in critical_path(trace)]
        self.assertIn(("L", "ready, no CPU", 4), path)
        self.assertIn(("L", "ready, no CPU", 24), path)
        seconds = {phase: round(value * 1e6, 6) for phase, value in where_time_goes(trace).items()}
        self.assertEqual(seconds, {"fork": 0, "transfer": 20, "wait": 0, "local sort": 42,
                                   "merge": 6, "ready, no CPU": 32, "other": 1})

    def test_tree_order_is_depth_first(self) -> None:
        self.assertEqual(tree_order(["R", "LR", "root", "L", "RL", "LL"]),
                         ["root", "L", "LL", "LR", "R", "RL"])

    def test_the_picture_and_the_table_of_a_configuration(self) -> None:
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            self.skipTest("matplotlib is missing")
        folder = temporary_folder(self)
        with open(os.path.join(folder, "small.json"), "w") as out:
            json.dump(SMALL_TRACE, out)
        seconds = where_time_goes(SMALL_TRACE)
        config = Config(10, 1, 0, 1, CpuSet(2, (0, 1), True))
        # Floors of a microsecond scale, so that bars have parts above them.
        measured = {key: [v * 1e-7 for v in value] if isinstance(value, list) else value * 1e-7
                    for key, value in FIXED_FLOORS.items()}
        # The file holds the second of three traced runs, the one nearest
        # their median path (0.10 ms against 0.12).
        entry = {"trace": "small.json", "seconds": seconds, "label": "pipe", "runs": 3,
                 "trace_run": 2, "trace_seconds": seconds, "median_path": 120e-6}
        summary = summary_of(config, {"pipe": 1.0, "socket": 1.0, "splice": 1.0}, "pipe",
                             timeline={name: dict(entry) for name in ("pipe", "socket",
                                                                      "splice")})
        summary.floors = measured
        written, scales = [], []

        def save(figure: Any, stem: str, tight: bool = True) -> None:
            path = os.path.join(folder, stem + ".png")
            figure.savefig(path, dpi=50)
            # What a reader sees under each panel: its time labels and unit.
            for axis in figure.axes:
                ticks = [tick.label1.get_text() for tick in axis.xaxis.get_major_ticks()
                         if tick.label1.get_visible() and tick.label1.get_text()]
                scales.append((axis.get_title(loc="left"), ticks, axis.get_xlabel()))
            plt.close(figure)
            written.append(path)

        plots.timelines([summary], [], settings_for(folder, names=("pipe", "socket", "splice")),
                        plt, save)
        [picture] = written
        self.assertEqual(os.path.basename(picture), "timeline_n10_d1_m0_s1_c2.png")
        with open(picture, "rb") as source:
            self.assertEqual(source.read(8), b"\x89PNG\r\n\x1a\n")
        # Every panel has its own time scale, not only the bottom one.
        path = 1000 * sum(seconds.values())
        self.assertEqual([title for title, _, _ in scales],
                         [f"{name}: traced run 2 of 3, the nearest the median path (its path "
                          f"{path:.2f} ms; median of the 3: 0.12 ms)"
                          for name in ("pipe", "socket", "splice")])
        for title, ticks, label in scales:
            self.assertGreaterEqual(len(ticks), 3, title)
            self.assertEqual(label, "ms from the start of the sort", title)

    def test_the_table_gives_each_phase_its_floor_and_the_path_its_distance(self) -> None:
        config = Config(10, 1, 0, 1, CpuSet(2, (0, 1), True))
        seconds = {"fork": 0.0, "transfer": 0.004, "wait": 0.0, "local sort": 0.010,
                   "merge": 0.002, "ready, no CPU": 0.0, "other": 0.0001}
        path_floors = {"fork": 0.0, "transfer": 0.002, "wait": 0.0005, "local sort": 0.008,
                       "merge": 0.001}
        timeline: dict[str, TimelineEntry] = {
            "std": {"trace": "std.json", "seconds": {"local sort": 0.001}}}
        for name in ("pipe", "mpi"):
            timeline[name] = {"trace": f"{name}.json", "seconds": seconds, "label": name,
                              "floors": path_floors,
                              "distance": floors.distance(seconds, path_floors)}
        # pipe's path held parts of two leaves' sorts (their floor 16 ms, the
        # least path's 8) and half its transfers: each quotient is over the
        # floor of what the path held, which its row shows.
        timeline["pipe"]["held"] = dict(path_floors, transfer=0.001, **{"local sort": 0.016})
        summary = summary_of(config, {"pipe": 1.0, "std": 1.0, "mpi": 1.0}, "std",
                             timeline={name: timeline[name] for name in ("pipe", "std", "mpi")})
        lines = table.format_time_goes([summary]).splitlines()
        self.assertEqual(lines[0], "where the time goes: size=10 depth=1 min_size=0 seed=1 cpus=2")
        start = next(i for i, line in enumerate(lines) if line.startswith("program"))
        self.assertIn("the total's is the distance", " ".join(lines[1:start]))
        rows = [line.split() for line in lines[start + 1:start + 17]]
        # (no floors alone in these entries: their columns are "-")
        self.assertEqual(lines[start].split()[-5:], ["contention", "held", "ms", "x", "held"])
        held = [["transfer", "4.00", "25%", "2.00", "-", "-", "1.00", "4.0"],
                ["wait", "0.00", "0%", "0.50", "-", "-", "0.50", "0.0"],
                ["local", "sort", "10.00", "62%", "8.00", "-", "-", "16.00", "0.6"],
                ["merge", "2.00", "12%", "1.00", "-", "-", "1.00", "2.0"],
                ["other", "0.10", "1%", "-", "-", "-", "-", "-"],
                ["total", "16.10", "11.50"],
                # the distance on a line of its own, so that the table fits
                ["distance", "1.4"]]
        # Without helds, the path holds its floor's work.
        path = [["transfer", "4.00", "25%", "2.00", "-", "-", "2.00", "2.0"]] + held[1:2] + [
            ["local", "sort", "10.00", "62%", "8.00", "-", "-", "8.00", "1.2"]] + held[3:]
        # mpi's transfer floor is a memcpy: its figure and its distance are
        # marked, and the lines under the table say why.
        marked = [row[:-1] + [row[-1] + "*"] if row[0] in ("transfer", "distance") else row
                  for row in path]
        self.assertEqual(rows, [["pipe"] + held[0]] + held[1:] +
                         [["std", "local", "sort", "1.00", "100%", "-", "-", "-", "-", "-"],
                          ["total", "1.00", "-", "-"],
                          ["mpi"] + marked[0]] + marked[1:])
        note = " ".join(lines[start + 17:])
        self.assertTrue(note.startswith("* mpi: its transfer's floor is a memcpy within one "
                                        "process"), note)
        self.assertTrue(all(len(line) <= 100 for line in lines))

    def test_the_text_and_the_markdown_say_what_the_figures_mean_once(self) -> None:
        seconds = {"local sort": 0.010, "merge": 0.002}
        entry: TimelineEntry = {"trace": "pipe.json", "seconds": seconds, "label": "pipe"}
        summaries = [summary_of(Config(10, depth, 0, 1, CpuSet(2, (0, 1), True)),
                                {"pipe": 1.0, "std": 1.0}, "std", timeline={"pipe": entry})
                     for depth in (1, 2, 3)]
        text = table.format_time_goes(summaries)
        markdown = table.format_markdown(summaries, settings_for("", names=("pipe", "std")))
        for shown, heading in ((text, "where the time goes: size=10 depth={depth} "),
                               (markdown, "Where the time goes, size=10 depth={depth} ")):
            with self.subTest(heading=heading):
                self.assertEqual(" ".join(shown.split()).count("the total's is the distance"), 1)
                for depth in (1, 2, 3):
                    self.assertIn(heading.format(depth=depth), shown)


if __name__ == "__main__":
    unittest.main()
