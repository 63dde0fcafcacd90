"""The processes of a run, from /proc: a session's members, a process's
descendants, ending a session whatever its members do, and reaping what
a run left to this tool."""

import os
import signal
import time


def descendants(root):
    """Every live process below root, from /proc."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat", "rb") as source:
                    parent = int(source.read().rsplit(b")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(name))
    found, waiting = [], [root]
    while waiting:
        for child in children.get(waiting.pop(), []):
            found.append(child)
            waiting.append(child)
    return found


def kill_group(group):
    try:
        os.killpg(group, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass  # already gone


def session_members(session):
    """Processes of the session, zombies included."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if os.getsid(int(name)) == session:
                    found.append(int(name))
            except (ProcessLookupError, PermissionError):
                continue
    return found


def end_session(session, deadline):
    """Kills every process of a run's session (mpirun puts ranks in groups
    of their own) and reaps those that came to this tool, until none is
    left or deadline; True when all are gone."""
    while True:
        kill_group(session)
        members = session_members(session)
        if not members:
            return True
        for pid in members:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        reap_adopted()
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.001)


def own_children():
    """This process's children, every thread's, from /proc."""
    found = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children") as source:
                found += map(int, source.read().split())
        except OSError:
            continue  # a thread that ended meanwhile
    return found


def reap_adopted():
    """Reaps the ended children that came to this tool from its runs. Each
    run starts in a session of its own, so a child outside this tool's
    session is a run's helper or an orphan of a run, never a process that
    the tool or a library started in its own session and waits for."""
    mine = os.getsid(0)
    for pid in own_children():
        try:
            if os.getsid(pid) != mine:
                os.waitpid(pid, os.WNOHANG)
        except (ProcessLookupError, ChildProcessError):
            continue
