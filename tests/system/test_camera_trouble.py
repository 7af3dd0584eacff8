"""cam_pull against a PTP camera that behaves as real ones do on a tether: busy while it
writes a picture to its card, odd packets on its bulk pipe, events twice, out of order or
for objects that are gone, a card swapped, a storm of property changes. Each test shows what
the box does: the lines, the status code, how cam_pull ends, and that every picture shot
reaches the inbox once, whole, and no broken one before it: a download that fails is removed,
cam_pull ends, and the run after it catches up. A trouble that would keep a picture from being
fetched for good is played the way cameras show it, for a while. The camera is the PTP double
(tests/doubles/usbcam), reached through libgphoto2's own USB and PTP drivers."""

import collections
import os
import re
import time

import pytest

from cameras import CARD_FOLDER, PtpCamera
from device import wait_for
from test_cam_pull import (DOWNLOAD_WAIT, FAST_2040, IN_2040, errors, event_lines, inbox_name,
                           start)

FOLDER = f"/store_00010001/{CARD_FOLDER}"
BUSY = "PTP Device Busy"
IO_ERROR = "PTP I/O Error"
GP_ERROR_CAMERA_BUSY = -110
# Sizes at the bulk pipe's edges: a picture of whole 512-byte packets, one whose data phase
# (with its 12-byte header) is whole packets, and one fetched in 1 MiB parts.
EDGE_SIZES = {"IMG_0001.JPG": 512 * 200, "IMG_0002.JPG": 512 * 400 - 12,
              "IMG_0003.JPG": 3 * 1024 * 1024}


@pytest.fixture(params=["ptp"])
def ptp(request, device):
    return PtpCamera(device)


def started(device, camera, faketime=IN_2040, timeout=10):
    program = start(device, camera, faketime=faketime)
    program.wait_output("Timeout.", timeout=timeout)
    return program


def supervised(device, camera, faketime=None, env=None):
    """cam_pull as warden's child, started again whenever it ends; the console is warden's."""
    device.install("cam_pull", "/home/work/cam_pull.brv")
    device.install("warden", "/home/work/warden.brv")
    device.write("/home/work/startconfig.brv", "/home/work/cam_pull.brv\n")
    warden = device.start("/home/work/warden.brv", faketime=faketime,
                          env={**camera.env, **device.leaks_of_a_failed_wait(), **(env or {})})
    warden.wait_output("Timeout.")
    return warden


def moves(program):
    return program.stdout().count("log_out:move")


def inbox(device, name):
    """The inbox picture that the camera's file `name` became, as bytes."""
    return device.read_bytes(f"/ramfs/pic_data/{inbox_name(device, name)}")


def shoot_all(camera, sizes):
    return {name: camera.shoot(name, os.urandom(size)) for name, size in sizes.items()}


def each_once(device, contents):
    """Every picture shot is in the inbox exactly once and whole, nothing else is, and no
    download was left in /ramfs."""
    inbox_files = os.listdir(device.path("/ramfs/pic_data"))
    found = collections.Counter(device.read_bytes(f"/ramfs/pic_data/{name}")
                                for name in inbox_files)
    assert found == collections.Counter(contents.values()), \
        f"{len(inbox_files)} files in the inbox for {len(contents)} pictures"
    assert [p for p in os.listdir(device.path("/ramfs")) if p.endswith(".jpg")] == []


def failed_line(name, code):
    """The start of the line of a download that failed, up to the download file's name."""
    return f"Download failed ({code}): {FOLDER}/{name}; /ramfs/"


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


def busy_answers(camera):
    """The answers to the downloads' first (or whole) requests, in order."""
    return [op.response for op in camera.usb.operations()
            if op.name in ("GetObject", "GetPartialObject") and op.params[1:2] in ([], [0])]


def test_the_second_ask_of_a_busy_download_waits_for_the_camera(device, ptp):
    """A camera busy for a moment (0.3 s from the first ask) is served by the second ask,
    which comes half a second later; asked again at once, it would still be busy."""
    program = started(device, ptp)
    ptp.usb.busy("0.3s", "GetObject", "GetPartialObject")
    content = ptp.shoot("IMG_0001.JPG", os.urandom(100000))
    wait_for(lambda: moves(program) == 1, DOWNLOAD_WAIT, what="the picture")
    assert busy_answers(ptp) == ["DeviceBusy", "OK"]
    assert inbox(device, "IMG_0001.JPG") == content
    assert program.stderr() == errors([BUSY])
    assert unplug_and_end(ptp, program) == 0


def test_a_camera_busy_for_3_seconds_is_asked_until_it_serves_and_the_picture_arrives_whole(
        device, ptp):
    program = started(device, ptp)
    ptp.usb.busy("3s", "GetObject", "GetPartialObject")
    content = ptp.shoot("IMG_0001.JPG", os.urandom(100000))
    wait_for(lambda: moves(program) == 1, DOWNLOAD_WAIT, what="the picture")
    # Asked at once, then 0.5, 1.5 and 3.5 seconds after the first ask: the fourth is served.
    assert busy_answers(ptp) == ["DeviceBusy"] * 3 + ["OK"]
    assert program.stderr() == errors([BUSY] * 3)
    later = ptp.shoot("IMG_0002.JPG", os.urandom(5000))
    wait_for(lambda: moves(program) == 2, DOWNLOAD_WAIT, what="the next picture")
    each_once(device, {"IMG_0001.JPG": content, "IMG_0002.JPG": later})
    assert program.running()
    assert unplug_and_end(ptp, program) == 0
    assert device.read("/ramfs/campull.log") == "100\n"


def test_a_camera_busy_past_the_back_off_is_caught_up_by_the_run_warden_starts(device, ptp):
    """Busy at every ask while that cam_pull lasts: five asks within 7.5 s (0.75 s on this
    clock), then the download counts as failed. Nothing reaches the inbox; cam_pull ends, and
    the run warden starts finds the camera done with the picture."""
    warden = supervised(device, ptp, faketime=FAST_2040)
    ptp.usb.busy("forever", "GetObject", "GetPartialObject")
    content = ptp.shoot("IMG_0001.JPG", os.urandom(100000))
    wait_for(lambda: moves(warden) == 1, DOWNLOAD_WAIT, what="the picture caught up")
    assert busy_answers(ptp) == ["DeviceBusy"] * 5 + ["OK"]
    out = warden.stdout()
    assert f"log_out:{failed_line('IMG_0001.JPG', GP_ERROR_CAMERA_BUSY)}" in out
    assert out.index("log_out:Download failed") < \
        out.index(f"log_out:catch-up: {FOLDER}/IMG_0001.JPG was not fetched\n") < \
        out.index("log_out:move")
    assert warden.stderr() == errors([BUSY] * 5)
    each_once(device, {"IMG_0001.JPG": content})
    assert device.read("/ramfs/startup.log").count("fork /home/work/cam_pull.brv ok\n") == 2
    assert device.read("/ramfs/campull.log") == "100\n"


def test_a_camera_busy_at_the_object_info_ends_the_run_and_the_next_run_fetches_the_picture(
        device, ptp):
    """The driver asks for the new object's info inside the wait for events: a busy answer
    fails the wait (-110, nothing printed) and spends the event. The run that warden starts
    next catches the picture up from the card."""
    warden = supervised(device, ptp)
    ptp.usb.busy(1, "GetObjectInfo")
    first = ptp.shoot("IMG_0001.JPG", os.urandom(100000))
    wait_for(lambda: moves(warden) == 1, DOWNLOAD_WAIT, what="the picture caught up")
    assert f"log_out:catch-up: {FOLDER}/IMG_0001.JPG was not fetched\n" in warden.stdout()
    device.path("/usbcam/busy").unlink()
    later = ptp.shoot("IMG_0002.JPG", os.urandom(100000))
    wait_for(lambda: moves(warden) == 2, DOWNLOAD_WAIT, what="the next picture")

    assert ptp.downloads() == ["IMG_0001.JPG", "IMG_0002.JPG"]
    each_once(device, {"IMG_0001.JPG": first, "IMG_0002.JPG": later})
    assert [op.response for op in ptp.usb.operations() if op.name == "GetObjectInfo"][0] == \
        "DeviceBusy"
    assert warden.stderr() == ""
    assert device.read("/ramfs/campull.log") == "100\n"
    assert device.read("/ramfs/startup.log").count("fork /home/work/cam_pull.brv ok\n") == 2


@pytest.mark.parametrize("when", ["before", "after"])
def test_a_cam_pull_killed_at_its_move_into_the_inbox_neither_loses_nor_repeats_the_picture(
        device, ptp, when):
    """A kill that lands at a whole picture's move into the inbox, just before or just after
    the rename (a preloaded double, once): the run that warden starts next moves a download
    left in /ramfs, and fetches nothing a second time."""
    shim = device.preload("libmove_kill.so")
    device.write("/rec/kill_at_move", when)
    warden = supervised(device, ptp, env={"LD_PRELOAD": shim})
    first = ptp.shoot("IMG_0001.JPG", os.urandom(100000))
    wait_for(lambda: device.read("/ramfs/startup.log").count(
        "fork /home/work/cam_pull.brv ok\n") == 2, DOWNLOAD_WAIT, what="the run after the kill")
    later = ptp.shoot("IMG_0002.JPG", os.urandom(100000))
    # The killed run logged no move; the next one logs the picture it moved at its start (the
    # kill came before the rename) and the next picture's.
    wait_for(lambda: moves(warden) == {"before": 2, "after": 1}[when], DOWNLOAD_WAIT,
             what="the next picture")
    assert ptp.downloads() == ["IMG_0001.JPG", "IMG_0002.JPG"]
    each_once(device, {"IMG_0001.JPG": first, "IMG_0002.JPG": later})
    assert not device.path("/rec/kill_at_move").exists()
    assert device.read("/ramfs/campull.log") == "100\n"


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


def test_a_data_phase_that_ends_short_of_its_length_is_removed_and_fetched_whole_later(
        device, ptp):
    program = started(device, ptp, faketime=FAST_2040)
    ptp.usb.short_packet("IMG_0001.JPG", 5000, end=True)
    contents = shoot_all(ptp, EDGE_SIZES)
    # The driver waits its 20-second USB time-out for the rest, then gives up: what came is
    # no picture, and the run ends.
    assert program.wait(DOWNLOAD_WAIT) == 0
    assert moves(program) == 0
    assert f"log_out:{failed_line('IMG_0001.JPG', -7)}" in program.stdout()
    assert program.stderr() == errors([IO_ERROR])
    assert os.listdir(device.path("/ramfs/pic_data")) == []
    # The camera sends that picture whole again: the next run fetches all three in order.
    ptp.usb.uncut("IMG_0001.JPG")
    again = started(device, ptp, faketime=FAST_2040)
    wait_for(lambda: moves(again) == 3, DOWNLOAD_WAIT, what="three pictures")
    caught_up = re.findall(r"catch-up: \S+/(IMG_\d+\.JPG) was not fetched", again.stdout())
    assert caught_up == list(EDGE_SIZES)
    each_once(device, contents)
    assert unplug_and_end(ptp, again) == 0
    assert device.read("/ramfs/campull.log") == "100\n"


def test_a_response_header_in_a_packet_of_its_own_for_a_while_loses_no_picture(device, ptp):
    program = started(device, ptp)
    ptp.usb.header_apart("response")
    contents = shoot_all(ptp, EDGE_SIZES)
    # A response without parameters is its header alone: GetObject's pictures arrive whole.
    # GetPartialObject's response (with its parameter) comes in two packets: the driver takes
    # the header alone and fails the download, which is removed; the run ends.
    assert program.wait(DOWNLOAD_WAIT) == 0
    assert moves(program) == 2
    assert f"log_out:{failed_line('IMG_0003.JPG', -7)}" in program.stdout()
    assert program.stderr().startswith(errors([IO_ERROR]))
    # The camera sends its responses whole again: the next run fetches that picture, and the
    # next picture arrives as usual.
    device.path("/usbcam/header_apart").unlink()
    again = started(device, ptp)
    wait_for(lambda: moves(again) == 1, DOWNLOAD_WAIT, what="the picture fetched in parts")
    contents["IMG_0004.JPG"] = ptp.shoot("IMG_0004.JPG", os.urandom(5000))
    wait_for(lambda: moves(again) == 2, DOWNLOAD_WAIT, what="the next picture")
    each_once(device, contents)
    assert ptp.downloads() == ["IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG", "IMG_0003.JPG",
                               "IMG_0004.JPG"]
    assert unplug_and_end(ptp, again) == 0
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
        # The JPEG announced after its raw file is not fetched by this run...
        assert lines == raw_lines
        assert ptp.downloads() == []
    else:
        assert lines[-2:] == raw_lines and len(lines) == 6
        assert ptp.downloads() == ["IMG_0001.JPG"]
    assert device.read("/ramfs/campull.log") == "102\n"
    assert program.stderr() == ""
    # ...but by the next, which catches it up (a raw file it leaves to the events).
    again = started(device, ptp)
    if order[0] == "CR2":
        wait_for(lambda: moves(again) == 1, DOWNLOAD_WAIT, what="the JPEG caught up")
    assert unplug_and_end(ptp, again) == 0
    assert ptp.downloads() == ["IMG_0001.JPG"]
    each_once(device, {"IMG_0001.JPG": contents["IMG_0001.JPG"]})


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


def test_the_same_object_added_twice_is_fetched_once(device, ptp):
    program = started(device, ptp)
    content = ptp.put("IMG_0001.JPG", os.urandom(50000))
    ptp.usb.back_to_back(*[("object_added", f"{CARD_FOLDER}/IMG_0001.JPG")] * 2)
    program.wait_output(f"log_out:Already fetched: {FOLDER}/IMG_0001.JPG\n")
    later = ptp.shoot("IMG_0002.JPG", os.urandom(5000))
    wait_for(lambda: moves(program) == 2, DOWNLOAD_WAIT, what="the next picture")
    assert unplug_and_end(ptp, program) == 0
    each_once(device, {"IMG_0001.JPG": content, "IMG_0002.JPG": later})
    assert ptp.downloads() == ["IMG_0001.JPG", "IMG_0002.JPG"]
    lines = [line for line in event_lines(program) if line != "Timeout."]
    assert lines[4:6] == [f"log_out:File added on the camera: {FOLDER}/IMG_0001.JPG",
                          f"log_out:Already fetched: {FOLDER}/IMG_0001.JPG"]
    assert program.stderr() == errors(ptp.idle_unplug_errors)


def test_a_card_taken_out_while_its_new_picture_is_asked_for_is_caught_up_when_it_is_back(
        device, ptp):
    program = started(device, ptp)
    contents = {"IMG_0001.JPG": ptp.shoot("IMG_0001.JPG", os.urandom(50000))}
    wait_for(lambda: moves(program) == 1, DOWNLOAD_WAIT, what="the first picture")
    # The card goes out right after the camera announced a picture on it: the driver asks for
    # it too late, and the download (or the wait) fails; the run ends.
    contents["IMG_0002.JPG"] = ptp.put("IMG_0002.JPG", os.urandom(300000))
    ptp.usb.back_to_back(("object_added", f"{CARD_FOLDER}/IMG_0002.JPG"), ("store_removed",))
    assert program.wait(DOWNLOAD_WAIT) == 0
    assert moves(program) == 1
    # A run while the card is out finds no card, and keeps what it knew of the one it had.
    again = started(device, ptp)
    assert "catch-up:" not in again.stdout()
    # The same card goes in again, under a new storage id: its picture is caught up at once.
    ptp.usb.store_added(0x00020001)
    again.wait_output("Unknown event: PTP StoreAdded, Param1 00020001.\n")
    wait_for(lambda: moves(again) == 1, DOWNLOAD_WAIT, what="the picture of the card put back")
    assert "log_out:catch-up: /store_00020001/DCIM/100CANON/IMG_0002.JPG was not fetched\n" in \
        again.stdout()
    contents["IMG_0003.JPG"] = ptp.shoot("IMG_0003.JPG", os.urandom(50000))
    wait_for(lambda: moves(again) == 2, DOWNLOAD_WAIT, what="the next picture")
    assert unplug_and_end(ptp, again) == 0
    each_once(device, contents)
    assert device.read("/ramfs/campull.log") == "100\n"


def test_a_card_swapped_for_another_fetches_none_of_its_old_pictures(device, ptp):
    program = started(device, ptp)
    first = ptp.shoot("IMG_0001.JPG", os.urandom(50000))
    wait_for(lambda: moves(program) == 1, DOWNLOAD_WAIT, what="the first picture")
    ptp.usb.store_removed()
    program.wait_output("Unknown event: PTP StoreRemoved, Param1 00010001.\n")
    # The other card holds pictures of its own, older and newer than those of the first.
    os.unlink(device.path(f"/usbcam/store/{CARD_FOLDER}/IMG_0001.JPG"))
    for number, taken in ((100, 1500000000), (101, 1600000000), (102, int(time.time()) + 600)):
        ptp.put(f"IMG_0{number}.JPG", os.urandom(2000), taken=taken)
    ptp.usb.store_added(0x00020001)
    program.wait_output("Unknown event: PTP StoreAdded, Param1 00020001.\n")
    program.wait_output("log_out:catch-up: card new to the box, anchored at "
                        "/store_00020001/DCIM/100CANON/IMG_0102.JPG\n")
    later = ptp.shoot("IMG_0103.JPG", os.urandom(50000))
    wait_for(lambda: moves(program) == 2, DOWNLOAD_WAIT, what="the picture on the new card")
    assert unplug_and_end(ptp, program) == 0

    each_once(device, {"IMG_0001.JPG": first, "IMG_0103.JPG": later})
    assert f"log_out:File added on the camera: /store_00020001/{CARD_FOLDER}/IMG_0103.JPG" in \
        event_lines(program)
    assert ptp.downloads() == ["IMG_0001.JPG", "IMG_0103.JPG"]
    assert device.read("/ramfs/campull.log") == "100\n"
    assert program.stderr() == errors(ptp.idle_unplug_errors)

    # A later run on that card fetches none of them either.
    ptp.plug_in()
    again = started(device, ptp)
    assert unplug_and_end(ptp, again) == 0
    assert "catch-up:" not in again.stdout()
    assert ptp.downloads() == ["IMG_0001.JPG", "IMG_0103.JPG"]


def test_a_card_of_5000_old_pictures_at_the_first_start_fetches_none_of_them(device, ptp):
    old = int(time.time()) - 86400
    for number in range(5000):
        ptp.put(f"IMG_{number:04d}.JPG", b"old picture %d" % number, taken=old + number // 10,
                folder=f"DCIM/{100 + number // 2500}CANON")
    begun = time.monotonic()
    # Listing the card takes a while on a board's build under the emulator.
    program = started(device, ptp, faketime=None, timeout=600)
    print(f"\ncatch-up of a card of 5000 pictures at the first start: "
          f"{time.monotonic() - begun:.1f} s from cam_pull's start to waiting for events")
    assert "log_out:catch-up: camera new to the box, anchored at " \
           "/store_00010001/DCIM/101CANON/IMG_4999.JPG\n" in program.stdout()
    # The listing asks once for every object's information: 5,000 pictures and 3 folders.
    infos = [op.params[0] for op in ptp.usb.operations() if op.name == "GetObjectInfo"]
    assert len(infos) == len(set(infos)) == 5003
    later = ptp.shoot("IMG_5000.JPG", os.urandom(50000), folder="DCIM/101CANON")
    wait_for(lambda: moves(program) == 1, DOWNLOAD_WAIT, what="the new picture")
    assert unplug_and_end(ptp, program) == 0
    assert ptp.downloads() == ["IMG_5000.JPG"]
    each_once(device, {"IMG_5000.JPG": later})
    assert program.stderr() == errors(ptp.idle_unplug_errors)


def wait_while_growing(count, target, stall, what):
    """Waits until count() reaches target; fails once it has not grown for `stall` seconds."""
    last, grown = count(), time.monotonic()
    while last != target:
        assert last < target, f"{what}: {last} of {target}"
        if time.monotonic() - grown > stall:
            raise AssertionError(f"{what}: {last} of {target}, none more for {stall} s")
        time.sleep(1)
        now = count()
        if now != last:
            last, grown = now, time.monotonic()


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
    # How long that takes is the machine's speed, not the box's fault: the wait fails only
    # when cam_pull stops getting through them.
    wait_while_growing(lambda: program.stdout().count(changed), sent, stall=120,
                       what="cam_pull through the storm's events")
    after = ptp.shoot("IMG_0002.JPG", os.urandom(100000))
    wait_for(lambda: moves(program) == 2, DOWNLOAD_WAIT, what="the picture after the storm")
    assert unplug_and_end(ptp, program) == 0

    assert inbox(device, "IMG_0001.JPG") == during
    assert inbox(device, "IMG_0002.JPG") == after
    assert program.stdout().count(changed) == sent
    assert device.read("/ramfs/campull.log") == "100\n"
    assert program.stderr() == errors(ptp.idle_unplug_errors)
