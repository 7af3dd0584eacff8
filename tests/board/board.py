# The emulated board of the whole-system tests: QEMU's arm64 "virt" machine booting an image
# of tools/image, with QEMU's own MTP device as the camera, and the ways an outside party
# reaches it: the serial port (kernel and systemd messages, and lines the photo_worker stand-in
# writes to the kernel log; a person at the bench types there too), the virtio console (a root
# shell on the test image), QEMU's monitor (QMP), and QEMU's trace of the camera's MTP
# operations, which shows from outside what the box asked of the camera.
import ctypes
import json
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time

from figures import FIGURES

TREE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CORES = 2
MEMORY_MIB = 1024
# Bounds of the waits: generous, for a machine emulated instruction by instruction on 2 cores.
BOOT_BOUND = 600
COMMAND_BOUND = 120


def qemu_command(image, work, camera, interactive=False, stick=None):
    """The QEMU command line of the board; its disk is a copy-on-write layer over the image
    in WORK (made when missing, kept across boots so that a second boot finds the first's
    files)."""
    layer = os.path.join(work, "disk.qcow2")
    if not os.path.exists(layer):
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b",
                        os.path.join(image, "disk.img"), layer], check=True)
    command = [
        "qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-smp", str(CORES),
        "-m", str(MEMORY_MIB), "-nic", "none", "-no-reboot",
        "-kernel", os.path.join(image, "vmlinuz"),
        "-initrd", os.path.join(image, "initrd.img"),
        "-append", "root=/dev/vda rw console=ttyAMA0 printk.devkmsg=on",
        "-drive", f"if=none,id=root,file={layer},format=qcow2",
        "-device", "virtio-blk-device,drive=root",
        # The camera's events reach the guest only behind an EHCI controller.
        "-device", "usb-ehci,id=ehci",
        "-device", camera_device(camera),
    ]
    if stick:
        command += ["-drive", f"if=none,id=stick,file={stick},format=raw"]
    if interactive:
        # One terminal for the serial port, the root shell and QEMU's monitor: Ctrl-A C
        # passes from one to the next, Ctrl-A X ends QEMU.
        return command + [
            "-display", "none", "-chardev", "stdio,id=term,mux=on,signal=off",
            "-serial", "chardev:term", "-mon", "chardev=term,mode=readline",
            "-device", "virtio-serial-device", "-device", "virtconsole,chardev=term"]
    # The serial port is a socket that a test may type on, and everything the board writes
    # there goes to serial.log, whether a test is connected or not.
    return command + [
        "-display", "none", "-monitor", "none",
        "-chardev", f"socket,id=serial,path={os.path.join(work, 'serial.sock')},server=on,"
        f"wait=off,logfile={os.path.join(work, 'serial.log')}",
        "-serial", "chardev:serial",
        "-chardev", f"socket,id=shell,path={os.path.join(work, 'shell.sock')},server=on,wait=off",
        "-device", "virtio-serial-device", "-device", "virtconsole,chardev=shell",
        "-qmp", f"unix:{os.path.join(work, 'qmp.sock')},server=on,wait=off",
        "-D", os.path.join(work, "trace.log"), "-trace", "usb_mtp_op_*",
    ]


def camera_device(camera):
    # readonly: nothing in the guest may delete the host's pictures.
    return f"usb-mtp,id=camera,bus=ehci.0,rootdir={camera},readonly=on,desc=board camera"


PR_SET_PDEATHSIG = 1


def die_with_parent():
    """QEMU dies with the test run, however the run ends (a timeout's kill included)."""
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class BoardError(AssertionError):
    pass


class Board:
    """One run of QEMU. Every method that waits does so for a sign from the board, within a
    bound; stop() ends QEMU whatever state it is in."""

    def __init__(self, image, work, camera, stick=None):
        self.image, self.work, self.camera, self.stick = image, work, camera, stick
        self.process = None
        self.lines = []  # (host monotonic time, serial line)
        self.lines_lock = threading.Lock()
        self.qmp = self.shell = None
        self.shell_buffer = b""
        self.command_count = 0

    # --- start and end -----------------------------------------------------------------
    def start(self):
        for name in ("serial.log", "serial.sock", "shell.sock", "qmp.sock", "trace.log"):
            path = os.path.join(self.work, name)
            if os.path.exists(path):
                os.unlink(path)
        self.lines = []
        self.started = time.monotonic()
        self.process = subprocess.Popen(
            qemu_command(self.image, self.work, self.camera, stick=self.stick),
            stdin=subprocess.DEVNULL, stdout=open(os.path.join(self.work, "qemu.out"), "ab"),
            stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=die_with_parent)
        self.qmp = self._connect("qmp.sock")
        self.qmp_file = self.qmp.makefile("rwb")
        self._qmp_read()  # greeting
        self.qmp_command("qmp_capabilities")
        self.shell = self._connect("shell.sock")
        self.shell.settimeout(0.2)
        self._follow_thread = threading.Thread(target=self._follow_serial, daemon=True)
        self._follow_thread.start()

    def _connect(self, name):
        path = os.path.join(self.work, name)
        deadline = time.monotonic() + 30
        while True:
            self.check_running()
            try:
                connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                connection.connect(path)
                return connection
            except OSError:
                connection.close()
                if time.monotonic() > deadline:
                    raise BoardError(f"QEMU opened no {name}")
                time.sleep(0.05)

    def check_running(self):
        """Fails with QEMU's last words once it has ended."""
        if self.process.poll() is not None:
            with open(os.path.join(self.work, "qemu.out"), "rb") as out:
                raise BoardError("QEMU ended: " + out.read()[-2000:].decode(errors="replace"))

    def _follow_serial(self):
        path = os.path.join(self.work, "serial.log")
        process = self.process
        while not os.path.exists(path) and process.poll() is None:
            time.sleep(0.02)
        with open(path, "rb") as log:
            partial = b""
            while True:
                data = log.read()
                if data:
                    partial += data
                    *whole, partial = partial.split(b"\n")
                    now = time.monotonic()
                    with self.lines_lock:
                        self.lines += [(now, line.decode(errors="replace").rstrip("\r"))
                                       for line in whole]
                elif process.poll() is not None:
                    return
                else:
                    time.sleep(0.01)

    def stop(self):
        """Ends QEMU at once (also the power cut) and closes the connections."""
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        if self.process:
            self.process.wait()
        for connection in (self.qmp, self.shell):
            if connection:
                connection.close()
        self.qmp = self.shell = None

    def power_off(self):
        """A clean shutdown: systemd stops everything and the kernel powers the machine off.
        The seconds it took. The test console's shell must end when it is stopped: one that
        ignores the stop signal holds every shutdown until systemd's stop time-out, which
        systemd shows on the serial port as a stop job running."""
        started = time.monotonic()
        self.send("systemctl poweroff")
        try:
            self.process.wait(timeout=BOOT_BOUND)
        except subprocess.TimeoutExpired:
            raise BoardError("the board did not power off")
        finally:
            self.stop()
        seconds = time.monotonic() - started
        self._follow_thread.join(timeout=10)
        with self.lines_lock:
            held = [line for stamp, line in self.lines
                    if stamp >= started and "Job board-console.service/stop running" in line]
        if held:
            raise BoardError(f"the test console held the shutdown ({seconds:.0f} s): "
                             f"{held[-1]}")
        FIGURES.setdefault("clean shutdowns, poweroff to QEMU's end (s)", []).append(
            round(seconds, 1))
        return seconds

    # --- serial port ------------------------------------------------------------------------
    def wait_serial(self, pattern, since=0.0, bound=BOOT_BOUND):
        """The host time of the first serial line after SINCE that matches PATTERN."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            with self.lines_lock:
                for stamp, line in self.lines:
                    if stamp >= since and regex.search(line):
                        return stamp, line
            self.check_running()
            time.sleep(0.02)
        raise BoardError(f"no serial line matched {pattern!r} within {bound} s")

    def serial_text(self):
        with self.lines_lock:
            return "\n".join(line for _, line in self.lines)

    # --- root shell -------------------------------------------------------------------------
    def send(self, command):
        self.shell.sendall(command.encode() + b"\n")

    def run(self, command, bound=COMMAND_BOUND, check=True):
        """Runs COMMAND in the board's root shell; its output and exit status. The end marker
        is printed by printf from its parts, so the shell's echo of the command never
        matches it."""
        self.command_count += 1
        number = self.command_count
        marker = re.compile(rb"@@end %d (\d+)@@" % number)
        self.send(f"{command}\nprintf '@@end %d %d@@\\n' {number} $?")
        deadline = time.monotonic() + bound
        while True:
            found = marker.search(self.shell_buffer)
            if found:
                output = self.shell_buffer[:found.start()]
                self.shell_buffer = self.shell_buffer[found.end():]
                status = int(found.group(1))
                text = output.decode(errors="replace").replace("\r", "")
                # Drop the shell's echo of the command lines, if the terminal still echoes.
                echoed = command.splitlines() + [f"printf '@@end %d %d@@\\n' {number} $?"]
                kept = [line for line in text.split("\n") if line.strip() not in echoed]
                text = "\n".join(kept).strip("\n")
                if check and status != 0:
                    raise BoardError(f"{command!r} ended with {status}: {text}")
                return text if check else (status, text)
            if time.monotonic() > deadline:
                raise BoardError(f"no answer to {command!r} within {bound} s")
            self.check_running()
            try:
                data = self.shell.recv(65536)
                if not data:
                    raise BoardError("the board's console closed")
                self.shell_buffer += data
            except socket.timeout:
                pass

    def wait_shell(self, bound=BOOT_BOUND):
        """Waits until the board's root shell answers: the console unit announces the shell
        on the serial port, and the shell then runs a command."""
        self.wait_serial(r"board-console: root shell on hvc0", bound=bound)
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            try:
                self.run("stty -echo 2>/dev/null; true", bound=10)
                return
            except (BoardError, OSError):
                self.check_running()
                self.shell_buffer = b""
        raise BoardError(f"the board's shell did not answer within {bound} s")

    def wait_for(self, command, expected, bound=COMMAND_BOUND, pause=0.25):
        """Asks the board COMMAND until its output matches EXPECTED (a regex); the output."""
        regex = re.compile(expected)
        deadline = time.monotonic() + bound
        last = None
        while time.monotonic() < deadline:
            status, last = self.run(command, check=False)
            if status == 0 and regex.search(last):
                return last
            time.sleep(pause)
        raise BoardError(f"{command!r} never gave {expected!r} within {bound} s; last: {last!r}")

    def serial_connection(self):
        """A connection to the serial port, to type on it as a person at the bench would. The
        caller closes it soon: while it is open, QEMU waits for it to read what the board
        writes there."""
        connection = self._connect("serial.sock")
        connection.settimeout(0.2)
        return connection

    # --- QEMU's monitor ---------------------------------------------------------------------
    def _qmp_read(self):
        while True:
            line = self.qmp_file.readline()
            if not line:
                raise BoardError("QMP closed")
            reply = json.loads(line)
            if "event" not in reply:
                return reply

    def qmp_command(self, name, **arguments):
        self.qmp_file.write(json.dumps({"execute": name, "arguments": arguments}).encode() +
                            b"\n")
        self.qmp_file.flush()
        reply = self._qmp_read()
        if "error" in reply:
            raise BoardError(f"QMP {name}: {reply['error']}")
        return reply.get("return")

    def disk_writes(self):
        """Bytes and operations written to the board's disk since QEMU started, as QEMU counts
        them: nothing in the guest is asked."""
        for device in self.qmp_command("query-blockstats"):
            if device.get("device") == "root":
                stats = device["stats"]
                return stats["wr_bytes"], stats["wr_operations"]
        raise BoardError("QEMU reports no disk named root")

    # --- QEMU's trace of the camera ---------------------------------------------------------
    def camera_operations(self):
        """The MTP operations the board has asked of the camera so far, oldest first, by
        QEMU's trace event names (open_session, get_object_info, get_object ...)."""
        try:
            with open(os.path.join(self.work, "trace.log"), errors="replace") as trace:
                return re.findall(r"usb_mtp_op_(\w+)", trace.read())
        except FileNotFoundError:
            return []


def read_until(connection, pattern, bound=COMMAND_BOUND):
    """Reads a terminal connection until its text matches PATTERN; the text read. Fails with
    the text read when nothing matched within BOUND seconds."""
    regex = re.compile(pattern)
    deadline = time.monotonic() + bound
    text = ""
    while time.monotonic() < deadline:
        try:
            data = connection.recv(65536)
        except socket.timeout:
            continue
        if not data:
            break
        text += data.decode(errors="replace")
        if regex.search(text):
            return text
    raise BoardError(f"the terminal never showed {pattern!r} within {bound} s; it showed "
                     f"{text[-500:]!r}")


def rename_in(camera, source_bytes, name):
    """Puts a picture into the camera's folder the way QEMU's MTP device needs it: written
    outside the folder, then renamed in, since QEMU announces a file as soon as it is created
    and a file still being written would be downloaded cut."""
    staging = os.path.join(os.path.dirname(camera), "camera-staging")
    os.makedirs(staging, exist_ok=True)
    path = os.path.join(staging, name)
    with open(path, "wb") as out:
        out.write(source_bytes)
    started = time.monotonic()
    os.rename(path, os.path.join(camera, name))
    return started


def stick_image(folder, path, size_mib=64):
    """A USB stick image: an MBR with one FAT partition (the kernel's /dev/sda1) holding the
    content of FOLDER, made without mounting anything."""
    offset_sectors = 2048
    total = size_mib * 1024 * 1024
    partition = os.path.join(os.path.dirname(path), "stick-partition.img")
    if os.path.exists(partition):
        os.unlink(partition)
    subprocess.run(["mkfs.vfat", "-C", "-n", "BOXSTICK", partition,
                    str((total - offset_sectors * 512) // 1024)], check=True,
                   stdout=subprocess.DEVNULL)
    entries = sorted(os.listdir(folder))
    if entries:
        subprocess.run(["mcopy", "-s", "-p", "-i", partition] +
                       [os.path.join(folder, entry) for entry in entries] + ["::"], check=True)
    sectors = (total // 512) - offset_sectors
    mbr = bytearray(512)
    # One primary partition, type 0x0c (FAT32 with LBA), from sector 2048 to the end.
    mbr[446:462] = struct.pack("<B3sB3sII", 0, b"\xff\xff\xff", 0x0C, b"\xff\xff\xff",
                               offset_sectors, sectors)
    mbr[510:512] = b"\x55\xaa"
    with open(path, "wb") as out:
        out.write(mbr)
        out.seek(offset_sectors * 512)
        with open(partition, "rb") as data:
            while chunk := data.read(1 << 20):
                out.write(chunk)
        out.truncate(total)
    os.unlink(partition)


def read_disk_files(work, paths):
    """Reads files from the board's disk after it has stopped: the copy-on-write layer is
    flattened into a raw disk and each file is dumped with debugfs, nothing mounted. A
    missing file gives None."""
    raw = os.path.join(work, "disk-after.raw")
    subprocess.run(["qemu-img", "convert", "-O", "raw", os.path.join(work, "disk.qcow2"), raw],
                   check=True)
    try:
        check = subprocess.run(["e2fsck", "-fn", raw], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
        files = {}
        for path in paths:
            dump = os.path.join(work, "dumped")
            if os.path.exists(dump):
                os.unlink(dump)
            subprocess.run(["debugfs", "-R", f"dump -p {path} {dump}", raw],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if os.path.exists(dump):
                with open(dump, "rb") as data:
                    files[path] = data.read()
            else:
                files[path] = None
        return check.returncode, check.stdout, files
    finally:
        os.unlink(raw)


def list_disk_dir(work, path):
    raw = os.path.join(work, "disk-list.raw")
    subprocess.run(["qemu-img", "convert", "-O", "raw", os.path.join(work, "disk.qcow2"), raw],
                   check=True)
    try:
        result = subprocess.run(["debugfs", "-R", f"ls -p {path}", raw], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        names = []
        for line in result.stdout.splitlines():
            fields = line.strip("/").split("/")
            if len(fields) >= 5 and fields[4] not in (".", ".."):
                names.append(fields[4])
        return names
    finally:
        os.unlink(raw)
