"""The tools' answer to SIGINT, SIGTERM and SIGHUP: the first one raises
Interrupted where the tool is, so that it can end what it started and
write what it has; the status is then 128 + the signal's number."""

import signal

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Interrupted(BaseException):
    """Raised by the handler of the stop signals."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def on_signal(signum, _frame):
    for number in STOP_SIGNALS:
        signal.signal(number, signal.SIG_IGN)
    raise Interrupted(signum)


def raise_on_stop_signals():
    for number in STOP_SIGNALS:
        signal.signal(number, on_signal)


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"
