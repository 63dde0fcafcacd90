"""The one way the tools signal and end processes.

A signal goes only to a process the tool holds: its own child not yet
reaped (a Held, whose pidfd was taken while the child was certainly its
own), a process group or session whose leader it still holds unreaped (a
zombie pins its number, so no other process can be given it), or a process
found by a walk of /proc whose pidfd was taken first and which was then
checked to be still of the run. A number kept from earlier is never
signalled: once its process is reaped the kernel gives it to the next fork,
and this project's trees cycle through a machine's numbers in seconds.

Also here: what /proc tells of a run (a session's members, a process's
descendants), and reaping what a run left to this tool."""

import ctypes
import os
import select
import signal
import time
from typing import Callable, Optional

PR_SET_PDEATHSIG = 1  # <linux/prctl.h>
libc = ctypes.CDLL(None, use_errno=True)


class Held:
    """A child of this process, held by a pidfd taken at once after it was
    started, before anything could reap it. Signals go through the pidfd,
    so a signal after the child has gone reaches no one; its status can be
    read without reaping it, so that its number (and its group and session,
    when it leads them) stay pinned while what it left is ended."""

    def __init__(self, pid: int) -> None:
        self.pid = pid
        self.fd = os.pidfd_open(pid)
        self.status: Optional[int] = None  # the wait status, once reaped

    def fileno(self) -> int:
        return self.fd

    def signal(self, signum: int) -> None:
        if self.status is None:
            send(self.fd, signum)

    def ended(self, timeout: Optional[float] = 0.0) -> Optional[int]:
        """The child's wait status once it has ended (waiting up to timeout
        seconds, None: for ever), without reaping it; None while it runs."""
        if self.status is not None:
            return self.status
        if timeout != 0.0:
            while True:
                try:
                    select.select([self.fd], [], [], timeout)
                    break
                except InterruptedError:
                    continue
        result = os.waitid(os.P_PIDFD, self.fd, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        return None if result is None else wait_status(result)

    def signal_group(self, signum: int) -> None:
        """Signals the process group the child leads, while it is unreaped."""
        if self.status is None:
            try:
                os.killpg(self.pid, signum)
            except (ProcessLookupError, PermissionError):
                pass  # no member left

    def signal_session(self, signum: int) -> int:
        """Signals every member of the session the child leads, whatever its
        group (mpirun puts ranks in groups of their own), while the child is
        unreaped; returns how many were signalled."""
        if self.status is not None:
            return 0
        return sum(signal_checked(pid, signum, lambda p: sid_of(p) == self.pid)
                   for pid in session_members(self.pid))

    def reap(self) -> int:
        """Waits for the child and reaps it; its wait status."""
        if self.status is None:
            while True:
                try:
                    _, self.status = os.waitpid(self.pid, 0)
                    break
                except InterruptedError:
                    continue
            self.close()
        return self.status

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def wait_status(info: os.waitid_result) -> int:
    """The wait status (as os.waitpid gives it) of a waitid result."""
    if info.si_code == os.CLD_EXITED:
        return (info.si_status & 0xFF) << 8
    return info.si_status & 0x7F


def send(pidfd: int, signum: int) -> None:
    try:
        signal.pidfd_send_signal(pidfd, signum)
    except ProcessLookupError:
        pass  # ended already


def signal_checked(pid: int, signum: int, still_ours: Callable[[int], bool]) -> bool:
    """Signals pid if, with its pidfd taken, still_ours(pid) holds: the
    check then reads the process the pidfd holds, or (if that one has gone
    meanwhile and its number was given again) one that passes the check as
    well, while the signal goes to the held one or to no one."""
    try:
        fd = os.pidfd_open(pid)
    except (ProcessLookupError, PermissionError):
        return False
    try:
        if not still_ours(pid):
            return False
        send(fd, signum)
        return True
    finally:
        os.close(fd)


def sid_of(pid: int) -> int:
    try:
        return os.getsid(pid)
    except (ProcessLookupError, PermissionError):
        return -1


def parent_of(pid: int) -> int:
    try:
        with open(f"/proc/{pid}/stat", "rb") as source:
            return int(source.read().rsplit(b")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return -1


def signal_own_children(signum: int) -> int:
    """Signals every child of this process (orphans of a run that came to
    this subreaper among them); returns how many."""
    me = os.getpid()
    return sum(signal_checked(pid, signum, lambda p: parent_of(p) == me)
               for pid in own_children())


def end_own_children(deadline: float) -> bool:
    """Kills and reaps every child of this process until none is left (a
    killed child's orphans come to this subreaper in turn), or until
    deadline; True when none is left."""
    while True:
        reap_children()
        if not own_children():
            return True
        signal_own_children(signal.SIGKILL)
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.001)


def reap_children(keep: frozenset[int] = frozenset()) -> None:
    """Reaps every child of this process that has ended, but those in keep
    (held children whose holders read their end and reap them)."""
    for pid in own_children():
        if pid not in keep:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                continue


def die_with_parent(parent: int) -> None:
    """Called first in a new child: the child is killed when parent ends,
    and ends at once if parent has ended already."""
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != parent:
        os._exit(1)


def descendants(root: int) -> list[int]:
    """Every live process below root, from /proc (for reading: a process
    found this way is signalled only through signal_checked)."""
    children: dict[int, list[int]] = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            children.setdefault(parent_of(int(name)), []).append(int(name))
    found: list[int] = []
    waiting = [root]
    while waiting:
        for child in children.get(waiting.pop(), []):
            found.append(child)
            waiting.append(child)
    return found


def session_members(session: int) -> list[int]:
    """Processes of the session, zombies included."""
    return [int(name) for name in os.listdir("/proc")
            if name.isdigit() and sid_of(int(name)) == session]


def end_session(leader: Held, deadline: float) -> bool:
    """Kills every process of the session that leader leads, leader
    included but not reaped (it pins the session's number), and reaps those
    that came to this tool, until none but the leader is left or deadline;
    True when all are gone."""
    leader.signal(signal.SIGKILL)
    while True:
        leader.signal_group(signal.SIGKILL)
        leader.signal_session(signal.SIGKILL)
        reap_adopted(frozenset({leader.pid}))
        if [pid for pid in session_members(leader.pid) if pid != leader.pid] == [] \
                and leader.ended() is not None:
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.001)


def own_children() -> list[int]:
    """This process's children, every thread's, from /proc."""
    found: list[int] = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children") as source:
                found += map(int, source.read().split())
        except OSError:
            continue  # a thread that ended meanwhile
    return found


def reap_adopted(keep: frozenset[int] = frozenset()) -> None:
    """Reaps the ended children that came to this tool from its runs, but
    those in keep (held runs' leaders, reaped last by their holders). Each
    run starts in a session of its own, so a child outside this tool's
    session is a run's helper or an orphan of a run, never a process that
    the tool or a library started in its own session and waits for."""
    mine = os.getsid(0)
    for pid in own_children():
        if pid in keep:
            continue
        try:
            if os.getsid(pid) != mine:
                os.waitpid(pid, os.WNOHANG)
        except (ProcessLookupError, ChildProcessError):
            continue
