"""A device root for system tests: the real programs, run with their real absolute paths
inside user, mount, network and pid namespaces (tools/devroot), never touching the host's
/ramfs, /brivane2, /home/work, /etc, /media, /dev, clock or network.

Inside the root:
  /box      the programs under test (copied from the build's bin/)
  /stubs    recording stand-ins for outside tools; first on PATH
  /rec      what the stand-ins record (<name>.rec) and the scripts that give them a
            behaviour (<name>.sh)
  /preload  libraries of the tests' own to preload, one copy per multiarch directory
            (/preload/lib/<multiarch>/), named as /preload/$LIB/<library>
Everything else is laid out by devroot: /ramfs and /brivane2 are tmpfs mounts of the chosen
size, /home/work, /etc, /media and /proc are plain directories of the test's own.

A board's build (build-arm64/, build-armhf/) runs its ARM programs in the root under the
emulator: the programs and the doubles loaded into them (camera driver, preloads) come from
the board's build, the launcher and every other double from the native build that the
board's build names (its file host-build-dir). A process tree in the root mixes the two
(main starts the host's shell, monitor's find starts age_purge), and an environment passes
from one to the other: so a preload is named through the dynamic loader's $LIB, which each
loader expands to its own multiarch directory, and every preload has a copy for the host and
for the board.
"""

import ctypes
import os
import shutil
import signal
import subprocess
import sysconfig
import threading
import time
from contextlib import contextmanager
from functools import lru_cache
from pathlib import Path
from typing import NamedTuple

STUB_DIR = "/stubs"
BOX_DIR = "/box"
REC_DIR = "/rec"
PRELOAD_DIR = "/preload"
PATH = f"{STUB_DIR}:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"
HOST_MULTIARCH = sysconfig.get_config_var("MULTIARCH")
# libfaketime under /preload: the host's, and a board's own or what takes its place.
FAKETIME_PRELOAD = "libfaketime.so.1"
# A sanitizer build's programs check for leaks when they exit; what they may not report, the
# libraries' own leaks, is listed (with the reasons) in tests/lsan.supp, installed here.
LEAK_SUPPRESSIONS = "/sanitizer/lsan.supp"
FAILED_WAIT_SUPPRESSIONS = "/sanitizer/lsan_failed_wait.supp"
SUPPRESSIONS_SOURCE = Path(__file__).resolve().parents[1] / "lsan.supp"
FAILED_WAIT_SOURCE = Path(__file__).resolve().parents[1] / "lsan_failed_wait.supp"
# LeakSanitizer's tracer reads /proc/PID/task of the program it checks: the root's /proc
# links that many of its first pids to the kernel's (devroot --process-links).
PROCESS_LINKS = 32768
LEAK_EXIT_STATUS = 23


class Board(NamedTuple):
    multiarch: str    # its libraries' directory /usr/lib/<multiarch>, what $LIB names
    emulator: str     # the qemu-user program that runs its programs here
    time_bits: int    # its C library's own time_t
    elf_machine: int  # e_machine of its programs


BOARDS = {"arm64": Board("aarch64-linux-gnu", "qemu-aarch64", 64, 183),
          "armhf": Board("arm-linux-gnueabihf", "qemu-arm", 32, 40)}


def faketime_library(multiarch=HOST_MULTIARCH):
    """libfaketime built for that multiarch directory (this machine's by default): with a
    board's copies installed beside it, the first match of a wildcard may be one that a host
    program cannot load."""
    path = Path(f"/usr/lib/{multiarch}/faketime/libfaketime.so.1")
    return str(path) if multiarch and path.exists() else None


@lru_cache(maxsize=None)
def library_driver_folders(multiarch):
    """The folders of a board's libgphoto2 from which it loads its drivers by listing them."""
    return [subprocess.run([f"{multiarch}-pkg-config", "--variable=driverdir", package],
                           check=True, capture_output=True, text=True).stdout.strip()
            for package in ("libgphoto2", "libgphoto2_port")]


def preload_path(library):
    """The path for LD_PRELOAD of a library that DeviceRoot.preload installed."""
    return f"{PRELOAD_DIR}/$LIB/{library}"


def read_setting(build_dir, name):
    """A setting that a board's build writes beside its programs, or None."""
    path = Path(build_dir) / name
    return path.read_text().strip() if path.exists() else None


class DeviceRootUnavailable(Exception):
    pass


PR_SET_PDEATHSIG = 1


def ends_with_parent(signal_number=signal.SIGKILL):
    """For Popen's preexec_fn: the child gets `signal_number` when the thread that started it
    ends, however it ends (a test process killed by a time-out included). A parent that ended
    before the request took hold ends the child at once."""
    parent = os.getpid()
    prctl = ctypes.CDLL(None).prctl

    def arm():
        if prctl(PR_SET_PDEATHSIG, signal_number) != 0 or os.getppid() != parent:
            os._exit(125)
    return arm


def wait_for(predicate, timeout=10.0, interval=0.02, what="condition"):
    """Polls until predicate() is true; the timeout only bounds a failure."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def arrivals(read, text, count, timeout=30.0):
    """The test's monotonic times at which the 1st to `count`th `text` showed up in read();
    each is seen within a poll (10 ms) of its writing, never before it."""
    seen = []

    def more():
        found = read().count(text)
        now = time.monotonic()
        seen.extend([now] * (min(found, count) - len(seen)))
        return len(seen) >= count
    wait_for(more, timeout, interval=0.01, what=f"{count} x {text!r}")
    return seen


def gaps(times):
    return [later - earlier for earlier, later in zip(times, times[1:])]


@contextmanager
def signal_stream(program, number=signal.SIGPIPE, interval=0.2, timeout=30.0):
    """Sends `program` the signal `number` every `interval` seconds from outside until the
    block is left, by a failure too. The stream begins once the program has printed on its
    console: every program of the box catches the signal before it prints anything, and one
    sent sooner (while the emulator or the dynamic loader still starts it, which takes long
    on a busy machine) would end it by the signal's default action."""
    wait_for(lambda: program.stdout(), timeout, what=f"the first console line of {program.name}")
    pid = program.host_pid()
    stop = threading.Event()

    def send():
        while not stop.wait(interval):
            try:
                os.kill(pid, number)
            except ProcessLookupError:
                return
    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    try:
        yield
    finally:
        stop.set()
        sender.join()


class Call:
    """One recorded call of a stand-in."""

    def __init__(self, monotonic_ns, pid, argv):
        self.monotonic_ns = monotonic_ns
        self.pid = pid
        self.argv = argv

    @property
    def args(self):
        return self.argv[1:]

    def __repr__(self):
        return f"Call({self.argv!r})"


def parse_records(data):
    """The whole records of a stand-in's record file. One that is still being written (or,
    on tmpfs, one that crosses a page and is seen half copied) is left for the next read."""
    calls = []
    pos = 0
    while pos < len(data):
        record = parse_record(data, pos)
        if record is None:
            break
        call, pos = record
        calls.append(call)
    return calls


def parse_record(data, pos):
    """The record at `pos` and the position after it, or None when it is not whole yet."""
    end = data.find(b"\n", pos)
    if end < 0:
        return None
    _, ns, pid, argc = data[pos:end].split(b" ")
    pos = end + 1
    argv = []
    for _ in range(int(argc)):
        space = data.find(b" ", pos)
        if space < 0:
            return None
        length = int(data[pos:space])
        if space + 1 + length + 1 > len(data):
            return None
        argv.append(data[space + 1:space + 1 + length].decode("utf-8", "surrogateescape"))
        pos = space + 1 + length + 1
    return Call(int(ns), int(pid), argv), pos


class Program:
    """A program started inside the root; its output goes to files of the test, or with
    `console` (a file descriptor, a pipe's write end say) both streams go there instead."""

    def __init__(self, device, argv, env, name, console=None):
        self.device = device
        self.argv = argv
        self.name = name
        self.out_path = device.out_dir / f"{name}.out"
        self.err_path = device.out_dir / f"{name}.err"
        # The environment is the program's alone: the launcher on the host side runs with
        # none, and env(1) inside the root hands the program exactly `env`.
        settings = [f"{key}={value}" for key, value in env.items()]
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.wrapper = subprocess.Popen(
                [str(device.devroot), "--enter", str(device.init_pid), "/usr/bin/env", "-i",
                 *settings, *argv],
                stdin=subprocess.DEVNULL, stdout=out if console is None else console,
                stderr=err if console is None else console, env={})

    def stdout(self):
        return self.out_path.read_text(errors="surrogateescape")

    def stderr(self):
        return self.err_path.read_text(errors="surrogateescape")

    def wait(self, timeout=30):
        """The exit status, or 128 + signal number."""
        return self.wrapper.wait(timeout=timeout)

    def running(self):
        return self.wrapper.poll() is None

    def host_pid(self):
        """Host pid of the program itself (the wrapper's only child)."""
        def child():
            try:
                text = Path(f"/proc/{self.wrapper.pid}/task/{self.wrapper.pid}/children").read_text()
            except OSError:
                return None
            return int(text.split()[0]) if text.split() else None
        return wait_for(child, 5, what=f"{self.name} to start")

    def descriptors(self):
        """How many descriptors the program holds open, read from the host's /proc."""
        return len(os.listdir(f"/proc/{self.host_pid()}/fd"))

    def signal(self, number):
        os.kill(self.host_pid(), number)

    def wait_output(self, text, timeout=10, stream="stdout"):
        read = self.stdout if stream == "stdout" else self.stderr
        return wait_for(lambda: text in read(), timeout, what=f"{text!r} from {self.name}")

    def stop(self):
        if self.running():
            self.wrapper.send_signal(signal.SIGTERM)
            try:
                self.wrapper.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.wrapper.kill()
                self.wrapper.wait()


class Result:
    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr


class DeviceRoot:
    def __init__(self, work_dir, build_dir, ramfs="32m", brivane2="64m"):
        self.work_dir = Path(work_dir)
        self.build_dir = Path(build_dir)
        self.board_name = read_setting(self.build_dir, "board")
        self.board = BOARDS[self.board_name] if self.board_name else None
        self.host_build_dir = Path(read_setting(self.build_dir, "host-build-dir") or build_dir)
        self.devroot = self.host_build_dir / "tools" / "devroot"
        self.host_root = self.work_dir / "root"
        self.out_dir = self.work_dir / "out"
        self.out_dir.mkdir(parents=True, exist_ok=True)
        self.programs = []
        self._names = {}
        self._preloads = set()
        pidfile = self.work_dir / "init.pid"
        self.sanitized = (self.build_dir / "sanitized").exists()
        board_options = ["--process-links", str(PROCESS_LINKS)] if self.sanitized else []
        if self.board:
            board_options += ["--board", self.board_name]
            # Under the emulator a 32-bit library's listing of a host disk's folder fails
            # (see devroot); the root itself is a tmpfs, but the library's own folders lie
            # in the /usr shared with the host.
            if self.board.time_bits == 32:
                for folder in library_driver_folders(self.board.multiarch):
                    board_options += ["--memory-copy", folder]
        # The launcher ends with this process, and the root's init with the launcher: a test
        # killed by a time-out leaves no process of the root behind.
        with open(self.out_dir / "devroot.err", "wb") as err:
            self.init = subprocess.Popen(
                [str(self.devroot), "--ramfs", ramfs, "--brivane2", brivane2, *board_options,
                 "--pidfile", str(pidfile), str(self.host_root)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                preexec_fn=ends_with_parent())
        # Only a launcher that gave up means the machine cannot make a root; one that is slow
        # to come up is a failure of its own, never a reason to skip.
        deadline = time.monotonic() + 30
        while not pidfile.exists():
            if self.init.poll() is not None:
                raise DeviceRootUnavailable((self.out_dir / "devroot.err").read_text())
            if time.monotonic() > deadline:
                self.init.kill()
                self.init.wait()
                raise AssertionError("the device root did not come up within 30 s")
            time.sleep(0.01)
        self.init_pid = int(pidfile.read_text())
        self.view = Path(f"/proc/{self.init_pid}/root")
        try:
            for directory in (STUB_DIR, BOX_DIR, REC_DIR):
                self.path(directory).mkdir(exist_ok=True)
            if self.sanitized:
                self.install_file(SUPPRESSIONS_SOURCE, LEAK_SUPPRESSIONS, mode=0o644)
                self.write(FAILED_WAIT_SUPPRESSIONS,
                           SUPPRESSIONS_SOURCE.read_text() + FAILED_WAIT_SOURCE.read_text())
        except BaseException:
            self.close()  # no caller holds the root yet to close it
            raise
        # Where the root's box programs find their shared libraries (/usr/lib/<multiarch>).
        self.multiarch = self.board.multiarch if self.board else HOST_MULTIARCH

    # --- files of the root -------------------------------------------------------------
    def path(self, inner):
        """The host path of a path inside the root, through the init's root (so it sees the
        root's own mounts, /ramfs and /brivane2 included)."""
        return self.view / str(inner).lstrip("/")

    def write(self, inner, content, mode=0o644):
        p = self.path(inner)
        p.parent.mkdir(parents=True, exist_ok=True)
        data = content.encode() if isinstance(content, str) else content
        p.write_bytes(data)
        p.chmod(mode)
        return p

    def write_atomic(self, inner, content, mode=0o644):
        """Writes the file under a temporary name in the same directory, then renames it in,
        the way the box's contract asks of every writer of a watched directory."""
        p = self.path(inner)
        temporary = p.parent / f".{p.name}.tmp"
        data = content.encode() if isinstance(content, str) else content
        temporary.write_bytes(data)
        temporary.chmod(mode)
        os.rename(temporary, p)
        return p

    def make_jpeg(self, inner, width, height):
        """Writes a real JPEG of that size at `inner` (not yet where a watcher looks)."""
        p = self.path(inner)
        p.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run([str(self.host_double("make_jpeg")), str(width), str(height), str(p)],
                       check=True)
        return p

    def read(self, inner):
        return self.path(inner).read_text(errors="surrogateescape")

    def read_bytes(self, inner):
        return self.path(inner).read_bytes()

    def exists(self, inner):
        return os.path.lexists(self.path(inner))

    # --- programs and stand-ins ---------------------------------------------------------
    def install(self, program, dest=None, mode=0o755):
        """Copies a program of the build into the root; returns its path inside."""
        dest = dest or f"{BOX_DIR}/{program}"
        target = self.path(dest)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(self.build_dir / "bin" / program, target)
        target.chmod(mode)
        return dest

    def install_file(self, host_file, dest, mode=0o755):
        target = self.path(dest)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(host_file, target)
        target.chmod(mode)
        return dest

    def host_double(self, name):
        """The host path of a double that runs on this machine beside the box."""
        return self.host_build_dir / "tests" / "doubles" / name

    def preload(self, library):
        """Installs a preload double (tests/doubles/<library>) for the host and for the box's
        board; returns the one path for LD_PRELOAD that serves both."""
        copies = {HOST_MULTIARCH: self.host_double(library)}
        if self.board:
            copies[self.board.multiarch] = self.build_dir / "tests" / "doubles" / library
        return self._install_preload(library, copies)

    def _install_preload(self, library, copies):
        """Installs each multiarch directory's copy (host files) of `library` once."""
        if library not in self._preloads:
            for multiarch, copy in copies.items():
                if copy is None:
                    raise DeviceRootUnavailable(f"{library} is not installed for {multiarch}")
                self.install_file(copy, f"{PRELOAD_DIR}/lib/{multiarch}/{library}", mode=0o644)
            self._preloads.add(library)
        return preload_path(library)

    def stub(self, name, script=None, dest=None):
        """Installs the recording stand-in as `name` on the root's PATH (or at `dest`); the
        optional shell script runs after each recorded call with the same arguments."""
        dest = dest or f"{STUB_DIR}/{name}"
        self.install_file(self.host_double("record_call"), dest)
        base = os.path.basename(dest)
        if script is not None:
            self.write(f"{REC_DIR}/{base}.sh", script)
        return dest

    def calls(self, name):
        """The recorded calls of the stand-in whose file name is `name`."""
        p = self.path(f"{REC_DIR}/{name}.rec")
        return parse_records(p.read_bytes()) if p.exists() else []

    def env(self, faketime=None, extra=None, program=None):
        env = {"PATH": PATH, "HOME": "/root", "LANG": "C", "LC_ALL": "C"}
        if faketime is not None:
            env.update(self.faketime_env(faketime, program))
        if self.sanitized:
            # libfaketime is preloaded ahead of the sanitizer runtime. A program that exits
            # checks for leaks (a daemon that is killed does not) and then exits with
            # LEAK_EXIT_STATUS, which no program of the box uses; the fixture looks for
            # reports too. The camera library unloads the drivers it only listed, and the
            # frames of an unloaded library have no name: the whole stack of each block
            # (not only the frames that keep a frame pointer) reaches the library's entry
            # points, which the suppressions name.
            # Under libfaketime the check itself sometimes dies in glibc ("The futex facility
            # returned an unexpected error code", exit status 134) while it stops the program
            # to scan it: a program on a fake clock exits without one.
            leaks = 0 if faketime is not None else 1
            env["ASAN_OPTIONS"] = (f"verify_asan_link_order=0:detect_leaks={leaks}:"
                                   "abort_on_error=0:fast_unwind_on_malloc=0")
            env["LSAN_OPTIONS"] = self.leak_options(LEAK_SUPPRESSIONS)
            env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
        if extra:
            extra = dict(extra)
            # A preload of the caller's comes before libfaketime, which stays in the list.
            if "LD_PRELOAD" in extra and "LD_PRELOAD" in env:
                preload = extra.pop("LD_PRELOAD").split(":")
                env["LD_PRELOAD"] = ":".join(
                    preload + [lib for lib in env["LD_PRELOAD"].split(":")
                               if lib not in preload])
            env.update(extra)
        return env

    @staticmethod
    def leak_options(suppressions):
        return f"suppressions={suppressions}:print_suppressions=0:exitcode={LEAK_EXIT_STATUS}"

    def leaks_of_a_failed_wait(self):
        """The environment for a program whose camera wait is made to fail while the PTP
        driver handles an "object added": the driver's own leak then is not reported
        (tests/lsan_failed_wait.supp)."""
        return {"LSAN_OPTIONS": self.leak_options(FAILED_WAIT_SUPPRESSIONS)} \
            if self.sanitized else {}

    def is_board_program(self, program):
        """Whether the root's file `program` is an executable of the board's."""
        if not self.board or not program.startswith("/"):
            return False
        try:
            with open(self.path(program), "rb") as file:
                head = file.read(20)
        except OSError:
            return False
        return head[:4] == b"\x7fELF" and int.from_bytes(head[18:20], "little") == \
            self.board.elf_machine

    def faketime_env(self, faketime, program=None):
        """What runs every process of a tree on the fake clock `faketime`, the later ones
        carrying on the clock of the first, `program`."""
        copies = {HOST_MULTIARCH: faketime_library()}
        if self.board and self.board.time_bits == 32:
            # That board's libfaketime misses the box's clock and hangs beside the host's; a
            # double of our own takes its place (tests/doubles/faketime64.cpp).
            copies[self.board.multiarch] = self.build_dir / "tests/doubles/libfaketime64.so"
        elif self.board:
            copies[self.board.multiarch] = faketime_library(self.board.multiarch)
        # The box's waits run to deadlines on the monotonic clock, so it must run as fast as
        # the wall clock; one board's libfaketime leaves it real unless told.
        env = {"FAKETIME": faketime, "FAKETIME_DONT_RESET": "1",
               "FAKETIME_DONT_FAKE_MONOTONIC": "0",
               "LD_PRELOAD": self._install_preload(FAKETIME_PRELOAD, copies)}
        if self.board:
            # The emulator is a host program: the host's libfaketime would fake its clock
            # under the board's own fake clock, and a board program's clock would be moved
            # twice.
            env["FAKETIME_SKIP_CMDS"] = self.board.emulator
        if self.board and self.board.time_bits == 32 and not self.is_board_program(program):
            # A first program of the board's starts the tree's clock itself, as libfaketime
            # does. A host program that comes first starts it with the host's libfaketime,
            # whose moment the board's stand-in cannot read: it learns one from here.
            env["FAKETIME64_START_NS"] = str(time.time_ns())
        return env

    def start(self, argv, faketime=None, env=None, name=None, console=None):
        if isinstance(argv, str):
            argv = [argv]
        base = name or os.path.basename(argv[0])
        count = self._names.get(base, 0)
        self._names[base] = count + 1
        program = Program(self, list(argv), self.env(faketime, env, argv[0]),
                          base if count == 0 else f"{base}.{count}", console)
        self.programs.append(program)
        return program

    def run(self, argv, timeout=30, faketime=None, env=None):
        program = self.start(argv, faketime=faketime, env=env)
        code = program.wait(timeout)
        return Result(code, program.stdout(), program.stderr())

    def sh(self, command, timeout=30):
        """Runs a shell command inside the root (for set-up such as `ip`)."""
        result = self.run(["/bin/sh", "-c", command], timeout=timeout)
        if result.returncode != 0:
            raise AssertionError(f"{command!r} failed: {result.stderr}")
        return result

    # --- processes of the root -----------------------------------------------------------
    def processes(self):
        """(host pid, parent host pid, state, command name) of every process in the root."""
        try:
            ns = os.readlink(f"/proc/{self.init_pid}/ns/pid")
        except OSError:
            return []
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{entry}/ns/pid") != ns:
                    continue
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            fields = stat[stat.rindex(")") + 2:].split()
            found.append((int(entry), int(fields[1]), fields[0], name))
        return found

    def zombies(self):
        return [p for p in self.processes() if p[2] == "Z"]

    def close(self):
        for program in self.programs:
            if program.running():
                program.wrapper.kill()
        self.init.send_signal(signal.SIGTERM)
        try:
            self.init.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.init.kill()
            self.init.wait()
        for program in self.programs:
            program.wrapper.wait()

    def leak_reports(self):
        """The outputs of programs that reported a leak as they exited (a sanitizer build)."""
        return sorted(str(path) for pattern in ("*.out", "*.err")
                      for path in self.out_dir.glob(pattern)
                      if b"ERROR: LeakSanitizer" in path.read_bytes())
