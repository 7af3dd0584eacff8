"""The image that ships, booted once without the test layer, as an integrator flashes it: the
box runs on QEMU's camera, no console offers a shell, the idle box comes to leave its disk
alone, and, read from the disk after the boot, no account has an empty password and nothing is
set to listen. The board is reached only from outside: its terminals, QEMU's counts of the disk's
writes and its trace of the camera's operations, and the disk."""

import os
import re
import shutil
import socket
import subprocess
import time

import pytest

from board import BoardError, read_until, rename_in
from figures import FIGURES

# The quiet window the idle box must reach: cam_pull reports a camera wait that timed out
# about once a second, and a journal on the disk wrote in every 10 seconds of it. The boot's
# own writes (each file's first read since the image was made, the machine id, the random
# seed) reach the disk over the first two minutes, as the kernel writes dirty data back after
# 30 seconds.
QUIET_SECONDS = 20
QUIET_BOUND = 300
# Services that boot starts beside systemd's and udev's own units: none opens a network
# socket. A new one fails the case until it is looked at and added here.
OTHER_BOOT_SERVICES = {
    "box.service",  # the box: warden and the programs of its start list
    # the box's wireless supplicant, wanted by wlan0's device when there is one (here none):
    # its sockets are netlink and packet sockets, and its control socket, when its settings
    # name one, a path
    "box-supplicant.service",
    "e2scrub_reap.service",  # e2fsprogs: removes snapshots a failed file system check left
}
# systemd's own network services, which its package carries but must not start here.
NETWORK_SERVICES = {"systemd-networkd.service", "systemd-networkd.socket",
                    "systemd-resolved.service"}
# Socket units listen on the file system (a path), in the abstract namespace (@) or on netlink;
# a port or an address would be a network listener.
LOCAL_LISTEN = re.compile(r"^(/|@)")


@pytest.fixture(scope="module")
def shipped(board_run, shipping_image_dir):
    run = board_run(image=shipping_image_dir)
    run.boot()
    yield run
    run.stop()


def wait_camera_operation(board, name, count, bound):
    """Waits until QEMU's trace shows the board's COUNT-th request NAME to the camera."""
    deadline = time.monotonic() + bound
    while board.camera_operations().count(name) < count:
        if time.monotonic() > deadline:
            raise BoardError(f"the board asked the camera for {name} fewer than {count} "
                             f"times within {bound} s: {board.camera_operations()}")
        board.check_running()
        time.sleep(0.2)


def test_box_opens_the_camera_and_downloads_a_picture(shipped, make_jpeg, tmp_path):
    board = shipped.board
    # cam_pull opens the camera (a PTP session, in which libgphoto2 lists the camera's files)
    # and reads its summary (the device's information a second time) before it waits for the
    # camera's events: a picture added before that would be listed, not announced.
    wait_camera_operation(board, "open_session", 1, bound=600)
    wait_camera_operation(board, "get_device_info", 2, bound=300)
    FIGURES["shipping image: QEMU started to the camera opened (s)"] = round(
        time.monotonic() - board.started, 1)
    FIGURES["shipping image: written to the disk by then (KiB)"] = board.disk_writes()[0] >> 10
    downloads = board.camera_operations().count("get_object")
    data = make_jpeg(2000, 1000, 200 * 1024, str(tmp_path / "IMG_0001.JPG"))
    rename_in(shipped.camera, data, "IMG_0001.JPG")
    wait_camera_operation(board, "get_object", downloads + 1, bound=300)


# Typed at a prompt: a shell would print the marker from its parts, a login prompt takes the
# line for a user name and asks for a password.
PROBE = "printf '@@%s@@\\n' shell"


def log_in(connection, name, password):
    """Gives NAME and PASSWORD at a login prompt; what the terminal showed up to the next
    prompt."""
    connection.sendall(name.encode() + b"\r")
    shown = read_until(connection, r"Password: ")
    connection.sendall(password.encode() + b"\r")
    return shown + read_until(connection, r"login: ", bound=300)


def drain(connection):
    """What a terminal connection has shown that was not read yet."""
    text = b""
    while True:
        try:
            data = connection.recv(65536)
        except socket.timeout:
            return text.decode(errors="replace")
        if not data:
            return text.decode(errors="replace")
        text += data


def test_no_console_offers_a_shell(shipped):
    board = shipped.board
    # The virtio console first: the image starts nothing on it (systemd's login prompt for a
    # virtual machine's console is set up only for a console present when systemd looks, and
    # this one comes with its driver, later). The probe is typed there, then the serial port's
    # exchange below takes seconds, in which a shell on the virtio console would have answered.
    board.shell.sendall(b"\r" + PROBE.encode() + b"\r")
    serial = board.serial_connection()
    try:
        # Enter shows the serial port's login prompt again, whatever came before.
        serial.sendall(b"\r")
        read_until(serial, r"login: ", bound=300)
        shown = log_in(serial, PROBE, "") + log_in(serial, "root", "")
    finally:
        serial.close()
    assert "@@shell@@" not in shown, shown
    # Both names refused, root with an empty password too.
    assert shown.count("Login incorrect") == 2, shown
    console = drain(board.shell)
    assert "@@shell@@" not in console, console


def test_idle_box_reaches_a_state_that_writes_nothing_to_the_disk(shipped):
    board = shipped.board
    # The box is idle once the camera is open and the picture is in: cam_pull waits for the
    # camera's next event and times out once a second.
    wait_camera_operation(board, "get_object", 1, bound=300)
    idle = time.monotonic()
    # QEMU's counts once a second; quiet once they stand where they stood QUIET_SECONDS ago.
    samples = [(idle, board.disk_writes())]
    while True:
        now, counts = samples[-1]
        earlier = [sample for stamp, sample in samples if stamp <= now - QUIET_SECONDS]
        if earlier and earlier[-1] == counts:
            break
        assert now - idle < QUIET_BOUND, (
            f"no {QUIET_SECONDS} s without a write to the disk in {QUIET_BOUND} s of idling; "
            f"(bytes, writes) written since then: {counts[0] - samples[0][1][0]}, "
            f"{counts[1] - samples[0][1][1]}")
        time.sleep(1)
        samples.append((time.monotonic(), board.disk_writes()))
    FIGURES["shipping image: idle to a quiet disk (s)"] = round(time.monotonic() - idle, 1)


def unit_settings(path):
    """Every (section, key, value) of a unit file, in order: a key may come more than once."""
    settings, section = [], None
    with open(path, errors="replace") as unit:
        for line in unit.read().splitlines():
            line = line.strip()
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
            elif "=" in line and not line.startswith(("#", ";")):
                key, value = line.split("=", 1)
                settings.append((section, key.strip(), value.strip()))
    return settings


def enabled_units(root):
    """Every unit that a .wants or .requires folder of the image pulls in at boot: name and
    the file of the unit (None if masked or missing)."""
    units = {}
    for base in ("etc/systemd/system", "lib/systemd/system"):
        for folder in sorted(os.listdir(os.path.join(root, base))):
            if not folder.endswith((".wants", ".requires")):
                continue
            for name in os.listdir(os.path.join(root, base, folder)):
                units[name] = unit_file(root, name)
    return units


def unit_file(root, name):
    """The file of unit NAME in the image (its template's, for an instance), links followed
    inside the image; None when it is masked or missing."""
    for candidate in (name, re.sub(r"@[^.]+\.", "@.", name)):
        for base in ("etc/systemd/system", "lib/systemd/system"):
            path = os.path.join(root, base, candidate)
            while os.path.islink(path):
                link = os.readlink(path)
                if link == "/dev/null":
                    return None
                path = os.path.join(root, link.lstrip("/")) if link.startswith("/") else \
                    os.path.join(os.path.dirname(path), link)
            if os.path.isfile(path):
                return path
    return None


def system_units(root):
    """The names of the units that systemd's and udev's packages install."""
    names = set()
    for package in ("systemd", "udev"):
        with open(os.path.join(root, "var", "lib", "dpkg", "info", package + ".list")) as files:
            names |= {os.path.basename(line) for line in files.read().splitlines()
                      if "/systemd/system/" in line}
    return names


def test_disk_after_the_boot(shipped, tmp_path):
    """Read after a power cut (the image has no shell to shut it down with): the journal of
    the file system is replayed into a copy of the disk first."""
    board = shipped.board
    board.stop()
    raw = str(tmp_path / "disk.raw")
    subprocess.run(["qemu-img", "convert", "-O", "raw",
                    os.path.join(shipped.folder, "disk.qcow2"), raw], check=True)
    subprocess.run(["e2fsck", "-E", "journal_only", "-y", raw], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    root = str(tmp_path / "root")
    for path in ("/etc/shadow", "/etc/systemd/system", "/lib/systemd/system", "/home/work",
                 "/var/log", "/var/lib/dpkg/info/systemd.list", "/var/lib/dpkg/info/udev.list",
                 "/usr/share/doc/box"):
        target = os.path.join(root, os.path.dirname(path).lstrip("/"))
        os.makedirs(target, exist_ok=True)
        subprocess.run(["debugfs", "-R", f"rdump {path} {target}", raw],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    os.unlink(raw)

    # No account has an empty password.
    with open(os.path.join(root, "etc", "shadow")) as shadow:
        accounts = [line.split(":") for line in shadow.read().splitlines() if line]
    assert accounts and all(fields[1] != "" for fields in accounts), accounts

    # Nothing is set to listen: every socket unit that boot pulls in listens on the file
    # system or netlink, and every service started at boot is one of the known set.
    units = enabled_units(root)
    sockets = {name: path for name, path in units.items() if name.endswith(".socket")}
    assert sockets, "boot pulls in no socket at all: the units were not read"
    for name, path in sockets.items():
        if path is None:
            continue
        for section, key, value in unit_settings(path):
            if section == "Socket" and key in ("ListenStream", "ListenDatagram",
                                               "ListenSequentialPacket"):
                assert LOCAL_LISTEN.match(value), f"{name} listens on {value}"
    services = {name for name, path in units.items()
                if path is not None and name.endswith(".service")}
    own = system_units(root)
    assert own, "the file lists of systemd and udev were not read"
    assert not services & NETWORK_SERVICES, sorted(services & NETWORK_SERVICES)
    others = {name for name in services if re.sub(r"@[^.]+\.", "@.", name) not in own}
    assert others <= OTHER_BOOT_SERVICES, sorted(others - OTHER_BOOT_SERVICES)
    # The box's unit is among them, and no login prompt is set up on the virtual terminals.
    assert units.get("box.service"), sorted(units)
    terminals = [name for name, path in units.items()
                 if name.startswith(("getty@", "getty-static", "autovt@")) and path]
    assert terminals == [], terminals

    # The box's units name their documents, which the image keeps.
    for unit in ("box.service", "ramfs.mount", "box-supplicant.service"):
        documents = [word for section, key, value in unit_settings(unit_file(root, unit))
                     if (section, key) == ("Unit", "Documentation") for word in value.split()]
        assert documents, f"{unit} names no document"
        for document in documents:
            if document.startswith("file:"):
                path = os.path.join(root, document[len("file:"):].lstrip("/"))
                assert os.path.isfile(path), f"{unit} names {document}, which is not there"

    # The box ran: stick_load notes each start in its setup log, the one log on the disk.
    with open(os.path.join(root, "home", "work", "setup.log")) as setup:
        assert "stick_load started" in setup.read()
    # The journal was kept in RAM: none is on the disk.
    journal = os.path.join(root, "var", "log", "journal")
    kept = [name for _, _, names in os.walk(journal) for name in names] \
        if os.path.isdir(journal) else []
    assert kept == [], kept
    shutil.rmtree(root)
