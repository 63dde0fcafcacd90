"""Tests of bench/hosts: a 2-host MPI run, and that every namespace, link and
file it made is gone afterwards, interrupted or not."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "hosts")
TARNWICK = os.environ.get("TARNWICK")
# Open MPI's own allocations outlive MPI_Finalize; under AddressSanitizer
# LeakSanitizer would count them as the program's.
ENVIRONMENT = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")


def can_make_namespaces():
    if os.geteuid() != 0:
        return False
    name = f"fsprobe{os.getpid()}"
    made = subprocess.run(["ip", "netns", "add", name], capture_output=True).returncode == 0
    if made:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
    return made


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as source:
            return source.read().strip()
    except OSError:
        return None


def network_state():
    """Namespaces, links and temporary folders that a run of the tool names,
    and Open MPI's session folders (mpirun's own included)."""
    namespaces = subprocess.run(["ip", "netns", "list"], capture_output=True,
                                text=True).stdout.split("\n")
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    return (sorted(line.split()[0] for line in namespaces if line.startswith("fs")),
            sorted(re.findall(r"^\d+: (fs[0-9a-f]+[ab]\d+)", links, re.M)),
            sorted(name for name in os.listdir(tempfile.gettempdir())
                   if re.fullmatch(r"fs[0-9a-f]{6}-.*|ompi\..*", name)))


@unittest.skipUnless(TARNWICK and can_make_namespaces(),
                     "TARNWICK names the built program, and namespaces need root")
class Hosts(unittest.TestCase):
    def test_two_hosts_run_the_job_and_leave_nothing(self):
        before = network_state()
        stats_folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, stats_folder, True)
        stats = os.path.join(stats_folder, "links.json")
        result = subprocess.run([sys.executable, TOOL, "--hosts", "2", "--np", "3", "--stats",
                                 stats, "--", TARNWICK, "--size", "100000", "--depth", "1"],
                                capture_output=True, text=True, timeout=120, env=ENVIRONMENT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stderr, r"^STAT: program=mpi size=100000 depth=1 "
                                        r"min_size=4096 valid=1 time=\S+ sec\n$")
        with open(stats) as source:
            links = json.load(source)["links"]
        # Rank 2, on the second host, got the back half (200,000 bytes and
        # its header) and sent it back sorted.
        second = links[1]
        self.assertGreater(second["host_rx"], 200000)
        self.assertGreater(second["host_tx"], 200000)
        self.assertEqual(network_state(), before)

    def start_sleeping_ranks(self):
        """The tool running /bin/sleep on two hosts, once the rank of the
        second host sleeps inside its namespace."""
        tool = subprocess.Popen([sys.executable, TOOL, "--hosts", "2", "--np", "2", "--",
                                 "/bin/sleep", "300"], stderr=subprocess.PIPE, text=True)
        while True:
            self.assertIsNone(tool.poll())
            namespaces = network_state()[0]
            pids = [pid for name in namespaces if name.endswith("-h1")
                    for pid in subprocess.run(["ip", "netns", "pids", name],
                                              capture_output=True, text=True).stdout.split()]
            if any(command_name(pid) == "sleep" for pid in pids):
                return tool
            time.sleep(0.05)

    def test_a_signal_ends_the_run_and_removes_everything(self):
        before = network_state()
        tool = self.start_sleeping_ranks()
        tool.send_signal(signal.SIGTERM)
        tool.communicate(timeout=60)
        self.assertEqual(tool.returncode, 128 + signal.SIGTERM)
        self.assertEqual(network_state(), before)
        self.assertEqual(subprocess.run(["pgrep", "-f", "^/bin/sleep 300$"],
                                        capture_output=True).returncode, 1)

    def test_clean_removes_what_a_killed_run_left(self):
        before = network_state()
        tool = self.start_sleeping_ranks()
        tool.kill()
        tool.wait()
        tool.stderr.close()  # mpirun, left running, holds its other end
        left = network_state()
        self.assertEqual(len(left[0]), len(before[0]) + 3)  # the network and two hosts
        self.assertEqual(len(left[2]), len(before[2]) + 1)  # the run's folder
        result = subprocess.run([sys.executable, TOOL, "--clean"], capture_output=True,
                                text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("removed", result.stderr)
        self.assertEqual(network_state()[0], [])
        self.assertEqual(network_state()[2], [])
        deadline = time.monotonic() + 30
        while subprocess.run(["pgrep", "-f", "^/bin/sleep 300$"],
                             capture_output=True).returncode == 0:
            self.assertLess(time.monotonic(), deadline, "the ranks outlived --clean")
            time.sleep(0.05)

    def test_three_jobs_at_once_all_end_valid(self):
        before = network_state()
        jobs = [subprocess.Popen([sys.executable, TOOL, "--hosts", "3", "--np", "7", "--",
                                  TARNWICK, "--size", "2000000", "--depth", "2"],
                                 stderr=subprocess.PIPE, text=True, env=ENVIRONMENT)
                for _ in range(3)]
        for job in jobs:
            _, err = job.communicate(timeout=240)
            self.assertEqual(job.returncode, 0, err)
            self.assertRegex(err, r"^STAT: program=mpi size=2000000 depth=2 .*valid=1 ")
        self.assertEqual(network_state(), before)

    @unittest.skipUnless(shutil.which("vde_switch") and shutil.which("wirefilter"),
                         "the delay needs Debian's vde2")
    def test_delay_holds_every_frame_on_each_link(self):
        before = network_state()
        # Rank 1, on the second host, times TCP connects to the first host:
        # each is one round trip, which crosses two links each way.
        probe = ("import socket, time\n"
                 "times = []\n"
                 "for _ in range(5):\n"
                 "    s = socket.socket(); start = time.perf_counter()\n"
                 "    try: s.connect(('198.18.0.1', 9))\n"
                 "    except OSError: pass\n"
                 "    times.append(time.perf_counter() - start); s.close()\n"
                 "print(sorted(times)[2])\n")
        script_folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, script_folder, True)
        script = os.path.join(script_folder, "probe")
        with open(script, "w") as out:
            out.write(f'#!/bin/sh\n[ "$OMPI_COMM_WORLD_RANK" = 1 ] && exec {sys.executable} -c "{probe}"\n'
                      "exit 0\n")
        os.chmod(script, 0o755)
        result = subprocess.run([sys.executable, TOOL, "--hosts", "2", "--np", "2", "--delay", "15",
                                 "--", script], capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        round_trip = float(result.stdout.strip())
        self.assertGreaterEqual(round_trip, 4 * 0.015)
        self.assertLess(round_trip, 1.0)
        self.assertEqual(network_state(), before)


if __name__ == "__main__":
    unittest.main()
