"""cam_pull against the real libgphoto2 in a device root. Its main paths run against both
camera doubles (the `camera` fixture, cameras.py): vcam, a camera driver of our own, and the
PTP camera behind a libusb stand-in, which the library reaches through its own USB port
driver and PTP camera driver as it reaches a real camera. Then what only one of them shows:
vcam's scripted events and errors, the PTP driver's own events, time-outs and sessions."""

import os
import re
import signal
import time

import pytest

from cameras import CARD_FOLDER, GP_ERROR_IO, PtpCamera, VcamCamera
from device import wait_for
from picture_names import check_numbering, inbox_names, last_second, wait_for_inbox_names

STARTED = "log_out:/ramfs/pic_dataCamera init\n"
WAITING = "start wait event, wait 10s\n"
ERROR_HEADING = "\n*** Contexterror ***              \n"
# A run's clock starts at this time, in this second, and runs at the real rate.
IN_2040 = "@2040-01-01 00:00:00"
SECOND_2040 = 2208988800
# Ten times fast: the cases that wait out the driver's 20-second USB time-out do it in two
# seconds, since the library and the camera double keep time on the clock that libfaketime
# speeds up.
FAST_2040 = IN_2040 + " x10"
# A twentieth of the real rate: a run reads the first second for twenty real seconds, however
# long a busy machine takes to start it. Its waits for the camera end at the camera's events.
SLOW_2040 = IN_2040 + " x0.05"
# A cut costs the PTP driver its 20-second USB time-out (see the cut test).
DOWNLOAD_WAIT = 60


def start(device, camera, faketime=None, env=None):
    if not device.exists("/box/cam_pull"):
        device.install("cam_pull")
    return device.start(["/box/cam_pull"], env={**camera.env, **(env or {})}, faketime=faketime)


def end_by_unplugging(camera, program):
    camera.unplug()
    return program.wait(30)


def errors(texts):
    """Standard error after the library reported these errors."""
    return "".join(ERROR_HEADING + text + "\n" for text in texts)


def summary_of(program):
    """The camera's summary as cam_pull printed it (before its line end and log echo)."""
    out = program.stdout()
    assert out.startswith(STARTED)
    return out[len(STARTED):out.index("\nlog_out:", len(STARTED))]


def event_lines(program):
    """The console lines printed after start-up, but for the catch-up's line of a camera new
    to the box, which every first start prints."""
    out = program.stdout()
    assert WAITING in out
    return [line for line in out.split(WAITING, 1)[1].splitlines()
            if not line.startswith("log_out:catch-up: camera new to the box")]


def picture(seconds, counter):
    return f"{seconds}{counter:03d}.jpg"


def picture_lines(folder, name, file_name):
    return [f"File added on the camera: {folder}/{name}\n",
            f"create /ramfs/{file_name} \n",
            f"move /ramfs/{file_name} to /ramfs/pic_data/{file_name}\n"]


def inbox_name(device, name, timeout=10):
    """The inbox picture that the camera's file `name` became, from cam_pull's log. cam_pull
    echoes a log line on its console before it appends the line to the log, so a test that
    saw the echo of the move still waits here for the move in the log."""
    return wait_for(lambda: inbox_names(device.read("/ramfs/campull_self.log")).get(name),
                    timeout, what=f"the move of {name} in cam_pull's log")


# --- both cameras -------------------------------------------------------------------------


def test_no_camera_ends_with_retval_and_leaves_the_status_alone(device, camera_type):
    camera = camera_type(device, attached=False)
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


@pytest.mark.parametrize("status_before, status_after", [
    (None, "100\n"),
    ("103\n", "100\n"),
    ("100 since the last start\n", "100 since the last start\n"),
], ids=["first-start", "replaces-103", "keeps-100"])
def test_start_up_finds_the_camera_logs_its_summary_then_marks_status(
        device, camera, status_before, status_after):
    if status_before is not None:
        device.write("/ramfs/campull.log", status_before)
        os.utime(device.path("/ramfs/campull.log"), (1000000000, 1000000000))

    # The camera's own environment: nothing at all for the PTP camera.
    program = start(device, camera)
    program.wait_output("Timeout.")
    assert device.read("/ramfs/campull.log") == status_after
    if status_before == status_after:
        assert device.path("/ramfs/campull.log").stat().st_mtime == 1000000000
    assert program.stderr() == ""
    assert end_by_unplugging(camera, program) == 0

    summary = summary_of(program)
    assert summary.startswith(camera.summary_start)
    assert program.stdout().startswith(STARTED + f"{summary}\nlog_out:{summary}" + WAITING)
    # The camera is new to the box: the catch-up anchors on its card, and fetches nothing.
    assert device.read("/ramfs/campull_self.log") == \
        "/ramfs/pic_data" + summary + camera.anchored()
    assert program.stderr() == errors(camera.idle_unplug_errors)
    # A failing wait ends the loop without a status of its own.
    assert device.read("/ramfs/campull.log") == status_after


def test_pictures_are_fetched_named_by_second_and_counter_and_never_deleted(device, camera):
    names = ["IMG_0001.JPG", "ab.jpg", "Img_0002.JpG", "IMG_0003.JPG"]
    # Sizes at a PTP camera's edges: a data phase of whole 512-byte packets (its 12-byte
    # header included), which ends in a zero-length packet; a single byte; a picture large
    # enough for the driver to fetch in parts (GetPartialObject, 1 MiB each).
    sizes = [512 * 400 - 12, 1, 200000, 3 * 1024 * 1024 + 7]
    contents = {name: os.urandom(size) for name, size in zip(names, sizes)}
    for taken, name in enumerate(names[:3]):  # two and more within one second, as a rule
        camera.shoot(name, contents[name], taken=1600000000 + taken)
    started = time.monotonic()
    program = start(device, camera, faketime=IN_2040)
    program.wait_output("Timeout.")
    camera.shoot(names[3], contents[names[3]])  # a later second
    wait_for(lambda: program.stdout().count("log_out:move") == 4, what="fourth picture")
    assert end_by_unplugging(camera, program) == 0

    # The seconds the pictures got, read back: on a busy machine the first downloads may
    # fall a second or two after the clock's start, and apart.
    fetched = wait_for_inbox_names(device, names)
    numbered = check_numbering(fetched, SECOND_2040,
                               last_second(SECOND_2040, started, time.monotonic()))
    assert numbered[3][0] > numbered[2][0]
    assert sorted(os.listdir(device.path("/ramfs/pic_data"))) == fetched
    first, later = fetched[:3], fetched[3]
    for name, file_name in zip(names, fetched):
        assert device.read_bytes(f"/ramfs/pic_data/{file_name}") == contents[name]
    assert [p for p in os.listdir(device.path("/ramfs")) if p.endswith(".jpg")] == []

    # On the card before the start: the catch-up takes the newest for its anchor, and their
    # events fetch them all the same.
    log = "/ramfs/pic_data" + summary_of(program) + camera.anchored("Img_0002.JpG")
    for name, file_name in zip(names, first + [later]):
        log += "".join(picture_lines(camera.folder, name, file_name))
    assert device.read("/ramfs/campull_self.log") == log
    lines = event_lines(program)
    assert lines[:4] == [f"log_out:File added on the camera: {camera.folder}/IMG_0001.JPG",
                         f"log_out:create /ramfs/{first[0]} ",
                         "  Downloading IMG_0001.JPG...",
                         f"log_out:move /ramfs/{first[0]} to /ramfs/pic_data/{first[0]}"]
    # Each picture downloaded once, and nothing deleted on the card.
    assert camera.downloads() == names
    assert camera.deletions() == []
    assert camera.card_files() == sorted(f"{CARD_FOLDER}/{name}" for name in names)
    assert program.stderr() == errors(camera.idle_unplug_errors)


def test_a_run_goes_on_with_the_names_of_the_run_before_and_never_replaces_a_picture(
        device, camera):
    """A run started within the second of the run before it (warden starts one at once after
    camera trouble) goes on with that run's counter, kept in the state; without a state (a run
    killed before it kept its last name) a name still in the inbox is passed over."""
    runs = (("IMG_0001.JPG", b"first run"), ("IMG_0002.JPG", b"second run"),
            ("IMG_0003.JPG", b"third run"))
    for number, (name, content) in enumerate(runs):
        if number == 2:
            os.unlink(device.path("/ramfs/campull/state"))
        camera.shoot(name, content)
        program = start(device, camera, faketime=SLOW_2040)
        program.wait_output("log_out:move")
        assert end_by_unplugging(camera, program) == 0
        camera.plug_in()
    inbox = {name: device.read(f"/ramfs/pic_data/{name}")
             for name in os.listdir(device.path("/ramfs/pic_data"))}
    assert inbox == {picture(SECOND_2040, 0): "first run", picture(SECOND_2040, 1): "second run",
                     picture(SECOND_2040, 2): "third run"}
    assert state_line(device, "names") == f"names\t{SECOND_2040}\t2"


@pytest.mark.parametrize("name, status, line", [
    ("IMG_0001.jpeg", "102\n", "file format not jpg"),
    ("IMG_0001.CR2", "102\n", "file format not jpg"),
    ("a.jpg", "103\n", "file name too short"),
])
def test_a_refused_file_ends_the_loop_with_its_status(device, camera, name, status, line):
    camera.shoot(name, b"not taken")
    camera.shoot("IMG_0002.JPG", b"never reached")
    program = start(device, camera)
    assert program.wait(30) == 0
    added = f"File added on the camera: {camera.folder}/{name}"
    assert event_lines(program) == [f"log_out:{added}", line]
    assert device.read("/ramfs/campull.log") == status
    # Only names the loop takes are pictures to the catch-up.
    assert device.read("/ramfs/campull_self.log") == \
        "/ramfs/pic_data" + summary_of(program) + camera.anchored("IMG_0002.JPG") + added + "\n"
    assert camera.downloads() == []
    assert os.listdir(device.path("/ramfs/pic_data")) == []
    if isinstance(camera, VcamCamera):
        # The next event stays on the camera. The PTP driver keeps reads of the interrupt pipe
        # in flight and may hold it already; it ends with the process.
        assert camera.vcam.pending() == ["000002"]
    assert program.stderr() == ""


def test_a_raw_and_jpeg_pair_fetches_the_jpeg_then_ends_at_the_raw_file(device, camera):
    jpeg = camera.shoot("IMG_0001.JPG", os.urandom(50000))
    camera.shoot("IMG_0001.CR2", os.urandom(80000))
    started = time.monotonic()
    program = start(device, camera, faketime=IN_2040)
    assert program.wait(30) == 0
    assert event_lines(program)[-2:] == [
        f"log_out:File added on the camera: {camera.folder}/IMG_0001.CR2", "file format not jpg"]
    assert device.read("/ramfs/campull.log") == "102\n"
    [fetched] = wait_for_inbox_names(device, ["IMG_0001.JPG"])
    check_numbering([fetched], SECOND_2040, last_second(SECOND_2040, started, time.monotonic()))
    assert os.listdir(device.path("/ramfs/pic_data")) == [fetched]
    assert device.read_bytes("/ramfs/pic_data/" + fetched) == jpeg
    assert camera.downloads() == ["IMG_0001.JPG"]


def download_failed(camera, name, file_name, code=GP_ERROR_IO):
    return (f"Download failed ({code}): {camera.reported()}/{name}; /ramfs/{file_name} "
            "removed\n")


@pytest.mark.parametrize("after_bytes", [0, 5000])
def test_a_download_cut_short_is_removed_and_the_next_run_fetches_it_whole(
        device, camera, after_bytes):
    whole = {name: os.urandom(100000) for name in ("IMG_0001.JPG", "IMG_0002.JPG")}
    program = start(device, camera, faketime=FAST_2040)
    program.wait_output("Timeout.")
    camera.cut("IMG_0001.JPG", after_bytes)
    for name, content in whole.items():
        camera.shoot(name, content)
    # The PTP driver clears the stall, reads again for the response that a cancelled
    # transaction never sends, and gives up after its 20-second USB time-out. What came is
    # no picture: it is removed, and the loop ends as at other camera trouble.
    assert program.wait(DOWNLOAD_WAIT) == 0
    log = device.read("/ramfs/campull_self.log")
    cut = re.search(r"create /ramfs/(\d+\.jpg) \n", log).group(1)
    assert log.endswith(f"File added on the camera: {camera.folder}/IMG_0001.JPG\n"
                        f"create /ramfs/{cut} \n" + download_failed(camera, "IMG_0001.JPG", cut))
    assert os.listdir(device.path("/ramfs/pic_data")) == []
    assert [p for p in os.listdir(device.path("/ramfs")) if p.endswith(".jpg")] == []
    assert program.stderr() == errors(camera.cut_errors)

    # Once the camera serves it again, the next run fetches it whole, then the one after it,
    # and the event of that one finds it fetched already.
    camera.uncut("IMG_0001.JPG")
    again = start(device, camera, faketime=FAST_2040)
    wait_for(lambda: again.stdout().count("log_out:move") == 2, DOWNLOAD_WAIT,
             what="both pictures")
    assert end_by_unplugging(camera, again) == 0
    log = device.read("/ramfs/campull_self.log")
    names = inbox_names(log)
    for name, content in whole.items():
        assert device.read_bytes(f"/ramfs/pic_data/{names[name]}") == content
        assert f"catch-up: {camera.folder}/{name} was not fetched\n" \
               f"File added on the camera: {camera.folder}/{name}\n" in log
    assert len(os.listdir(device.path("/ramfs/pic_data"))) == 2
    assert camera.downloads() == ["IMG_0001.JPG", "IMG_0001.JPG", "IMG_0002.JPG"]
    assert again.stderr() == errors(camera.idle_unplug_errors)
    assert device.read("/ramfs/campull.log") == "100\n"


def test_a_download_file_that_cannot_be_made_ends_the_loop(device, camera):
    camera.shoot("IMG_0001.JPG", b"picture")
    # The download path of the first picture of each early second is a directory.
    for second in range(SECOND_2040, SECOND_2040 + 5):
        device.path(f"/ramfs/{picture(second, 0)}").mkdir()
    program = start(device, camera, faketime=SLOW_2040)
    assert program.wait(30) == 0
    assert re.fullmatch(r"/ramfs/22089888\d\d000\.jpg: Is a directory\n", program.stderr())
    added = f"File added on the camera: {camera.folder}/IMG_0001.JPG"
    assert event_lines(program) == [f"log_out:{added}"]
    assert device.read("/ramfs/campull_self.log") == \
        "/ramfs/pic_data" + summary_of(program) + camera.anchored("IMG_0001.JPG") + added + "\n"
    assert device.read("/ramfs/campull.log") == "100\n"
    assert camera.downloads() == []


def test_an_unplug_mid_download_ends_cam_pull_and_the_picture_arrives_whole_after_the_replug(
        device, camera):
    device.install("cam_pull", "/home/work/cam_pull.brv")
    device.install("warden", "/home/work/warden.brv")
    device.write("/home/work/startconfig.brv", "/home/work/cam_pull.brv\n")
    first = os.urandom(300000)
    second = os.urandom(300000)
    camera.unplug_during("IMG_0001.JPG", 100000)
    # cam_pull runs as warden's child, on warden's console and with its environment.
    warden = device.start("/home/work/warden.brv", env=camera.env)
    warden.wait_output("Timeout.")
    camera.shoot("IMG_0001.JPG", first)

    # The picture cut where the cable went is removed; cam_pull ends, and started again it
    # finds no camera.
    warden.wait_output("  Retval: -105\n", timeout=DOWNLOAD_WAIT)
    log = device.read("/ramfs/campull_self.log")
    assert "move /ramfs/" not in log and "Download failed (" in log
    assert os.listdir(device.path("/ramfs/pic_data")) == []
    camera.plug_in()
    # Back, the camera is caught up: the whole picture, then the next as usual.
    wait_for(lambda: warden.stdout().count("log_out:move") == 1, DOWNLOAD_WAIT,
             what="the picture cut by the unplug")
    assert f"log_out:catch-up: {camera.folder}/IMG_0001.JPG was not fetched\n" in warden.stdout()
    camera.shoot("IMG_0002.JPG", second)
    wait_for(lambda: warden.stdout().count("log_out:move") == 2, DOWNLOAD_WAIT,
             what="the picture after the plug-in")

    for name, content in (("IMG_0001.JPG", first), ("IMG_0002.JPG", second)):
        assert device.read_bytes(f"/ramfs/pic_data/{inbox_name(device, name)}") == content
    assert len(os.listdir(device.path("/ramfs/pic_data"))) == 2
    assert device.read("/ramfs/startup.log").count("fork /home/work/cam_pull.brv ok\n") >= 3
    assert warden.stderr().startswith(errors(camera.unplug_errors[:1]))
    assert device.read("/ramfs/campull.log") == "100\n"
    assert warden.running()


# --- both cameras: the catch-up after camera trouble --------------------------------------


def catch_up_lines(program, what="was not fetched"):
    """The camera file names of the catch-up's lines of that kind, in order."""
    return re.findall(r"log_out:catch-up: \S*/([^/\s]+) " + what, program.stdout())


def state_lines(device):
    return device.read("/ramfs/campull/state").splitlines()


def state_line(device, key):
    """The line of cam_pull's state file that begins with `key`."""
    return next(line for line in state_lines(device) if line.startswith(key + "\t"))


def test_pictures_taken_while_cam_pull_was_away_are_caught_up_in_the_order_taken(
        device, camera):
    """The camera went on shooting while no cam_pull took its events: the next run fetches
    what it took after the last picture fetched, in the camera's order (its own times, not the
    names), and nothing from before; the run after that has nothing to fetch."""
    now = int(time.time())
    for number in range(3):
        camera.put(f"IMG_000{number}.JPG", b"before the box saw it", taken=now - 86400 + number)
    program = start(device, camera, faketime=IN_2040)
    program.wait_output("Timeout.")
    first = camera.shoot("IMG_0010.JPG", os.urandom(20000), taken=now)
    wait_for(lambda: program.stdout().count("log_out:move") == 1, DOWNLOAD_WAIT,
             what="the first picture")
    assert end_by_unplugging(camera, program) == 0
    camera.plug_in()
    away = {name: camera.put(name, os.urandom(30000), taken=now + offset)
            for name, offset in (("IMG_0013.JPG", 30), ("IMG_0011.JPG", 10),
                                 ("IMG_0012.JPG", 20))}

    again = start(device, camera, faketime=IN_2040)
    wait_for(lambda: again.stdout().count("log_out:move") == 3, DOWNLOAD_WAIT,
             what="the pictures taken meanwhile")
    assert catch_up_lines(again) == ["IMG_0011.JPG", "IMG_0012.JPG", "IMG_0013.JPG"]
    log = device.read("/ramfs/campull_self.log")
    names = inbox_names(log)
    for name, content in {**away, "IMG_0010.JPG": first}.items():
        assert device.read_bytes(f"/ramfs/pic_data/{names[name]}") == content
    assert len(os.listdir(device.path("/ramfs/pic_data"))) == 4
    # Each fetch is logged with the lines of a download, after a line of its own.
    assert (f"catch-up: {camera.folder}/IMG_0011.JPG was not fetched\n"
            f"File added on the camera: {camera.folder}/IMG_0011.JPG\n"
            f"create /ramfs/{names['IMG_0011.JPG']} \n"
            f"move /ramfs/{names['IMG_0011.JPG']} to /ramfs/pic_data/{names['IMG_0011.JPG']}\n"
            ) in log
    assert state_line(device, "anchor") == f"anchor\t30000\t{camera.folder}\tIMG_0013.JPG"
    assert end_by_unplugging(camera, again) == 0
    camera.plug_in()
    third = start(device, camera, faketime=IN_2040)
    third.wait_output("Timeout.")
    assert end_by_unplugging(camera, third) == 0
    assert "catch-up:" not in third.stdout()
    assert camera.downloads() == ["IMG_0010.JPG", "IMG_0011.JPG", "IMG_0012.JPG",
                                  "IMG_0013.JPG"]
    # The last catch-up left the card's newest picture, with the camera's time, in the state.
    assert f"newest\t30000\t{now + 30}\t{camera.folder}\tIMG_0013.JPG" in state_lines(device)


def test_the_queued_events_of_a_catch_up_of_hundreds_of_pictures_fetch_none_again(device):
    """The camera shot faster than cam_pull fetched, or on while no cam_pull ran, and kept the
    events: the next run catches up hundreds of pictures, then reads their events. Each picture
    is fetched once; each of those events finds its picture already fetched."""
    camera = VcamCamera(device)
    program = start(device, camera, faketime=IN_2040)
    program.wait_output("Timeout.")
    now = int(time.time())
    camera.shoot("IMG_0001.JPG", b"seen first", taken=now)
    wait_for(lambda: program.stdout().count("log_out:move") == 1, DOWNLOAD_WAIT,
             what="the first picture")
    program.signal(signal.SIGKILL)
    program.wait(10)
    count = 300
    for number in range(count):
        camera.shoot(f"IMG_{1000 + number}.JPG", f"picture {number}".encode(),
                     taken=now + 1 + number)

    again = start(device, camera, faketime=IN_2040)
    wait_for(lambda: again.stdout().count("log_out:Already fetched:") == count, DOWNLOAD_WAIT,
             what="the queued events")
    camera.shoot("IMG_2000.JPG", b"shot after", taken=now + 1 + count)
    wait_for(lambda: again.stdout().count("log_out:move") == count + 1, DOWNLOAD_WAIT,
             what="the picture shot after")
    assert len(catch_up_lines(again)) == count
    assert camera.downloads() == (["IMG_0001.JPG"] +
                                  [f"IMG_{1000 + number}.JPG" for number in range(count)] +
                                  ["IMG_2000.JPG"])
    assert len(os.listdir(device.path("/ramfs/pic_data"))) == count + 2
    assert end_by_unplugging(camera, again) == 0


@pytest.mark.parametrize("change", ["another-camera", "state-unreadable"])
def test_another_camera_or_a_state_that_does_not_parse_fetches_nothing_old(
        device, camera, change):
    program = start(device, camera)
    program.wait_output("Timeout.")
    camera.shoot("IMG_0001.JPG", os.urandom(20000))
    wait_for(lambda: program.stdout().count("log_out:move") == 1, DOWNLOAD_WAIT,
             what="the first picture")
    assert end_by_unplugging(camera, program) == 0
    camera.plug_in()
    camera.put("IMG_0002.JPG", os.urandom(20000), taken=int(time.time()) + 60)
    if change == "another-camera":
        camera.become_another_camera()
    else:
        # A file cut by something else, with a new state beside it never renamed in.
        device.write("/ramfs/campull/state", "cam_pull catch-up state 1\ncamera\tBox")
        device.write("/ramfs/campull/state.new", "cam_pull catch-up state 1\n")
    again = start(device, camera)
    again.wait_output("Timeout.")
    assert end_by_unplugging(camera, again) == 0
    assert f"log_out:{camera.anchored('IMG_0002.JPG')}" in again.stdout()
    assert camera.downloads() == ["IMG_0001.JPG"]
    assert len(os.listdir(device.path("/ramfs/pic_data"))) == 1
    assert state_line(device, "anchor") == f"anchor\t20000\t{camera.folder}\tIMG_0002.JPG"
    assert not device.exists("/ramfs/campull/state.new")


def test_a_camera_whose_clock_went_back_has_nothing_old_fetched(device, camera):
    """The card holds pictures of a year; the camera's clock is then reset to 2000. The
    pictures taken after the reset are fetched by their events; one whose event was lost is
    not caught up (it is dated before what was on the card), and nothing old is fetched."""
    now = int(time.time())
    for number in range(5):
        camera.put(f"IMG_01{number:02d}.JPG", b"old", taken=now - 365 * 86400 + number)
    program = start(device, camera)
    program.wait_output("Timeout.")
    reset = 946684800
    after_reset = camera.shoot("IMG_0001.JPG", os.urandom(20000), taken=reset)
    wait_for(lambda: program.stdout().count("log_out:move") == 1, DOWNLOAD_WAIT,
             what="the picture after the reset")
    assert end_by_unplugging(camera, program) == 0
    camera.plug_in()
    camera.put("IMG_0002.JPG", os.urandom(20000), taken=reset + 60)
    again = start(device, camera)
    again.wait_output("Timeout.")
    assert end_by_unplugging(camera, again) == 0
    assert "catch-up:" not in again.stdout()
    assert camera.downloads() == ["IMG_0001.JPG"]
    assert [device.read_bytes(f"/ramfs/pic_data/{name}")
            for name in os.listdir(device.path("/ramfs/pic_data"))] == [after_reset]


def test_a_picture_that_fails_every_time_is_given_up_after_three_tries(device, camera):
    """A picture the camera never serves whole costs four runs (its event's and three
    catch-ups'), then the catch-up gives it up and the next picture arrives as usual."""
    device.install("cam_pull", "/home/work/cam_pull.brv")
    device.install("warden", "/home/work/warden.brv")
    device.write("/home/work/startconfig.brv", "/home/work/cam_pull.brv\n")
    warden = device.start("/home/work/warden.brv", env=camera.env, faketime=FAST_2040)
    warden.wait_output("Timeout.")
    camera.cut("IMG_0001.JPG", 5000)
    camera.shoot("IMG_0001.JPG", os.urandom(100000))
    warden.wait_output(f"log_out:catch-up: {camera.folder}/IMG_0001.JPG given up after 3 tries\n",
                       timeout=4 * DOWNLOAD_WAIT)
    later = camera.shoot("IMG_0002.JPG", os.urandom(20000))
    wait_for(lambda: warden.stdout().count("log_out:move") == 1, DOWNLOAD_WAIT,
             what="the next picture")
    out = warden.stdout()
    assert out.count("log_out:Download failed (-7): ") == 4
    assert out.count(f"log_out:catch-up: {camera.folder}/IMG_0001.JPG was not fetched\n") == 3
    assert camera.downloads() == ["IMG_0001.JPG"] * 4 + ["IMG_0002.JPG"]
    assert [device.read_bytes(f"/ramfs/pic_data/{name}")
            for name in os.listdir(device.path("/ramfs/pic_data"))] == [later]
    assert device.read("/ramfs/startup.log").count("fork /home/work/cam_pull.brv ok\n") == 5


# --- vcam only: what a test can script in a driver of its own -------------------------------


def test_library_error_shows_in_the_error_callbacks_form(device):
    camera = VcamCamera(device)
    camera.vcam.init_error(-110, "Camera is busy elsewhere")
    program = start(device, camera)
    assert program.wait(30) == 1
    assert program.stdout() == STARTED + "  Retval: -110\n"
    assert program.stderr() == ERROR_HEADING + "Camera is busy elsewhere\n"
    assert not device.exists("/ramfs/campull.log")


def test_a_camera_without_summary_still_reaches_the_loop(device):
    camera = VcamCamera(device)
    camera.vcam.no_summary()
    program = start(device, camera)
    program.wait_output("Timeout.")
    assert device.read("/ramfs/campull.log") == "100\n"
    assert end_by_unplugging(camera, program) == 0
    assert program.stdout().startswith(STARTED + WAITING)
    # A camera that gives no name is new to the box at every start.
    assert device.read("/ramfs/campull_self.log") == "/ramfs/pic_data" + camera.anchored()
    # Only the library's own complaint about the missing summary.
    assert program.stderr().startswith(ERROR_HEADING)


def test_each_event_type_has_its_console_line_and_the_loop_goes_on(device):
    camera = VcamCamera(device)
    vcam = camera.vcam
    vcam.unknown()
    vcam.unknown("lens cap off")
    vcam.capture_complete()
    vcam.folder_added("/DCIM", "101CANON")
    vcam.event_type(5)
    vcam.event_type(42)
    program = start(device, camera)
    program.wait_output("Timeout.")
    assert end_by_unplugging(camera, program) == 0

    lines = event_lines(program)
    assert lines[:6] == ["Unknown event.", "Unknown event: lens cap off.", "Capture Complete.",
                         "Folder added on camera: /DCIM / 101CANON", "Type 5?", "Type 42?"]
    assert lines[6:] and set(lines[6:]) == {"Timeout."}
    assert program.stderr() == ""
    assert device.read("/ramfs/campull.log") == "100\n"
    assert vcam.pending() == []


def test_a_log_line_too_long_for_the_buffer_is_cut(device):
    camera = VcamCamera(device)
    folder = "/DCIM/" + "f" * 600  # longer than a PTP camera's names can be
    camera.vcam.file_added(folder, "a.jpg")
    program = start(device, camera)
    assert program.wait(30) == 0
    line = f"File added on the camera: {folder}/a.jpg\n"[:511]
    assert device.read("/ramfs/campull_self.log").endswith("Card: /card\n" + camera.anchored() +
                                                           line)
    assert device.read("/ramfs/campull.log") == "103\n"


# --- the PTP camera only: what the library's own driver does ---------------------------------


def test_ptp_events_reach_cam_pull_as_the_driver_reports_them(device):
    camera = PtpCamera(device)
    camera.usb.put(f"{CARD_FOLDER}/IMG_0001.JPG", b"on the card before the start")
    program = start(device, camera)
    program.wait_output("Timeout.")
    # Each PTP event, and the line cam_pull prints for what the driver made of it.
    cases = [
        (lambda: camera.usb.capture_complete(), "Capture Complete."),
        (lambda: camera.usb.event(0x4006, 0x5001),  # DevicePropChanged: battery level
         'Unknown event: PTP Property 5001 changed, "batterylevel" to "80%".'),
        (lambda: camera.usb.event(0x4004, 0x00020001),  # StoreAdded
         "Unknown event: PTP StoreAdded, Param1 00020001."),
        (lambda: camera.usb.event(0x4007, 3),  # ObjectInfoChanged: GP_EVENT_FILE_CHANGED
         "Type 5?"),
        (lambda: camera.usb.event(0xC101, 7),  # a vendor's event
         "Unknown event: PTP Event c101, Param1 00000007."),
        (lambda: camera.usb.object_added("DCIM/101NEW"),  # a new folder on the card
         "Folder added on camera: /store_00010001/DCIM / 101NEW"),
    ]
    device.path("/usbcam/store/DCIM/101NEW").mkdir()
    for send, line in cases:
        send()
        program.wait_output(line + "\n")
    assert end_by_unplugging(camera, program) == 0
    assert [line for line in event_lines(program) if line != "Timeout."] == \
        [line for _, line in cases]
    assert device.read("/ramfs/campull.log") == "100\n"
    assert camera.downloads() == []


# The stand-in camera runs inside cam_pull, on its fast clock: 40 seconds of that clock is
# far enough past the driver's 20 that a loaded machine's delay between the command and the
# driver's read (which starts the time-out) cannot bring the answer back inside it.
@pytest.mark.parametrize("slow_ms, fetched", [(300, True), (40000, False)],
                         ids=["within-the-time-out", "past-the-time-out"])
def test_a_slow_camera_within_the_drivers_time_out_is_waited_for(device, slow_ms, fetched):
    camera = PtpCamera(device)
    # Past the time-out the driver's wait fails in the middle of the "object added".
    program = start(device, camera, faketime=FAST_2040,
                    env=None if fetched else device.leaks_of_a_failed_wait())
    program.wait_output("Timeout.")
    camera.usb.slow(slow_ms)
    content = camera.shoot("IMG_0001.JPG", os.urandom(100000))
    if fetched:
        program.wait_output("log_out:move", timeout=DOWNLOAD_WAIT)
        name = inbox_name(device, "IMG_0001.JPG")
        assert device.read_bytes(f"/ramfs/pic_data/{name}") == content
        assert end_by_unplugging(camera, program) == 0
    else:
        # The driver's USB time-out is 20 seconds: a camera that answers later makes the wait
        # fail, cam_pull ends as at an unplug, and the picture is never fetched.
        assert program.wait(DOWNLOAD_WAIT) == 0
        assert "File added" not in program.stdout()
        assert camera.downloads() == []
    assert device.read("/ramfs/campull.log") == "100\n"


def test_a_session_left_open_by_a_killed_cam_pull_is_carried_on(device):
    camera = PtpCamera(device)
    program = start(device, camera)
    program.wait_output("Timeout.")
    program.signal(signal.SIGKILL)
    program.wait(10)
    again = start(device, camera)
    again.wait_output("Timeout.")
    content = camera.shoot("IMG_0001.JPG", os.urandom(10000))
    again.wait_output("log_out:move")
    opened = [op.response for op in camera.usb.operations() if op.name == "OpenSession"]
    assert opened == ["OK", "SessionAlreadyOpen"]
    name = inbox_name(device, "IMG_0001.JPG")
    assert device.read_bytes(f"/ramfs/pic_data/{name}") == content
    assert end_by_unplugging(camera, again) == 0
