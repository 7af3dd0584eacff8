"""stick_load in the device root: /proc/scsi/usb-storage appears and vanishes as the test
plugs and pulls a stick, /dev/sda1 is a plain file, and recording stand-ins for mount,
umount and sync lay the stick's content (/stick) into /media and clear it again."""

import calendar
import os
import re
import shutil
import signal
import socket
import time

import pytest

from device import arrivals, signal_stream, wait_for
from signing import sign_if_keyed

FAST = "+0 x10"  # 3-second polls and the 2-second settle in tenths
STICK = "/stick"
SETUP_LOG = "/home/work/setup.log"

WPA_LINE = "cp -f /media/net_setup/wpa_supplicant.conf /etc/wpa_supplicant\n"
NETCONFIG_LINE = "cp -f /media/net_setup/netconfig.brv /home/work/netconfig.brv\n"
COPY_TIME = re.compile(r"copy time is (\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})\n\n")

WPA_SETTINGS = 'network={\n\tssid="box"\n\tpsk="secret passphrase"\n}\n'
NET_SCRIPT = "#192.168.10.20\nifconfig wlan0 192.168.10.20\n"


def install_line(name):
    return f"copy /media/install/{name} to /home/work/install\n"


@pytest.fixture
def box(device):
    device.install("stick_load")
    device.path("/etc/wpa_supplicant").mkdir()
    device.path(STICK).mkdir()
    device.stub("mount", script=f"cp -a {STICK}/. \"$2\"/\n")
    device.stub("umount", script="find \"$1\" -mindepth 1 -delete\n")
    device.stub("sync")
    return device


def lay_stick(device, files):
    """Replaces the stick's content: {path on the stick: (content, mode)}."""
    shutil.rmtree(device.path(STICK))
    device.path(STICK).mkdir()
    for name, (content, mode) in files.items():
        device.write(f"{STICK}/{name}", content, mode)
    sign_if_keyed(device, STICK)


def plug(device, partition=True):
    if partition:
        device.write("/dev/sda1", "")
    device.write("/proc/scsi/usb-storage/1", "")


def pull(device):
    shutil.rmtree(device.path("/proc/scsi/usb-storage"))
    if device.exists("/dev/sda1"):
        device.path("/dev/sda1").unlink()


# A kernel without SCSI entries in /proc (no /proc/scsi at all) shows a stick only as an
# interface bound to the USB storage driver in sysfs.
USB_STORAGE_DRIVER = "/sys/bus/usb/drivers/usb-storage"


# A USB 3 stick that speaks UAS is bound to this driver instead, on either kernel.
UAS_DRIVER = "/sys/bus/usb/drivers/uas"


def load_driver(device, driver):
    """The driver's sysfs folder with the files of its own, nothing bound yet."""
    for name in ("bind", "unbind", "uevent", "new_id", "remove_id"):
        device.write(f"{driver}/{name}", "")


def plug_sysfs(device, driver=USB_STORAGE_DRIVER):
    device.write("/dev/sda1", "")
    load_driver(device, driver)
    os.symlink("../../../../devices/platform/ehci/usb1/1-1/1-1:1.0",
               device.path(f"{driver}/1-1:1.0"))


def pull_sysfs(device, driver=USB_STORAGE_DRIVER):
    device.path(f"{driver}/1-1:1.0").unlink()
    device.path("/dev/sda1").unlink()


def setup_log(device):
    return device.read(SETUP_LOG) if device.exists(SETUP_LOG) else ""


def mode(device, inner):
    return device.path(inner).stat().st_mode & 0o7777


def lines(program):
    return program.stdout().splitlines()


def wait_count(program, line, count, timeout=15):
    wait_for(lambda: lines(program).count(line) >= count, timeout,
             what=f"{count} x {line!r} from stick_load")


FULL_STICK = {
    "net_setup/wpa_supplicant.conf": (WPA_SETTINGS, 0o755),
    "net_setup/netconfig.brv": (NET_SCRIPT, 0o755),
    "install/ab.brv": ("program ab\n", 0o644),
    "install/main.brv": (b"\x7fELF\x00\x01main", 0o755),
    "install/CAM.BRV": ("program cam\n", 0o644),
    "install/notes.txt": ("not a program\n", 0o644),
    "install/a.brv": ("name too short\n", 0o644),
}


def test_stick_in_at_start_is_installed_in_the_first_turn(box):
    lay_stick(box, FULL_STICK)
    plug(box)
    before = time.time()
    program = box.start("/box/stick_load", faketime=FAST)
    wait_for(lambda: box.calls("sync"), what="sync")

    out = lines(program)
    installs = sorted(line for line in out if line.startswith("log_out:copy /media/install/"))
    assert installs == sorted("log_out:" + install_line(n).rstrip("\n")
                              for n in ("ab.brv", "main.brv", "CAM.BRV"))
    assert [line for line in out if line not in installs] == [
        "log_out:stick_load started",
        "usb disk inserted",
        "mount /dev/sda1 /media",
        "log_out:" + WPA_LINE.rstrip("\n"),
        "log_out:" + NETCONFIG_LINE.rstrip("\n"),
        "umount /media",
        out[-2],
        "",
    ]
    assert out[-2].startswith("log_out:copy time is ")

    log = box.read(SETUP_LOG)
    head = "stick_load started\n" + WPA_LINE + NETCONFIG_LINE
    assert log.startswith(head)
    body = log[len(head):]
    staged_lines = body.splitlines(keepends=True)[:3]
    assert sorted(staged_lines) == sorted(install_line(n) for n in ("ab.brv", "main.brv", "CAM.BRV"))
    stamp = COPY_TIME.fullmatch(body[sum(len(line) for line in staged_lines):])
    assert stamp, body
    # The box has no zone file, so ctime's local time is UTC; faketime runs it ten times fast.
    stamped = calendar.timegm(time.strptime(stamp.group(1), "%a %b %d %H:%M:%S %Y"))
    assert before - 2 <= stamped <= time.time() + 120

    [mount] = box.calls("mount")
    [umount] = box.calls("umount")
    [sync] = box.calls("sync")
    assert mount.args == ["/dev/sda1", "/media"]
    assert umount.args == ["/media"]
    assert sync.args == []
    assert mount.monotonic_ns < umount.monotonic_ns < sync.monotonic_ns

    assert box.read("/etc/wpa_supplicant/wpa_supplicant.conf") == WPA_SETTINGS
    assert mode(box, "/etc/wpa_supplicant/wpa_supplicant.conf") == 0o600  # holds the passphrase
    assert box.read("/home/work/netconfig.brv") == NET_SCRIPT
    assert mode(box, "/home/work/netconfig.brv") == 0o755
    staged = sorted(p.name for p in box.path("/home/work/install").iterdir())
    assert staged == ["CAM.BRV", "ab.brv", "main.brv"]
    assert mode(box, "/home/work/install") == 0o755
    for name in staged:
        assert box.read_bytes(f"/home/work/install/{name}") == \
            box.read_bytes(f"{STICK}/install/{name}")
        assert mode(box, f"/home/work/install/{name}") == 0o755
    assert program.running()


def test_copy_time_follows_every_later_insertion_once_anything_was_copied(box):
    box.write("/home/work/install/stick_load.brv", "own staged copy")
    plug(box)  # an empty stick: nothing to copy yet
    program = box.start("/box/stick_load", faketime=FAST)
    wait_count(program, "umount /media", 1)
    assert lines(program) == [
        "log_out:stick_load started",
        "usb disk inserted",
        "mount /dev/sda1 /media",
        "/media/net_setup not exist",
        "/media/install not exist",
        "umount /media",
    ]
    assert not box.exists("/home/work/install/stick_load.brv")
    assert box.calls("sync") == []

    pull(box)
    wait_count(program, "usb disk ejected", 1)
    lay_stick(box, {"net_setup/netconfig.brv": (NET_SCRIPT, 0o755)})
    plug(box)
    wait_for(lambda: len(box.calls("sync")) == 1, what="sync after the copy")

    pull(box)
    wait_count(program, "usb disk ejected", 2)
    lay_stick(box, {})
    plug(box)
    wait_for(lambda: len(box.calls("sync")) == 2, what="sync after a stick with nothing to copy")

    log = box.read(SETUP_LOG)
    assert log.startswith("stick_load started\n" + NETCONFIG_LINE)
    assert len(COPY_TIME.findall(log)) == 2
    assert COPY_TIME.sub("", log[len("stick_load started\n" + NETCONFIG_LINE):]) == ""
    out = lines(program)
    assert out.count("mount /dev/sda1 /media") == 3
    assert out.count("umount /media") == 3
    assert out.count("/media/install not exist") == 3
    assert out.count("/media/net_setup not exist") == 2
    assert out[:2] == ["log_out:stick_load started", "usb disk inserted"]
    assert len(box.calls("mount")) == len(box.calls("umount")) == 3


def test_kernel_without_scsi_proc_entries_shows_the_stick_in_sysfs(box):
    assert not box.exists("/proc/scsi")
    lay_stick(box, {"net_setup/netconfig.brv": (NET_SCRIPT, 0o755),
                    "install/ab.brv": ("program ab\n", 0o644)})
    program = box.start("/box/stick_load", faketime=FAST)
    wait_for(lambda: "log_out:stick_load started" in lines(program), what="stick_load's start")
    # the driver is loaded and lists its own files, but nothing is bound yet
    for name in ("bind", "unbind", "uevent"):
        box.write(f"{USB_STORAGE_DRIVER}/{name}", "")
    time.sleep(1.5)  # five turns at this speed
    assert "usb disk inserted" not in lines(program)

    plug_sysfs(box)
    wait_for(lambda: len(box.calls("sync")) == 1, what="sync after the copy")
    assert box.read("/home/work/netconfig.brv") == NET_SCRIPT
    assert box.read("/home/work/install/ab.brv") == "program ab\n"
    pull_sysfs(box)
    wait_count(program, "usb disk ejected", 1)
    plug_sysfs(box)
    wait_for(lambda: len(box.calls("sync")) == 2, what="sync after the second insertion")
    out = lines(program)
    assert out.count("usb disk inserted") == 2
    assert out.count("mount /dev/sda1 /media") == 2
    assert [line for line in out if "ejected" in line] == ["usb disk ejected"]


@pytest.mark.parametrize("scsi_proc", [True, False], ids=["kernel-with-scsi-proc", "without"])
def test_usb3_stick_bound_to_uas_is_seen_on_either_kernel(box, scsi_proc):
    if scsi_proc:  # SCSI entries in /proc, but uas makes no folder there
        box.path("/proc/scsi").mkdir()
    lay_stick(box, {"install/ab.brv": ("program ab\n", 0o644)})
    load_driver(box, USB_STORAGE_DRIVER)
    program = box.start("/box/stick_load", faketime=FAST)
    wait_for(lambda: "log_out:stick_load started" in lines(program), what="stick_load's start")

    plug_sysfs(box, UAS_DRIVER)
    wait_for(lambda: len(box.calls("sync")) == 1, what="sync after the copy")
    assert box.read("/home/work/install/ab.brv") == "program ab\n"
    pull_sysfs(box, UAS_DRIVER)
    wait_count(program, "usb disk ejected", 1)
    assert lines(program).count("usb disk inserted") == 1
    assert len(box.calls("mount")) == 1


def test_missing_partition_is_not_tried_again_until_the_stick_is_plugged_anew(box):
    plug(box, partition=False)
    program = box.start("/box/stick_load", faketime=FAST)
    wait_for(lambda: "/dev/sda1 not exist\n" in setup_log(box), what="missing partition")
    box.write("/dev/sda1", "")
    time.sleep(1.5)  # five turns at this speed
    assert box.calls("mount") == []
    assert box.read(SETUP_LOG) == "stick_load started\n/dev/sda1 not exist\n"
    assert "mount /dev/sda1 /media" not in lines(program)

    shutil.rmtree(box.path("/proc/scsi/usb-storage"))
    wait_count(program, "usb disk ejected", 1)
    plug(box)
    wait_count(program, "umount /media", 1)
    assert len(box.calls("mount")) == 1
    assert lines(program) == [
        "log_out:stick_load started",
        "usb disk inserted",
        "log_out:/dev/sda1 not exist",
        "usb disk ejected",
        "usb disk inserted",
        "mount /dev/sda1 /media",
        "/media/net_setup not exist",
        "/media/install not exist",
        "umount /media",
    ]


def test_failed_mount_finds_neither_folder_and_still_unmounts(box):
    box.stub("mount", script="exit 32\n")
    lay_stick(box, FULL_STICK)
    plug(box)
    program = box.start("/box/stick_load", faketime=FAST)
    wait_count(program, "umount /media", 1)
    assert lines(program)[2:] == [
        "mount /dev/sda1 /media",
        "/media/net_setup not exist",
        "/media/install not exist",
        "umount /media",
    ]
    assert len(box.calls("umount")) == 1
    assert box.read(SETUP_LOG) == "stick_load started\n"
    assert not box.exists("/home/work/install")
    assert not box.exists("/home/work/netconfig.brv")


@pytest.mark.parametrize("plain, executable, copied_line", [
    ("wpa_supplicant.conf", "netconfig.brv", NETCONFIG_LINE),
    ("netconfig.brv", "wpa_supplicant.conf", WPA_LINE),
])
def test_settings_file_without_execute_permission_is_not_copied(box, plain, executable,
                                                                copied_line):
    lay_stick(box, {f"net_setup/{plain}": ("plain\n", 0o644),
                    f"net_setup/{executable}": ("executable\n", 0o755)})
    plug(box)
    program = box.start("/box/stick_load", faketime=FAST)
    wait_for(lambda: box.calls("sync"), what="sync")
    destinations = {"wpa_supplicant.conf": "/etc/wpa_supplicant/wpa_supplicant.conf",
                    "netconfig.brv": "/home/work/netconfig.brv"}
    assert not box.exists(destinations[plain])
    assert box.read(destinations[executable]) == "executable\n"
    log = box.read(SETUP_LOG)
    assert log.startswith("stick_load started\n" + copied_line)
    assert COPY_TIME.fullmatch(log[len("stick_load started\n" + copied_line):])
    assert "/media/net_setup not exist" not in lines(program)


WPA_TARGET = "/etc/wpa_supplicant/wpa_supplicant.conf"
NETCONFIG_TARGET = "/home/work/netconfig.brv"
OLD_SCRIPT = "ifconfig wlan0 192.0.2.1\n"


def padded(text, size):
    """`text` followed by comment lines up to `size` bytes."""
    line = "#" + "x" * 63 + "\n"
    return text + line * ((size - len(text)) // len(line))


def observe(device, inner):
    """(size, mode) of the entry at `inner`, or None while there is none."""
    try:
        st = os.lstat(device.path(inner))
    except FileNotFoundError:
        return None
    return st.st_size, st.st_mode & 0o7777


def temporary_files(device):
    return [p.name for folder in ("/home/work", "/etc/wpa_supplicant")
            for p in device.path(folder).iterdir() if p.name.startswith(".stick_load.")]


def test_settings_files_show_up_only_whole_and_with_their_final_mode(box):
    # Large enough that a copy in place would be seen half written, and before its mode.
    wpa = padded(WPA_SETTINGS, 4 << 20)
    script = padded(NET_SCRIPT, 4 << 20)
    box.write(NETCONFIG_TARGET, OLD_SCRIPT, 0o755)
    lay_stick(box, {"net_setup/wpa_supplicant.conf": (wpa, 0o755),
                    "net_setup/netconfig.brv": (script, 0o755)})
    plug(box)
    box.start("/box/stick_load", faketime=FAST)

    seen = {WPA_TARGET: set(), NETCONFIG_TARGET: set()}
    synced = box.path("/rec/sync.rec")
    deadline = time.monotonic() + 30
    while not synced.exists():
        assert time.monotonic() < deadline, "timed out waiting for sync"
        for target, states in seen.items():
            states.add(observe(box, target))
    assert seen[NETCONFIG_TARGET] >= {(len(OLD_SCRIPT), 0o755)}, "watched from before the copy"
    assert seen[WPA_TARGET] <= {None, (len(wpa), 0o600)}
    assert seen[NETCONFIG_TARGET] <= {(len(OLD_SCRIPT), 0o755), (len(script), 0o755)}
    assert box.read(WPA_TARGET) == wpa
    assert box.read(NETCONFIG_TARGET) == script
    assert temporary_files(box) == []


def test_failed_settings_copy_leaves_nothing_under_the_target_name(box):
    """Writes beyond 32 KiB fail, as on a full disk; the settings are larger."""
    box.stub("mount")  # the stick's files lie in /media already
    box.stub("umount")
    box.write(NETCONFIG_TARGET, OLD_SCRIPT, 0o755)
    box.write("/media/net_setup/wpa_supplicant.conf", padded(WPA_SETTINGS, 64 << 10), 0o755)
    box.write("/media/net_setup/netconfig.brv", padded(NET_SCRIPT, 64 << 10), 0o755)
    sign_if_keyed(box, "/media")
    plug(box)
    program = box.start(["/bin/sh", "-c", "trap '' XFSZ; ulimit -f 64; exec /box/stick_load"],
                        faketime=FAST, name="stick_load")
    wait_for(lambda: box.calls("sync"), what="sync")

    assert not box.exists(WPA_TARGET)
    assert box.read(NETCONFIG_TARGET) == OLD_SCRIPT
    assert mode(box, NETCONFIG_TARGET) == 0o755
    assert temporary_files(box) == []
    # A failed copy is logged like any other.
    log = box.read(SETUP_LOG)
    assert log.startswith("stick_load started\n" + WPA_LINE + NETCONFIG_LINE)
    assert COPY_TIME.fullmatch(log[len("stick_load started\n" + WPA_LINE + NETCONFIG_LINE):])
    assert program.running()


SETTINGS = {"wpa_supplicant.conf": (WPA_TARGET, WPA_LINE),
            "netconfig.brv": (NETCONFIG_TARGET, NETCONFIG_LINE)}


@pytest.mark.parametrize("kind", ["fifo", "link"])
@pytest.mark.parametrize("name", sorted(SETTINGS))
def test_settings_file_that_is_no_regular_file_counts_as_missing(box, name, kind):
    """A FIFO would block the copy for ever; a link would bring in what it names, here a
    script of the stick's own."""
    [other] = set(SETTINGS) - {name}
    box.write(NETCONFIG_TARGET, OLD_SCRIPT, 0o755)
    lay_stick(box, {f"net_setup/{other}": ("the other one\n", 0o755),
                    "net_setup/elsewhere": ("linked\n", 0o755)})
    entry = box.path(f"{STICK}/net_setup/{name}")
    if kind == "fifo":
        os.mkfifo(entry, 0o755)
    else:
        os.symlink("elsewhere", entry)
    plug(box)
    program = box.start("/box/stick_load", faketime=FAST)
    # sync comes last, after the copy-time line that the unmount's console line precedes.
    wait_for(lambda: box.calls("sync"), what="sync")

    target, line = SETTINGS[name]
    other_target, other_line = SETTINGS[other]
    assert box.read(other_target) == "the other one\n"
    expected = OLD_SCRIPT if target == NETCONFIG_TARGET else None
    assert (box.read(target) if box.exists(target) else None) == expected
    log = box.read(SETUP_LOG)
    assert log.startswith("stick_load started\n" + other_line)
    assert COPY_TIME.fullmatch(log[len("stick_load started\n" + other_line):])

    # The next stick still goes through.
    pull(box)
    wait_count(program, "usb disk ejected", 1)
    lay_stick(box, {f"net_setup/{name}": ("regular\n", 0o755)})
    plug(box)
    wait_count(program, "umount /media", 2)
    assert box.read(target) == "regular\n"
    assert mode(box, target) == (0o600 if target == WPA_TARGET else 0o755)
    assert box.read(SETUP_LOG).count(line) == 1


def bind_socket(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as bound:
        bound.bind(str(path))  # the socket's entry stays once it is closed


@pytest.mark.parametrize("kind", ["fifo", "socket", "folder", "missing-folder"])
def test_settings_link_to_what_is_no_regular_file_keeps_it(box, kind):
    """A link to /dev/null is a usual way to blank the settings; neither the node it names
    nor its mode may change, and the copy, which has nowhere to go, counts for nothing.
    (A FIFO and a socket stand for the device here: the root's /dev/null is the host's.)"""
    box.path("/data").mkdir()
    node = box.path("/data/node")
    if kind == "fifo":
        os.mkfifo(node, 0o666)
    elif kind == "socket":
        bind_socket(node)
        node.chmod(0o666)
    elif kind == "folder":
        node.mkdir(0o755)
    before = None if kind == "missing-folder" else os.lstat(node)
    target = "../../data/node" if kind != "missing-folder" else "../../nowhere/wpa.conf"
    os.symlink(target, box.path(WPA_TARGET))
    lay_stick(box, {"net_setup/wpa_supplicant.conf": (WPA_SETTINGS, 0o755)})
    plug(box)
    program = box.start("/box/stick_load", faketime=FAST)
    wait_count(program, "umount /media", 1)
    pull(box)  # a later turn: the insertion's turn, copy time and sync included, is over
    wait_count(program, "usb disk ejected", 1)

    assert os.readlink(box.path(WPA_TARGET)) == target
    if before is None:
        assert not box.exists("/nowhere")
    else:
        after = os.lstat(node)
        assert (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode)
    assert sorted(p.name for p in box.path("/data").iterdir()) == \
        ([] if before is None else ["node"])
    assert temporary_files(box) == []
    # Logged as any failed copy, but nothing was copied: no copy time, no sync.
    assert box.read(SETUP_LOG) == "stick_load started\n" + WPA_LINE
    assert box.calls("sync") == []


def test_upgrade_flag_ends_the_program_once_the_turn_is_done(box):
    lay_stick(box, {"install/ab.brv": ("program ab\n", 0o644)})
    plug(box)
    box.write("/ramfs/upgrade_now", "#!/bin/sh\n", 0o755)
    program = box.start("/box/stick_load", faketime=FAST)
    assert program.wait(30) == 0
    # The insertion of that turn was carried out in full before the end.
    out = lines(program)
    assert out[-3] == "umount /media"
    assert out[-2].startswith("log_out:copy time is ") and out[-1] == ""
    assert len(box.calls("sync")) == 1
    assert box.read("/home/work/install/ab.brv") == "program ab\n"


def test_upgrade_flag_found_while_waiting_for_a_stick(box):
    program = box.start("/box/stick_load", faketime=FAST)
    program.wait_output("stick_load started")
    assert program.running()
    box.write("/ramfs/upgrade_now", "#!/bin/sh\n", 0o755)
    assert program.wait(30) == 0
    assert lines(program) == ["log_out:stick_load started"]
    assert box.calls("mount") == []


def test_settings_behind_a_link_go_to_the_file_it_names_and_the_link_stays(box):
    """/etc read-only with the settings a link into writable storage: the new settings
    must be what the supplicant reads through the link."""
    box.path("/data").mkdir()
    box.write("/data/wpa_supplicant.conf", "old settings\n", 0o644)
    os.symlink("../../data/wpa_supplicant.conf", box.path(WPA_TARGET))
    lay_stick(box, {"net_setup/wpa_supplicant.conf": (WPA_SETTINGS, 0o755)})
    plug(box)
    box.start("/box/stick_load", faketime=FAST)
    wait_for(lambda: box.calls("sync"), what="sync")

    assert os.readlink(box.path(WPA_TARGET)) == "../../data/wpa_supplicant.conf"
    assert box.read(WPA_TARGET) == WPA_SETTINGS
    assert mode(box, "/data/wpa_supplicant.conf") == 0o600
    assert sorted(p.name for p in box.path("/data").iterdir()) == ["wpa_supplicant.conf"]
    assert temporary_files(box) == []
    assert box.read(SETUP_LOG).startswith("stick_load started\n" + WPA_LINE)


def test_missing_settings_folder_gets_no_file_and_the_copy_is_logged(box):
    box.path("/etc/wpa_supplicant").rmdir()
    etc_before = sorted(p.name for p in box.path("/etc").iterdir())
    lay_stick(box, {"net_setup/wpa_supplicant.conf": (WPA_SETTINGS, 0o755),
                    "net_setup/netconfig.brv": (NET_SCRIPT, 0o755)})
    plug(box)
    program = box.start("/box/stick_load", faketime=FAST)
    wait_for(lambda: box.calls("sync"), what="sync")

    assert not box.exists("/etc/wpa_supplicant")
    assert sorted(p.name for p in box.path("/etc").iterdir()) == etc_before
    assert box.read(NETCONFIG_TARGET) == NET_SCRIPT
    log = box.read(SETUP_LOG)
    assert log.startswith("stick_load started\n" + WPA_LINE + NETCONFIG_LINE)
    assert program.running()


def test_temporary_file_of_a_killed_copy_is_removed_at_the_next_start(box):
    """A kill in the middle of a copy stands for a power cut: the temporary file stays, and
    the next start of stick_load clears it, and what other cut copies left beside it."""
    box.stub("mount")  # the stick's files lie in /media already
    box.stub("umount")
    box.path("/media/install").mkdir(parents=True)
    with open(box.path("/media/install/big.brv"), "wb") as big:
        big.truncate(128 << 20)  # long enough to copy that the kill lands mid-way
    sign_if_keyed(box, "/media")
    box.path("/data").mkdir()
    os.symlink("/data/wpa_supplicant.conf", box.path(WPA_TARGET))
    leftovers = ["/home/work/.stick_load.n3tCfg", "/etc/wpa_supplicant/.stick_load.Wp4abc",
                 "/data/.stick_load.lInked"]
    for leftover in leftovers:
        box.write(leftover, "cut copy", 0o600)
    kept = ["/home/work/install/.stick_load.other", "/data/notes.stick_load.abcdef"]
    for other in kept:
        box.write(other, "not a temporary file of stick_load")
    staging = box.path("/home/work/install")

    def cut_copies():
        try:
            return [n for n in os.listdir(staging) if n.startswith(".stick_load.") and
                    len(n) == len(".stick_load.XXXXXX")]
        except FileNotFoundError:
            return []

    plug(box)
    first = box.start("/box/stick_load", faketime=FAST)
    deadline = time.monotonic() + 30
    while not cut_copies():
        assert first.running() and time.monotonic() < deadline, "no copy was seen under way"
    first.signal(signal.SIGKILL)
    first.wait(10)
    [cut] = cut_copies()
    assert not box.exists("/home/work/install/big.brv")
    assert "copy /media/install/big.brv" not in setup_log(box)

    pull(box)  # nothing to copy at the next start
    second = box.start("/box/stick_load", faketime=FAST)
    second.wait_output("log_out:stick_load started")
    assert cut_copies() == []
    for leftover in leftovers:
        assert not box.exists(leftover), leftover
    for other in kept:
        assert box.exists(other), other
    assert second.running()


def test_settle_and_poll_pauses_hold_under_a_stream_of_caught_signals(box):
    """stick_load catches SIGPIPE like every program; a signal that cut its waits short
    would mount a stick before it has settled and poll the bus many times a second."""
    rate = 4
    settle, pause = 2 / rate, 3 / rate  # real seconds
    lay_stick(box, {"net_setup/other.txt": ("", 0o644)})
    program = box.start("/box/stick_load", faketime=f"+0 x{rate}")
    wait_count(program, "log_out:stick_load started", 1)
    with signal_stream(program, interval=settle / 5):
        plug(box)
        [inserted] = arrivals(program.stdout, "usb disk inserted\n", 1)
        wait_for(lambda: box.calls("umount"), what="umount")
        pull(box)
        [ejected] = arrivals(program.stdout, "usb disk ejected\n", 1)
        assert program.running()
    [mount] = box.calls("mount")
    [umount] = box.calls("umount")
    # The console is polled, so the insertion may be seen late; a cut wait gives a fifth.
    assert mount.monotonic_ns / 1e9 - inserted >= 0.6 * settle
    # The turn that saw the stick gone came a whole pause after the unmount.
    assert ejected - umount.monotonic_ns / 1e9 >= 0.8 * pause
