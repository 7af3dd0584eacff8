"""cam_pull against a PTP camera that misbehaves on the bus, as real cameras on a tether do:
it falls asleep (off the bus, mute on the bus, or back first in charging mode), it is pulled
out as a bus reports it (a failing or hanging transfer first, still listed for a moment), its
control requests stall or time out, and a cam_pull killed in the middle of a download leaves
it half-way in that transfer. Each test shows the lines, status codes and exit statuses, that
the picture the trouble struck reaches the inbox once and whole when the camera is back (and
nothing of it before), and that the next picture arrives whole; the time each recovery took is
printed."""

import os
import re
import signal
import time

import pytest

from cameras import PtpCamera
from device import wait_for
from test_cam_pull import (DOWNLOAD_WAIT, FAST_2040, STARTED, WAITING, errors, event_lines,
                           inbox_name, start)

NO_DEVICE = ["PTP No Device"]
# The driver's USB time-out is 20 seconds; a run that meets two of them ends within this.
TWO_TIMEOUTS = 60


@pytest.fixture(params=["ptp"])
def camera(request, device):
    return PtpCamera(device)


def fetched(device, camera, name, content, program):
    """Shoots `name` at the waiting cam_pull and checks that it reaches the inbox whole."""
    moves = program.stdout().count("log_out:move")
    camera.shoot(name, content)
    wait_for(lambda: program.stdout().count("log_out:move") == moves + 1, DOWNLOAD_WAIT,
             what=f"{name} in the inbox")
    assert device.read_bytes(f"/ramfs/pic_data/{inbox_name(device, name)}") == content


def not_opened(device, camera, retval, faketime=None):
    """A start of cam_pull that does not open the camera: its line, exit status 1, and the
    status file left as it was (still 100 from the last run that opened the camera)."""
    program = start(device, camera, faketime=faketime)
    assert program.wait(TWO_TIMEOUTS) == 1
    assert program.stdout() == STARTED + f"  Retval: {retval}\n"
    assert device.read("/ramfs/campull.log") == "100\n"
    return program


def report(what, seconds, faketime=None):
    clock = f" (cam_pull's clock {faketime.split()[-1]})" if faketime else ""
    print(f"\nrecovery: {what}: {seconds:.1f} s{clock}")


def camera_log(camera):
    return camera.usb.log().splitlines()


# --- sleep ------------------------------------------------------------------------------------


@pytest.mark.parametrize("how", ["off", "charge"])
def test_a_camera_asleep_off_the_bus_is_found_again_at_its_new_address(device, camera, how):
    camera.usb.sleep_after(2, how, charging_seconds=600)
    program = start(device, camera)
    program.wait_output(WAITING)
    # Asleep, the camera leaves the bus: the wait fails and cam_pull ends as at an unplug.
    assert program.wait(30) == 0
    assert camera.usb.asleep() == how
    assert program.stderr() == errors(NO_DEVICE)
    assert set(event_lines(program)) <= {"Timeout."}
    assert device.read("/ramfs/campull.log") == "100\n"
    # While it sleeps every start finds no camera, and the status file still says 100.
    not_opened(device, camera, -105)

    woken = time.monotonic()
    camera.usb.wake()
    if how == "charge":
        # Back on the bus in charging mode, without its still image interface: no camera.
        not_opened(device, camera, -105)
        assert camera_log(camera)[-1] == "on the bus at address 6, charging"
        camera.usb.wake()  # charging mode over: a new device with the still image interface
    again = start(device, camera)
    again.wait_output(WAITING)
    report(f"asleep {how}, from the wake to a waiting cam_pull", time.monotonic() - woken)
    assert camera.usb.address() == (7 if how == "charge" else 6)
    assert device.read("/ramfs/campull.log") == "100\n"
    fetched(device, camera, "IMG_0001.JPG", os.urandom(200000), again)
    opened = [op.response for op in camera.usb.operations() if op.name == "OpenSession"]
    assert opened == ["OK", "OK"]  # the sleep ended the first session
    camera.unplug()
    assert again.wait(30) == 0


def test_a_camera_asleep_on_the_bus_has_the_picture_it_reported_meanwhile_caught_up(
        device, camera):
    camera.usb.sleep_after(20, "mute")  # on cam_pull's clock: two real seconds
    # The wait fails in the middle of the picture's "object added".
    program = start(device, camera, faketime=FAST_2040, env=device.leaks_of_a_failed_wait())
    program.wait_output("Timeout.")
    wait_for(lambda: camera.usb.asleep() == "mute", 30, what="the camera asleep")
    # A picture reported on the interrupt pipe while the bulk pipes sleep: the driver's
    # GetObjectInfo times out, the wait fails and cam_pull ends, without a line for it.
    asleep_picture = camera.shoot("IMG_0001.JPG", os.urandom(100000))
    assert program.wait(TWO_TIMEOUTS) == 0
    assert "File added" not in program.stdout()
    assert program.stderr() == ""
    assert device.read("/ramfs/campull.log") == "100\n"
    # Asleep, the camera lets the next start's first request time out.
    asleep = not_opened(device, camera, -10, FAST_2040)
    assert asleep.stderr() == errors(["PTP Timeout"])

    woken = time.monotonic()
    camera.usb.stay_awake()
    camera.usb.wake()
    again = start(device, camera, faketime=FAST_2040)
    again.wait_output(WAITING)
    report("asleep mute, from the wake to a waiting cam_pull", time.monotonic() - woken,
           FAST_2040)
    # The library spent the picture's event, but the card still holds it: the run after the
    # wake catches it up first.
    again.wait_output(f"log_out:catch-up: {camera.folder}/IMG_0001.JPG was not fetched\n")
    wait_for(lambda: again.stdout().count("log_out:move") == 1, DOWNLOAD_WAIT,
             what="the picture reported while asleep")
    assert device.read_bytes(f"/ramfs/pic_data/{inbox_name(device, 'IMG_0001.JPG')}") == \
        asleep_picture
    fetched(device, camera, "IMG_0002.JPG", os.urandom(100000), again)
    assert camera.downloads() == ["IMG_0001.JPG", "IMG_0002.JPG"]
    assert len(os.listdir(device.path("/ramfs/pic_data"))) == 2
    camera.unplug()
    assert again.wait(30) == 0


# --- an unplug as a bus reports it -----------------------------------------------------------


@pytest.mark.parametrize("kind", ["error", "timeout"])
def test_a_camera_pulled_out_mid_download_stays_listed_for_a_moment(device, camera, kind):
    whole = os.urandom(300000)
    program = start(device, camera, faketime=FAST_2040)
    program.wait_output("Timeout.")
    camera.usb.unplug_as(kind, 600000)  # listed until the test ends it
    camera.unplug_during("IMG_0001.JPG", 100000)
    camera.shoot("IMG_0001.JPG", whole)
    # The cut picture is removed, not delivered, and the run ends. (When the transfers hang,
    # the download's read hangs for the driver's 20 seconds first.)
    assert program.wait(TWO_TIMEOUTS) == 0
    assert "log_out:Download failed (-7): " in program.stdout()
    assert "log_out:move" not in program.stdout()
    assert program.stderr() == errors(["PTP I/O Error"])
    assert os.listdir(device.path("/ramfs/pic_data")) == []
    if kind == "error":
        # Still listed: the library finds the camera, and opening it fails.
        not_opened(device, camera, -1, FAST_2040)
    pulled = time.monotonic()
    camera.usb.end_listing()
    assert device.read("/ramfs/campull.log") == "100\n"
    # Then gone.
    not_opened(device, camera, -105, FAST_2040)
    camera.plug_in()
    again = start(device, camera, faketime=FAST_2040)
    again.wait_output(WAITING)
    report(f"pulled out ({kind}), from gone to a waiting cam_pull after the replug",
           time.monotonic() - pulled, FAST_2040)
    assert camera.usb.address() == 6
    # The picture the unplug cut is caught up whole, then the next arrives.
    wait_for(lambda: again.stdout().count("log_out:move") == 1, DOWNLOAD_WAIT,
             what="the picture cut by the unplug")
    assert device.read_bytes(f"/ramfs/pic_data/{inbox_name(device, 'IMG_0001.JPG')}") == whole
    fetched(device, camera, "IMG_0002.JPG", os.urandom(100000), again)
    assert camera.downloads() == ["IMG_0001.JPG", "IMG_0001.JPG", "IMG_0002.JPG"]
    assert len(os.listdir(device.path("/ramfs/pic_data"))) == 2
    camera.unplug()
    assert again.wait(30) == 0


# --- a session left half-way ------------------------------------------------------------------


def owed_data_sent(device):
    """How much of the data phase the camera sends has crossed the bus (0 while there is
    none): the first phase of its "owed" file, a header line and the container in hex."""
    lines = device.read("/usbcam/owed").splitlines() if device.exists("/usbcam/owed") else []
    if len(lines) < 3 or lines[0] == "0" or lines[2][8:12] != "0200":  # container type 2
        return 0
    return int(lines[1].split()[1])


def kill_mid_download(device, camera, name):
    """cam_pull killed while `name` crosses the bus: the camera is left in its data phase.
    Returns the picture's bytes."""
    camera.usb.rate(100000)  # a part of 1 MiB takes ten seconds
    program = start(device, camera)
    program.wait_output("Timeout.")
    content = camera.shoot(name, os.urandom(3 * 1024 * 1024))
    wait_for(lambda: f"GetPartialObject 0x00000003 0x00000000 0x00100000 -> 0x2001 OK, data "
                     f"1048576 bytes of {name}" in camera.usb.log(), 30, what="the data phase")
    wait_for(lambda: owed_data_sent(device) > 0, 30, what="the data phase under way")
    program.signal(signal.SIGKILL)
    program.wait(10)
    assert "log_out:move" not in program.stdout()
    camera.usb.rate(0)
    return content


def test_a_session_left_in_its_data_phase_is_reset_by_the_next_run(device, camera):
    killed = kill_mid_download(device, camera, "IMG_0001.JPG")
    restarted = time.monotonic()
    again = start(device, camera)
    again.wait_output(WAITING)
    report("a session left half-way, to a waiting cam_pull", time.monotonic() - restarted)
    log = camera_log(camera)
    # (The library loads the USB side more than once while it looks for cameras, and each
    # load finds the camera as the last host left it.)
    owed = [at for at, line in enumerate(log) if "owed from an earlier host" in line]
    assert owed and re.search(r"tid \d+, \d+ of 1048588 bytes of its data phase", log[owed[-1]])
    # The driver reads the old transfer's tail where it expects its first answer, resets the
    # camera through its class request, and opens a new session.
    after = log[owed[-1]:]
    assert "class request Device Reset" in after
    assert after[after.index("device reset") + 1].startswith("[tid 0] 0x1002 OpenSession")
    assert again.stderr() == ""
    assert device.read("/ramfs/campull.log") == "100\n"
    # The picture of the killed run is caught up whole (its download file of the killed run
    # stays in /ramfs, never renamed into the inbox, until a picture of its name replaces it).
    wait_for(lambda: again.stdout().count("log_out:move") == 1, DOWNLOAD_WAIT,
             what="the picture of the killed run")
    assert device.read_bytes(f"/ramfs/pic_data/{inbox_name(device, 'IMG_0001.JPG')}") == killed
    fetched(device, camera, "IMG_0002.JPG", os.urandom(200000), again)
    assert camera.downloads() == ["IMG_0001.JPG", "IMG_0001.JPG", "IMG_0002.JPG"]
    assert len(os.listdir(device.path("/ramfs/pic_data"))) == 2
    camera.unplug()
    assert again.wait(30) == 0


# --- control requests that stall or time out --------------------------------------------------


@pytest.mark.parametrize("how", ["stall", 30000], ids=["stalls", "times-out"])
def test_a_device_reset_that_fails_leaves_the_camera_half_way_until_one_works(
        device, camera, how):
    killed = kill_mid_download(device, camera, "IMG_0001.JPG")
    camera.usb.control(0x66, how)  # Device Reset: stalled, or answered after 30 seconds
    owed = []
    for _ in range(2):
        # The driver tries OpenSession three times with a reset in between, then gives up;
        # each run reads a little more of the old tail.
        failed = not_opened(device, camera, -7, FAST_2040)
        assert failed.stderr() == errors(["PTP I/O Error"])
        owed.append(int(device.read("/usbcam/owed").splitlines()[1].split()[1]))
    assert owed[0] < owed[1] < 1048588
    verdict = "stalled" if how == "stall" else "timed out"
    assert camera_log(camera).count(f"control request 0x66 (type 0x21): {verdict}") == 4
    # A camera that takes the reset again is reset by the next run, which goes on at once.
    camera.usb.control(0x66, 0)
    again = start(device, camera)
    again.wait_output(WAITING)
    assert "device reset" in camera_log(camera)
    wait_for(lambda: again.stdout().count("log_out:move") == 1, DOWNLOAD_WAIT,
             what="the picture of the killed run")
    assert device.read_bytes(f"/ramfs/pic_data/{inbox_name(device, 'IMG_0001.JPG')}") == killed
    fetched(device, camera, "IMG_0002.JPG", os.urandom(200000), again)
    camera.unplug()
    assert again.wait(30) == 0
