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

Where a part of it cannot be made (the mount namespace, so the job's own
/proc, or the network namespace), the job runs without that part and
Job.missing names it, with what the job shares with the host then; the
caller says so. Where the pid namespace cannot be made, start_job says why
and starts nothing: the caller may then run the command under start_plain,
a keeper of the same shape in the host's namespaces, which ends only what
it started (the command, and the command's orphans, which come to it as
their subreaper)."""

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

from .processes import Held, die_with_parent, end_own_children, reap_children

GRACE_SECONDS = 5.0

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
CLONE_NEWPID = 0x20000000
CLONE_NEWNET = 0x40000000
MS_NOSUID, MS_NODEV, MS_NOEXEC = 2, 4, 8
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
IFREQ_SIZE = 40

# What the keeper and the init pass on to the command, as SIGTERM.
PASSED_ON = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
             signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM)

libc = ctypes.CDLL(None, use_errno=True)


@dataclass(frozen=True)
class Missing:
    """A part of the containment the system refused: why, and what the job
    shares with the host because of it (a phrase after "it")."""
    why: str
    effect: str


@dataclass
class Job:
    """A started job: its keeper, held, where its output comes, and the
    parts of its containment that could not be made."""
    keeper: Held
    stdout: Optional[int]
    stderr: Optional[int]
    missing: tuple[Missing, ...] = ()


def not_contained(missing: Sequence[Missing]) -> str:
    """The reasons and effects of what is missing, as the launchers' one
    line has them: "(why; why): it effect and effect"."""
    effects = list(dict.fromkeys(part.effect for part in missing))
    return (f"({'; '.join(part.why for part in missing)}): "
            f"it {' and '.join(effects)}")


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


def refused(what: str, call: Callable[[], int]) -> Optional[str]:
    """Runs one step of the containment; why the system refused it, or None."""
    try:
        checked(call(), what)
    except OSError as error:
        return error.strerror or str(error)  # checked names the step
    return None


SEES_PROC = "sees the host's /proc"
SHARES_NET = "shares the host's network"


def own_proc() -> list[Missing]:
    """A mount namespace of the job's own with its own /proc; what of it the
    system refused. A /proc mounted where / is still shared with the host
    would reach the host's own /proc: without a private / none is mounted."""
    why = refused("unshare(CLONE_NEWNS)", lambda: int(libc.unshare(CLONE_NEWNS)))
    if why is None:
        why = refused("mount --make-rprivate /",
                      lambda: int(libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None)))
    if why is None:
        why = refused("mount /proc", lambda: int(libc.mount(b"proc", b"/proc", b"proc",
                                                           MS_NOSUID | MS_NODEV | MS_NOEXEC,
                                                           None)))
    return [] if why is None else [Missing(why, SEES_PROC)]


def own_network() -> list[Missing]:
    """A network namespace that holds only loopback, up; what the system
    refused of it."""
    why = refused("unshare(CLONE_NEWNET)", lambda: int(libc.unshare(CLONE_NEWNET)))
    if why is not None:
        return [Missing(why, SHARES_NET)]
    try:
        loopback_up()
    except OSError as error:
        return [Missing(f"set lo up: {error.strerror or error}", SHARES_NET)]
    return []


def encode_missing(missing: Sequence[Missing]) -> str:
    """What the init tells the launcher: a line "+why\teffect" a part."""
    return "".join(f"+{part.why}\t{part.effect}\n" for part in missing)


def decode_report(text: str) -> tuple[str, tuple[Missing, ...]]:
    """The refusal (empty when the job runs) and the missing parts."""
    missing: list[Missing] = []
    why: list[str] = []
    for line in text.splitlines():
        if line.startswith("+") and "\t" in line:
            part, effect = line[1:].split("\t", 1)
            missing.append(Missing(part, effect))
        else:
            why.append(line)
    return "\n".join(why), tuple(missing)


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
    # Its own /proc, so that the numbers the job reads there are its own,
    # and its own network. A part the system refuses (a container, a
    # seccomp filter) is named to the launcher, which says so: the pid
    # namespace, made already, still keeps every signal of the job inside.
    missing = own_proc() + (own_network() if private_net else [])
    report(ready, encode_missing(missing))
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
    else they are this process's. Raises Refused when no pid namespace
    could be made: nothing is left running then. Job.missing names the
    parts of the containment that the system refused. The caller blocks the
    signals it passes on around this call, so that none comes before the
    job is held."""
    return start_keeper(lambda out, err, ready, launcher: run_keeper(
        argv, env, private_net, out, err, ready, launcher), capture)


def start_plain(argv: Sequence[str], capture: bool = True,
                env: Optional[dict[str, str]] = None) -> Job:
    """Starts argv in the host's namespaces under a keeper of its own, where
    no pid namespace can be made: the keeper passes the signals on as
    start_job's does, and ends the command's orphans, which come to it as
    their subreaper, when the command has ended. It ends nothing else: it
    is a new process, whose only children are the command and those
    orphans. end_job ends such a job too."""
    return start_keeper(lambda out, err, ready, launcher: run_plain_keeper(
        argv, env, out, err, ready, launcher), capture)


Keeper = Callable[[Optional[int], Optional[int], int, int], None]


def start_keeper(keeper_body: Keeper, capture: bool) -> Job:
    """Forks the keeper, which runs keeper_body(out, err, ready, launcher)
    and tells through ready what it made; the Job, or Refused."""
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
            keeper_body(out, err, ready_write, launcher)
        finally:
            os._exit(1)
    keeper = Held(pid)
    signal.pthread_sigmask(signal.SIG_SETMASK, before)
    os.close(ready_write)
    for _, write in pipes:
        os.close(write)
    text = b""
    while chunk := os.read(ready_read, 4096):
        text += chunk
    os.close(ready_read)
    why, missing = decode_report(text.decode(errors="replace"))
    if why:
        keeper.reap()
        for read, _ in pipes:
            os.close(read)
        raise Refused(why)
    return Job(keeper, pipes[0][0] if capture else None, pipes[1][0] if capture else None,
               missing)


def run_plain_keeper(argv: Sequence[str], env: Optional[dict[str, str]],
                     out: Optional[int], err: Optional[int], ready: int, launcher: int) -> None:
    """The keeper of a job in the host's namespaces: the subreaper of what
    the command leaves, passing signals on to the command; ends as the
    command did, once every process it adopted has been ended; never
    returns."""
    try:
        die_with_parent(launcher)
        close_all_but({0, 1, 2, ready} | {fd for fd in (out, err) if fd is not None})
        checked(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), "prctl(PR_SET_CHILD_SUBREAPER)")
        me = os.getpid()
        pid = os.fork()
    except OSError as error:
        report(ready, f"{error.strerror or error}")
        os._exit(1)
    if pid == 0:
        os.close(ready)
        exec_command(argv, env, out, err, me)
    report(ready, "")
    for fd in (out, err):
        if fd is not None:
            os.close(fd)
    command = Held(pid)
    status = wait_passing_on(command, grace=True)
    if status < 0:
        command.signal(signal.SIGKILL)
    status = command.reap()
    # What is left are orphans of the command: this keeper's own children
    # now, and only they, since it started nothing else.
    end_own_children(float("inf"))
    os._exit(exit_code(status))


def exec_command(argv: Sequence[str], env: Optional[dict[str, str]], out: Optional[int],
                 err: Optional[int], parent: int) -> None:
    """In a new child of parent: dies with it, leads a group of its own (a
    Ctrl-C at a terminal reaches only the launcher, which passes it on),
    takes the job's output and the default signals, then execs argv; never
    returns."""
    try:
        die_with_parent(parent)
        os.setpgid(0, 0)
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.close(null)
        for fd, target in ((out, 1), (err, 2)):
            if fd is not None:
                os.dup2(fd, target)
                os.close(fd)
        for number in signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP}:
            try:
                signal.signal(number, signal.SIG_DFL)
            except (OSError, ValueError):
                continue  # one Python keeps for itself
        signal.pthread_sigmask(signal.SIG_SETMASK, ())
        os.execvpe(argv[0], list(argv), dict(os.environ) if env is None else env)
    except OSError as error:
        os.write(2, f"cannot run {argv[0]}: {error.strerror or error}\n".encode())
    os._exit(127)


def end_job(job: Job) -> int:
    """Ends a job that still runs: SIGTERM goes to the command, and what is
    left GRACE_SECONDS later is killed; the keeper is then reaped. Its wait
    status."""
    job.keeper.signal(signal.SIGTERM)
    if job.keeper.ended(GRACE_SECONDS + 5.0) is None:
        job.keeper.signal(signal.SIGKILL)  # the init and the namespace go with it
    return job.keeper.reap()


