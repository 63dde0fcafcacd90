"""Reading a run's timeline: the critical path of a fixed trace, tree
order, and the picture and the tables made from it."""

import json
import os
import unittest

from forkbench import plots, table
from forkbench.model import Config, CpuSet
from forkbench.timeline import tree_order, where_time_goes

from .helpers import settings_for, summary_of, temporary_folder


def complete(name, category, begin, end, pid, **args):
    event = {"name": name, "cat": category, "ph": "X", "ts": begin, "dur": end - begin,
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
    def test_where_the_time_goes_follows_the_critical_path(self):
        seconds = where_time_goes(SMALL_TRACE)
        # Handing down 20; waiting for L, which sorts until 85, then 6 more
        # for its result; R sorts 3 more and its result takes 2; the merge 13;
        # 2 outside the root's part.
        expected = {"fork": 0, "transfer": 28, "wait": 0, "local sort": 57, "merge": 13,
                    "other": 2}
        self.assertEqual({phase: round(value * 1e6, 6) for phase, value in seconds.items()},
                         expected)
        self.assertAlmostEqual(sum(seconds.values()), 100e-6)

    def test_tree_order_is_depth_first(self):
        self.assertEqual(tree_order(["R", "LR", "root", "L", "RL", "LL"]),
                         ["root", "L", "LL", "LR", "R", "RL"])

    def test_the_picture_and_the_table_of_a_configuration(self):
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
        summary = summary_of(config, {"pipe": 1.0}, "pipe",
                             timeline={"pipe": {"trace": "small.json", "seconds": seconds}})
        written = []

        def save(figure, stem, tight=True):
            path = os.path.join(folder, stem + ".png")
            figure.savefig(path, dpi=50)
            plt.close(figure)
            written.append(path)

        plots.timelines([summary], [], settings_for(folder, names=("pipe",)), plt, save)
        [picture] = written
        self.assertEqual(os.path.basename(picture), "timeline_n10_d1_m0_s1_c2.png")
        with open(picture, "rb") as source:
            self.assertEqual(source.read(8), b"\x89PNG\r\n\x1a\n")
        text = table.format_time_goes([summary])
        self.assertIn("size=10 depth=1 min_size=0 seed=1 cpus=2", text)
        self.assertRegex(text, r"pipe +0\.00 \( *0%\) +0\.03 \( *28%\) +0\.00 \( *0%\) +"
                               r"0\.06 \( *57%\) +0\.01 \( *13%\) +0\.00 \( *2%\) +0\.10")


if __name__ == "__main__":
    unittest.main()
