"""A command run as the second process of a pid namespace of its own, so
that every number the command or anything it starts can name belongs to
the run, and ending the namespace's first process ends all of it.

    launcher -> keeper (its child) -> init (process 1 of the namespace)
                                         -> the command (process 2)

The keeper makes the namespaces (a user namespace first where this is not
root, so that no privilege is needed) and starts the init; the init gives
the namespace its own /proc, optionally a network of its own with only
loopback, starts the command and waits for it. SIGTERM to the keeper goes
on to the init and from there to the command, so that it can remove what it
made; GRACE_SECONDS later the init ends, and the kernel kills whatever of
the namespace is left and waits for it before the init is gone. Each
process dies with its parent (SIGKILL), so a launcher killed outright takes
the whole namespace with it. The keeper ends with the command's exit
status, or 128+N when signal N ended it.

Where no namespace can be made, start_job says why, and the caller runs
the command itself."""

import ctypes
import fcntl
import os
import select
import signal
import socket
import struct
import time
from dataclasses import dataclass
from typing import Callable, Optional, Sequence

from .processes import Held, die_with_parent, reap_children

GRACE_SECONDS = 5.0

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
CLONE_NEWPID = 0x20000000
CLONE_NEWNET = 0x40000000
MS_NOSUID, MS_NODEV, MS_NOEXEC = 2, 4, 8
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
PR_SET_PDEATHSIG = 1
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
IFREQ_SIZE = 40

# What the keeper and the init pass on to the command, as SIGTERM.
PASSED_ON = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
             signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM)

libc = ctypes.CDLL(None, use_errno=True)


@dataclass
class Job:
    """A started job: its keeper, held, and where its output comes."""
    keeper: Held
    stdout: Optional[int]
    stderr: Optional[int]


class Refused(Exception):
    """No namespace could be made here; the message says why."""


def checked(result: int, what: str) -> None:
    if result != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"{what}: {os.strerror(error)}")


def loopback_up() -> None:
    """Sets the loopback device of the current network namespace up."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        request = struct.pack("16sH", b"lo", 0).ljust(IFREQ_SIZE, b"\0")
        flags = struct.unpack("16sH", fcntl.ioctl(probe.fileno(), SIOCGIFFLAGS, request)[:18])[1]
        fcntl.ioctl(probe.fileno(), SIOCSIFFLAGS,
                    struct.pack("16sH", b"lo", flags | IFF_UP).ljust(IFREQ_SIZE, b"\0"))


def own_user_namespace() -> None:
    """Enters a user namespace of this process's own, in which it has the
    privileges to make the others; its user and group stay what they are."""
    uid, gid = os.geteuid(), os.getegid()
    checked(libc.unshare(CLONE_NEWUSER), "unshare(CLONE_NEWUSER)")
    for name, text in (("setgroups", "deny"), ("uid_map", f"{uid} {uid} 1"),
                       ("gid_map", f"{gid} {gid} 1")):
        with open(f"/proc/self/{name}", "w") as out:
            out.write(text)


def exit_code(status: int) -> int:
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


def report(ready: int, text: str) -> None:
    try:
        os.write(ready, text.encode())
    except OSError:
        pass
    os.close(ready)


def wait_passing_on(child: Held, grace: bool) -> int:
    """Waits for child, passing each signal of PASSED_ON on to it as
    SIGTERM and reaping every other child that ends meanwhile (orphans of
    the job come to the init); with grace, gives up GRACE_SECONDS after
    the first such signal. The child's wait status, or -1 when given up."""
    terminated_at: list[float] = []

    def pass_on(_signum: int, _frame: object) -> None:
        child.signal(signal.SIGTERM)
        if not terminated_at:
            terminated_at.append(time.monotonic())

    for number in PASSED_ON:
        signal.signal(number, pass_on)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, PASSED_ON)
    while True:
        timeout = 1.0
        if grace and terminated_at:
            timeout = min(timeout, terminated_at[0] + GRACE_SECONDS - time.monotonic())
            if timeout <= 0.0:
                return -1
        status = child.ended(timeout)
        reap_children(frozenset({child.pid}))
        if status is not None:
            return status


def best_effort(what: str, call: Callable[[], int]) -> None:
    """A step that makes the job more private but not safer: where the
    system refuses it, the job goes on without it."""
    try:
        checked(call(), what)
    except OSError:
        pass


def private_net_setup() -> None:
    checked(libc.unshare(CLONE_NEWNET), "unshare(CLONE_NEWNET)")
    loopback_up()


def run_init(argv: Sequence[str], env: Optional[dict[str, str]], private_net: bool,
             out: Optional[int], err: Optional[int], ready: int, keeper: int) -> None:
    """Process 1 of the job's namespace: its /proc, its network, the
    command; never returns."""
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if select.select([keeper], [], [], 0)[0]:
        os._exit(1)  # the keeper ended before the line above
    os.close(keeper)
    # A group of its own, in the launcher's session (a run's helper counts its
    # session): Ctrl-C at a terminal reaches only the launcher, which passes
    # it on.
    os.setpgid(0, 0)
    # Its own /proc, so that the numbers the job reads there are its own.
    if libc.unshare(CLONE_NEWNS) == 0:
        best_effort("mount --make-rprivate /",
                    lambda: int(libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None)))
        best_effort("mount /proc", lambda: int(libc.mount(b"proc", b"/proc", b"proc",
                                                          MS_NOSUID | MS_NODEV | MS_NOEXEC, None)))
    if private_net:
        try:
            private_net_setup()
        except OSError:
            pass  # root without the right to make one (a container): the host's network
    report(ready, "")
    actions: list[tuple[object, ...]] = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0)]
    if out is not None:
        actions.append((os.POSIX_SPAWN_DUP2, out, 1))
    if err is not None:
        actions.append((os.POSIX_SPAWN_DUP2, err, 2))
    everything = signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP}
    try:
        command = Held(os.posix_spawnp(argv[0], list(argv), os.environ if env is None else env,
                                       file_actions=actions, setsigmask=(),
                                       setsigdef=everything))
    except OSError as error:
        os.write(2 if err is None else err,
                 f"cannot run {argv[0]}: {error.strerror or error}\n".encode())
        os._exit(127)
    for fd in (out, err):
        if fd is not None:
            os.close(fd)
    status = wait_passing_on(command, grace=True)
    # Ending here ends the namespace: the kernel kills what is left of the
    # job and waits for it before this process is gone.
    os._exit(1 if status < 0 else exit_code(status))


def close_all_but(keep: set[int]) -> None:
    """Closes every descriptor of this process but those in keep."""
    for name in os.listdir("/proc/self/fd"):
        fd = int(name)
        if fd not in keep:
            try:
                os.close(fd)
            except OSError:
                pass  # the listing's own descriptor, closed already


def run_keeper(argv: Sequence[str], env: Optional[dict[str, str]], private_net: bool,
               out: Optional[int], err: Optional[int], ready: int, launcher: int) -> None:
    """The launcher's child: makes the namespaces, starts the init, passes
    signals on to it and ends as the job did; never returns."""
    try:
        die_with_parent(launcher)
        # A fork holds every descriptor of the launcher, its locks among them
        # (a lock taken with flock belongs to the open file, not the process):
        # the keeper and the init keep only what the job needs, so that the
        # launcher's locks end with the launcher.
        close_all_but({0, 1, 2, ready} | {fd for fd in (out, err) if fd is not None})
        if os.geteuid() != 0:
            own_user_namespace()
        checked(libc.unshare(CLONE_NEWPID), "unshare(CLONE_NEWPID)")
        # The init's parent reads as 0 from inside: it watches this one's
        # pidfd to know that it was not left alone before it took its
        # parent's death as its own.
        me = os.pidfd_open(os.getpid())
        pid = os.fork()
    except OSError as error:
        report(ready, f"{error.strerror or error}")
        os._exit(1)
    if pid == 0:
        run_init(argv, env, private_net, out, err, ready, me)
    os.close(me)
    os.close(ready)
    for fd in (out, err):
        if fd is not None:
            os.close(fd)
    init = Held(pid)
    status = wait_passing_on(init, grace=False)
    os._exit(exit_code(status))


def start_job(argv: Sequence[str], private_net: bool, capture: bool = True,
              env: Optional[dict[str, str]] = None) -> Job:
    """Starts argv contained (see the module's text); with capture, its
    standard output and error come through pipes (Job.stdout, Job.stderr),
    else they are this process's. Raises Refused when no namespace could
    be made: nothing is left running then. The caller blocks the signals
    it passes on around this call, so that none comes before the job is
    held."""
    ready_read, ready_write = os.pipe()
    pipes = [os.pipe() for _ in range(2)] if capture else []
    out = pipes[0][1] if capture else None
    err = pipes[1][1] if capture else None
    launcher = os.getpid()
    # Blocked in the keeper and the init until each has its handlers; the
    # caller's own mask comes back in this process.
    before = signal.pthread_sigmask(signal.SIG_BLOCK, PASSED_ON)
    pid = os.fork()
    if pid == 0:
        try:
            os.close(ready_read)
            for read, _ in pipes:
                os.close(read)
            run_keeper(argv, env, private_net, out, err, ready_write, launcher)
        finally:
            os._exit(1)
    keeper = Held(pid)
    signal.pthread_sigmask(signal.SIG_SETMASK, before)
    os.close(ready_write)
    for _, write in pipes:
        os.close(write)
    why = b""
    while chunk := os.read(ready_read, 4096):
        why += chunk
    os.close(ready_read)
    if why:
        keeper.reap()
        for read, _ in pipes:
            os.close(read)
        raise Refused(why.decode(errors="replace"))
    return Job(keeper, pipes[0][0] if capture else None, pipes[1][0] if capture else None)


def end_job(job: Job) -> int:
    """Ends a job that still runs: SIGTERM goes to the command, and what is
    left GRACE_SECONDS later is killed; the keeper is then reaped. Its wait
    status."""
    job.keeper.signal(signal.SIGTERM)
    if job.keeper.ended(GRACE_SECONDS + 5.0) is None:
        job.keeper.signal(signal.SIGKILL)  # the init and the namespace go with it
    return job.keeper.reap()


