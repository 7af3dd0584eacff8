"""The box under supervision: warden starts main and cam_pull from its start list, installed
the way the box keeps them, and starts each again when it ends; pictures from the virtual
camera keep reaching photo_worker across the restarts."""

import os
import signal
import sys
import time
from pathlib import Path

from device import wait_for

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "doubles" / "vcam"))
from vcam import VirtualCamera  # noqa: E402

WORKER = "/home/work/photo_worker.brv"
FOLDER = "/DCIM/100CANON"
MAIN = "/home/work/main.brv"
CAM_PULL = "/home/work/cam_pull.brv"


def fork_lines(device, path):
    log = device.read("/ramfs/startup.log") if device.exists("/ramfs/startup.log") else ""
    return log.count(f"fork {path} ok\n")


def wait_forks(device, path, count):
    wait_for(lambda: fork_lines(device, path) >= count, timeout=15,
             what=f"{count} starts of {path}")
    return time.monotonic()


def wait_main_watching(device, warden, starts):
    """Each main removes its status file at start and, once its watches are in place, sees
    itself write "200" anew; its console is warden's. The status file alone would not do
    after a restart: the old main's "200" is still in it until the new one removes it."""
    wait_for(lambda: warden.stdout().count("/ramfs created main.log\n") >= starts,
             what=f"main watching after {starts} starts")
    assert device.read("/ramfs/main.log") == "200\n"


def live_pid(device, command):
    """Host pid of the running daemon `command`: warden's child of that name (a child that the
    daemon forks bears its name too until it execs)."""
    processes = device.processes()
    names = {pid: name for pid, _, _, name in processes}
    found = [pid for pid, parent, state, name in processes
             if name == command and state != "Z" and names.get(parent) == "warden.brv"]
    return found[0] if found else None


def test_warden_keeps_main_and_cam_pull_running_and_pictures_flowing(device):
    camera = VirtualCamera(device)
    for number in range(1, 4):
        device.make_jpeg(f"{camera.card}{FOLDER}/IMG_000{number}.JPG", 3000, 2000)
    device.stub("photo_worker.brv", dest=WORKER)
    device.install("main", MAIN)
    device.install("cam_pull", CAM_PULL)
    device.install("warden", "/home/work/warden.brv")
    device.write("/home/work/startconfig.brv", f"{MAIN}\n{CAM_PULL}\n")
    warden = device.start("/home/work/warden.brv", env=camera.env)

    wait_forks(device, MAIN, 1)
    wait_forks(device, CAM_PULL, 1)
    assert device.read("/ramfs/startup.log").startswith(
        f"check [{MAIN}]\ncheck [{CAM_PULL}]\n")
    wait_main_watching(device, warden, 1)
    wait_for(lambda: device.exists("/ramfs/campull.log") and device.read("/ramfs/campull.log")
             == "100\n", what="camera open")

    def hand_offs():
        return [call.args for call in device.calls("photo_worker.brv")]

    device.path("/brivane2/s1").mkdir()
    wait_for(lambda: device.exists("/ramfs/start_monitor"), what="session s1")
    camera.file_added(FOLDER, "IMG_0001.JPG")
    wait_for(lambda: len(hand_offs()) == 1, what="the first picture handed off")
    assert hand_offs()[0][2] == "/brivane2/s1/thumbnail"

    # The camera goes away: cam_pull ends and is started again at once. main, killed right
    # after, is started again only once warden's 3-second pause is over.
    camera.fail_wait(-7)
    cam_pull_again = wait_forks(device, CAM_PULL, 2)
    os.kill(live_pid(device, "main.brv"), signal.SIGKILL)
    main_again = wait_forks(device, MAIN, 2)
    assert main_again - cam_pull_again > 2.5
    wait_main_watching(device, warden, 2)

    # The new main starts without a session: a picture now is not handed off...
    camera.file_added(FOLDER, "IMG_0002.JPG")
    wait_for(lambda: len(camera.records()) == 2, what="the second download")
    wait_for(lambda: len(os.listdir(device.path("/ramfs/pic_data"))) == 2, what="inbox")
    # ...until a new session begins.
    device.path("/brivane2/s2").mkdir()
    wait_for(lambda: device.exists("/ramfs/start_monitor"), what="session s2")
    camera.file_added(FOLDER, "IMG_0003.JPG")
    wait_for(lambda: len(hand_offs()) == 2, what="the third picture handed off")
    assert [args[2] for args in hand_offs()] == ["/brivane2/s1/thumbnail",
                                                 "/brivane2/s2/thumbnail"]
    assert warden.running()
    assert live_pid(device, "main.brv") and live_pid(device, "cam_pull.brv")
    # The last photo_worker may have just ended: main reaps it when its SIGCHLD is delivered.
    wait_for(lambda: device.zombies() == [], what="every ended photo_worker reaped")
