"""The box on the emulated board, one boot: the boot itself, the picture pipeline from QEMU's
MTP camera to photo_worker, the camera unplugged and plugged in again, and a USB stick; the
board is then shut down and the stick's copies are read from its disk."""

import hashlib
import os
import re
import subprocess
import time

import pytest

from board import TREE, BoardError, read_disk_files, rename_in, stick_image
from figures import FIGURES

PROGRAMS = ["main", "cam_pull", "warden", "monitor", "age_purge", "clockset", "stick_load"]
SESSION = "/brivane2/shoot 1"
# (width, size): every scale argument once, up to a 25 MiB picture.
PICTURES = [(2000, 48 * 1024, "1/1"), (3000, 1 << 20, "1/2"), (6000, 6 << 20, "1/3"),
            (7000, 25 << 20, "1/4")]
WPA_SETTINGS = b"network={\n  ssid=\"box test\"\n  psk=\"not a secret\"\n}\n"
NETWORK_SCRIPT = b"ifconfig wlan0 192.0.2.77 netmask 255.255.255.0 up\n"


@pytest.fixture(scope="module")
def stick(board_build, tmp_path_factory):
    """The stick the tree's stick_image script lays out, with the board's programs and both
    net_setup files, as a disk image with one FAT partition."""
    folder = tmp_path_factory.mktemp("stick")
    content = folder / "content"
    (folder / "wpa_supplicant.conf").write_bytes(WPA_SETTINGS)
    (folder / "netconfig.brv").write_bytes(NETWORK_SCRIPT)
    programs = "|".join(os.path.join(board_build, "bin", name) for name in PROGRAMS)
    subprocess.run(["cmake", f"-DSTICK_DIR={content}", f"-DPROGRAMS={programs}",
                    f"-DWPA_SUPPLICANT={folder / 'wpa_supplicant.conf'}",
                    f"-DNETCONFIG={folder / 'netconfig.brv'}",
                    "-P", os.path.join(TREE, "cmake", "stick_image.cmake")], check=True)
    image = str(folder / "stick.img")
    stick_image(str(content), image)
    return str(content), image


@pytest.fixture(scope="module")
def box(board_run, stick):
    run = board_run(stick=stick[1])
    board = run.boot()
    board.wait_shell()
    board.wait_for("cat /ramfs/campull.log", r"^100$", bound=600)
    FIGURES["boot to status 100 (s)"] = round(time.monotonic() - board.started, 1)
    timing = board.wait_for("systemd-analyze time", r"Startup finished in")
    FIGURES["systemd: " + timing.splitlines()[0].split("Startup finished in ", 1)[-1]] = ""
    run.board = board
    yield run
    run.stop()


def peak_memory(board):
    """VmHWM in KiB of each running program of the box."""
    peaks = {}
    for name in PROGRAMS:
        status, pids = board.run(f"pidof /home/work/{name}.brv", check=False)
        for pid in pids.split():
            text = board.run(f"grep VmHWM /proc/{pid}/status || true")
            if text:
                peaks[name] = max(peaks.get(name, 0), int(text.split()[1]))
    return peaks


def test_boot_mounts_ramfs_and_starts_every_program(box):
    board = box.board
    ramfs = board.run("findmnt -n -o FSTYPE,OPTIONS /ramfs")
    assert ramfs.startswith("tmpfs"), ramfs
    assert "mode=755" in ramfs.split()[1].split(","), ramfs
    # A quarter of the board's memory.
    memory = int(board.run("grep MemTotal /proc/meminfo").split()[1])
    size = int(board.run("df -k --output=size /ramfs").split()[-1])
    assert abs(size - memory / 4) < memory / 100, (size, memory)
    warden = board.run("pidof /home/work/warden.brv").split()
    assert len(warden) == 1
    unit = board.run(f"ps -o unit= -p {warden[0]}").strip()
    assert board.run(f"systemctl is-active {unit}") == "active"
    assert board.run("systemctl show -p ActiveState ramfs.mount") == "ActiveState=active"
    listed = [line for line in board.run("cat /home/work/startconfig.brv").splitlines()
              if line.startswith("/")]
    assert listed, "the start list names no program"
    for path in listed:
        pids = board.run(f"pidof {path}", check=False)[1].split()
        assert len(pids) == 1, f"{path}: {pids}"
        parent = board.run(f"ps -o ppid= -p {pids[0]}").strip()
        assert parent == warden[0], f"{path} is not warden's child"
    assert board.run("cat /ramfs/campull.log") == "100"
    # What libgphoto2 found on the bus: QEMU's MTP device, not a double of ours.
    assert "QEMU" in board.run("cat /ramfs/campull_self.log")
    FIGURES.update({f"VmHWM after boot, {name} (KiB)": kib
                    for name, kib in peak_memory(board).items()})


def deliver(board, camera, make_jpeg, tmp_path, width, size, name, session=SESSION):
    """Renames one picture into the camera's folder; the time to photo_worker's start, the
    name the box gave it, and the bytes."""
    data = make_jpeg(width, 1000, size, str(tmp_path / name))
    since = rename_in(camera, data, name)
    stamp, line = board.wait_serial(r"photo_worker: start ", since=since, bound=300)
    picture = line.split("photo_worker: start ", 1)[1].strip()
    board.wait_for(f"ls '{session}/origin/{picture}.args'", picture, bound=300)
    return stamp - since, picture, data


def worker_arguments(board, picture, session=SESSION):
    lines = board.run(f"cat '{session}/origin/{picture}.args'").split("\n")
    return int(lines[0]), lines[1:]


def test_pictures_reach_photo_worker_whole(box, make_jpeg, tmp_path):
    board = box.board
    board.run(f"mkdir '{SESSION}'")
    # main has taken the new session when it opens the monitor's disk checks.
    board.wait_for("ls /ramfs/start_monitor", "start_monitor")
    for number, (width, size, scale) in enumerate(PICTURES):
        seconds, picture, data = deliver(board, box.camera, make_jpeg, tmp_path, width, size,
                                         f"IMG_{number:04d}.JPG")
        assert re.fullmatch(r"\d{10}\d{3}\.jpg", picture), picture
        count, arguments = worker_arguments(board, picture)
        assert count == 5
        assert arguments == [scale, f"/ramfs/pic_data/{picture}", f"{SESSION}/thumbnail",
                             picture, f"{SESSION}/origin"]
        copied = board.run(f"sha256sum '{SESSION}/origin/{picture}'").split()[0]
        assert copied == hashlib.sha256(data).hexdigest(), f"{picture} is not the original"
        FIGURES[f"rename to photo_worker, {size >> 10} KiB picture (s)"] = round(seconds, 2)
    # photo_worker took every picture out of the inbox, as the real one does: /ramfs is RAM.
    assert board.run("ls -A /ramfs/pic_data") == ""
    small = FIGURES[f"rename to photo_worker, {PICTURES[0][1] >> 10} KiB picture (s)"]
    large = FIGURES[f"rename to photo_worker, {PICTURES[-1][1] >> 10} KiB picture (s)"]
    FIGURES["rate over the emulated USB bus (MiB/s)"] = round(
        (PICTURES[-1][1] - PICTURES[0][1]) / (1 << 20) / (large - small), 1)
    FIGURES.update({f"VmHWM after the pictures, {name} (KiB)": kib
                    for name, kib in peak_memory(board).items()})


def camera_opens(board):
    """How many times cam_pull has opened the camera: each open logs the camera's summary."""
    return int(board.run("grep -c '^Model:' /ramfs/campull_self.log || true") or 0)


def test_unplugged_camera_ends_cam_pull_and_warden_brings_it_back(box, make_jpeg, tmp_path):
    board = box.board
    old = board.run("pidof /home/work/cam_pull.brv")
    opened = camera_opens(board)
    starts = int(board.run("grep -c 'fork /home/work/cam_pull.brv ok' /ramfs/startup.log"))
    board.qmp_command("device_del", id="camera")
    board.wait_for(f"kill -0 {old} 2>/dev/null || echo ended", "ended")
    board.wait_for("grep -c 'fork /home/work/cam_pull.brv ok' /ramfs/startup.log",
                   rf"^([{starts + 1}-9]|\d\d+)$")
    board.qmp_command("device_add", driver="usb-mtp", id="camera", bus="ehci.0",
                      rootdir=box.camera, readonly=True, desc="board camera")
    board.wait_for("grep -c '^Model:' /ramfs/campull_self.log", rf"^{opened + 1}$", bound=300)
    assert board.run("cat /ramfs/campull.log") == "100"
    new = board.run("pidof /home/work/cam_pull.brv")
    assert new != old
    _, picture, data = deliver(board, box.camera, make_jpeg, tmp_path, 2000, 200 * 1024,
                               "IMG_0100.JPG")
    copied = board.run(f"sha256sum '{SESSION}/origin/{picture}'").split()[0]
    assert copied == hashlib.sha256(data).hexdigest()


def test_stick_is_copied_whole(box, stick):
    board = box.board
    content, _ = stick
    # stick_load looks for /dev/sda1 once, 2 seconds after it sees the stick, and not again
    # until the stick is put in anew. On a first insertion udev loads the disk driver only once
    # the stick's SCSI device is found; under the emulator on 2 loaded host cores that took 4
    # seconds, and the partition came 6 seconds after the USB storage driver had bound the
    # stick. A board's own CPU loads a module in milliseconds: the drivers are loaded here
    # first, so that the case measures the box, not the emulator's module loading.
    board.run("modprobe -a usb-storage uas sd_mod")
    plugged = time.monotonic()
    board.qmp_command("device_add", driver="usb-storage", id="stick-device", bus="ehci.0",
                      drive="stick")
    # The kernel's own sign that the stick is in: its first partition's device.
    board.wait_for("ls /dev/sda1", r"/dev/sda1", bound=300)
    # Debian's arm64 kernel keeps no SCSI entries in /proc: there stick_load sees the stick as
    # the interface bound to the USB storage driver in sysfs.
    board.wait_for("cat /home/work/setup.log", r"copy time is", bound=300)
    FIGURES["stick plugged in to its copies made (s)"] = round(time.monotonic() - plugged, 1)
    assert board.run("findmnt -n /media", check=False)[0] != 0, "the stick stayed mounted"
    board.power_off()
    wanted = {f"/home/work/install/{name}.brv": f"install/{name}.brv" for name in PROGRAMS}
    wanted["/home/work/netconfig.brv"] = "net_setup/netconfig.brv"
    wanted["/etc/wpa_supplicant/wpa_supplicant.conf"] = "net_setup/wpa_supplicant.conf"
    fsck, report, files = read_disk_files(box.folder, list(wanted))
    assert fsck == 0, report
    for path, source in wanted.items():
        with open(os.path.join(content, source), "rb") as original:
            assert files[path] == original.read(), f"{path} is not the stick's {source}"
