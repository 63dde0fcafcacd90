"""report.html as a person reads it: the context in plain figures and
fields, how to open the trace files with no network and where their links
point, and why a floor that is a stand-in makes its figure no distance."""

import html.parser
import os
import re
import unittest
from typing import Any

from forkbench import files, floors, machine
from forkbench.page import write_report
from forkbench.table import TIME_GOES_NOTE
from forkbench.model import Config, CpuSet

from .helpers import FIXED_FLOORS, settings_for, summary_of, temporary_folder


class Text(html.parser.HTMLParser):
    """What a page shows: the text of every table row, cell by cell, and of
    every paragraph, and the href of every link."""

    def __init__(self) -> None:
        super().__init__()
        self.html = ""
        self.rows: list[list[str]] = []
        self.paragraphs: list[str] = []
        self.links: list[str] = []
        self.cell: str | None = None
        self.paragraph: str | None = None

    def handle_starttag(self, tag: str, attrs: list[tuple[str, Any]]) -> None:
        if tag == "tr":
            self.rows.append([])
        elif tag in ("td", "th"):
            self.cell = ""
        elif tag == "p":
            self.paragraph = ""
        elif tag == "a":
            self.links.append(dict(attrs)["href"])

    def handle_endtag(self, tag: str) -> None:
        if tag in ("td", "th") and self.cell is not None:
            self.rows[-1].append(self.cell)
            self.cell = None
        elif tag == "p" and self.paragraph is not None:
            self.paragraphs.append(" ".join(self.paragraph.split()))
            self.paragraph = None

    def handle_data(self, data: str) -> None:
        if self.cell is not None:
            self.cell += data
        if self.paragraph is not None:
            self.paragraph += data


BUILD = {"compiler": "c++ (Debian 12.2.0-14+deb12u1) 12.2.0", "build_type": "Release",
         "flags": "-O3 -DNDEBUG", "tuned": "ON"}


def context(load_before: float, load_after: float) -> dict[str, Any]:
    """A context as machine.machine_context gives it, of two programs."""
    return {"date": "2026-12-25T17:50:29+00:00", "arguments": ["--timeline"],
            "cpu": "AMD EPYC", "memory": "24678064 kB", "kernel": "7.3.0",
            "usable_cpus": 2, "tool_affinity": "0-1", "online_cpus": 15,
            "machine_state": {"governor": None, "boost": None, "aslr": "full",
                              "transparent_hugepage": {"enabled": "[madvise]",
                                                       "defrag": "[madvise]",
                                                       "shmem_enabled": "[never]"},
                              "isolated_cpus": "", "nohz_full": "",
                              "page_reporting": {"block_kib": 2048, "delay_ms": 2000}},
            "load_before": load_before, "load_after": load_after,
            "programs": {"pipe": {"command": "build/release/corvail", "build": dict(BUILD)},
                         "mpi": {"command": "bench/onehost --np 15 -- build/release/tarnwick",
                                 "build": dict(BUILD)}}}


def report(test: unittest.TestCase, load_before: float = 4.63037109375,
           load_after: float = 469.0966796875, depths: tuple[int, ...] = (1,),
           pictures: bool = False) -> Text:
    """The page of a sweep of one configuration (or one per depth) with a
    timeline of pipe and mpi, their floors laid along their least paths;
    with pictures, each configuration's timeline picture and a plot of
    them all."""
    folder = temporary_folder(test)
    settings = settings_for(folder, names=("pipe", "mpi"), timeline=True)
    writer = files.Writer(settings, context(load_before, load_after))
    drawn = []
    for depth in depths:
        config = Config(100, depth, 0, 1, CpuSet(2, (0, 1), True))
        writer.add_summary(timed_summary(config), [])
        drawn.append(f"timeline_{config.stem()}.png")
    writer.finish(load_after)
    paths = []
    for name in ["time_vs_depth.png"] + drawn if pictures else []:
        paths.append(os.path.join(folder, name))
        with open(paths[-1], "wb") as out:
            out.write(name.encode())  # the page embeds the bytes it finds
    write_report(writer, paths, [])
    page = Text()
    with open(os.path.join(folder, "report.html")) as source:
        page.html = source.read()
        page.feed(page.html)
    return page


def timed_summary(config: Config) -> Any:
    """A summary with where pipe's and mpi's time went."""
    measured = {key: [v * 1e-6 for v in value] if isinstance(value, list) else value * 1e-6
                for key, value in FIXED_FLOORS.items()}
    measured["levels"] = FIXED_FLOORS["levels"]
    seconds = {"fork": 0.0, "transfer": 0.004, "wait": 0.0, "local sort": 0.010,
               "merge": 0.002, "ready, no CPU": 0.0, "other": 0.0}
    timeline = {}
    for name in ("pipe", "mpi"):
        entry = floors.program_entry(name)
        assert entry is not None, name
        path = floors.path_floors(measured, entry)
        timeline[name] = {"trace": f"timelines/timeline_{config.stem()}_{name}.json",
                          "seconds": seconds, "floors": path, "label": name,
                          "distance": floors.distance(seconds, path)}
    return summary_of(config, {"pipe": 0.02, "mpi": 0.03}, "mpi", timeline=timeline)


class Report(unittest.TestCase):
    def test_the_context_gives_figures_and_fields_as_people_write_them(self) -> None:
        for before, after, expected in [(4.63037109375, 469.0966796875, "4.6 before, 469 after"),
                                        (0.0498046875, 12.5, "0.05 before, 12 after")]:
            with self.subTest(before=before, after=after):
                rows = {row[0]: row[1] for row in report(self, before, after).rows
                        if len(row) == 2}
                self.assertTrue(rows["load"].startswith(expected), rows["load"])
                self.assertEqual(rows["machine"], "AMD EPYC, 23.5 GiB, kernel 7.3.0")
                self.assertEqual(rows["build"], "Release build; compiler c++ (Debian "
                                 "12.2.0-14+deb12u1) 12.2.0; flags -O3 -DNDEBUG; "
                                 "FORKSORT_TUNED ON (every program)")
                self.assertEqual(rows["program pipe"], "build/release/corvail")
                self.assertTrue(rows["state"].endswith(
                    ", isolated CPUs none, free page reporting in 2 MiB blocks 2000 ms after a "
                    "free"), rows["state"])
                # No Python value shows through.
                for text in rows.values():
                    self.assertNotRegex(text, r"[{}']|\d\.\d{4}", text)

    def test_the_state_says_how_the_machine_hands_free_memory_to_its_host(self) -> None:
        for reporting, words in [(None, ", free page reporting off"),
                                 ({"block_kib": 4, "delay_ms": None},
                                  ", free page reporting in 4 KiB blocks"),
                                 ({"block_kib": None, "delay_ms": 500},
                                  ", free page reporting 500 ms after a free")]:
            with self.subTest(reporting=reporting):
                self.assertEqual(machine.reporting_text(reporting), words)
        # A summary written before the state held it says nothing of it.
        state = dict(context(0, 0)["machine_state"])
        del state["page_reporting"]
        self.assertTrue(machine.format_state(state).endswith("isolated CPUs none"))

    def test_the_traces_open_with_no_network_and_their_links_are_relative(self) -> None:
        page = report(self)
        text = " ".join(page.paragraphs)
        self.assertIn("npx --yes speedscope timelines/FILE.json", text)
        self.assertIn("npm install -g speedscope", text)
        self.assertIn("The links are relative to this page", text)
        self.assertIn("moving or copying the whole folder keeps them", text)
        self.assertNotIn("chrome://tracing", text)
        traces = [link for link in page.links if link.endswith(".json")]
        self.assertEqual(traces, ["timelines/timeline_n100_d1_m0_s1_c2_pipe.json",
                                  "timelines/timeline_n100_d1_m0_s1_c2_mpi.json"])

    def test_the_explanation_is_said_once_and_each_configuration_reached_from_the_top(
            self) -> None:
        page = report(self, depths=(1, 2, 3), pictures=True)
        # The note and the help on traces once, not once per configuration.
        note = " ".join((TIME_GOES_NOTE[0].upper() + TIME_GOES_NOTE[1:] + ".").split())
        self.assertEqual(page.paragraphs.count(note), 1)
        self.assertEqual(sum("The links are relative to this page" in paragraph
                             for paragraph in page.paragraphs), 1)
        blocks = re.findall(r'<details id="([^"]+)"><summary>Where the time goes, ([^<]*)'
                            r"</summary>(.*?)</details>", page.html, re.S)
        self.assertEqual([(anchor, text) for anchor, text, _ in blocks],
                         [(f"time-n100_d{depth}_m0_s1_c2",
                           f"size=100 depth={depth} min_size=0 seed=1 cpus=2")
                          for depth in (1, 2, 3)])
        # The contents link to every block, and each block holds its own
        # timeline picture, which the plots at the end leave out.
        for anchor, _, inside in blocks:
            with self.subTest(block=anchor):
                self.assertIn(f"#{anchor}", page.links)
                picture = f"timeline_{anchor[len('time-'):]}.png"
                self.assertIn(f'alt="{picture}"', inside)
                self.assertEqual(page.html.count(f'alt="{picture}"'), 1)
        self.assertIn('alt="time_vs_depth.png"', page.html.split('id="plots"')[1])

    def test_a_stand_in_floor_is_marked_and_explained(self) -> None:
        page = report(self)
        rows = [row for row in page.rows if len(row) == 10]
        [pipe_transfer, mpi_transfer] = [row for row in rows if row[1] == "transfer"]
        [pipe_total, mpi_total] = [row for row in rows if row[1] == "total"]
        self.assertRegex(pipe_transfer[8], r"^\d+\.\d$")
        self.assertRegex(mpi_transfer[8], r"^\d+\.\d\*$")
        # The total's quotient is named for what it is.
        self.assertRegex(pipe_total[8], r"^distance \d+\.\d$")
        self.assertRegex(mpi_total[8], r"^distance \d+\.\d\*$")
        [note] = [p for p in page.paragraphs if p.startswith("* ")]
        self.assertIn("mpi: its transfer's floor is a memcpy within one process", note)


if __name__ == "__main__":
    unittest.main()
