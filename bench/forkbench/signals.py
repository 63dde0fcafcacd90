"""The tools' answer to the signals that would end them (or the signals a
tool names): the first one raises Interrupted where the tool is, so that it
can end what it started and write what it has; the status is then 128 + the
signal's number."""

import signal
from typing import Optional

# Every signal whose default action ends the process and that a handler
# may take, but for two kinds: a fault of the process itself (SIGSEGV,
# SIGBUS, SIGILL, SIGFPE), after which a handler that returns would run the
# faulting instruction again and again, and SIGPIPE and SIGXFSZ, which
# Python ignores from its start (the write fails instead).
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
                signal.SIGUSR2, signal.SIGALRM, signal.SIGTRAP, signal.SIGABRT,
                signal.SIGSTKFLT,  # type: ignore[attr-defined]  # Linux's, not in mypy 1.0's stubs
                signal.SIGXCPU, signal.SIGVTALRM, signal.SIGPROF,
                signal.SIGIO, signal.SIGPWR, signal.SIGSYS,
                *range(signal.SIGRTMIN, signal.SIGRTMAX + 1))


class Interrupted(BaseException):
    """Raised by the handler of the stop signals."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def raise_on_stop_signals(numbers: tuple[int, ...] = STOP_SIGNALS) -> None:
    """The first of these signals raises Interrupted; all of them are
    ignored from then on, so that the clean-up runs once."""
    def on_signal(signum: int, _frame: object) -> None:
        for number in numbers:
            signal.signal(number, signal.SIG_IGN)
        raise Interrupted(signum)

    for number in numbers:
        signal.signal(number, on_signal)


class StopSignals:
    """The stop signals of a tool that makes and removes what must be whole
    (namespaces, locks, folders): while it raises, the first signal raises
    Interrupted where the tool is; while it defers (making such a thing, or
    the clean-up), the first is only noted, and raises once raising resumes.
    Every later signal is ignored, so that the clean-up runs once and
    whole. Deferring from the start."""

    def __init__(self, numbers: tuple[int, ...] = STOP_SIGNALS) -> None:
        self.first: Optional[int] = None
        self.raising = False
        self.raised = False
        for number in numbers:
            signal.signal(number, self.on_signal)

    def on_signal(self, signum: int, _frame: object) -> None:
        if self.first is None:
            self.first = signum
        self.interrupt()

    def interrupt(self) -> None:
        if self.raising and self.first is not None and not self.raised:
            self.raised = True
            raise Interrupted(self.first)

    def resume(self) -> None:
        """Raises from now on; a signal noted meanwhile raises at once."""
        self.raising = True
        self.interrupt()

    def defer(self) -> None:
        self.raising = False

    def status(self, status: int) -> int:
        """status, or 128 + the first signal's number once one has come."""
        return status if self.first is None else 128 + self.first


def signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"
