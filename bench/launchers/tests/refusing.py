"""Runs a command where the system refuses some namespaces, as a container's
seccomp filter does:

    python3 refusing.py CLONE_NEWNET[,CLONE_NEWNS...] -- command [args...]

installs a seccomp filter under which every unshare() that asks for one
of the named namespaces fails with EPERM, then execs the command, which
keeps the filter, as everything it starts does."""

import ctypes
import os
import platform
import struct
import sys

FLAGS = {"CLONE_NEWNS": 0x00020000, "CLONE_NEWUSER": 0x10000000,
         "CLONE_NEWPID": 0x20000000, "CLONE_NEWNET": 0x40000000}
# The audit architecture and unshare's number on each machine this runs on.
MACHINES = {"x86_64": (0xC000003E, 272), "aarch64": (0xC00000B7, 97)}

PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
EPERM = 1
LD_W_ABS, JEQ_K, JSET_K, RET_K = 0x20, 0x15, 0x45, 0x06
# Offsets in struct seccomp_data: nr, arch, then the arguments from 16 (the
# low half of the first on a little-endian machine).
NR, ARCH, FIRST_ARGUMENT = 0, 4, 16


def instruction(code: int, jump_true: int, jump_false: int, value: int) -> bytes:
    return struct.pack("HBBI", code, jump_true, jump_false, value)


def filter_program(mask: int) -> bytes:
    """unshare(flags) with any bit of mask fails with EPERM; all else runs."""
    arch, unshare = MACHINES[platform.machine()]
    return b"".join([
        instruction(LD_W_ABS, 0, 0, ARCH),
        instruction(JEQ_K, 0, 4, arch),
        instruction(LD_W_ABS, 0, 0, NR),
        instruction(JEQ_K, 0, 2, unshare),
        instruction(LD_W_ABS, 0, 0, FIRST_ARGUMENT),
        instruction(JSET_K, 1, 0, mask),
        instruction(RET_K, 0, 0, SECCOMP_RET_ALLOW),
        instruction(RET_K, 0, 0, SECCOMP_RET_ERRNO | EPERM),
    ])


def install(mask: int) -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    code = filter_program(mask)
    buffer = ctypes.create_string_buffer(code, len(code))
    program = struct.pack("HxxxxxxP", len(code) // 8, ctypes.addressof(buffer))
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or \
            libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.c_char_p(program), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "cannot install the seccomp filter")


def main(argv: list[str]) -> int:
    if len(argv) < 3 or argv[1] != "--" or platform.machine() not in MACHINES:
        print("usage: refusing.py CLONE_NEW...[,CLONE_NEW...] -- command [args...] "
              f"(on {', '.join(MACHINES)})", file=sys.stderr)
        return 2
    mask = 0
    for name in argv[0].split(","):
        mask |= FLAGS[name]
    install(mask)
    os.execvp(argv[2], argv[2:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
