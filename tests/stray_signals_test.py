"""Nothing outside a run receives a signal from the tools that end it.

Each case of the table runs in a PID namespace of its own whose pid_max is
small, beside bystanders (the churn program): forkers whose children live
20 to 200 ms each, so that a number is given again within seconds, some of
them leading a group or a session of their own; a sentinel in the group of
the process that starts the case's commands, and one in a session of its
own. Every one of them logs each signal it gets, with its sender. A tool
that signals a number it read before the process behind it was reaped hits
one of them sooner or later; a tool that holds its processes by pidfd, or
by a /proc of their own, never does.

Inside the namespace, its init (this file, "inside") starts the runner,
which makes a session of its own, starts the bystanders, waits until the
numbers wrap, runs the case and writes its outcome; init reaps whatever
comes to it and writes the report that the test reads. A stray signal can
reach nothing outside the namespace (no number there names a process
outside), so neither this test nor ctest can be hit; the runner itself
logs what it gets, and when it is killed init says so.

    python3 stray_signals_test.py inside CASE FOLDER    (init of one case)
    python3 stray_signals_test.py rank ACTION MARKER -- COMMAND...
                                                      (a rank of a job)
"""

import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import unittest
from dataclasses import dataclass
from typing import Any, Callable, NoReturn, Optional

TESTS = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.join(os.path.dirname(TESTS), "bench")
ONEHOST = os.path.join(BENCH, "onehost")
HOSTS = os.path.join(BENCH, "hosts")
COMPARE = os.path.join(BENCH, "compare")
CHURN = os.environ.get("CHURN", "")
TARNWICK = os.environ.get("TARNWICK", "")
RUNNER = os.environ.get("RUNNER", "")
CORVAIL = os.environ.get("CORVAIL", "")

# Numbers 300 to 999 are given in turn once they wrap (every quarter of a
# second or so), a third to a half of them in use by the forkers' children
# at any time: a number read before its process was reaped names a live
# bystander a tenth of a second to two seconds later one time in three or
# more. (With 2000 the share is smaller, and whether a late kill hits
# depends on its delay against the time the numbers take to wrap.)
PID_MAX = 1000
FORKERS = 3
LIVE_PER_FORKER = 100  # about 2700 forks a second in all, under one CPU
WRAP_SECONDS = 20  # at most, for the numbers to wrap before the case starts
CASE_SECONDS = 90  # at most, for one case once the numbers wrap
REAP_SECONDS = 20  # at most, after the runner, for the rest to end
RANK_UNDER_TEST = "1"
RANK_HOLDS_BYTES = 50 << 20  # the rank has its values once its RSS is this
JOB = ["--size", "50000000", "--depth", "1"]
# Signals a process gets for its own children: not stray.
OWN_SIGNALS = {signal.SIGCHLD}


class CaseFailed(Exception):
    pass


class Run:
    """What a case has: its folder, its deadline, and its commands, started
    from the runner (in the runner's group, as a test's would be)."""

    def __init__(self, folder: str, deadline: float) -> None:
        self.folder = folder
        self.deadline = deadline
        self.marker = os.path.join(folder, "rank-stopped")
        self.errors: list[str] = []
        self.names: dict[int, str] = {}

    def start(self, argv: list[str]) -> "subprocess.Popen[bytes]":
        err = os.path.join(self.folder, f"command-{len(self.errors)}.err")
        self.errors.append(err)
        with open(err, "wb") as err_file:
            command = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=err_file, env=dict(os.environ, TMPDIR=self.folder))
        self.names[command.pid] = os.path.basename(argv[0])
        return command

    def finish(self, command: "subprocess.Popen[bytes]") -> int:
        """The command's exit status (128+N when ended by signal N). Past the
        deadline it is killed (not yet reaped, its number is still its own)."""
        try:
            status = command.wait(max(0.0, self.deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            command.kill()
            command.wait()
            raise CaseFailed(f"{self.names[command.pid]} had not ended by the deadline; killed")
        return status if status >= 0 else 128 - status

    def until_marked(self, command: "subprocess.Popen[bytes]") -> None:
        """Waits until the rank under test is stopped (and the job with it)."""
        while not os.path.exists(self.marker):
            if command.poll() is not None:
                raise CaseFailed(f"{self.names[command.pid]} ended ({command.returncode}) "
                                 "before the rank under test was stopped")
            if time.monotonic() > self.deadline:
                raise CaseFailed("the rank under test was not stopped by the deadline")
            time.sleep(0.01)

    def job(self, action: str) -> list[str]:
        """tarnwick's options on 3 ranks, the rank under test stopped (and
        with action "kill" killed) once it holds its values."""
        return ["--np", "3", "--", sys.executable, os.path.abspath(__file__), "rank", action,
                self.marker, "--", TARNWICK, *JOB]

    def script(self, name: str, body: str) -> str:
        path = os.path.join(self.folder, name)
        with open(path, "w") as out:
            out.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o700)
        return path


def onehost_rank_killed(run: Run) -> int:
    return run.finish(run.start([ONEHOST, "--dir", run.folder, *run.job("kill")]))


def onehost_terminated(run: Run) -> int:
    launcher = run.start([ONEHOST, "--dir", run.folder, *run.job("stop")])
    run.until_marked(launcher)
    launcher.send_signal(signal.SIGTERM)
    return run.finish(launcher)


def hosts_killed_then_cleaned(run: Run) -> int:
    launcher = run.start([HOSTS, "--hosts", "2", *run.job("stop")])
    run.until_marked(launcher)
    launcher.kill()
    launcher.wait()
    return run.finish(run.start([HOSTS, "--clean"]))


def runner_helper_without_usage(run: Run) -> int:
    """1 when run_once names the failure (RunFailure), 0 when it returns."""
    sys.path.insert(0, BENCH)
    from forkbench.model import Config, CpuSet, Helper, Program
    from forkbench.runner import RunFailure, become_subreaper, run_once
    # The helper leaves two processes in its session, holding its pipes for
    # a second, and ends without its usage line.
    helper = run.script("helper", "sleep 1 &\nsleep 1 &\nexit 0\n")
    cpu = min(os.sched_getaffinity(0))
    become_subreaper()  # as the comparison tool is
    try:
        run_once(Program("stand-in", ("/bin/true",), "stand-in"),
                 Config(10, 0, 0, 1, CpuSet(1, (cpu,), False)), Helper(helper, (cpu,), 60.0), {})
    except RunFailure:
        return 1
    return 0


def compare_interrupted(run: Run) -> int:
    # corvail's runs complete, and so does the stand-in's first; its second
    # says it has started and waits.
    count = os.path.join(run.folder, "hang-ran")
    hang = run.script("hang", f'if [ -e {count} ]; then touch {run.marker}; sleep 300 & wait; fi\n'
                              f'touch {count}\n'
                              'echo "STAT: program=hang size=$2 depth=$4 min_size=$6 valid=1 '
                              'time=0.01 sec" >&2\n')
    tool = run.start([COMPARE, "--runner", RUNNER, "--program", f"pipe={CORVAIL}",
                      "--program", f"hang={hang}", "--sizes", "1e5", "--depths", "1",
                      "--repetitions", "3", "--warmup", "0", "--min-time", "0",
                      "--memory-runs", "0", "--no-plots", "--quiet",
                      "--out", os.path.join(run.folder, "out")])
    run.until_marked(tool)
    tool.send_signal(signal.SIGINT)
    return run.finish(tool)


@dataclass(frozen=True)
class Case:
    name: str
    run: Callable[[Run], int]
    status: int  # the case's own outcome, with stray signals or without
    needs: tuple[str, ...]  # programs the case runs, by environment variable
    root: bool = False  # real root (network namespaces on the host)


CASES = (
    Case("onehost, a rank killed mid-job", onehost_rank_killed, 137, ("TARNWICK",)),
    Case("onehost ended by SIGTERM mid-job", onehost_terminated, 143, ("TARNWICK",)),
    Case("hosts killed mid-job, then --clean", hosts_killed_then_cleaned, 0, ("TARNWICK",),
         root=True),
    Case("runner, helper ends without its usage line", runner_helper_without_usage, 1,
         ("RUNNER",)),
    Case("compare interrupted by SIGINT mid-run", compare_interrupted, 130,
         ("RUNNER", "CORVAIL")),
)


# --- inside the namespace -------------------------------------------------

def rank(action: str, marker: str, command: list[str]) -> NoReturn:
    """A rank of a job: the rank under test starts a watcher that stops it
    once it holds its values (then kills it, or marks that it is stopped);
    then it becomes the command. The watcher holds the rank by a pidfd and
    its /proc folder, opened while the rank is its parent."""
    if os.environ.get("OMPI_COMM_WORLD_RANK") == RANK_UNDER_TEST:
        handle = os.pidfd_open(os.getpid())
        folder = os.open(f"/proc/{os.getpid()}", os.O_RDONLY | os.O_DIRECTORY)
        if os.fork() == 0:
            watch(handle, folder, action, marker)
            os._exit(0)
        os.close(handle)
        os.close(folder)
    os.execv(command[0], command)


def rss_bytes(folder: int) -> int:
    fd = os.open("status", os.O_RDONLY, dir_fd=folder)
    with os.fdopen(fd) as source:
        for line in source:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def watch(handle: int, folder: int, action: str, marker: str) -> None:
    # Out of the rank's group: a member left there (even a zombie) would
    # keep the group's number, the rank's, from being given again.
    os.setsid()
    quiet = os.open(os.devnull, os.O_WRONLY)
    os.dup2(quiet, 1)
    os.dup2(quiet, 2)
    try:
        while rss_bytes(folder) < RANK_HOLDS_BYTES:
            if select.select([handle], [], [], 0.01)[0]:
                return  # the rank ended first
    except OSError:
        return
    signal.pidfd_send_signal(handle, signal.SIGSTOP)
    if action == "kill":
        signal.pidfd_send_signal(handle, signal.SIGKILL)
    else:
        with open(marker + ".tmp", "w"):
            pass
        os.rename(marker + ".tmp", marker)


def start_bystander(argv: list[str], control: int, own_session: bool) -> int:
    """Starts argv as a child of init (through a parent that ends at once),
    with control as its standard input; returns its number."""
    read_end, write_end = os.pipe()
    parent = os.fork()
    if parent == 0:
        try:
            child = os.fork()
            if child == 0:
                if own_session:
                    os.setsid()
                os.dup2(control, 0)
                os.execv(argv[0], argv)
            os.write(write_end, str(child).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    os.waitpid(parent, 0)
    with os.fdopen(read_end) as source:
        return int(source.read())


def last_pid() -> int:
    with open("/proc/sys/kernel/ns_last_pid") as source:
        return int(source.read())


def numbers_wrapped(seconds: float) -> bool:
    """Waits until the namespace's numbers have wrapped once (the last one
    given goes down: after a wrap they start again from 300)."""
    deadline = time.monotonic() + seconds
    before = last_pid()
    while time.monotonic() < deadline:
        time.sleep(0.01)
        now = last_pid()
        if now < before:
            return True
        before = now
    return False


def catchable() -> list[signal.Signals]:
    return [number for number in signal.valid_signals()
            if number not in (signal.SIGKILL, signal.SIGSTOP, *OWN_SIGNALS)]


def run_case(case: Case, folder: str) -> None:
    """The runner: a session of its own, the bystanders, the case."""
    os.setsid()
    caught: list[int] = []
    for number in catchable():
        try:
            signal.signal(number, lambda signum, _frame: caught.append(signum))
        except (OSError, ValueError):
            pass  # one the C library keeps for itself
    logs = os.path.join(folder, "logs")
    os.mkdir(logs)
    control, stop = os.pipe()
    bystanders = {
        start_bystander([CHURN, "sentinel", os.path.join(logs, "group.log"), "group"],
                        control, False): "sentinel in the runner's group",
        start_bystander([CHURN, "sentinel", os.path.join(logs, "session.log"), "session"],
                        control, True): "sentinel in a session of its own",
    }
    for index in range(FORKERS):
        bystanders[start_bystander([CHURN, "forker", os.path.join(logs, f"forker-{index}.log"),
                                    str(LIVE_PER_FORKER)], control, False)] = f"forker {index}"
    os.close(control)
    with open(os.path.join(folder, "bystanders.json"), "w") as out:
        json.dump(bystanders, out)
    outcome: dict[str, object] = {"wrapped": numbers_wrapped(WRAP_SECONDS)}
    run = Run(folder, time.monotonic() + CASE_SECONDS)
    try:
        outcome["status"] = case.run(run)
    except Exception:
        outcome["error"] = traceback.format_exc()
    outcome["stderr"] = [tail(path) for path in run.errors]
    outcome["caught"] = [signal_name(number) for number in caught]
    with open(os.path.join(folder, "outcome.json"), "w") as out:
        json.dump(outcome, out)
    os.close(stop)  # the bystanders end


def tail(path: str) -> str:
    with open(path, "rb") as source:
        return source.read()[-2000:].decode(errors="replace")


def signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def describe(status: int) -> str:
    if os.WIFSIGNALED(status):
        return f"killed by {signal_name(os.WTERMSIG(status))}"
    return f"exit {os.WEXITSTATUS(status)}"


def command_lines() -> list[str]:
    """Every process of the namespace but init."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit() and name != "1":
            try:
                with open(f"/proc/{name}/cmdline", "rb") as source:
                    words = source.read().replace(b"\0", b" ").decode(errors="replace")
                found.append(f"{name}: {words}")
            except OSError:
                continue
    return found


def init(name: str, folder: str) -> int:
    """PID 1 of the case's namespace: sets pid_max, runs the runner, reaps
    everything, and writes report.json. When it ends, so does whatever is
    left in the namespace."""
    report: dict[str, Any] = {}
    try:
        with open("/proc/sys/kernel/pid_max", "w") as out:
            out.write(str(PID_MAX))
    except OSError as error:
        report["refused"] = f"pid_max {PID_MAX} in a PID namespace: {error}"
    if "refused" not in report:
        case = next(case for case in CASES if case.name == name)
        runner = os.fork()
        if runner == 0:
            try:
                run_case(case, folder)
            finally:
                os._exit(0)
        ended, stopped = reap_all(runner, time.monotonic() + WRAP_SECONDS + CASE_SECONDS)
        report.update(read_results(folder, runner, ended, stopped))
    with open(os.path.join(folder, "report.json"), "w") as out:
        json.dump(report, out, indent=1)
    return 0


def reap_all(runner: int, runner_deadline: float) -> tuple[dict[int, str], list[str]]:
    """Reaps every child of init until none is left, or REAP_SECONDS after
    the runner (or its deadline); each one's end by number, and the stops."""
    ended: dict[int, str] = {}
    stopped: list[str] = []
    deadline = runner_deadline + REAP_SECONDS
    while True:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG | os.WUNTRACED)
        except ChildProcessError:
            break
        if pid == 0:
            if time.monotonic() > deadline:
                break
            time.sleep(0.01)
            continue
        if os.WIFSTOPPED(status):
            stopped.append(f"{pid} stopped by {signal_name(os.WSTOPSIG(status))}")
            # Not yet reaped: the pidfd is certainly this child's.
            handle = os.pidfd_open(pid)
            signal.pidfd_send_signal(handle, signal.SIGCONT)
            os.close(handle)
            continue
        ended[pid] = describe(status)
        if pid == runner:
            deadline = min(deadline, time.monotonic() + REAP_SECONDS)
    return ended, stopped


def read_results(folder: str, runner: int, ended: dict[int, str],
                 stopped: list[str]) -> dict[str, Any]:
    results: dict[str, Any] = {"runner": ended.get(runner, "not ended"),
                                  "left": command_lines(), "stopped": stopped}
    try:
        with open(os.path.join(folder, "outcome.json")) as source:
            results.update(json.load(source))
    except OSError:
        results["error"] = "the runner wrote no outcome"
    try:
        with open(os.path.join(folder, "bystanders.json")) as source:
            bystanders = json.load(source)
    except OSError:
        bystanders = {}
    results["bystanders"] = {name: ended.get(int(pid), "not ended")
                             for pid, name in bystanders.items()}
    lines: list[str] = []
    made: list[str] = []
    logs = os.path.join(folder, "logs")
    for log in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
        with open(os.path.join(logs, log)) as source:
            for line in source.read().splitlines():
                (made if line.startswith("forker pid=") else lines).append(line)
    results["received"] = lines
    results["forks"] = sum(int(line.rsplit("made=", 1)[1]) for line in made)
    return results


# --- the test -------------------------------------------------------------

def namespace_words() -> list[str]:
    user = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
    return ["unshare", *user, "--pid", "--fork", "--mount-proc", "--kill-child=SIGKILL"]


def run_in_namespace(case: Case) -> dict[str, Any]:
    """Runs the case in a namespace of its own; its report, or {"refused":
    why} when the kernel would not make the namespace."""
    folder = tempfile.mkdtemp(prefix="stray-signals-")
    try:
        # A session of its own: the namespace's unshare outside, too, has
        # nothing to do with this test's group.
        inside = subprocess.Popen([*namespace_words(), sys.executable, os.path.abspath(__file__),
                                   "inside", case.name, folder],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, start_new_session=True)
        try:
            output, _ = inside.communicate(
                timeout=WRAP_SECONDS + CASE_SECONDS + 2 * REAP_SECONDS)
        except subprocess.TimeoutExpired:
            inside.kill()  # unshare, not yet reaped; its child, init, then gets SIGKILL
            output, _ = inside.communicate()
            return {"error": f"no report in time: {output.decode(errors='replace')[-2000:]}"}
        try:
            with open(os.path.join(folder, "report.json")) as source:
                report: dict[str, Any] = json.load(source)
            return report
        except OSError:
            text = output.decode(errors="replace")
            if inside.returncode != 0 and text.startswith("unshare:"):
                return {"refused": text.strip()}
            return {"error": f"no report (status {inside.returncode}): {text[-2000:]}"}
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def missing(case: Case) -> Optional[str]:
    """Why the case cannot run here, or None."""
    if not CHURN or shutil.which("unshare") is None:
        return "CHURN names the built churn program; unshare (util-linux) is needed"
    absent = [name for name in case.needs if not os.environ.get(name)]
    if absent:
        return f"{', '.join(absent)} must name the built program(s)"
    if "TARNWICK" in case.needs and shutil.which("mpirun") is None:
        return "needs mpirun (openmpi-bin)"
    if case.root and os.geteuid() != 0:
        return "needs root (network namespaces on the host)"
    return None


def brief(report: dict[str, Any]) -> dict[str, Any]:
    """The report with its first signals received only, for a message."""
    received = report.get("received", [])
    shown = received[:10] + ([f"... and {len(received) - 10} more"] if len(received) > 10 else [])
    return dict(report, received=shown)


class StraySignals(unittest.TestCase):
    def test_nothing_outside_a_run_receives_a_signal(self) -> None:
        for case in CASES:
            with self.subTest(case=case.name):
                reason = missing(case)
                if reason:
                    self.skipTest(reason)
                report = run_in_namespace(case)
                if "refused" in report:
                    self.skipTest(str(report["refused"]))
                text = json.dumps(brief(report), indent=1)
                self.assertNotIn("error", report, text)
                self.assertEqual(report["received"], [], text)
                self.assertEqual(report["caught"], [], text)
                self.assertEqual(report["stopped"], [], text)
                self.assertEqual(report["runner"], "exit 0", text)
                self.assertEqual(set(report["bystanders"].values()), {"exit 0"}, text)
                self.assertEqual(report["left"], [], text)
                self.assertEqual(report["status"], case.status, text)


def main(argv: list[str]) -> int:
    if argv[:1] == ["inside"] and len(argv) == 3:
        return init(argv[1], argv[2])
    if argv[:1] == ["rank"] and len(argv) >= 5 and argv[3] == "--":
        rank(argv[1], argv[2], argv[4:])
    unittest.main()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
