"""cam_pull against the real libgphoto2, which talks to the virtual camera driver, in a
device root: start-up, every event's console line, downloads into the inbox, and the four
ends of the event loop."""

import os
import re
import sys
from pathlib import Path

import pytest

from device import wait_for

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "doubles" / "vcam"))
from vcam import VirtualCamera  # noqa: E402

STARTED = "log_out:/ramfs/pic_dataCamera init\n"
WAITING = "start wait event, wait 10s\n"
ERROR_HEADING = "\n*** Contexterror ***              \n"
GP_ERROR_IO = -7
# Started at this time, a run names its first pictures in this second.
IN_2040 = "@2040-01-01 00:00:00"
SECOND_2040 = 2208988800
FOLDER = "/DCIM/100CANON"
# What the virtual camera reports when a test sets no summary.
DEFAULT_SUMMARY = "Manufacturer: vcam\nModel: Virtual Camera\nCard: /card\n"


def start(device, camera, faketime=None):
    if not device.exists("/box/cam_pull"):
        device.install("cam_pull")
    return device.start(["/box/cam_pull"], env=camera.env, faketime=faketime)


def unplug(camera, program):
    """Ends the loop as an unplugged camera does: the next wait fails."""
    camera.fail_wait(GP_ERROR_IO)
    return program.wait(30)


def event_lines(program):
    """The console lines printed after start-up."""
    out = program.stdout()
    assert WAITING in out
    return out.split(WAITING, 1)[1].splitlines()


def picture(seconds, counter):
    return f"{seconds}{counter:03d}.jpg"


def picture_lines(folder, name, file_name):
    return [f"File added on the camera: {folder}/{name}\n",
            f"create /ramfs/{file_name} \n",
            f"move /ramfs/{file_name} to /ramfs/pic_data/{file_name}\n"]


def test_no_camera_ends_with_retval_and_leaves_the_status_alone(device):
    camera = VirtualCamera(device, attached=False)  # no DCIM mount point: nothing to detect
    device.write("/ramfs/campull.log", "102\n")
    os.utime(device.path("/ramfs/campull.log"), (1000000000, 1000000000))
    device.write("/home/work/install/cam_pull.brv", "staged")
    device.write("/home/work/install/main.brv", "staged")

    program = start(device, camera)
    assert program.wait(30) == 1
    assert program.stdout() == STARTED + "  Retval: -105\n"
    # The library's own error, through the error callback.
    assert program.stderr().startswith(ERROR_HEADING) and program.stderr().endswith("\n")
    assert device.read("/ramfs/campull.log") == "102\n"
    assert device.path("/ramfs/campull.log").stat().st_mtime == 1000000000
    assert device.read("/ramfs/campull_self.log") == "/ramfs/pic_data"
    assert device.path("/ramfs/pic_data").is_dir()
    assert not device.exists("/home/work/install/cam_pull.brv")
    assert device.exists("/home/work/install/main.brv")


def test_library_error_shows_in_the_error_callbacks_form(device):
    camera = VirtualCamera(device)
    camera.init_error(-110, "Camera is busy elsewhere")
    program = start(device, camera)
    assert program.wait(30) == 1
    assert program.stdout() == STARTED + "  Retval: -110\n"
    assert program.stderr() == ERROR_HEADING + "Camera is busy elsewhere\n"
    assert not device.exists("/ramfs/campull.log")


@pytest.mark.parametrize("summary, status_before, status_after", [
    ("Model: Test Camera\nSerial: 42\n", None, "100\n"),
    ("Model: Test Camera\n", "103\n", "100\n"),
    (None, "100 since the last start\n", "100 since the last start\n"),
], ids=["summary", "replaces-103", "no-summary-keeps-100"])
def test_start_up_logs_directory_and_summary_then_marks_status(
        device, summary, status_before, status_after):
    camera = VirtualCamera(device)
    if summary is None:
        camera.no_summary()
    else:
        camera.summary(summary)
    if status_before is not None:
        device.write("/ramfs/campull.log", status_before)
        os.utime(device.path("/ramfs/campull.log"), (1000000000, 1000000000))

    program = start(device, camera)
    program.wait_output("Timeout.")
    assert device.read("/ramfs/campull.log") == status_after
    if status_before == status_after:
        assert device.path("/ramfs/campull.log").stat().st_mtime == 1000000000
    assert unplug(camera, program) == 0

    printed = "" if summary is None else f"{summary}\nlog_out:{summary}"
    assert program.stdout().startswith(STARTED + printed + WAITING)
    assert device.read("/ramfs/campull_self.log") == "/ramfs/pic_data" + (summary or "")
    # A camera without a summary draws only the library's own complaint.
    assert (program.stderr() == "") == (summary is not None)
    # A failing wait ends the loop without a status of its own.
    assert device.read("/ramfs/campull.log") == status_after


def test_each_event_type_has_its_console_line_and_the_loop_goes_on(device):
    camera = VirtualCamera(device)
    camera.unknown()
    camera.unknown("lens cap off")
    camera.capture_complete()
    camera.folder_added("/DCIM", "101CANON")
    camera.event_type(5)
    camera.event_type(42)
    program = start(device, camera)
    program.wait_output("Timeout.")
    assert unplug(camera, program) == 0

    lines = event_lines(program)
    assert lines[:6] == ["Unknown event.", "Unknown event: lens cap off.", "Capture Complete.",
                         "Folder added on camera: /DCIM / 101CANON", "Type 5?", "Type 42?"]
    assert lines[6:] and set(lines[6:]) == {"Timeout."}
    assert program.stderr() == ""
    assert device.read("/ramfs/campull_self.log") == "/ramfs/pic_data" + DEFAULT_SUMMARY
    assert device.read("/ramfs/campull.log") == "100\n"
    assert camera.pending() == []


def test_pictures_are_fetched_named_by_second_and_counter_and_never_deleted(device):
    camera = VirtualCamera(device)
    names = ["IMG_0001.JPG", "ab.jpg", "Img_0002.JpG", "IMG_0003.JPG"]
    contents = {name: camera.put(FOLDER, name, os.urandom(200000 + i)) for i, name in
                enumerate(names)}
    for name in names[:3]:
        camera.file_added(FOLDER, name)
    program = start(device, camera, faketime=IN_2040)
    program.wait_output("Timeout.")
    camera.file_added(FOLDER, names[3])  # a later second
    program.wait_output("log_out:move", timeout=10)
    wait_for(lambda: program.stdout().count("log_out:move") == 4, what="fourth picture")
    assert unplug(camera, program) == 0

    inbox = sorted(os.listdir(device.path("/ramfs/pic_data")))
    first = [picture(SECOND_2040, counter) for counter in range(3)]
    assert inbox[:3] == first
    later = inbox[3]
    assert re.fullmatch(r"\d{10}000\.jpg", later) and int(later[:10]) > SECOND_2040
    for name, file_name in zip(names, first + [later]):
        assert device.read_bytes(f"/ramfs/pic_data/{file_name}") == contents[name]
    assert [p for p in os.listdir(device.path("/ramfs")) if p.endswith(".jpg")] == []

    log = "/ramfs/pic_data" + DEFAULT_SUMMARY
    for name, file_name in zip(names, first + [later]):
        log += "".join(picture_lines(FOLDER, name, file_name))
    assert device.read("/ramfs/campull_self.log") == log
    lines = event_lines(program)
    assert lines[:4] == [f"log_out:File added on the camera: {FOLDER}/IMG_0001.JPG",
                         f"log_out:create /ramfs/{first[0]} ",
                         "  Downloading IMG_0001.JPG...",
                         f"log_out:move /ramfs/{first[0]} to /ramfs/pic_data/{first[0]}"]
    # Each picture downloaded once, whole, and nothing deleted on the card.
    assert camera.records() == [("get", FOLDER, name, len(contents[name]), 0) for name in names]
    assert camera.card_files() == sorted(f"{FOLDER}/{name}" for name in names)
    assert program.stderr() == ""


def test_each_run_numbers_from_000_and_replaces_a_picture_of_the_same_name(device):
    camera = VirtualCamera(device)
    camera.put(FOLDER, "IMG_0001.JPG", b"first run")
    camera.put(FOLDER, "IMG_0002.JPG", b"second run")
    for name in ("IMG_0001.JPG", "IMG_0002.JPG"):
        camera.file_added(FOLDER, name)
        program = start(device, camera, faketime=IN_2040)
        program.wait_output("log_out:move")
        assert unplug(camera, program) == 0
    assert os.listdir(device.path("/ramfs/pic_data")) == [picture(SECOND_2040, 0)]
    assert device.read("/ramfs/pic_data/" + picture(SECOND_2040, 0)) == "second run"


@pytest.mark.parametrize("name, status, line", [
    ("IMG_0001.jpeg", "102\n", "file format not jpg"),
    ("IMG_0001.CR2", "102\n", "file format not jpg"),
    ("a.jpg", "103\n", "file name too short"),
])
def test_a_refused_file_ends_the_loop_with_its_status(device, name, status, line):
    camera = VirtualCamera(device)
    camera.put(FOLDER, name, b"not taken")
    camera.put(FOLDER, "IMG_0002.JPG", b"never reached")
    camera.file_added(FOLDER, name)
    camera.file_added(FOLDER, "IMG_0002.JPG")
    program = start(device, camera)
    assert program.wait(30) == 0
    assert event_lines(program) == [f"log_out:File added on the camera: {FOLDER}/{name}", line]
    assert device.read("/ramfs/campull.log") == status
    assert device.read("/ramfs/campull_self.log").endswith(
        f"Card: /card\nFile added on the camera: {FOLDER}/{name}\n")
    assert camera.records() == []
    assert os.listdir(device.path("/ramfs/pic_data")) == []
    assert camera.pending() == ["000002"]
    assert program.stderr() == ""


def test_a_log_line_too_long_for_the_buffer_is_cut(device):
    camera = VirtualCamera(device)
    folder = "/DCIM/" + "f" * 600
    camera.file_added(folder, "a.jpg")
    program = start(device, camera)
    assert program.wait(30) == 0
    line = f"File added on the camera: {folder}/a.jpg\n"[:511]
    assert device.read("/ramfs/campull_self.log").endswith("Card: /card\n" + line)
    assert device.read("/ramfs/campull.log") == "103\n"


def test_a_download_cut_short_is_still_delivered_and_logged(device):
    camera = VirtualCamera(device)
    whole = {name: camera.put(FOLDER, name, os.urandom(100000))
             for name in ("IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG")}
    camera.cut("IMG_0001.JPG", 0, GP_ERROR_IO, "card read failed")
    camera.cut("IMG_0002.JPG", 5000, GP_ERROR_IO, "link went down")
    for name in whole:
        camera.file_added(FOLDER, name)
    program = start(device, camera, faketime=IN_2040)
    wait_for(lambda: program.stdout().count("log_out:move") == 3, what="three pictures")
    assert unplug(camera, program) == 0

    names = [picture(SECOND_2040, counter) for counter in range(3)]
    assert device.read_bytes(f"/ramfs/pic_data/{names[0]}") == b""
    assert device.read_bytes(f"/ramfs/pic_data/{names[1]}") == whole["IMG_0002.JPG"][:5000]
    assert device.read_bytes(f"/ramfs/pic_data/{names[2]}") == whole["IMG_0003.JPG"]
    log = device.read("/ramfs/campull_self.log")
    for name, file_name in zip(whole, names):
        assert "".join(picture_lines(FOLDER, name, file_name)) in log
    assert program.stderr() == (ERROR_HEADING + "card read failed\n" +
                                ERROR_HEADING + "link went down\n")
    assert device.read("/ramfs/campull.log") == "100\n"


def test_a_download_file_that_cannot_be_made_ends_the_loop(device):
    camera = VirtualCamera(device)
    camera.put(FOLDER, "IMG_0001.JPG", b"picture")
    # The download path of the first picture of each early second is a directory.
    for second in range(SECOND_2040, SECOND_2040 + 5):
        device.path(f"/ramfs/{picture(second, 0)}").mkdir()
    camera.file_added(FOLDER, "IMG_0001.JPG")
    program = start(device, camera, faketime=IN_2040)
    assert program.wait(30) == 0
    assert re.fullmatch(r"/ramfs/22089888\d\d000\.jpg: Is a directory\n", program.stderr())
    assert event_lines(program) == [f"log_out:File added on the camera: {FOLDER}/IMG_0001.JPG"]
    assert device.read("/ramfs/campull_self.log").endswith(
        f"Card: /card\nFile added on the camera: {FOLDER}/IMG_0001.JPG\n")
    assert device.read("/ramfs/campull.log") == "100\n"
    assert camera.records() == []
