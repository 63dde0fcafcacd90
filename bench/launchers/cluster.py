"""Runs a Slurm cluster of N simulated hosts on this machine, with Slurm's own
daemons, so that a job can be tried as a cluster runs it.

    bench/cluster up --hosts 2 &
    bench/cluster run -- srun --mpi=pmix -n 15 build/release/tarnwick --size 10000000
    bench/cluster status
    bench/cluster down

or, in one go (the cluster comes up, runs the command on its head host and
goes down again): bench/cluster up --hosts 2 -- srun --mpi=pmix -n 4 ...

The hosts are bench/hosts' simulated hosts (network namespaces on a bridge,
addresses from 198.18.0.0/24): a head host, "head" at 198.18.0.1, runs
slurmctld and the commands of `run`; compute hosts n1..nN, at .2 and on,
run one slurmd each. Each daemon runs in a pid namespace of its own
(forkbench.contained) and a UTS namespace with its host's name, inside its
host's network namespace; munged runs in a pid namespace and an empty
network of its own, and serves the others through its socket. The key is
made for this cluster alone, and it, munged's socket, slurm.conf and every
state, spool, log and temporary folder live in one folder only root can
read (fsXXXXXX-* in --dir, by default /dev/shm). slurm.conf gives each
compute host its share of this machine: ceil(CPUs / N) CPUs (--cpus) and
MemTotal / N of memory.

The launcher of `up` holds the cluster: every process of it is its child or
inside a pid namespace whose first process dies with it, the commands of
`run` too (run passes its standard output and error to the launcher, which
starts the command and hands back its status), and it removes the
namespaces, links and folder whenever it ends (`down`, a signal, a daemon
that died). `down` asks it over a socket in that folder and returns once
everything is gone. A launcher killed with SIGKILL takes every daemon with
it and leaves its namespaces and folder, which the next `up`, or `bench/cluster
clean` (the same as `bench/hosts --clean`), removes; a live cluster is never
touched: each holds a lock named with its prefix in /run/forksort-hosts.
Nothing listens outside the simulated hosts' network: the daemons' ports
are the hosts' own, and munged's socket is a file in the cluster's folder.

Exit status: 0 a cluster brought down, or status printed; up with a
command: the command's; 1 no live cluster to talk to; 2 bad arguments,
missing tools, not root or no namespaces; 3 a daemon refused to start or
ended while the cluster was up; 128+N ended by signal N.
"""

import argparse
import json
import math
import os
import re
import secrets
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import Callable, Optional, Sequence

from forkbench.contained import GRACE_SECONDS, Job, Refused, start_job
from forkbench.signals import STOP_SIGNALS, Interrupted, raise_on_stop_signals, signal_name
from launchers.hosts import (NETNS_FOLDER, SUBNET, Network, address, clean, live_prefixes,
                             lock_path)
from launchers.onehost import default_base, occupy_closed_streams

EXIT_NO_CLUSTER = 1
EXIT_USAGE = 2
EXIT_REFUSED = 3
HEAD = "head"
# How long the daemons may take to come up on a loaded machine.
START_SECONDS = 120.0
CONTROL = "control"
NEEDED = (("slurmctld", "slurmctld"), ("slurmd", "slurmd"), ("srun", "slurm-client"),
          ("sinfo", "slurm-client"), ("munged", "munge"), ("ip", "iproute2"),
          ("nsenter", "util-linux"), ("unshare", "util-linux"))

# Runs a daemon or command in its host: its own host name (in the UTS
# namespace unshare made), its output to its log, where it has one.
IN_HOST = ('log=$1; name=$2; dir=$3; shift 3\n'
           '[ -z "$name" ] || echo "$name" >/proc/sys/kernel/hostname || exit 126\n'
           '[ -z "$dir" ] || cd "$dir" || exit 126\n'
           '[ -z "$log" ] || exec "$@" >>"$log" 2>&1\n'
           'exec "$@"\n')


def node_name(index: int) -> str:
    return f"n{index}"


def say(text: str) -> None:
    print(f"cluster: {text}", file=sys.stderr, flush=True)


def memory_mib() -> int:
    with open("/proc/meminfo") as source:
        for line in source:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) // 1024
    return 1024


def machine_cpus() -> int:
    return len(os.sched_getaffinity(0))


@dataclass
class Daemon:
    name: str  # "munged", "slurmctld", "slurmd on n2"
    job: Job
    log: str


class Failed(Exception):
    """The cluster cannot start; the message says why, in one line."""


def last_error(log: str) -> str:
    """The line of a daemon's log that says why it ended: its last error,
    or its last line."""
    try:
        with open(log, errors="replace") as source:
            lines = [line.strip() for line in source if line.strip()]
    except OSError:
        return "no log"
    errors = [line for line in lines if "error" in line.lower() or "fatal" in line.lower()]
    return (errors or lines or ["nothing in its log"])[-1]


class Cluster:
    """The daemons of one cluster on a Network of its head and N compute
    hosts (the network's host 0 is the head, host i compute node i)."""

    def __init__(self, network: Network, cpus: int) -> None:
        self.network = network
        self.nodes = len(network.hosts) - 1
        self.cpus = cpus
        self.memory = max(1, memory_mib() // self.nodes)
        folder = network.folder
        self.conf = os.path.join(folder, "slurm.conf")
        self.logs = os.path.join(folder, "log")
        self.socket = os.path.join(folder, "munge", "munge.socket")
        self.tmp = os.path.join(folder, "tmp")
        self.daemons: list[Daemon] = []

    def environment(self, index: Optional[int] = None) -> dict[str, str]:
        """The environment of the cluster's daemons (index: a host's, whose
        temporary folder it names) and of the commands run on it."""
        tmp = self.tmp if index is None else self.network.host_folder(index)
        return environment(self.network.folder, tmp)

    def write_files(self) -> None:
        folder = self.network.folder
        for name in ("log", "munge", "state", "spool", "tmp"):
            os.mkdir(os.path.join(folder, name), 0o700)
        for index in range(1, self.nodes + 1):
            os.mkdir(os.path.join(folder, "spool", node_name(index)), 0o700)
            os.mkdir(os.path.join(self.tmp, node_name(index)), 0o700)
        key = os.path.join(folder, "munge", "munge.key")
        descriptor = os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(descriptor, secrets.token_bytes(128))
        os.close(descriptor)
        nodes = "".join(f"NodeName={node_name(i)} NodeHostname={node_name(i)} "
                        f"NodeAddr={address(i)} CPUs={self.cpus} RealMemory={self.memory} "
                        "State=UNKNOWN\n" for i in range(1, self.nodes + 1))
        with open(self.conf, "w") as out:
            out.write(f"# A simulated cluster of {self.nodes} hosts, made by bench/cluster.\n"
                      f"ClusterName={self.network.prefix}\n"
                      f"SlurmctldHost={HEAD}({address(0)})\n"
                      "SlurmUser=root\nSlurmdUser=root\n"
                      "AuthType=auth/munge\nCredType=cred/munge\n"
                      f"AuthInfo=socket={self.socket}\n"
                      "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
                      "SelectType=select/cons_tres\nSelectTypeParameters=CR_Core\n"
                      "SchedulerType=sched/backfill\nMpiDefault=none\n"
                      "JobAcctGatherType=jobacct_gather/none\n"
                      "AccountingStorageType=accounting_storage/none\n"
                      "JobCompType=jobcomp/none\nSwitchType=switch/none\n"
                      "SlurmdParameters=config_overrides\nReturnToService=2\n"
                      "MailProg=/bin/true\nKillWait=5\nInactiveLimit=0\n"
                      f"StateSaveLocation={folder}/state\n"
                      f"SlurmdSpoolDir={folder}/spool/%n\n"
                      f"SlurmctldPidFile={folder}/slurmctld.pid\n"
                      f"SlurmdPidFile={folder}/spool/%n/slurmd.pid\n"
                      # Each node's own (PMIx's files go there).
                      f"TmpFS={self.tmp}/%n\n"
                      f"SlurmctldLogFile={self.logs}/slurmctld.log\n"
                      f"SlurmdLogFile={self.logs}/slurmd-%n.log\n"
                      + nodes +
                      "PartitionName=sim Nodes=ALL Default=YES MaxTime=INFINITE State=UP\n")

    def host_words(self, index: int, words: Sequence[str], log: str = "",
                   folder: str = "") -> list[str]:
        """words run in a host: its network, its name (in folder)."""
        name = HEAD if index == 0 else node_name(index)
        return ["nsenter", f"--net={NETNS_FOLDER}/{self.network.hosts[index]}",
                "unshare", "--uts", "/bin/sh", "-c", IN_HOST, "sh", log, name, folder, *words]

    def start(self, name: str, words: Sequence[str], private_net: bool,
              env: dict[str, str], log: str) -> None:
        """Starts a daemon in a pid namespace of its own; log is where it
        writes (and where a refusal's reason is read)."""
        # No signal may arrive between the start and knowing the job.
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        try:
            job = start_job(words, private_net=private_net, capture=False, env=env)
        except Refused as refusal:
            raise Failed(f"cannot make the pid namespace of {name}: {refusal}") from None
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
        self.daemons.append(Daemon(name, job, log))

    def start_daemons(self) -> None:
        self.write_files()
        folder = self.network.folder
        munge = os.path.join(folder, "munge")
        log = os.path.join(self.logs, "munged.log")
        # munged as root (--force) keeps its key and socket in a folder only
        # root can enter; its socket is the only way to it.
        self.start("munged", ["/bin/sh", "-c", IN_HOST, "sh", log, "", "", "munged",
                              "--foreground", "--force", f"--key-file={munge}/munge.key",
                              f"--socket={self.socket}", f"--pid-file={munge}/munged.pid",
                              f"--seed-file={munge}/munged.seed", f"--log-file={log}"],
                   private_net=True, env=self.environment(), log=log)
        self.wait_for(lambda: os.path.exists(self.socket), "munged did not make its socket")
        log = os.path.join(self.logs, "slurmctld.log")
        self.start("slurmctld",
                   self.host_words(0, ["slurmctld", "-D", "-c", "-f", self.conf], log),
                   private_net=False, env=self.environment(0), log=log)
        for index in range(1, self.nodes + 1):
            log = os.path.join(self.logs, f"slurmd-{node_name(index)}.log")
            self.start(f"slurmd on {node_name(index)}",
                       self.host_words(index, ["slurmd", "-D", "-c", "-N", node_name(index),
                                               "-f", self.conf], log),
                       private_net=False, env=self.environment(index), log=log)
        self.wait_for(self.all_idle, "the nodes did not come up")

    def ended(self) -> Optional[Daemon]:
        """The first daemon that has ended, if any."""
        for daemon in self.daemons:
            if daemon.job.keeper.ended() is not None:
                return daemon
        return None

    def wait_for(self, ready: Callable[[], bool], why: str) -> None:
        deadline = time.monotonic() + START_SECONDS
        while True:
            gone = self.ended()
            if gone is not None:
                raise Failed(f"{gone.name} {self.ending(gone)}: {last_error(gone.log)}")
            if ready():
                return
            if time.monotonic() > deadline:
                raise Failed(f"{why} in {START_SECONDS:.0f} s: {self.node_states()}")
            time.sleep(0.1)

    def ending(self, daemon: Daemon) -> str:
        status = daemon.job.keeper.ended()
        if status is None:
            return "runs"
        code = os.waitstatus_to_exitcode(status)
        if code > 128:
            return f"ended by {signal_name(code - 128)}"
        return f"refused to start (status {code})" if code else "ended"

    def query(self, words: Sequence[str]) -> subprocess.CompletedProcess[str]:
        """A Slurm command run on the head host, as this launcher's child."""
        try:
            return subprocess.run(["nsenter", f"--net={NETNS_FOLDER}/{self.network.hosts[0]}",
                                   *words], capture_output=True, text=True, timeout=30,
                                  env=self.environment(0), stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired as timeout:
            return subprocess.CompletedProcess(list(words), 1, "", f"{timeout}")

    def node_states(self) -> str:
        result = self.query(["sinfo", "-h", "-N", "-o", "%N %T"])
        if result.returncode != 0:
            lines = result.stderr.strip().splitlines() or ["sinfo failed"]
            return lines[-1]
        return ", ".join(line.strip() for line in result.stdout.splitlines()) or "no nodes"

    def all_idle(self) -> bool:
        result = self.query(["sinfo", "-h", "-N", "-o", "%T"])
        states = result.stdout.split()
        return result.returncode == 0 and len(states) == self.nodes and \
            all(state == "idle" for state in states)

    def stop(self) -> None:
        """Ends every daemon: SIGTERM to all, what is left GRACE_SECONDS
        later with its namespace; munged last, once the others are gone."""
        slurm = [daemon for daemon in self.daemons if daemon.name != "munged"]
        end_jobs([daemon.job for daemon in slurm])
        end_jobs([daemon.job for daemon in self.daemons if daemon not in slurm])
        self.daemons = []


def environment(folder: str, tmp: str,
                base: Optional[dict[str, str]] = None) -> dict[str, str]:
    """The environment of a cluster's daemons and of the commands run on
    it: Slurm's configuration, and what Open MPI needs here (TCP over the
    hosts' subnet, ranks that yield while they wait, every file in the
    cluster's folder)."""
    return dict(os.environ if base is None else base, SLURM_CONF=os.path.join(folder, "slurm.conf"), TMPDIR=tmp,
                OMPI_MCA_mpi_yield_when_idle="1",
                OMPI_MCA_btl="self,vader,tcp",
                OMPI_MCA_btl_tcp_if_include=SUBNET,
                OMPI_MCA_oob_tcp_if_include=SUBNET,
                OMPI_MCA_btl_vader_backing_directory=os.path.join(folder, "tmp"))


def end_jobs(jobs: Sequence[Job]) -> None:
    """Ends jobs at once: SIGTERM to each, SIGKILL to those still there
    GRACE_SECONDS later (their namespaces go with them); reaps them."""
    for job in jobs:
        job.keeper.signal(signal.SIGTERM)
    deadline = time.monotonic() + GRACE_SECONDS + 5.0
    for job in jobs:
        if job.keeper.ended(max(0.0, deadline - time.monotonic())) is None:
            job.keeper.signal(signal.SIGKILL)
    for job in jobs:
        job.keeper.reap()


def live_clusters() -> dict[str, str]:
    """{prefix: folder} of the clusters up now (a live run of bench/hosts
    has no control socket)."""
    found: dict[str, str] = {}
    for prefix in sorted(live_prefixes(set())):
        try:
            with open(lock_path(prefix)) as source:
                folder = source.read().strip()
        except OSError:
            continue
        if os.path.exists(os.path.join(folder, CONTROL)):
            found[prefix] = folder
    return found


def pick_cluster(name: Optional[str]) -> tuple[str, str]:
    """The live cluster named, or the only one; raises Failed."""
    clusters = live_clusters()
    if name is not None:
        if name not in clusters:
            raise Failed(f"no cluster {name} is up")
        return name, clusters[name]
    if not clusters:
        raise Failed("no cluster is up (bench/cluster up --hosts N)")
    if len(clusters) > 1:
        raise Failed(f"{len(clusters)} clusters are up: name one with --cluster "
                     f"({', '.join(clusters)})")
    return next(iter(clusters.items()))


def ask(folder: str, request: str) -> str:
    """Sends request to the cluster's launcher; its answer, whole, once it
    has closed the connection."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as channel:
        channel.connect(os.path.join(folder, CONTROL))
        channel.sendall(json.dumps({"do": request}).encode() + b"\n")
        return read_all(channel)


@dataclass
class Run:
    """A command run on the head host for a client of `run` (channel), or
    for `up` itself (channel None)."""
    job: Job
    channel: Optional[socket.socket]


def read_line(channel: socket.socket) -> tuple[bytes, list[int]]:
    """One request: a line, and the descriptors sent with it."""
    channel.settimeout(5.0)
    data, fds, _, _ = socket.recv_fds(channel, 1 << 16, 2)
    while data and not data.endswith(b"\n"):
        chunk = channel.recv(1 << 16)
        if not chunk:
            break
        data += chunk
    return data, list(fds)


def read_all(channel: socket.socket) -> str:
    answer = b""
    while chunk := channel.recv(65536):
        answer += chunk
    return answer.decode(errors="replace")


class Serving:
    """The launcher's control socket (in the cluster's folder, which only
    root can enter): answers status, takes down, and runs the commands of
    `run` as its own jobs, with the client's standard output and error."""

    def __init__(self, cluster: Cluster, selector: selectors.BaseSelector) -> None:
        self.cluster = cluster
        self.selector = selector
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(os.path.join(cluster.network.folder, CONTROL))
        self.listener.listen(16)
        selector.register(self.listener, selectors.EVENT_READ, self)
        self.waiting: list[socket.socket] = []  # told "down", answered once all is gone
        self.runs: list[Run] = []

    def start(self, command: Sequence[str], env: dict[str, str], folder: str,
              out: Optional[int], err: Optional[int], channel: Optional[socket.socket]) -> Run:
        """Starts command in the head host, in a pid namespace of its own,
        writing to out and err (None: this launcher's own)."""
        saved = (os.dup(1), os.dup(2))
        try:
            for fd, target in ((out, 1), (err, 2)):
                if fd is not None:
                    os.dup2(fd, target)
            signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
            try:
                job = start_job(self.cluster.host_words(0, command, folder=folder),
                                private_net=False, capture=False, env=env)
            finally:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
        finally:
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
            for fd in saved:
                os.close(fd)
        run = Run(job, channel)
        self.runs.append(run)
        self.selector.register(job.keeper, selectors.EVENT_READ, run)
        if channel is not None:
            channel.setblocking(True)
            self.selector.register(channel, selectors.EVENT_READ, run)
        return run

    def accept(self) -> bool:
        """Takes one client's request; False once down was asked."""
        channel, _ = self.listener.accept()
        fds: list[int] = []
        try:
            line, fds = read_line(channel)
            request = json.loads(line.decode(errors="replace") or "{}")
            assert isinstance(request, dict)
        except (OSError, ValueError, AssertionError):
            request = {}
        try:
            if request.get("do") == "down":
                self.waiting.append(channel)
                return False
            if request.get("do") == "status":
                answer(channel, self.status())
            elif request.get("do") == "run" and len(fds) == 2:
                env = environment(self.cluster.network.folder, self.cluster.tmp,
                                  {str(k): str(v) for k, v in dict(request["env"]).items()})
                try:
                    self.start([str(word) for word in request["argv"]], env,
                               str(request["cwd"]), fds[0], fds[1], channel)
                except Refused as refusal:
                    answer(channel, f"refused {refusal}\n")
            else:
                answer(channel, "unknown request\n")
        finally:
            for fd in fds:
                os.close(fd)
        return True

    def ended(self, run: Run) -> int:
        """A run whose command ended, or whose client left (then its command
        is ended first): tells the client its exit status; returns it."""
        if run.job.keeper.ended() is None:
            end_jobs([run.job])
        code = os.waitstatus_to_exitcode(run.job.keeper.reap())
        code = code if code >= 0 else 128 - code
        self.selector.unregister(run.job.keeper)
        self.runs.remove(run)
        if run.channel is not None:
            self.selector.unregister(run.channel)
            answer(run.channel, f"exit {code}\n")
        return code

    def status(self) -> str:
        cluster = self.cluster
        lines = [f"cluster {cluster.network.prefix}: {cluster.nodes} hosts, "
                 f"{cluster.cpus} CPUs and {cluster.memory} MB each",
                 f"SLURM_CONF={cluster.conf}",
                 f"head {address(0)} in {cluster.network.hosts[0]}"]
        lines += [f"{node_name(i)} {address(i)} in {cluster.network.hosts[i]}"
                  for i in range(1, cluster.nodes + 1)]
        lines += [f"{daemon.name}: {cluster.ending(daemon)}" for daemon in cluster.daemons]
        lines.append(f"nodes: {cluster.node_states()}")
        lines.append(f"commands running: {len(self.runs)}")
        return "\n".join(lines) + "\n"

    def end_runs(self) -> None:
        """Ends every command still running; each client hears its status."""
        end_jobs([run.job for run in self.runs])
        for run in list(self.runs):
            self.ended(run)
        self.listener.close()

    def answer_waiting(self, said: str) -> None:
        """Tells those that asked for down that everything is gone."""
        for channel in self.waiting:
            answer(channel, said)


def answer(channel: socket.socket, text: str) -> None:
    try:
        channel.sendall(text.encode())
    except OSError:
        pass
    channel.close()


def run_up(args: argparse.Namespace, command: list[str]) -> int:
    if os.geteuid() != 0:
        say("needs root: it makes network namespaces and runs Slurm's daemons as root")
        return EXIT_USAGE
    missing = [f"{tool} ({package})" for tool, package in NEEDED if shutil.which(tool) is None]
    if missing:
        say(f"needs {', '.join(missing)}: tools/setup installs them")
        return EXIT_USAGE
    if args.delay is not None and (shutil.which("vde_switch") is None
                                   or shutil.which("wirefilter") is None):
        say("--delay needs vde_switch and wirefilter (Debian's vde2)")
        return EXIT_USAGE
    cpus = args.cpus or max(1, math.ceil(machine_cpus() / args.hosts))
    raise_on_stop_signals()
    started = time.monotonic()
    clean()  # what clusters and runs killed with SIGKILL left
    network = Network(args.hosts + 1)
    cluster = Cluster(network, cpus)
    serving: Optional[Serving] = None
    said = ""
    try:
        try:
            network.build()
            if args.delay is not None:
                network.add_delay(args.delay)
        except subprocess.CalledProcessError as error:
            say(f"cannot make the network: {' '.join(map(str, error.cmd))}: "
                f"{error.stderr.strip()}")
            return EXIT_USAGE
        try:
            cluster.start_daemons()
        except Failed as failure:
            say(f"cannot start {network.prefix}: {failure}")
            return EXIT_REFUSED
        selector = selectors.DefaultSelector()
        serving = Serving(cluster, selector)
        say(f"{network.prefix} up in {time.monotonic() - started:.1f} s: {args.hosts} hosts "
            f"of {cpus} CPUs and {cluster.memory} MB, head {address(0)}"
            + ("" if command else "; bench/cluster run -- srun ... runs on it, "
               "bench/cluster down ends it"))
        for daemon in cluster.daemons:
            selector.register(daemon.job.keeper, selectors.EVENT_READ, daemon)
        own: Optional[Run] = None
        if command:
            try:
                own = serving.start(command, cluster.environment(), os.getcwd(), None, None, None)
            except Refused as refusal:
                say(f"cannot make the command's pid namespace: {refusal}")
                return EXIT_USAGE
        while True:
            for key, _ in selector.select():
                if isinstance(key.data, Daemon):
                    say(f"{key.data.name} {cluster.ending(key.data)}: "
                        f"{last_error(key.data.log)}; the cluster goes down")
                    said = f"cluster: {network.prefix} went down: {key.data.name} ended\n"
                    return EXIT_REFUSED
                if isinstance(key.data, Run):
                    if key.data in serving.runs:  # its keeper and its client may both be ready
                        code = serving.ended(key.data)
                        if key.data is own:
                            return code
                elif not serving.accept():
                    said = f"cluster: {network.prefix} down\n"
                    return 0
    except Interrupted as interrupt:
        said = f"cluster: {network.prefix} ended by {signal_name(interrupt.signum)}\n"
        return 128 + interrupt.signum
    finally:
        if serving is not None:
            serving.end_runs()
        cluster.stop()
        network.close()
        if serving is not None:
            serving.answer_waiting(said)


def run_in_cluster(name: Optional[str], command: list[str]) -> int:
    """Runs command on the cluster's head host, as a job of the cluster's
    launcher (so that it ends with the cluster), writing to this process's
    standard output and error; ends as the command did. A signal here ends
    the command first."""
    _, folder = pick_cluster(name)
    raise_on_stop_signals()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as channel:
        channel.connect(os.path.join(folder, CONTROL))
        request = json.dumps({"do": "run", "argv": command, "env": dict(os.environ),
                              "cwd": os.getcwd()}) + "\n"
        socket.send_fds(channel, [request.encode()], [1, 2])
        try:
            said = read_all(channel)
        except Interrupted as interrupt:
            channel.shutdown(socket.SHUT_WR)  # the launcher ends the command, then answers
            read_all(channel)
            return 128 + interrupt.signum
    if said.startswith("exit "):
        return int(said.split()[1])
    say(said.strip() if said.strip() else "the cluster ended before the command did")
    return EXIT_REFUSED


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="bench/cluster", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="A Slurm cluster of N simulated hosts on this machine (network, UTS and "
                    "pid namespaces; Slurm's and munge's own daemons). Needs root.",
        epilog="examples:\n"
               "  bench/cluster up --hosts 2 &\n"
               "  bench/cluster run -- srun --mpi=pmix -n 15 build/release/tarnwick "
               "--size 10000000\n"
               "  bench/cluster down\n"
               "  bench/cluster up --hosts 4 -- sbatch --wait bench/slurm/tarnwick.sbatch\n\n"
               "exit status: 0 done; up with a command: the command's; 1 no cluster up; "
               "2 bad arguments, missing tools, not root or no namespaces; 3 a daemon "
               "refused to start or ended; 128+N ended by signal N")
    commands = parser.add_subparsers(dest="action", required=True, metavar="ACTION")
    up = commands.add_parser("up", help="start a cluster and hold it until down (or run a "
                                        "command on it and end)")
    up.add_argument("--hosts", type=int, default=2, help="compute hosts (default: 2)")
    up.add_argument("--cpus", type=int, help="CPUs of each host (default: this machine's "
                                             "divided among the hosts, rounded up)")
    up.add_argument("--delay", metavar="MS[+JITTER]",
                    help="delay every frame on each host's link by MS ms (plus up to JITTER), "
                         "as bench/hosts --delay does")
    up.add_argument("--dir", metavar="DIR",
                    help="where the cluster's folder is made (default: /dev/shm, or the "
                         "temporary folder when /dev/shm cannot be written)")
    up.add_argument("command", nargs=argparse.REMAINDER,
                    help="-- then a command to run on the head host; the cluster ends with it")
    for action, text in (("status", "show the cluster's hosts, daemons and nodes"),
                         ("down", "end the cluster; returns once all of it is gone"),
                         ("run", "run a command (srun, sbatch, sinfo...) on the head host")):
        sub = commands.add_parser(action, help=text)
        sub.add_argument("--cluster", metavar="PREFIX",
                         help="which cluster (default: the only one up)")
        if action == "run":
            sub.add_argument("command", nargs=argparse.REMAINDER,
                             help="-- then the command and its arguments")
    commands.add_parser("clean", help="remove what clusters (and bench/hosts runs) killed "
                                      "with SIGKILL left; never a live one's")
    return parser


def main(argv: Sequence[str]) -> int:
    # A closed standard output or error would be taken by the control
    # socket, and passed to a command as its output.
    occupy_closed_streams()
    parser = build_parser()
    args = parser.parse_args(argv)
    command: list[str] = []
    if args.action in ("up", "run"):
        command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if args.action == "up":
        if not 1 <= args.hosts <= 200:
            parser.error("--hosts must be between 1 and 200")
        if args.cpus is not None and args.cpus < 1:
            parser.error("--cpus must be at least 1")
        if args.delay is not None and not re.fullmatch(r"[0-9]+(\.[0-9]+)?(\+[0-9]+(\.[0-9]+)?)?", args.delay):
            parser.error(f"--delay {args.delay!r}: use MS or MS+JITTER, e.g. 5 or 5+1")
        if args.dir is not None and not os.path.isdir(args.dir):
            parser.error(f"--dir {args.dir}: no such folder")
        tempfile.tempdir = args.dir or default_base()
        return run_up(args, command)
    if os.geteuid() != 0 and args.action != "clean":
        say("needs root: the clusters are root's")
        return EXIT_USAGE
    if args.action == "clean":
        if os.geteuid() != 0:
            say("needs root")
            return EXIT_USAGE
        say(f"removed {clean()} thing(s) that killed clusters and runs left")
        return 0
    try:
        if args.action == "run":
            if not command:
                parser.error("no command given (put it after --)")
            return run_in_cluster(args.cluster, command)
        prefix, folder = pick_cluster(args.cluster)
        if args.action == "status":
            sys.stdout.write(ask(folder, "status"))
            return 0
        answer = ask(folder, "down")
        sys.stderr.write(answer or f"cluster: {prefix} down\n")
        return 0
    except Failed as failure:
        say(f"{failure}")
        return EXIT_NO_CLUSTER
    except OSError as error:
        say(f"cannot reach the cluster: {error.strerror or error}")
        return EXIT_NO_CLUSTER


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
