"""The device simulator (tools/sim/simulate.py) run as a person runs it, without a terminal:
pictures go from the virtual camera through warden's programs to the photo_worker stand-in,
the outside world's actions (camera out and in, a stick, an upgrade) reach the box, and
Ctrl-C ends it all with no process left."""

import math
import os
import re
import signal
import struct
import subprocess
from pathlib import Path

import pytest

from cameras import CAMERAS
from device import ends_with_parent, wait_for

SOURCE = Path(__file__).resolve().parents[2]
SIMULATE = SOURCE / "tools" / "sim" / "simulate.py"
PROGRAMS = ["main", "cam_pull", "warden", "monitor", "age_purge", "clockset", "stick_load"]
DAEMONS = ["main", "cam_pull", "monitor", "clockset", "stick_load"]


def jpeg_size(data):
    """(width, height) from a JPEG's frame header."""
    pos = 2
    while pos < len(data):
        marker, length = data[pos + 1], struct.unpack(">H", data[pos + 2:pos + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[pos + 5:pos + 9])
            return width, height
        pos += 2 + length
    raise AssertionError("no frame header")


def thumbnail_width(width, scale):
    """libjpeg scales while decoding in eighths: the smallest M/8 not below 1/N."""
    eighths = math.ceil(8 / int(scale.split("/")[1]))
    return math.ceil(width * eighths / 8)


class Simulator:
    def __init__(self, build_dir, work, camera=None, options=()):
        self.out_path = work.parent / "simulator.out"
        self.work = work
        self.camera = CAMERAS[camera or "ptp"]  # the simulator's default
        chosen = ["--camera", camera] if camera else []
        with open(self.out_path, "wb") as out:
            self.process = subprocess.Popen(
                ["/usr/bin/python3", "-B", str(SIMULATE), "--build-dir", build_dir, "--plain",
                 "--every", "3600", "--interval", "0.5", "--work-dir", str(work), *chosen,
                 *options],
                stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT,
                preexec_fn=ends_with_parent())  # its device root ends with it
        match = wait_for(lambda: re.search(r"\(init pid (\d+)\)", self.output()), 60,
                         what="the simulator's device root")
        self.root = Path(f"/proc/{match.group(1)}/root")

    def output(self):
        return self.out_path.read_text(errors="replace")

    def act(self, action):
        self.process.stdin.write(f"{action}\n".encode())
        self.process.stdin.flush()

    def read(self, inner):
        try:
            return (self.root / inner.lstrip("/")).read_text(errors="replace")
        except OSError:
            return ""

    def pictures(self, session, folder):
        try:
            return sorted(n for n in os.listdir(self.root / "brivane2" / session / folder)
                          if n.endswith(".jpg"))
        except OSError:
            return []

    def starts(self, daemon):
        return self.read("/ramfs/startup.log").count(f"fork /home/work/{daemon}.brv ok\n")

    def flowing(self, session, more_than=0, timeout=60):
        wait_for(lambda: len(self.pictures(session, "thumbnail")) > more_than, timeout,
                 what=f"more than {more_than} pictures processed in {session}")

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def leftovers(work):
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink(f"/proc/{entry}/root").startswith(str(work)):
                found.append(entry)
        except OSError:
            pass
    return found


def camera_names(campull_log):
    """Picture name in the inbox -> the camera file it was downloaded from."""
    names = {}
    camera_file = None
    for line in campull_log.splitlines():
        added = re.match(r"File added on the camera: (.*)$", line)
        moved = re.match(r"move /ramfs/(\S+) to /ramfs/pic_data/", line)
        if added:
            camera_file = added.group(1)
        elif moved and camera_file:
            names[moved.group(1)] = camera_file
    return names


def check_processed(sim, session):
    """Every picture handed off in `session` is the camera's file in origin, scaled in
    thumbnail by the scale argument main chose. Returns the scales used, the pictures checked
    and how many of them were compared with the camera's file (the camera deletes old ones)."""
    handed = re.findall(rf"^/home/work/photo_worker\.brv (\S+) /ramfs/pic_data/(\S+) "
                        rf"/brivane2/{session}/thumbnail \2 /brivane2/{session}/origin$",
                        sim.read("/ramfs/main_self.log"), re.M)
    downloaded = camera_names(sim.read("/ramfs/campull_self.log"))
    checked = compared = 0
    for scale, name in handed:
        origin = sim.root / "brivane2" / session / "origin" / name
        thumbnail = sim.root / "brivane2" / session / "thumbnail" / name
        # Still being processed; or cam_pull, which echoes its move line before it appends
        # it, has not logged the move yet.
        if not thumbnail.exists() or name not in downloaded:
            continue
        card_file = sim.root / sim.camera.card_file(downloaded[name]).lstrip("/")
        if card_file.exists():  # the camera makes room for new pictures
            assert origin.read_bytes() == card_file.read_bytes()
            compared += 1
        width, height = jpeg_size(origin.read_bytes())
        assert jpeg_size(thumbnail.read_bytes()) == \
            (thumbnail_width(width, scale), thumbnail_width(height, scale))
        checked += 1
    return {scale for scale, _ in handed}, checked, compared


def processed(sim, session, at_least, timeout=60):
    """check_processed once at least `at_least` pictures of `session` were checked and
    compared with the camera's file. A picture is checked once main's and cam_pull's logs
    name it, and on a busy machine photo_worker may have finished it before either logged."""
    def enough():
        scales, checked, compared = check_processed(sim, session)
        return checked >= at_least and compared >= at_least and (scales, checked, compared)
    return wait_for(enough, timeout, what=f"{at_least} pictures of {session} checked")


@pytest.fixture
def simulator(build_dir, tmp_path):
    sim = Simulator(build_dir, tmp_path / "sim")
    yield sim
    sim.kill()


def test_pictures_flow_through_the_box_and_ctrl_c_leaves_nothing(simulator, tmp_path):
    sim = simulator
    # Installed as the board keeps them, started by warden from the start list.
    for program in PROGRAMS:
        assert os.access(sim.root / "home/work" / f"{program}.brv", os.X_OK)
    wait_for(lambda: all(sim.starts(d) for d in DAEMONS), 30, what="warden starting every daemon")

    scales, _, _ = processed(sim, "session1", 4)
    assert scales == {"1/1", "1/2", "1/3", "1/4"}
    # The PTP camera, through the library's own drivers.
    assert "File added on the camera: /store_00010001/DCIM/100BOX01/" in \
        sim.read("/ramfs/campull_self.log")
    # main empties last_mv_pic before it writes the next picture's line.
    wait_for(lambda: re.fullmatch(r"session1/origin/\d+\.jpg", sim.read("/ramfs/last_mv_pic")),
             what="a picture's line in last_mv_pic")
    assert sim.read("/ramfs/main.log") == "200\n" and sim.read("/ramfs/campull.log") == "100\n"
    wait_for(lambda: "settimeofday = " in sim.read("/ramfs/clockset.log"), 30,
             what="clockset setting the clock")

    # Camera out: cam_pull ends and warden starts it again; back in, pictures flow on.
    sim.act("camera-out")
    wait_for(lambda: sim.starts("cam_pull") >= 2, 30, what="cam_pull started again")
    sim.act("camera-in")
    wait_for(lambda: "camera plugged in" in sim.output(), 10, what="the camera back")
    sim.flowing("session1", more_than=len(sim.pictures("session1", "thumbnail")) + 2)

    # A stick from the stick_image target is staged; the upgrade installs it and the box
    # starts again, each program removing its own staged copy.
    sim.act("stick-in")
    wait_for(lambda: len(os.listdir(sim.root / "home/work/install")) == len(PROGRAMS)
             if (sim.root / "home/work/install").exists() else False, 30,
             what="the stick's programs staged")
    assert "cp -f /media/net_setup/netconfig.brv /home/work/netconfig.brv\n" in \
        sim.read("/home/work/setup.log")
    sim.act("stick-out")
    wait_for(lambda: "usb disk ejected" in (tmp_path / "sim" / "out" / "warden.out").read_text(),
             15, what="stick_load seeing the stick go")
    sim.act("upgrade")
    wait_for(lambda: "boot 2:" in sim.output(), 30, what="the box started again")
    wait_for(lambda: sim.read("/ramfs/main.log") == "200\n", 30, what="main watching again")
    sim.flowing("session2", more_than=2)
    wait_for(lambda: os.listdir(sim.root / "home/work/install") == ["age_purge.brv"], 15,
             what="the staged copies removed by their programs")
    log = sim.read("/sim/upgrade.log")
    # main, started again by warden as soon as it ends, races the script for its staged copy.
    assert all(f"installed {p}.brv\n" in log for p in PROGRAMS if p != "main"), log
    assert "installed main.brv\n" in log or "no main.brv staged" in log
    check_processed(sim, "session2")

    sim.process.send_signal(signal.SIGINT)
    assert sim.process.wait(60) == 0, sim.output()[-3000:]
    assert sim.output().endswith("the box is stopped; no process of it is left\n")
    assert leftovers(tmp_path / "sim") == []
    assert not (tmp_path / "sim").exists()


def test_the_old_camera_double_is_one_option_away(build_dir, tmp_path):
    sim = Simulator(build_dir, tmp_path / "sim", camera="vcam")
    try:
        processed(sim, "session1", 2)
        assert "File added on the camera: /DCIM/100BOX01/" in sim.read("/ramfs/campull_self.log")
        sim.process.send_signal(signal.SIGINT)
        assert sim.process.wait(60) == 0, sim.output()[-3000:]
        assert leftovers(tmp_path / "sim") == []
    finally:
        sim.kill()


def test_a_busy_camera_and_a_card_swap_are_one_option_and_one_action_away(build_dir, tmp_path):
    sim = Simulator(build_dir, tmp_path / "sim", options=["--trouble", "busy-once"])
    try:
        sim.flowing("session1", more_than=1)
        sim.act("card-swap")

        def from_new_card():
            names = camera_names(sim.read("/ramfs/campull_self.log"))
            return [name for name in sim.pictures("session1", "thumbnail")
                    if names.get(name, "").startswith("/store_00020001/DCIM/100BOX01/")]
        wait_for(from_new_card, 60, what="a picture from the new card processed")
        processed(sim, "session1", 3)
        # Each picture announced was asked for twice: busy, then served. (One that cam_pull
        # caught up when the card went in again was not announced, so not busy.)
        def served():
            answers = {}
            for handle, answer in re.findall(r"\] 0x1009 GetObject (0x\w+) -> 0x\w+ (\w+)",
                                             sim.read("/usbcam/log")):
                answers.setdefault(handle, []).append(answer)
            return [handle for handle, seen in answers.items() if seen == ["DeviceBusy", "OK"]]
        wait_for(lambda: len(served()) >= 3, 60, what="three busy pictures served")
        sim.process.send_signal(signal.SIGINT)
        assert sim.process.wait(60) == 0, sim.output()[-3000:]
        assert leftovers(tmp_path / "sim") == []
    finally:
        sim.kill()


def test_run_box_help_answers_without_installing_or_building(tmp_path):
    # Nothing on the search path but what the script needs to find its folder: a step that
    # installs packages or builds would fail for want of dpkg, apt-get or cmake.
    tools = tmp_path / "bin"
    tools.mkdir()
    (tools / "dirname").symlink_to("/usr/bin/dirname")
    result = subprocess.run([str(SOURCE / "tools" / "run-box"), "--help"], capture_output=True,
                            text=True, timeout=30, env={"PATH": str(tools)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("usage: simulate.py ")
    assert "--camera {ptp,vcam}" in result.stdout
