"""Runs an MPI program across simulated hosts on this machine.

Each host is a network namespace with one address from 198.18.0.0/24 (the
range reserved for benchmarking), joined to the others by a bridge in a
namespace of its own; Open MPI talks TCP only, over that subnet. mpirun runs
in the first host and starts the other hosts' daemons through an rsh agent
that enters the host's namespace.

    bench/hosts --hosts 4 -- build/release/tarnwick --size 10000000

runs `mpirun ... -np 15 build/release/tarnwick --size 10000000` with ranks
filled host by host (slots of ceil(np / hosts) each). Every namespace, device
and file it makes carries a prefix unique to the run and is removed on any
ending, interrupts included (SIGTERM reaches mpirun first; what is left 5 s
later is killed). The whole job, every host's part of it, runs in one pid
namespace of its own, so that no process number mpirun or a daemon can name
is outside the job, and the job ends with the namespace's first process,
which dies with the launcher, as the VDE processes of --delay do;
`bench/hosts --clean` removes the namespaces, links and folders that a run
killed with SIGKILL left, and never what a live run holds: each run locks a file named
with its prefix in /run/forksort-hosts for as long as it lives. Each host has a temporary folder of its own (TMPDIR), as a
real host has. Needs root (or CAP_NET_ADMIN and CAP_SYS_ADMIN) and iproute2.

With --delay MS[+JITTER] every frame on each host's link waits MS ms (plus up
to JITTER) in a VDE wirefilter (Debian's vde2; this kernel has no netem).

Exit status: the program's (mpirun's); 1 when the job succeeded but --stats
could not be written; 2 bad arguments, no namespaces or no right to make
them (not root); 128+N ended by signal N, also when the signal came while
the launcher removed what it made (it finishes that first).
"""

import argparse
import errno
import fcntl
import json
import math
import os
import re
import secrets
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from typing import Optional, Sequence

from forkbench.contained import Job, Refused, end_job, not_contained, start_job
from forkbench.processes import Held, die_with_parent
from forkbench.signals import STOP_SIGNALS, Interrupted, StopSignals

SUBNET = "198.18.0.0/24"
EXIT_USAGE = 2
NETNS_FOLDER = "/run/netns"
# Where each live run holds a lock on a file named with its prefix: a fixed
# place, the same for every user's TMPDIR.
LOCK_FOLDER = "/run/forksort-hosts"
# The names a run gives its namespaces and its folder ("fs" and 6 hex digits).
OWN_NAMESPACE = re.compile(r"fs[0-9a-f]{6}-(net|h[0-9]+)")
OWN_FOLDER = re.compile(r"fs[0-9a-f]{6}-[A-Za-z0-9_]+")
OWN_PREFIX = re.compile(r"fs[0-9a-f]{6}")


def ip(*args: str, check: bool = True) -> subprocess.CompletedProcess[str]:
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def address(index: int) -> str:
    return f"198.18.0.{index + 1}"


class Network:
    """The namespaces, links and files of one run; close() removes them all,
    whatever was made so far."""

    def __init__(self, hosts: int) -> None:
        self.prefix = "fs" + secrets.token_hex(3)
        self.net = f"{self.prefix}-net"
        self.hosts = [f"{self.prefix}-h{i}" for i in range(hosts)]
        self.made: list[str] = []
        # The VDE processes of --delay, this launcher's own children: they
        # read commands on standard input and end when it closes.
        self.daemons: list[tuple[subprocess.Popen[bytes], Held]] = []
        self.daemon_read: Optional[int] = None
        self.daemon_input: Optional[int] = None
        # Held for the run's life: tells --clean, whatever its TMPDIR, that
        # this run is alive, and where its folder is.
        self.lock = hold_run_lock(self.prefix)
        try:
            self.folder = tempfile.mkdtemp(prefix=f"{self.prefix}-")
        except OSError:
            release_run_lock(self.prefix, self.lock)
            raise
        try:
            os.write(self.lock, f"{self.folder}\n".encode())
        except OSError:
            os.rmdir(self.folder)
            release_run_lock(self.prefix, self.lock)
            raise

    def add_namespace(self, name: str) -> None:
        # Named before it exists, so that an interrupt in between leaves
        # nothing that close() does not know of.
        self.made.append(name)
        ip("netns", "add", name)

    def build(self) -> None:
        self.add_namespace(self.net)
        ip("-n", self.net, "link", "add", "br0", "type", "bridge")
        ip("-n", self.net, "link", "set", "br0", "up")
        for index, host in enumerate(self.hosts):
            self.add_namespace(host)
            os.mkdir(self.host_folder(index))
            # Both ends are made where they live, never in the host's own
            # network, and go with their namespaces.
            ip("-n", host, "link", "add", "eth0", "type", "veth", "peer", "name", f"h{index}",
               "netns", self.net)
            ip("-n", host, "addr", "add", f"{address(index)}/24", "dev", "eth0")
            ip("-n", host, "link", "set", "eth0", "up")
            ip("-n", host, "link", "set", "lo", "up")
            ip("-n", self.net, "link", "set", f"h{index}", "master", "br0", "up")

    def host_folder(self, index: int) -> str:
        """The temporary folder of one host, as a real host has its own:
        Open MPI's daemons keep their session files there, and two daemons
        of one job that share a folder write the same files."""
        return os.path.join(self.folder, f"tmp{index}")

    def add_delay(self, delay: str) -> None:
        """Moves each host's link behind a VDE hub and a wirefilter that
        delays every frame by delay ("MS" or "MS+JITTER") ms: the host's
        link shares a bridge with tap A, the hub serves tap A, wirefilter
        joins the hub to tap B, and tap B is on the network's bridge."""
        for index in range(len(self.hosts)):
            near, far, bridge = f"ta{index}", f"tb{index}", f"d{index}"
            ip("-n", self.net, "link", "add", bridge, "type", "bridge")
            ip("-n", self.net, "link", "set", bridge, "up")
            for tap in (near, far):
                ip("-n", self.net, "tuntap", "add", "dev", tap, "mode", "tap")
            ip("-n", self.net, "link", "set", f"h{index}", "nomaster")
            ip("-n", self.net, "link", "set", f"h{index}", "master", bridge, "up")
            ip("-n", self.net, "link", "set", near, "master", bridge, "up")
            ip("-n", self.net, "link", "set", far, "master", "br0", "up")
            socket = os.path.join(self.folder, f"hub{index}")
            inside = ["ip", "netns", "exec", self.net]
            self.start_daemon([*inside, "vde_switch", "--hub", "--tap", near, "--sock", socket])
            for _ in range(50):
                # The hub's socket appears once it is ready for a plug.
                if os.path.exists(os.path.join(socket, "ctl")):
                    break
                time.sleep(0.05)
            self.start_daemon([*inside, "wirefilter", "-v", f"{socket}:tap://{far}", "-d", delay])

    def start_daemon(self, words: Sequence[str]) -> None:
        """Starts one VDE process as a child of this launcher, dying with it."""
        if self.daemon_input is None:
            self.daemon_read, self.daemon_input = os.pipe()
        launcher = os.getpid()
        process = subprocess.Popen(words, stdin=self.daemon_read, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL,
                                   preexec_fn=lambda: die_with_parent(launcher))
        self.daemons.append((process, Held(process.pid)))

    def end_daemons(self) -> None:
        """Closes the VDE processes' input, so that they end and remove their
        sockets; kills those still there a moment later; reaps them all."""
        if self.daemon_input is not None:
            assert self.daemon_read is not None  # made with daemon_input
            os.close(self.daemon_input)
            os.close(self.daemon_read)
            self.daemon_input = None
        for process, held in self.daemons:
            if held.ended(2.0) is None:
                held.signal(signal.SIGKILL)
            process.returncode = held.reap()  # waited for here, never through Popen
        self.daemons = []

    def write_files(self, slots: int) -> tuple[str, str]:
        hostfile = os.path.join(self.folder, "hostfile")
        with open(hostfile, "w") as out:
            for index in range(len(self.hosts)):
                out.write(f"{address(index)} slots={slots}\n")
        agent = os.path.join(self.folder, "agent")
        cases = "".join(f"  {address(i)}) ns={host}; tmp={self.host_folder(i)} ;;\n"
                        for i, host in enumerate(self.hosts))
        with open(agent, "w") as out:
            out.write("#!/bin/sh\n"
                      "# mpirun's remote start: options, then the host, then the command.\n"
                      'while [ $# -gt 0 ]; do case "$1" in -*) shift ;; *) break ;; esac; done\n'
                      'host=$1; shift\n'
                      'case "$host" in\n' + cases +
                      '  *) echo "agent: unknown host $host" >&2; exit 255 ;;\n'
                      "esac\n"
                      'exec ip netns exec "$ns" env TMPDIR="$tmp" /bin/sh -c "$*"\n')
        os.chmod(agent, 0o755)
        return hostfile, agent

    def link_bytes(self) -> dict[int, dict[str, int]]:
        """Bytes received and sent by each host's link, as the host sees them."""
        result = ip("-n", self.net, "-s", "-j", "link", "show", check=False)
        counts: dict[int, dict[str, int]] = {}
        try:
            for link in json.loads(result.stdout or "[]"):
                name = link.get("ifname", "")
                if name.startswith("h") and name[1:].isdigit():
                    stats = link.get("stats64", link.get("stats", {}))
                    # The bridge side's tx is what the host received.
                    counts[int(name[1:])] = {"host_rx": stats["tx"]["bytes"],
                                             "host_tx": stats["rx"]["bytes"]}
        except (ValueError, KeyError):
            pass
        return counts

    def close(self) -> None:
        # Every process of the run is this launcher's child (the VDE ones) or
        # of the job's own pid namespace, which has ended by now.
        self.end_daemons()
        for name in reversed(self.made):
            delete_namespace(name)
        self.made = []
        shutil.rmtree(self.folder, ignore_errors=True)
        release_run_lock(self.prefix, self.lock)


def delete_namespace(name: str) -> None:
    # A namespace whose processes are still ending may refuse a moment.
    for _ in range(50):
        if not os.path.exists(os.path.join(NETNS_FOLDER, name)):
            return
        if ip("netns", "del", name, check=False).returncode == 0:
            return
        time.sleep(0.1)


def lock_path(prefix: str) -> str:
    return os.path.join(LOCK_FOLDER, f"{prefix}.lock")


def hold_run_lock(prefix: str) -> int:
    """Creates and locks the run's file in LOCK_FOLDER; returns its
    descriptor, locked for as long as this process lives (the kernel drops
    the lock however it ends). A lock file that a cleaner removed between
    its creation and the lock is made again."""
    os.makedirs(LOCK_FOLDER, mode=0o700, exist_ok=True)
    path = lock_path(prefix)
    while True:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            if os.fstat(fd).st_ino == os.stat(path).st_ino:
                return fd
        except FileNotFoundError:
            pass
        os.close(fd)


def release_run_lock(prefix: str, fd: int) -> None:
    try:
        os.unlink(lock_path(prefix))
    except FileNotFoundError:
        pass
    os.close(fd)


def lock_prefixes() -> list[str]:
    """The prefixes of the runs whose lock files are in the lock folder."""
    try:
        names = os.listdir(LOCK_FOLDER)
    except FileNotFoundError:
        return []
    prefixes = (name[:-len(".lock")] for name in names if name.endswith(".lock"))
    return [prefix for prefix in prefixes if OWN_PREFIX.fullmatch(prefix)]


def dead_runs() -> tuple[dict[str, Optional[str]], list[tuple[str, int]]]:
    """{prefix: folder or None} of runs whose lock file no process holds,
    each with its lock taken (the descriptors are the second value), so that
    no run can start under that name while it is cleaned."""
    dead: dict[str, Optional[str]] = {}
    held: list[tuple[str, int]] = []
    for prefix in lock_prefixes():
        try:
            fd = os.open(lock_path(prefix), os.O_RDWR | os.O_CLOEXEC)
        except FileNotFoundError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)  # a live run
            continue
        folder = os.read(fd, 4096).decode(errors="replace").strip() or None
        dead[prefix] = folder
        held.append((prefix, fd))
    return dead, held


def live_prefixes(skip: set[str]) -> set[str]:
    """Prefixes of runs alive now (their lock files are held), but those
    in skip, whose locks this process holds itself."""
    live: set[str] = set()
    for prefix in lock_prefixes():
        if prefix in skip:
            continue
        try:
            fd = os.open(lock_path(prefix), os.O_RDONLY | os.O_CLOEXEC)
        except FileNotFoundError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            live.add(prefix)
        finally:
            os.close(fd)
    return live


def clean() -> int:
    """Removes what runs of this tool left (one killed with SIGKILL cannot
    remove its own): every namespace, host-side link and temporary folder
    named with its prefix, except those of runs still alive, which hold
    their lock file. Its processes died with it. Returns how many things it
    removed. Cleaners go one at a time (each locks the lock folder itself):
    one that met a dead run's lock held by another cleaner would take that
    run for a live one and leave what the other is still removing."""
    os.makedirs(LOCK_FOLDER, mode=0o700, exist_ok=True)
    one_cleaner = os.open(LOCK_FOLDER, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        fcntl.flock(one_cleaner, fcntl.LOCK_EX)
        return clean_unlocked()
    finally:
        os.close(one_cleaner)


def clean_unlocked() -> int:
    removed = 0
    dead, held = dead_runs()
    # Listed before the live runs are asked for: a run locks its file before
    # it makes anything, so whatever is listed here is either dead or held.
    names = os.listdir(NETNS_FOLDER) if os.path.isdir(NETNS_FOLDER) else []
    links = re.findall(r"^\d+: (fs[0-9a-f]{6}[ab]\d+)[@:]",
                       ip("-o", "link", "show", check=False).stdout, re.M)
    top = tempfile.gettempdir()
    # A dead run's folder, wherever its TMPDIR was; and this user's
    # temporary folder, for runs that left no lock.
    folders = [folder for folder in dead.values()
               if folder and OWN_FOLDER.fullmatch(os.path.basename(folder))]
    folders += [os.path.join(top, name) for name in os.listdir(top) if OWN_FOLDER.fullmatch(name)]
    live = live_prefixes(set(dead))
    ours = sorted(name for name in names
                  if OWN_NAMESPACE.fullmatch(name) and name[:8] not in live)
    # A dead run's processes died with it (each is of its job's pid
    # namespace or a child of its launcher, and dies with its parent).
    for name in ours:
        delete_namespace(name)
        removed += 1
    for name in links:
        if name[:8] not in live:
            ip("link", "del", name, check=False)
            removed += 1
    for folder in sorted(set(folders)):
        if os.path.basename(folder)[:8] not in live and os.path.isdir(folder):
            shutil.rmtree(folder, ignore_errors=True)
            removed += 1
    for prefix, fd in held:
        release_run_lock(prefix, fd)
    return removed


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="bench/hosts", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Runs an MPI program across N simulated hosts (network namespaces on a "
                    "bridge, addresses from 198.18.0.0/24, TCP only).",
        epilog="example:\n  bench/hosts --hosts 4 --stats build/links.json -- "
               "build/release/tarnwick --size 10000000\n\nexit status: the program's; 1 when "
               "--stats cannot be written; 2 bad arguments or no namespaces (or not root); "
               "128+N ended by signal N")
    parser.add_argument("--hosts", type=int, default=2, help="simulated hosts (default: 2)")
    parser.add_argument("--np", type=int, default=15, help="ranks (default: 15)")
    parser.add_argument("--delay", metavar="MS[+JITTER]",
                        help="delay every frame on each host's link by MS ms (plus up to JITTER); "
                             "a message between two hosts crosses two links (needs vde2)")
    parser.add_argument("--stats", metavar="FILE",
                        help="write the bytes that crossed each host's link as JSON")
    parser.add_argument("--clean", action="store_true",
                        help="remove what earlier runs left (a run killed with SIGKILL cannot): "
                             "their namespaces, links and folders; then end")
    parser.add_argument("command", nargs=argparse.REMAINDER,
                        help="-- then the program and its arguments")
    return parser


def main(argv: Sequence[str]) -> int:
    # The stop signals are noted, not raised, while the launcher makes or
    # removes its lock, folders and namespaces; they raise only while the
    # network is built and the job runs, and the clean-up then runs whole.
    stops = StopSignals()
    parser = build_parser()
    args = parser.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if args.clean:
        return clean_command(parser, command, stops)
    mpirun = check_run(parser, args, command)
    if mpirun is None:
        return EXIT_USAGE
    program = shutil.which(command[0]) or command[0]
    return launch(args, mpirun, [os.path.abspath(program)] + command[1:], stops)


def clean_command(parser: argparse.ArgumentParser, command: Sequence[str],
                  stops: StopSignals) -> int:
    """--clean: removes what earlier runs left and says how many things; the
    status."""
    if command:
        parser.error("--clean takes no program")
    if shutil.which("ip") is None:
        print("hosts: needs ip (iproute2)", file=sys.stderr)
        return EXIT_USAGE
    try:
        removed = clean()
    except OSError as error:
        print(refusal_line(error), file=sys.stderr)
        return EXIT_USAGE
    print(f"hosts: removed {removed} thing(s) that earlier runs left", file=sys.stderr)
    return stops.status(0)


def check_run(parser: argparse.ArgumentParser, args: argparse.Namespace,
              command: Sequence[str]) -> Optional[str]:
    """The mpirun that runs the job, once the run's arguments are good and
    the tools it needs are there. A bad argument ends the launcher through
    parser.error (status 2, with the usage); a missing tool is said here,
    and the answer is None."""
    if not command:
        parser.error("no program given (put it after --)")
    if not 1 <= args.hosts <= 200:
        parser.error("--hosts must be between 1 and 200")
    if args.np < 1:
        parser.error("--np must be at least 1")
    if args.delay is not None:
        if not re.fullmatch(r"[0-9]+(\.[0-9]+)?(\+[0-9]+(\.[0-9]+)?)?", args.delay):
            parser.error(f"--delay {args.delay!r}: use MS or MS+JITTER, e.g. 5 or 5+1")
        if shutil.which("vde_switch") is None or shutil.which("wirefilter") is None:
            print("hosts: --delay needs vde_switch and wirefilter (Debian's vde2)", file=sys.stderr)
            return None
    if args.stats is not None:
        why = unwritable(args.stats)
        if why:
            parser.error(f"--stats {args.stats}: {why}")
    mpirun = shutil.which("mpirun")
    if mpirun is None or shutil.which("ip") is None:
        print("hosts: needs mpirun (openmpi-bin) and ip (iproute2)", file=sys.stderr)
        return None
    return mpirun


def launch(args: argparse.Namespace, mpirun: str, command: list[str],
           stops: StopSignals) -> int:
    """Makes the run's lock, folder and network, runs the job across it, and
    then, however the run ended, ends what is left of the job and removes
    all the run made; the status."""
    try:
        network = Network(args.hosts)
    except OSError as error:
        print(refusal_line(error), file=sys.stderr)
        return EXIT_USAGE
    jobs: list[Job] = []
    status = 1
    try:
        stops.resume()
        status = run(network, args, mpirun, command, jobs)
        stops.defer()
    except Interrupted as interrupt:
        status = 128 + interrupt.signum
    finally:
        stops.defer()
        for job in jobs:
            if job.keeper.status is None:
                # SIGTERM first, so that mpirun ends its daemons and removes
                # its files; what is left 5 s later ends with the namespace.
                end_job(job)
        network.close()
    return stops.status(status)


def refusal_line(error: OSError) -> str:
    """The one line of a lock or folder the system refused this launcher."""
    where = f"{error.filename}: " if error.filename else ""
    if isinstance(error, PermissionError):
        return f"hosts: needs root (or CAP_NET_ADMIN and CAP_SYS_ADMIN): {where}{error.strerror}"
    return f"hosts: cannot make the run's files: {where}{error.strerror}"


def unwritable(path: str) -> str:
    """Why a file cannot be written at path, found before the run; or ""."""
    folder = os.path.dirname(path) or "."
    if os.path.isdir(path):
        return os.strerror(errno.EISDIR)
    if not os.path.isdir(folder):
        return f"{folder}: no such folder"
    if not os.access(folder, os.W_OK | os.X_OK) or \
            (os.path.exists(path) and not os.access(path, os.W_OK)):
        return os.strerror(errno.EACCES)
    return ""


def run(network: Network, args: argparse.Namespace, mpirun: str, command: list[str],
        jobs: list[Job]) -> int:
    """Builds the network, runs the job across it (put in jobs once
    started) and writes --stats; the status."""
    try:
        network.build()
        if args.delay is not None:
            network.add_delay(args.delay)
    except subprocess.CalledProcessError as error:
        print(f"hosts: cannot make the network: {shlex.join(map(str, error.cmd))}: "
              f"{error.stderr.strip()}", file=sys.stderr)
        return EXIT_USAGE
    slots = math.ceil(args.np / args.hosts)
    hostfile, agent = network.write_files(slots)
    root = ["--allow-run-as-root"] if os.geteuid() == 0 else []
    words = ["ip", "netns", "exec", network.hosts[0], mpirun, *root, "-q",
             "--oversubscribe", "--bind-to", "none", "--hostfile", hostfile,
             "--mca", "plm_rsh_agent", agent, "--mca", "btl", "tcp,self",
             "--mca", "btl_tcp_if_include", SUBNET, "--mca", "oob_tcp_if_include", SUBNET,
             "-np", str(args.np), *command]
    before = network.link_bytes()
    started = time.monotonic()
    # mpirun keeps its own session files in the run's folder too.
    launcher_folder = os.path.join(network.folder, "mpirun")
    os.makedirs(launcher_folder, exist_ok=True)
    # The whole job (mpirun, the agents, every host's daemon and ranks)
    # in one pid namespace of its own, whatever network namespace each
    # part enters: no number any of it can name is outside the job.
    # No signal may arrive between the start and knowing the job.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        job = start_job(words, private_net=False, capture=False,
                        env=dict(os.environ, TMPDIR=launcher_folder))
        jobs.append(job)
    except Refused as refusal:
        print(f"hosts: cannot make the job's pid namespace: {refusal}", file=sys.stderr)
        return EXIT_USAGE
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    if job.missing:
        print(f"hosts: the job is not contained {not_contained(job.missing)}",
              file=sys.stderr)
    status = os.waitstatus_to_exitcode(job.keeper.reap())
    status = status if status >= 0 else 128 - status
    if args.stats:
        seconds = time.monotonic() - started
        after = network.link_bytes()
        links = [{"host": index, "address": address(index),
                  **{key: after[index][key] - before.get(index, {}).get(key, 0)
                     for key in ("host_rx", "host_tx")}}
                 for index in sorted(after)]
        try:
            with open(args.stats, "w") as out:
                json.dump({"hosts": args.hosts, "ranks": args.np, "slots": slots,
                           "network": network.prefix,
                           "command": command, "seconds": seconds, "status": status,
                           "links": links}, out, indent=1)
                out.write("\n")
        except OSError as error:
            print(f"hosts: cannot write --stats {args.stats}: {error.strerror}", file=sys.stderr)
            return status or 1
    return status

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
