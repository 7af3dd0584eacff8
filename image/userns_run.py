#!/usr/bin/python3
# Runs a command as root of a user namespace of its own, with a binfmt_misc of that namespace
# that hands a board's executables to a static qemu-user, so that a foreign root's maintainer
# scripts run under the emulator while nothing is registered or mounted on the host.
#
#   userns_run.py BOARD QEMU_STATIC COMMAND [ARG...]
#
# The namespace maps uids and gids 0-65535 onto the same host ids, so the files the command
# makes belong to the owners that their packages name. Mount and pid namespaces of their own
# keep every mount (proc, binfmt_misc, what the command mounts) inside; when the command ends,
# the kernel ends every process of the namespace and its mounts vanish. A user namespace may
# mount a binfmt_misc of its own from Linux 6.7 on.
import ctypes
import os
import signal
import sys

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
CLONE_NEWPID = 0x20000000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
MS_NOSUID, MS_NODEV, MS_NOEXEC = 2, 4, 8
PR_SET_PDEATHSIG = 1
ID_COUNT = 65536

# e_ident, e_type and e_machine of an executable or position-independent program of the board,
# little-endian, any OS ABI (the mask clears the ABI byte and the low bit of e_type).
ELF_MAGICS = {
    "arm64": (b"\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00",
              b"\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"),
    "armhf": (b"\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00",
              b"\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"),
}

libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                       ctypes.c_char_p]


def fail(what):
    errno = ctypes.get_errno()
    sys.exit(f"userns_run: {what}: {os.strerror(errno)}")


def mount(source, target, fstype, flags, data=None):
    if libc.mount(source.encode() if source else None, target.encode(),
                  fstype.encode() if fstype else None, flags,
                  data.encode() if data else None) != 0:
        fail(f"mount {fstype or source} on {target}")


def escape(data):
    return "".join(f"\\x{byte:02x}" for byte in data)


def register(board, interpreter):
    magic, mask = ELF_MAGICS[board]
    # F: the kernel opens the emulator now, so it runs inside any chroot; P keeps argv[0].
    rule = f":qemu-{board}:M::{escape(magic)}:{escape(mask)}:{interpreter}:PF"
    with open("/proc/sys/fs/binfmt_misc/register", "w") as register_file:
        register_file.write(rule)


def inside(board, interpreter, command):
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    mount("binfmt_misc", "/proc/sys/fs/binfmt_misc", "binfmt_misc",
          MS_NOSUID | MS_NODEV | MS_NOEXEC)
    register(board, interpreter)
    child = os.fork()
    if child == 0:
        os.execvp(command[0], command)
    # As the namespace's init: reap every orphan, end with the command's status.
    while True:
        pid, status = os.wait()
        if pid == child:
            os._exit(os.waitstatus_to_exitcode(status) & 0xff)


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ELF_MAGICS:
        sys.exit("usage: userns_run.py arm64|armhf QEMU_STATIC COMMAND [ARG...]")
    board, interpreter, command = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3:]
    ready_read, ready_write = os.pipe()
    go_read, go_write = os.pipe()
    child = os.fork()
    if child == 0:
        # Each process of the chain dies with its parent, the namespace's init last: when
        # init ends, the kernel ends every process of the namespace.
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        os.close(ready_read)
        os.close(go_write)
        if libc.unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) != 0:
            fail("unshare")
        os.write(ready_write, b"r")
        if os.read(go_read, 1) != b"g":
            os._exit(125)
        os.setgid(0)
        os.setuid(0)
        init = os.fork()  # the first child of the new pid namespace is its init
        if init == 0:
            libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
            inside(board, interpreter, command)
        os.close(go_read)
        _, status = os.waitpid(init, 0)
        os._exit(os.waitstatus_to_exitcode(status) & 0xff)
    os.close(ready_write)
    os.close(go_read)
    if os.read(ready_read, 1) != b"r":
        os.waitpid(child, 0)
        sys.exit("userns_run: the namespace did not come up")
    # Written by the host's root from outside, so no subordinate id ranges are needed.
    for name in ("uid_map", "gid_map"):
        with open(f"/proc/{child}/{name}", "w") as id_map:
            id_map.write(f"0 0 {ID_COUNT}\n")
    os.write(go_write, b"g")
    def end_namespace(*_):
        try:
            os.kill(child, signal.SIGKILL)
        except ProcessLookupError:
            pass
    signal.signal(signal.SIGINT, end_namespace)
    signal.signal(signal.SIGTERM, end_namespace)
    _, status = os.waitpid(child, 0)
    sys.exit(os.waitstatus_to_exitcode(status))


if __name__ == "__main__":
    main()
