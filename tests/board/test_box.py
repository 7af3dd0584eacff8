"""The box on the emulated board, one boot: the boot itself, the picture pipeline from QEMU's
MTP camera to photo_worker, the camera unplugged and plugged in again, and a USB stick; the
board is then shut down and the stick's copies are read from its disk."""

import hashlib
import os
import re
import shutil
import subprocess
import time

import pytest

from board import TREE, read_disk_files, rename_in, stick_image
from figures import FIGURES
from box_packages import build_package, copy_to_board, repack, version_of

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


def wait_ended(board, pid):
    board.wait_for(f"kill -0 {pid} 2>/dev/null || echo ended", "ended")


def test_unplugged_camera_ends_cam_pull_and_warden_brings_it_back(box, make_jpeg, tmp_path):
    board = box.board
    old = board.run("pidof /home/work/cam_pull.brv")
    opened = camera_opens(board)
    starts = int(board.run("grep -c 'fork /home/work/cam_pull.brv ok' /ramfs/startup.log"))
    board.qmp_command("device_del", id="camera")
    wait_ended(board, old)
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


def serial_starts(board, since):
    """The pictures photo_worker started for since host time `since`, from the serial port."""
    with board.lines_lock:
        return [line.split("photo_worker: start ", 1)[1].strip()
                for stamp, line in board.lines
                if stamp >= since and "photo_worker: start " in line]


def test_an_unplug_mid_download_hands_on_no_prefix_and_the_whole_picture_follows(
        box, make_jpeg, tmp_path):
    """The camera pulled out while cam_pull downloads a 25 MiB picture: what came is removed,
    not handed on; once the camera is back, the run warden started catches the whole picture
    up, and photo_worker gets it once."""
    board = box.board
    creates = int(board.run("grep -c '^create /ramfs/' /ramfs/campull_self.log || true") or 0)
    opened = camera_opens(board)
    data = make_jpeg(7000, 1000, 25 << 20, str(tmp_path / "IMG_0200.JPG"))
    since = rename_in(box.camera, data, "IMG_0200.JPG")
    board.wait_for("grep -c '^create /ramfs/' /ramfs/campull_self.log", rf"^{creates + 1}$",
                   pause=0.05)
    board.qmp_command("device_del", id="camera")
    board.wait_for("grep -c '^Download failed ' /ramfs/campull_self.log", r"^[1-9]", bound=300)
    assert serial_starts(board, since) == [], "a part of the picture was handed on"
    board.qmp_command("device_add", driver="usb-mtp", id="camera", bus="ehci.0",
                      rootdir=box.camera, readonly=True, desc="board camera")
    board.wait_for("grep -c '^Model:' /ramfs/campull_self.log", rf"^{opened + 1}$", bound=300)
    stamp, line = board.wait_serial(r"photo_worker: start ", since=since, bound=300)
    picture = line.split("photo_worker: start ", 1)[1].strip()
    board.wait_for(f"ls '{SESSION}/origin/{picture}.args'", picture, bound=300)
    FIGURES["unplug mid-download of 25 MiB to the whole picture handed on after the replug "
            "(s)"] = round(stamp - since, 1)
    copied = board.run(f"sha256sum '{SESSION}/origin/{picture}'").split()[0]
    assert copied == hashlib.sha256(data).hexdigest(), "the picture handed on is not whole"
    log = board.run("cat /ramfs/campull_self.log")
    assert re.search(r"catch-up: \S*/IMG_0200\.JPG was not fetched", log), log[-2000:]
    # Once: cam_pull takes what the camera says in order, so a second fetch of the picture
    # would reach photo_worker before the next picture does; main handed on no broken file.
    _, following, _ = deliver(board, box.camera, make_jpeg, tmp_path, 2000, 64 * 1024,
                              "IMG_0201.JPG")
    assert serial_starts(board, since) == [picture, following]
    assert "bad jpg file" not in board.run("cat /ramfs/main_self.log")


# --- The box left alone: its tools, an OOM kill, a crashed warden, unattended upgrades ------

UNIT_CGROUP = "/sys/fs/cgroup/system.slice/box.service"


def start_list(board):
    return [line for line in board.run("cat /home/work/startconfig.brv").splitlines()
            if line.startswith("/")]


def unit_processes(board):
    """{pid: (parent pid, command line)} of every process in box.service's control group."""
    text = board.run(f"for pid in $(cat {UNIT_CGROUP}/cgroup.procs 2>/dev/null); do "
                     "ps -o pid=,ppid=,args= -p $pid; done; true")
    return {pid: (ppid, args) for pid, ppid, args in
            (line.split(None, 2) for line in text.splitlines())}


def one_box(board):
    """The pids of the unit's main process and of the box's programs, once the unit runs one
    warden (its main process, or the main process's child) and that warden each program of
    its start list, once, as its child; the box's programs (started without arguments) run
    nowhere else. Short-lived children (main's shell commands, photo_worker) are left out."""
    processes = unit_processes(board)
    main_process = board.run("systemctl show -p MainPID --value box.service")
    programs = sorted(args for _, args in processes.values()
                      if re.fullmatch(r"/home/work/\S+\.brv", args))
    assert programs == sorted(start_list(board) + ["/home/work/warden.brv"]), processes
    warden = next(pid for pid, (_, args) in processes.items()
                  if args == "/home/work/warden.brv")
    assert main_process in (warden, processes[warden][0]), processes
    assert all(parent == warden for parent, args in processes.values()
               if args in start_list(board)), processes
    running = board.run("pidof " + " ".join(f"/home/work/{p}.brv" for p in PROGRAMS),
                        check=False)[1].split()
    assert sorted(running) == sorted(pid for pid, (_, args) in processes.items()
                                     if args in programs), (running, processes)
    return {pid for pid, (_, args) in processes.items() if args in programs} | {main_process}


def wait_for_one_box(board, bound=300):
    deadline = time.monotonic() + bound
    while True:
        try:
            return one_box(board)
        except AssertionError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.5)


def journal_count(board, text):
    return int(board.run(f"journalctl -u box.service -o cat | grep -c '{text}' || true") or 0)


def test_the_box_has_its_tools_and_sets_no_address_of_its_own(box):
    board = box.board
    # What the programs run (clockset's hwclock, a network script's ifconfig, stick_load's
    # mount) comes with the package's dependencies.
    for tool in ("hwclock", "ifconfig", "mount", "umount"):
        board.run(f"command -v {tool}")
    # No network script until a stick or the integrator brings one, so monitor keeps no
    # address: it logs the one it keeps at its start.
    assert board.run("ls /home/work/netconfig.brv", check=False)[0] != 0
    assert "config_ip" not in board.run("cat /ramfs/monitor.log 2>/dev/null || true")
    # How much of the system the unit's sandbox leaves in the box's reach, by systemd's rating.
    rating = board.run("systemd-analyze security box.service | tail -n 1")
    FIGURES["systemd-analyze security box.service"] = re.search(
        r"box\.service: (\S+ \S+)", rating).group(1)


HUNGRY_WORKER = """#!/bin/sh
# A photo_worker run that takes memory until the kernel's OOM killer ends it.
x=0123456789abcdef
while :; do x=$x$x; done
"""


def new_session(board, session):
    """Makes a session directory and waits until main has taken it (its log line)."""
    board.run(f"mkdir '{session}'")
    board.wait_for(f"grep -c -x -F 'new session dir = {session}/thumbnail' "
                   "/ramfs/main_self.log || true", r"^[1-9]")


def test_an_oom_kill_ends_one_photo_worker_run_and_the_box_goes_on(box, make_jpeg, tmp_path):
    board = box.board
    session = "/brivane2/memory"
    new_session(board, session)
    before = one_box(board)
    kills = journal_count(board, "killed by the OOM killer")
    board.run("cp -p /home/work/photo_worker.brv /root/photo_worker.kept && "
              f"cat >/home/work/.photo_worker <<'END_OF_SCRIPT'\n{HUNGRY_WORKER}END_OF_SCRIPT\n"
              "chmod 0755 /home/work/.photo_worker && "
              "mv /home/work/.photo_worker /home/work/photo_worker.brv")
    try:
        # The unit may take what it holds and 48 MiB more: the hungry run runs out first.
        board.run("systemctl set-property --runtime box.service MemoryMax="
                  f"$(( $(cat {UNIT_CGROUP}/memory.current) + 48 * 1048576 ))")
        data = make_jpeg(2000, 1000, 64 * 1024, str(tmp_path / "IMG_0300.JPG"))
        since = rename_in(box.camera, data, "IMG_0300.JPG")
        board.wait_serial(r"Killed process \d+ \(photo_worker\.br\)", since=since, bound=300)
        # systemd's own note that it has taken the kill in: with the default policy it stops
        # the unit at that moment.
        board.wait_for("journalctl -u box.service -o cat | grep -c 'killed by the OOM killer'",
                       rf"^{kills + 1}$")
    finally:
        board.run("systemctl set-property --runtime box.service MemoryMax=infinity; "
                  "mv /root/photo_worker.kept /home/work/photo_worker.brv")
    assert sorted(board.run("systemctl show -p ActiveState -p Result box.service").split()) == \
        ["ActiveState=active", "Result=success"]
    assert one_box(board) == before
    _, picture, data = deliver(board, box.camera, make_jpeg, tmp_path, 2000, 100 * 1024,
                               "IMG_0301.JPG", session=session)
    copied = board.run(f"sha256sum '{session}/origin/{picture}'").split()[0]
    assert copied == hashlib.sha256(data).hexdigest()


def test_a_warden_killed_by_a_signal_gives_way_to_a_fresh_box(box):
    board = box.board
    before = one_box(board)
    opened = camera_opens(board)
    said = journal_count(board, "box: warden ended by signal 11; restarting box.service")
    warden = board.run("pidof /home/work/warden.brv")
    killed = time.monotonic()
    board.run(f"kill -SEGV {warden}")
    # Until warden has died the old box is still whole.
    wait_ended(board, warden)
    # The unit's restart ends what the old warden left; a fresh warden starts its list.
    after = wait_for_one_box(board)
    FIGURES["warden killed to a fresh box (s)"] = round(time.monotonic() - killed, 1)
    assert not after & before, "a process of the old box runs on"
    board.wait_for("journalctl -u box.service -o cat | "
                   "grep -c 'box: warden ended by signal 11; restarting box.service'",
                   rf"^{said + 1}$")
    board.wait_for("grep -c '^Model:' /ramfs/campull_self.log", rf"^{opened + 1}$", bound=300)


PROBING_UPGRADE = """#!/bin/sh
# An upgrade script that only ends the box. Inside the unit, first, what the box's programs
# run: hwclock as clockset does, date as main does for current_time, ifconfig as a network
# script does.
{
  hwclock -w; echo "hwclock $?"
  date -s "$(date -R)" >/dev/null; echo "date $?"
  ifconfig lo 127.0.0.1 up; echo "ifconfig $?"
} >/ramfs/upgrade.out 2>&1
while pidof /home/work/warden.brv >/dev/null; do sleep 0.2; done
rm -f /ramfs/upgrade_now
kill $(pidof /home/work/main.brv /home/work/cam_pull.brv /home/work/clockset.brv \\
  /home/work/monitor.brv /home/work/stick_load.brv)
"""


def test_a_warden_ended_at_the_upgrade_flag_is_not_started_again(box):
    board = box.board
    one_box(board)
    # Written beside and renamed in: main runs the script as soon as its name appears.
    board.run(f"cat >/ramfs/.upgrade_now <<'END_OF_SCRIPT'\n{PROBING_UPGRADE}END_OF_SCRIPT\n"
              "chmod 0755 /ramfs/.upgrade_now && mv /ramfs/.upgrade_now /ramfs/upgrade_now")
    # Once the box's last process has ended the unit is inactive, or on its way back if the
    # service manager restarts it.
    state = board.wait_for("systemctl show -p ActiveState -p SubState -p NRestarts box.service",
                           r"ActiveState=(inactive|failed|activating)|NRestarts=[1-9]",
                           bound=300)
    assert sorted(state.split()) == ["ActiveState=inactive", "NRestarts=0", "SubState=dead"]
    assert board.run("pidof /home/work/warden.brv", check=False)[0] != 0
    assert board.run("cat /ramfs/upgrade.out").splitlines() == [
        "hwclock 0", "date 0", "ifconfig 0"]
    opened = camera_opens(board)
    board.run("systemctl start box.service")
    wait_for_one_box(board)
    board.wait_for("grep -c '^Model:' /ramfs/campull_self.log", rf"^{opened + 1}$", bound=300)


def reverse_default_start_list(tree):
    """A later release's default start list: the same daemons in another order."""
    path = tree / "usr/share/box/startconfig.brv"
    path.write_text("".join(reversed(path.read_text().splitlines(keepends=True))))


@pytest.fixture(scope="module")
def later_packages(board_build, request, tmp_path_factory):
    """Packages later than the image's: one with a changed default start list, one whose
    warden is the native build's (a program for another machine), a good one after it."""
    out = tmp_path_factory.mktemp("packages")
    built = build_package(board_build, out)
    version = version_of(built)
    wrong = os.path.join(os.path.abspath(request.config.getoption("--host-build-dir")),
                         "bin", "warden")
    with open(wrong, "rb") as program:
        assert program.read(20)[18:20] != b"\xb7\x00", "the native build is arm64's"

    def wrong_warden(tree):
        shutil.copy(wrong, tree / "home/work/warden.brv")

    return {"changed": repack(built, out, f"{version}+1", reverse_default_start_list),
            "broken": repack(built, out, f"{version}+2", wrong_warden),
            "mended": repack(built, out, f"{version}+3", reverse_default_start_list)}


def install(board, deb):
    """apt-get's exit status and words for a package installed as docs/package.md tells an
    integrator: non-interactively, standard input no terminal."""
    path = copy_to_board(board, deb)
    return board.run(f"cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y "
                     f"./{os.path.basename(path)} </dev/null", bound=600, check=False)


INTEGRATORS_FILES = ["/home/work/startconfig.brv", "/home/work/netconfig.brv",
                     "/home/work/photo_worker.brv", "/home/work/install/extra.brv"]


def integrators_files(board):
    """The checksum of each of the integrator's files and of every picture."""
    listing = board.run(f"sha256sum {' '.join(INTEGRATORS_FILES)} && "
                        "find /brivane2 -type f -exec sha256sum {} +")
    return dict(reversed(line.split(None, 1)) for line in listing.splitlines())


def test_an_unattended_upgrade_runs_the_new_version_and_keeps_the_integrators_files(
        box, later_packages):
    board = box.board
    # The integrator's start list (the daemons in an order of their own), network script,
    # photo_worker (the stand-in) and a staged file that no program takes.
    listed = start_list(board)
    board.run("printf '%s\\n' " + " ".join(listed[1:] + listed[:1]) +
              " >/home/work/startconfig.brv")
    board.run("echo 'ifconfig wlan0 192.0.2.77 netmask 255.255.255.0 up' "
              ">/home/work/netconfig.brv && chmod 0755 /home/work/netconfig.brv && "
              "echo notes of the integrator >/home/work/install/extra.brv")
    kept = integrators_files(board)
    before = one_box(board)
    opened = camera_opens(board)
    deb = later_packages["changed"]
    started = time.monotonic()
    status, said = install(board, deb)
    FIGURES["apt-get install of a later package (s)"] = round(
        time.monotonic() - started, 1)
    assert status == 0, said
    assert "Configuration file" not in said and "conffile" not in said, said
    assert board.run("dpkg-query -W -f '${Status} ${Version}' box") == \
        f"install ok installed {version_of(deb)}"
    after = wait_for_one_box(board)
    assert not after & before, "a process of the old version runs on"
    assert integrators_files(board) == kept
    assert start_list(board) == listed[1:] + listed[:1]
    assert board.run("cat /usr/share/box/startconfig.brv").splitlines() == listed[::-1]
    board.wait_for("grep -c '^Model:' /ramfs/campull_self.log", rf"^{opened + 1}$", bound=300)


def test_an_upgrade_whose_warden_cannot_run_keeps_pictures_and_settings_until_mended(
        box, later_packages):
    board = box.board
    kept = integrators_files(board)
    status, said = install(board, later_packages["broken"])
    # What the integrator sees: apt and dpkg succeed (a service that does not start leaves
    # its package configured, as Debian's do), and the unit has failed, saying why.
    assert status == 0, said
    assert f"Setting up box ({version_of(later_packages['broken'])})" in said, said
    state = board.wait_for("systemctl show -p ActiveState -p Result box.service",
                           r"ActiveState=failed")
    assert "Result=exit-code" in state, state
    journal = board.run("journalctl -u box.service -o cat -n 30")
    assert "/home/work/warden.brv: Exec format error" in journal, journal
    assert "box.service: Main process exited, code=exited, status=126/n/a" in journal, journal
    assert board.run("pidof " + " ".join(f"/home/work/{p}.brv" for p in PROGRAMS),
                     check=False)[0] != 0, "a program of the box runs on"
    assert integrators_files(board) == kept
    # A good package brings the box back, with the same files.
    opened = camera_opens(board)
    status, said = install(board, later_packages["mended"])
    assert status == 0, said
    wait_for_one_box(board)
    assert integrators_files(board) == kept
    board.wait_for("grep -c '^Model:' /ramfs/campull_self.log", rf"^{opened + 1}$", bound=300)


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
