"""The tools' answer to the signals that would end them (or the signals a
tool names): the first one raises Interrupted where the tool is, so that it
can end what it started and write what it has; the status is then 128 + the
signal's number."""

import signal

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


def signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"
