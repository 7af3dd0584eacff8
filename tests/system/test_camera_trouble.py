"""cam_pull against a PTP camera that behaves as real ones do on a tether: busy while it
writes a picture to its card, odd packets on its bulk pipe, events twice, out of order or
for objects that are gone, a card swapped, a storm of property changes. Each test shows what
the box does: the lines, the status code, how cam_pull ends, and whether and when the next
picture reaches the inbox whole. The camera is the PTP double (tests/doubles/usbcam), reached
through libgphoto2's own USB and PTP drivers."""

import os

import pytest

from cameras import CARD_FOLDER, PtpCamera
from device import wait_for
from test_cam_pull import (DOWNLOAD_WAIT, FAST_2040, IN_2040, WAITING, errors, event_lines,
                           inbox_name, inbox_names, picture_lines, start)

FOLDER = f"/store_00010001/{CARD_FOLDER}"
BUSY = "PTP Device Busy"
IO_ERROR = "PTP I/O Error"
# Sizes at the bulk pipe's edges: a picture of whole 512-byte packets, one whose data phase
# (with its 12-byte header) is whole packets, and one fetched in 1 MiB parts.
EDGE_SIZES = {"IMG_0001.JPG": 512 * 200, "IMG_0002.JPG": 512 * 400 - 12,
              "IMG_0003.JPG": 3 * 1024 * 1024}


@pytest.fixture(params=["ptp"])
def ptp(request, device):
    return PtpCamera(device)


def started(device, camera, faketime=IN_2040):
    program = start(device, camera, faketime=faketime)
    program.wait_output("Timeout.")
    return program


def moves(program):
    return program.stdout().count("log_out:move")


def inbox(device, name):
    """The inbox picture that the camera's file `name` became, as bytes."""
    return device.read_bytes(f"/ramfs/pic_data/{inbox_name(device, name)}")


def shoot_all(camera, sizes):
    return {name: camera.shoot(name, os.urandom(size)) for name, size in sizes.items()}


def unplug_and_end(camera, program):
    camera.unplug()
    return program.wait(30)


# --- busy -------------------------------------------------------------------------------------


@pytest.mark.parametrize("size", [100000, 3 * 1024 * 1024], ids=["whole", "in-parts"])
def test_a_camera_busy_once_at_the_download_is_asked_again_and_the_picture_arrives_whole(
        device, ptp, size):
    program = started(device, ptp)
    ptp.usb.busy(1, "GetObject", "GetPartialObject")
    content = ptp.shoot("IMG_0001.JPG", os.urandom(size))
    wait_for(lambda: moves(program) == 1, DOWNLOAD_WAIT, what="the picture")
    assert inbox(device, "IMG_0001.JPG") == content
    # The library reports the busy answer; the second request is served.
    answers = [op.response for op in ptp.usb.operations()
               if op.name in ("GetObject", "GetPartialObject") and op.params[1:2] in ([], [0])]
    assert answers == ["DeviceBusy", "OK"]
    assert program.stderr() == errors([BUSY])
    later = ptp.shoot("IMG_0002.JPG", os.urandom(5000))
    wait_for(lambda: moves(program) == 2, DOWNLOAD_WAIT, what="the next picture")
    assert inbox(device, "IMG_0002.JPG") == later
    assert unplug_and_end(ptp, program) == 0
    assert device.read("/ramfs/campull.log") == "100\n"


def test_a_camera_busy_for_good_at_the_download_still_delivers_an_empty_file(device, ptp):
    program = started(device, ptp)
    ptp.usb.busy("forever", "GetObject", "GetPartialObject")
    ptp.shoot("IMG_0001.JPG", os.urandom(100000))
    wait_for(lambda: moves(program) == 1, DOWNLOAD_WAIT, what="the failed download's move")
    # Asked twice, busy both times: the download fails, and its file goes to the inbox.
    assert [op.response for op in ptp.usb.operations() if op.name == "GetObject"] == \
        ["DeviceBusy", "DeviceBusy"]
    assert program.stderr() == errors([BUSY, BUSY])
    assert inbox(device, "IMG_0001.JPG") == b""
    names = inbox_names(device.read("/ramfs/campull_self.log"))
    assert device.read("/ramfs/campull_self.log").endswith(
        "".join(picture_lines(FOLDER, "IMG_0001.JPG", names["IMG_0001.JPG"])))
    assert program.running()
    assert unplug_and_end(ptp, program) == 0
    assert device.read("/ramfs/campull.log") == "100\n"


def test_a_camera_busy_at_the_object_info_loses_the_picture_and_warden_starts_cam_pull_again(
        device, ptp):
    """The driver asks for the new object's info inside the wait for events: a busy answer
    fails the wait (-110, nothing printed), cam_pull ends as when the camera is gone, and the
    event is spent. The run that warden starts next knows nothing of that picture."""
    device.install("cam_pull", "/home/work/cam_pull.brv")
    device.install("warden", "/home/work/warden.brv")
    device.write("/home/work/startconfig.brv", "/home/work/cam_pull.brv\n")
    warden = device.start("/home/work/warden.brv",
                          env={**ptp.env, **device.leaks_of_a_failed_wait()})
    warden.wait_output(WAITING)
    ptp.usb.busy(1, "GetObjectInfo")
    ptp.shoot("IMG_0001.JPG", os.urandom(100000))
    wait_for(lambda: warden.stdout().count(WAITING) == 2, 30, what="cam_pull started again")
    device.path("/usbcam/busy").unlink()
    later = ptp.shoot("IMG_0002.JPG", os.urandom(100000))
    wait_for(lambda: "log_out:move" in warden.stdout(), DOWNLOAD_WAIT, what="the next picture")

    assert "File added on the camera: " + FOLDER + "/IMG_0001.JPG" not in warden.stdout()
    assert ptp.downloads() == ["IMG_0002.JPG"]
    assert inbox(device, "IMG_0002.JPG") == later
    assert [op.response for op in ptp.usb.operations() if op.name == "GetObjectInfo"][0] == \
        "DeviceBusy"
    assert warden.stderr() == ""
    assert device.read("/ramfs/campull.log") == "100\n"
    assert device.read("/ramfs/startup.log").count("fork /home/work/cam_pull.brv ok\n") == 2


# --- transfers --------------------------------------------------------------------------------


@pytest.mark.parametrize("script", [
    lambda usb: usb.short_packet("IMG_0001.JPG", 5000) or
    usb.short_packet("IMG_0003.JPG", 1024 * 1024 + 300),
    lambda usb: usb.header_apart("data"),
    lambda usb: usb.omit_zero_length_packet(),
    lambda usb: usb.omit_zero_length_packet() or usb.header_apart("data"),
], ids=["short-packet-within", "data-header-apart", "no-zero-length-packet",
        "no-zero-length-packet-header-apart"])
def test_odd_packets_that_carry_the_whole_object_still_deliver_it_whole(device, ptp, script):
    program = started(device, ptp)
    script(ptp.usb)
    contents = shoot_all(ptp, EDGE_SIZES)
    wait_for(lambda: moves(program) == 3, DOWNLOAD_WAIT, what="three pictures")
    for name, content in contents.items():
        assert inbox(device, name) == content
    assert program.stderr() == ""
    assert unplug_and_end(ptp, program) == 0
    assert device.read("/ramfs/campull.log") == "100\n"


def test_a_data_phase_that_ends_short_of_its_length_delivers_a_broken_file_and_goes_on(
        device, ptp):
    program = started(device, ptp, faketime=FAST_2040)
    ptp.usb.short_packet("IMG_0001.JPG", 5000, end=True)
    contents = shoot_all(ptp, EDGE_SIZES)
    # The driver waits its 20-second USB time-out for the rest, then gives up.
    wait_for(lambda: moves(program) == 3, DOWNLOAD_WAIT, what="three pictures")
    broken = inbox(device, "IMG_0001.JPG")
    # What came, then the response container, which the driver took for more data.
    assert broken[:5000] == contents["IMG_0001.JPG"][:5000]
    assert len(broken) == 5000 + 12 and broken[5004:5006] == b"\x03\x00"
    for name in ("IMG_0002.JPG", "IMG_0003.JPG"):
        assert inbox(device, name) == contents[name]
    assert program.stderr() == errors([IO_ERROR])
    assert unplug_and_end(ptp, program) == 0
    assert device.read("/ramfs/campull.log") == "100\n"


def test_a_response_header_in_a_packet_of_its_own_fails_downloads_in_parts_and_the_next_event(
        device, ptp):
    program = started(device, ptp)
    ptp.usb.header_apart("response")
    contents = shoot_all(ptp, EDGE_SIZES)
    wait_for(lambda: moves(program) == 3, DOWNLOAD_WAIT, what="three pictures")
    # A response without parameters is its header alone: GetObject's pictures arrive whole.
    for name in ("IMG_0001.JPG", "IMG_0002.JPG"):
        assert inbox(device, name) == contents[name]
    # GetPartialObject's response (with its parameter) comes in two packets: the driver takes
    # the header alone and fails the download, which delivers an empty file...
    assert inbox(device, "IMG_0003.JPG") == b""
    assert program.stderr() == errors([IO_ERROR])
    # ...and the parameter left in the pipe spoils the reply to the next object's info: the
    # wait fails, cam_pull ends as when the camera is gone, and that picture is lost.
    ptp.shoot("IMG_0004.JPG", os.urandom(5000))
    assert program.wait(DOWNLOAD_WAIT) == 0
    assert "IMG_0004.JPG" not in program.stdout()
    assert ptp.downloads() == ["IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"]
    assert program.stderr() == errors([IO_ERROR])
    assert device.read("/ramfs/campull.log") == "100\n"


# --- events -----------------------------------------------------------------------------------


@pytest.mark.parametrize("order", [("CR2", "JPG"), ("JPG", "CR2")], ids=["raw-first", "jpeg-first"])
def test_a_raw_and_jpeg_pair_back_to_back_ends_the_run_at_the_raw_file(device, ptp, order):
    program = started(device, ptp)
    names = [f"IMG_0001.{extension}" for extension in order]
    contents = {name: ptp.put(name, os.urandom(50000)) for name in names}
    ptp.usb.back_to_back(*[("object_added", f"{CARD_FOLDER}/{name}") for name in names])
    assert program.wait(DOWNLOAD_WAIT) == 0
    lines = [line for line in event_lines(program) if line != "Timeout."]
    raw_lines = [f"log_out:File added on the camera: {FOLDER}/IMG_0001.CR2",
                 "file format not jpg"]
    if order[0] == "CR2":
        # The JPEG announced after its raw file is never fetched by this run.
        assert lines == raw_lines
        assert ptp.downloads() == []
        assert os.listdir(device.path("/ramfs/pic_data")) == []
    else:
        assert lines[-2:] == raw_lines and len(lines) == 6
        assert ptp.downloads() == ["IMG_0001.JPG"]
        assert inbox(device, "IMG_0001.JPG") == contents["IMG_0001.JPG"]
    assert device.read("/ramfs/campull.log") == "102\n"
    assert program.stderr() == ""


def test_an_object_gone_when_asked_for_ends_the_run_and_the_next_run_fetches_the_next(
        device, ptp):
    program = started(device, ptp)
    ptp.put("IMG_0001.JPG", os.urandom(50000))
    ptp.usb.object_added_gone(f"{CARD_FOLDER}/IMG_0001.JPG")
    # The driver's request for the object's info fails the wait: cam_pull ends silently.
    assert program.wait(DOWNLOAD_WAIT) == 0
    assert [line for line in event_lines(program) if line != "Timeout."] == []
    assert program.stderr() == ""
    assert device.read("/ramfs/campull.log") == "100\n"
    again = started(device, ptp)
    later = ptp.shoot("IMG_0002.JPG", os.urandom(50000))
    wait_for(lambda: moves(again) == 1, DOWNLOAD_WAIT, what="the next picture")
    assert inbox(device, "IMG_0002.JPG") == later
    assert ptp.downloads() == ["IMG_0002.JPG"]
    assert unplug_and_end(ptp, again) == 0


def test_the_same_object_added_twice_is_fetched_twice(device, ptp):
    program = started(device, ptp)
    content = ptp.put("IMG_0001.JPG", os.urandom(50000))
    ptp.usb.back_to_back(*[("object_added", f"{CARD_FOLDER}/IMG_0001.JPG")] * 2)
    wait_for(lambda: moves(program) == 2, DOWNLOAD_WAIT, what="both downloads")
    later = ptp.shoot("IMG_0002.JPG", os.urandom(5000))
    wait_for(lambda: moves(program) == 3, DOWNLOAD_WAIT, what="the next picture")
    assert unplug_and_end(ptp, program) == 0
    pictures = sorted(os.listdir(device.path("/ramfs/pic_data")))
    assert len(pictures) == 3
    assert [device.read_bytes(f"/ramfs/pic_data/{name}") for name in pictures] == \
        [content, content, later]
    assert ptp.downloads() == ["IMG_0001.JPG", "IMG_0001.JPG", "IMG_0002.JPG"]
    assert program.stderr() == errors(ptp.idle_unplug_errors)


def test_a_card_swapped_under_a_new_storage_id_is_followed(device, ptp):
    program = started(device, ptp)
    first = ptp.shoot("IMG_0001.JPG", os.urandom(50000))
    wait_for(lambda: moves(program) == 1, DOWNLOAD_WAIT, what="the first picture")
    ptp.usb.store_removed()
    program.wait_output("Unknown event: PTP StoreRemoved, Param1 00010001.\n")
    os.unlink(device.path(f"/usbcam/store/{CARD_FOLDER}/IMG_0001.JPG"))
    ptp.put("IMG_0100.JPG", b"on the new card before it went in")
    ptp.usb.store_added(0x00020001)
    program.wait_output("Unknown event: PTP StoreAdded, Param1 00020001.\n")
    later = ptp.shoot("IMG_0101.JPG", os.urandom(50000))
    wait_for(lambda: moves(program) == 2, DOWNLOAD_WAIT, what="the picture on the new card")
    assert unplug_and_end(ptp, program) == 0

    assert inbox(device, "IMG_0001.JPG") == first
    assert inbox(device, "IMG_0101.JPG") == later
    assert f"log_out:File added on the camera: /store_00020001/{CARD_FOLDER}/IMG_0101.JPG" in \
        event_lines(program)
    assert ptp.downloads() == ["IMG_0001.JPG", "IMG_0101.JPG"]
    assert device.read("/ramfs/campull.log") == "100\n"
    assert program.stderr() == errors(ptp.idle_unplug_errors)


def test_an_hour_of_property_changes_50_a_second_leaves_the_box_fetching(device, ptp):
    # An hour of the box's clock in a minute: the camera makes its storm on that clock.
    program = started(device, ptp, faketime="+0 x60")
    ptp.usb.storm(50, 3600)
    wait_for(lambda: "storm at 10%" in ptp.usb.log(), 300, what="a tenth of the storm")
    during = ptp.shoot("IMG_0001.JPG", os.urandom(100000))
    wait_for(lambda: moves(program) == 1, DOWNLOAD_WAIT, what="the picture during the storm")
    wait_for(lambda: "storm over" in ptp.usb.log(), 300, interval=0.5, what="the storm's end")
    storm_lines = [line for line in ptp.usb.log().splitlines() if line.startswith("storm")]
    sent = int(storm_lines[-1].split()[2])
    assert storm_lines[-1].startswith("storm over: ") and sent > 0
    # Every event the camera sent reaches cam_pull as its line. A box slower than the storm
    # (a board under the emulator: 3000 events a second here) falls behind: the library
    # keeps what it has read from the camera and hands it over one event per wait.
    changed = 'Unknown event: PTP Property 5001 changed, "batterylevel" to "80%".\n'
    wait_for(lambda: program.stdout().count(changed) == sent, 600, interval=1,
             what="cam_pull through the storm's events")
    after = ptp.shoot("IMG_0002.JPG", os.urandom(100000))
    wait_for(lambda: moves(program) == 2, DOWNLOAD_WAIT, what="the picture after the storm")
    assert unplug_and_end(ptp, program) == 0

    assert inbox(device, "IMG_0001.JPG") == during
    assert inbox(device, "IMG_0002.JPG") == after
    assert program.stdout().count(changed) == sent
    assert device.read("/ramfs/campull.log") == "100\n"
    assert program.stderr() == errors(ptp.idle_unplug_errors)
