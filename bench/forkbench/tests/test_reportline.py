"""The report-line parser shared by the tools."""

import unittest

from forkbench.reportline import parse_report


class ReportLine(unittest.TestCase):
    def test_real_lines_parse(self) -> None:
        cases = [
            ("STAT: program=pipe size=100000 depth=3 min_size=4096 valid=1 time=0.0317255 sec",
             ("pipe", 100000, 3, 4096, True, 0.0317255)),
            ("STAT: program=shm size=1 depth=0 min_size=0 valid=0 time=1.5e-05 sec",
             ("shm", 1, 0, 0, False, 1.5e-05)),
            ("STAT: program=std size=18446744073709551615 depth=2147483647 "
             "min_size=18446744073709551615 valid=1 time=12.25 sec",
             ("std", 2 ** 64 - 1, 2 ** 31 - 1, 2 ** 64 - 1, True, 12.25)),
            ("STAT: program=mpi size=7 depth=3 min_size=4096 valid=1 time=1.23457e+06 sec",
             ("mpi", 7, 3, 4096, True, 1234570.0)),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                report = parse_report(line)
                self.assertIsNotNone(report)
                assert report is not None
                self.assertEqual((report["label"], report["size"], report["depth"],
                                  report["min_size"], report["valid"], report["time"]), expected)

    def test_malformed_lines_are_refused(self) -> None:
        for line in [
            "",
            "ERROR: left child failed",
            "STAT: program=pipe size=10 depth=3 min_size=4096 valid=1 time=0.5",
            "STAT: program=Pipe size=10 depth=3 min_size=4096 valid=1 time=0.5 sec",
            "STAT: program= size=10 depth=3 min_size=4096 valid=1 time=0.5 sec",
            "STAT: program=pipe size=10 depth=3 min_size=4096 valid=2 time=0.5 sec",
            "STAT: program=pipe size=10 depth=3 valid=1 time=0.5 sec",
            "STAT: program=pipe size=010 depth=3 min_size=4096 valid=1 time=0.5 sec",
            "STAT: program=pipe size=10 depth=3 min_size=4096 valid=1 time=0.50 sec",
            "STAT: program=pipe size=10 depth=3 min_size=4096 valid=1 time=0.00001 sec",
            "STAT: program=pipe size=10 depth=3 min_size=4096 valid=1 time=abc sec",
            "STAT: program=pipe  size=10 depth=3 min_size=4096 valid=1 time=0.5 sec",
            " STAT: program=pipe size=10 depth=3 min_size=4096 valid=1 time=0.5 sec",
            "STAT: program=pipe size=10 depth=3 min_size=4096 valid=1 time=0.5 sec ",
        ]:
            with self.subTest(line=line):
                self.assertIsNone(parse_report(line))


if __name__ == "__main__":
    unittest.main()
