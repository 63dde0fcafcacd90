"""Runs a launcher's script in this process and signals it at a moment of
its run, certainly, whatever the machine's load:

    python3 signal_at.py SIGNAL EVENT TEXT -- SCRIPT [ARGS...]

sends SIGNAL to this process the first time the audit event EVENT comes
with arguments whose text holds TEXT (events such as "import" with a
module's name, "shutil.rmtree" with a folder, "subprocess.Popen" with a
command line), while the script is at that step; the script then goes on
as the signal makes it."""

import os
import runpy
import signal
import sys


def main(argv: list[str]) -> None:
    if len(argv) < 5 or argv[3] != "--":
        sys.exit("usage: signal_at.py SIGNAL EVENT TEXT -- SCRIPT [ARGS...]")
    number = signal.Signals[argv[0]]
    event, text = argv[1], argv[2]
    sent: list[bool] = []

    def hook(name: str, arguments: tuple[object, ...]) -> None:
        if not sent and name == event and text in repr(arguments):
            sent.append(True)
            os.kill(os.getpid(), number)

    sys.argv = argv[4:]
    sys.addaudithook(hook)
    runpy.run_path(argv[4], run_name="__main__")


if __name__ == "__main__":
    main(sys.argv[1:])
