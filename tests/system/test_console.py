"""The box with a console that nobody reads any more. A boot step may pipe warden's output
into a logger, and the daemons inherit that output; when the logger ends, every console
write fails. No program of the box may end for that: the console lines are lost, the logs
and status files still get every message. Everything the box starts finds SIGPIPE at its
default, as if started from a plain shell, so its own pipelines end as they should."""

import os
import signal
import subprocess
import sys
from pathlib import Path

from device import wait_for
from whole_box import DAEMONS, SETTIMEOFDAY_RECORDER, lay_out_box

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "doubles" / "vcam"))
from vcam import VirtualCamera  # noqa: E402

WORKER = "/home/work/photo_worker.brv"
SIGPIPE_BIT = 1 << (13 - 1)  # signal 13 in the masks of /proc/PID/status


def start_on_dead_console(device, argv, **options):
    """Starts a program whose standard output and error are a pipe to a stand-in logger
    that ends after the first line. Returns the program, once the logger has ended, and that
    first line."""
    read_end, write_end = os.pipe()
    logged = device.out_dir / f"{os.path.basename(argv[0])}.logger"
    with open(logged, "wb") as out:
        logger = subprocess.Popen(["head", "-n", "1"], stdin=read_end, stdout=out)
    os.close(read_end)
    program = device.start(argv, console=write_end, **options)
    os.close(write_end)
    assert logger.wait(timeout=10) == 0
    return program, logged.read_text()


def reporting(name):
    """A stand-in's script: notes the signal mask and the ignored signals it started with,
    then runs a pipeline whose reader leaves early. The pipeline ends only when SIGPIPE ends
    its writer; with SIGPIPE ignored or blocked, the writer's loop would never end."""
    return (f"grep -E '^Sig(Blk|Ign):' /proc/self/status >> /rec/{name}.sig\n"
            f"while :; do echo y; done | head -n 1 >> /rec/{name}.pipe\n")


def has_sigpipe(status_lines, field):
    """Whether a `field` mask (SigBlk, SigIgn, SigCgt) among lines of /proc/PID/status holds
    SIGPIPE."""
    return any(int(line.split()[1], 16) & SIGPIPE_BIT
               for line in status_lines if line.startswith(f"{field}:"))


def wait_reports(device, name, count=1):
    """Waits for `count` runs of the stand-in `name` to have finished their pipeline; checks
    that every run found SIGPIPE neither blocked nor ignored. (The bound is generous: a
    sanitized box beside another test on two cores is slow.)"""
    pipe = device.path(f"/rec/{name}.pipe")
    wait_for(lambda: pipe.exists() and pipe.read_text().count("y\n") >= count, timeout=60,
             what=f"{count} pipelines of {name}")
    masks = device.read(f"/rec/{name}.sig").splitlines()
    assert sum(line.startswith("SigIgn:") for line in masks) >= count
    assert not has_sigpipe(masks, "SigBlk") and not has_sigpipe(masks, "SigIgn"), name


def main_log(device):
    return device.read("/ramfs/main_self.log") if device.exists("/ramfs/main_self.log") else ""


def test_main_goes_on_when_its_console_reader_ends(device):
    device.stub("photo_worker.brv", script=reporting("photo_worker.brv"), dest=WORKER)
    device.stub("date", script=reporting("date"))
    # main's fixed commands run through the shell; touch must still do its work.
    device.stub("touch", script=reporting("touch") + 'exec /usr/bin/touch "$@"\n')
    device.install("main")
    main, first_line = start_on_dead_console(device, ["/box/main"])
    assert first_line == "inotify_init ok\n"
    wait_for(lambda: device.exists("/ramfs/main.log") and device.read("/ramfs/main.log") ==
             "200\n", what="main watching")

    # Every step below prints on the dead console before and after it logs.
    device.path("/brivane2/s").mkdir()
    wait_for(lambda: device.exists("/ramfs/start_monitor"), what="the session's flag file")
    device.make_jpeg("/ramfs/p.jpg", 3000, 2000)
    os.rename(device.path("/ramfs/p.jpg"), device.path("/ramfs/pic_data/p.jpg"))
    wait_for(lambda: device.calls("photo_worker.brv"), what="the picture handed off")
    device.write_atomic("/ramfs/current_time", "date -s 2026-01-02\n")
    wait_for(lambda: device.calls("date"), what="the date utility")
    wait_for(lambda: "exec date" in main_log(device), what="the exec line")
    assert main_log(device) == (
        "new session dir = /brivane2/s/thumbnail\n"
        "new picture = /ramfs/pic_data/p.jpg\n"
        "jpg file width=3000, height=2000\n"
        f"{WORKER} 1/2 /ramfs/pic_data/p.jpg /brivane2/s/thumbnail p.jpg /brivane2/s/origin\n"
        "read=date -s 2026-01-02\n\n"
        "exec date -s 2026-01-02\n\n")
    assert device.read("/ramfs/last_mv_pic") == "s/origin/p.jpg"

    device.write_atomic("/ramfs/upgrade_now", "#!/bin/sh\n" + reporting("upgrade_now"),
                        mode=0o755)
    assert main.wait(10) == 255
    # The three markers at the start, then the flag file's touch: all through system().
    wait_reports(device, "touch", 4)
    for name in ("photo_worker.brv", "date", "upgrade_now"):
        wait_reports(device, name)


def starts(device, path):
    log = device.read("/ramfs/startup.log") if device.exists("/ramfs/startup.log") else ""
    return log.count(f"fork {path} ok\n")


def test_the_box_under_warden_goes_on_when_its_console_reader_ends(device):
    """The whole box as the board keeps it, warden's console a pipe to a logger that ends:
    warden, main and the other daemons go on, and so does every program they start."""
    camera = VirtualCamera(device)
    device.make_jpeg(f"{camera.card}/DCIM/100CANON/IMG_0001.JPG", 640, 480)
    lay_out_box(device, sntp_replies=1)
    device.stub("photo_worker.brv", script=reporting("photo_worker.brv"), dest=WORKER)
    device.stub("date", script=reporting("date"))
    device.write("/rec/hwclock.sh", reporting("hwclock"))
    # An address that wlan0 lacks, so that monitor runs the network script at every check.
    device.write("/home/work/netconfig.brv", "ifconfig wlan0 192.0.2.20 netmask 255.255.255.0\n"
                 + reporting("netconfig.brv"), mode=0o755)
    device.stub("mount", script=reporting("mount"))
    device.stub("umount")
    device.stub("sync")
    # A program of the integrator's in the start list, beside the daemons.
    device.stub("listed", script=reporting("listed") + "exec sleep 100000\n", dest="/box/listed")
    daemons = device.read("/home/work/startconfig.brv")
    device.write("/home/work/startconfig.brv", daemons + "/box/listed\n")

    warden, first_line = start_on_dead_console(
        device, ["/home/work/warden.brv"], faketime="+0 x10",
        env={"LD_PRELOAD": SETTIMEOFDAY_RECORDER, **camera.env})
    assert first_line == "log_out:check [/home/work/main.brv]\n"
    wait_for(lambda: device.exists("/ramfs/main.log") and device.read("/ramfs/main.log") ==
             "200\n", what="main watching")

    # warden starts again a program that ended, and the new process runs.
    wait_reports(device, "listed")
    os.kill(listed_program(device), signal.SIGKILL)
    wait_for(lambda: starts(device, "/box/listed") == 2, timeout=60,
             what="warden starting the listed program again")
    wait_reports(device, "listed", 2)

    # A picture from the camera through cam_pull and main to photo_worker.
    device.path("/brivane2/s").mkdir()
    wait_for(lambda: device.exists("/ramfs/start_monitor"), what="the session's flag file")
    camera.file_added("/DCIM/100CANON", "IMG_0001.JPG")
    wait_reports(device, "photo_worker.brv")
    device.write_atomic("/ramfs/current_time", "date -s 2026-01-02\n")
    wait_reports(device, "date")
    # monitor's network script, clockset's hwclock, stick_load's mount: all through system().
    wait_reports(device, "netconfig.brv")
    wait_reports(device, "hwclock")
    device.write("/dev/sda1", "")
    device.write("/proc/scsi/usb-storage/1", "")
    wait_reports(device, "mount")

    # Each program of the box catches SIGPIPE, so a console write can only fail.
    box = {"warden.brv", *(f"{daemon}.brv" for daemon in DAEMONS)}
    # (A program's child that has not yet run its command, system()'s shell, bears the
    # program's name: a process whose parent has its name is not one of the box's.)
    processes = device.processes()
    names = {host: name for host, _, _, name in processes}
    running = {name: host for host, parent, state, name in processes
               if name in box and state != "Z" and names.get(parent) != name}
    assert set(running) == box
    for name, host in running.items():
        status = Path(f"/proc/{host}/status").read_text().splitlines()
        assert has_sigpipe(status, "SigCgt") and not has_sigpipe(status, "SigIgn"), name

    # No daemon ended; the logs have every line.
    for daemon in DAEMONS:
        assert starts(device, f"/home/work/{daemon}.brv") == 1, daemon
    assert starts(device, "/box/listed") == 2
    assert "jpg file width=640, height=480\n" in main_log(device)
    assert "run  netconfig.brv\n" in device.read("/ramfs/monitor.log")

    # The upgrade: main runs the script and ends, warden starts it again and ends too.
    device.write_atomic("/ramfs/upgrade_now", "#!/bin/sh\n" + reporting("upgrade_now"),
                        mode=0o755)
    wait_reports(device, "upgrade_now")
    assert warden.wait(20) == 0


def listed_program(device):
    """Host pid of the listed program, once it has become the sleep at the end of its script."""
    def sleeping():
        processes = device.processes()
        names = {host: name for host, _, _, name in processes}
        found = [host for host, parent, state, name in processes
                 if name == "sleep" and state != "Z" and names.get(parent) == "warden.brv"]
        return found[0] if len(found) == 1 else None
    return wait_for(sleeping, what="the listed program asleep")
