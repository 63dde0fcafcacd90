"""The tools' answer to SIGINT, SIGTERM and SIGHUP (or the signals a tool
names): the first one raises
Interrupted where the tool is, so that it can end what it started and
write what it has; the status is then 128 + the signal's number."""

import signal

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Interrupted(BaseException):
    """Raised by the handler of the stop signals."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def raise_on_stop_signals(numbers=STOP_SIGNALS):
    """The first of these signals raises Interrupted; all of them are
    ignored from then on, so that the clean-up runs once."""
    def on_signal(signum, _frame):
        for number in numbers:
            signal.signal(number, signal.SIG_IGN)
        raise Interrupted(signum)

    for number in numbers:
        signal.signal(number, on_signal)


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"
