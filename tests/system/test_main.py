"""main, the picture watcher, run unmodified in a device root: start-up, sessions, control
files, picture hand-off to a recording photo_worker stand-in."""

import os
import socket
import stat
from pathlib import Path

import pytest

from device import wait_for

WORKER = "/home/work/photo_worker.brv"


class Watcher:
    """A running main with a recording photo_worker and date, and helpers to feed it."""

    def __init__(self, device, worker=True, env=None):
        self.device = device
        if worker:
            device.stub("photo_worker.brv", dest=WORKER)
        device.stub("date")
        device.install("main")
        device.path("/ramfs/stage").mkdir(exist_ok=True)
        self.program = device.start("/box/main", env=env)
        self.program.wait_output("start notify dir")
        # main prints its start line before it writes its status.
        wait_for(lambda: device.exists("/ramfs/main.log") and
                 device.read("/ramfs/main.log") == "200\n", what="status 200")
        self.barriers = 0

    def stdout(self):
        return self.program.stdout()

    def log(self):
        return self.device.read("/ramfs/main_self.log") if self.device.exists(
            "/ramfs/main_self.log") else ""

    def barrier(self):
        """Returns once main has handled every record queued before this call: records are
        handled in order, and a new file in /ramfs prints a console line. A picture's line in
        /ramfs/last_mv_pic, which main empties and then writes after the start line, is whole
        only then."""
        self.barriers += 1
        name = f"barrier{self.barriers}"
        self.device.write(f"/ramfs/{name}", "")
        self.program.wait_output(f"/ramfs created {name}\n")

    def begin_session(self, name):
        self.device.path(f"/brivane2/{name}").mkdir()
        self.program.wait_output(f"new session dir = /brivane2/{name}/thumbnail\n")

    def deliver(self, name, width=1000, height=800, data=None):
        """Puts a complete picture into the inbox by a rename, as cam_pull does."""
        staged = f"/ramfs/stage/{name}"
        if data is None:
            self.device.make_jpeg(staged, width, height)
        else:
            self.device.write(staged, data)
        os.rename(self.device.path(staged), self.device.path(f"/ramfs/pic_data/{name}"))

    def worker_calls(self):
        return self.device.calls("photo_worker.brv")

    def wait_worker_calls(self, count):
        return wait_for(lambda: len(self.worker_calls()) >= count and self.worker_calls(),
                        what=f"{count} photo_worker calls")


def hand_off_lines(session, name, width, height, scale):
    path = f"/ramfs/pic_data/{name}"
    return (f"new picture = {path}\n"
            f"jpg file width={width}, height={height}\n"
            f"{WORKER} {scale} {path} /brivane2/{session}/thumbnail {name} "
            f"/brivane2/{session}/origin\n")


@pytest.fixture
def watcher(device):
    return Watcher(device)


def test_start_up_prepares_the_default_session_and_a_clean_slate(device):
    device.write("/home/work/install/main.brv", "old")
    device.write("/home/work/install/photo_worker.brv", "old")
    device.write("/home/work/install/monitor.brv", "not main's")
    device.write("/ramfs/start_monitor", "")
    device.write("/ramfs/main.log", "203\nold\n")
    watcher = Watcher(device)

    for folder in ("/ramfs/pic_data", "/brivane2/init", "/brivane2/init/origin",
                   "/brivane2/init/thumbnail"):
        assert stat.S_IMODE(os.stat(device.path(folder)).st_mode) == 0o755, folder
    for folder in ("/brivane2/init", "/brivane2/init/origin", "/brivane2/init/thumbnail"):
        assert device.read(f"{folder}/do_not_delete") == ""
    assert not device.exists("/home/work/install/main.brv")
    assert not device.exists("/home/work/install/photo_worker.brv")
    assert device.exists("/home/work/install/monitor.brv")
    assert not device.exists("/ramfs/start_monitor")
    assert device.read("/ramfs/main.log") == "200\n"
    # The status file is written after the watches are in place, so main sees its creation.
    watcher.program.wait_output("/ramfs created main.log\n")
    assert watcher.stdout() == ("inotify_init ok\nstart notify dir\n"
                                "cur seesion dir=/brivane2/init/thumbnail\nlog_out:200\n"
                                "/ramfs created main.log\n")


def test_pictures_wait_for_a_session_begun_after_start(device):
    device.path("/brivane2/made_before").mkdir()
    watcher = Watcher(device)
    watcher.deliver("1700000000000.jpg")
    watcher.barrier()
    assert watcher.worker_calls() == []
    assert watcher.log() == ""
    assert device.exists("/ramfs/pic_data/1700000000000.jpg")
    assert not device.exists("/ramfs/start_monitor")


def test_picture_of_a_session_is_handed_off_with_its_folders(watcher, device):
    watcher.begin_session("shoot 1")
    wait_for(lambda: watcher.log() == "new session dir = /brivane2/shoot 1/thumbnail\n",
             what="the session line in the log")
    flag = device.path("/ramfs/start_monitor")
    wait_for(lambda: flag.exists() and stat.S_IMODE(flag.stat().st_mode) == 0o777,
             what="the start_monitor flag with mode 0777")

    watcher.deliver("my pic.jpg", 2000, 8000)
    [call] = watcher.wait_worker_calls(1)
    assert call.argv == [WORKER, "1/1", "/ramfs/pic_data/my pic.jpg",
                         "/brivane2/shoot 1/thumbnail", "my pic.jpg", "/brivane2/shoot 1/origin"]
    wait_for(lambda: watcher.log().endswith("/brivane2/shoot 1/origin\n"), what="start line")
    assert watcher.log() == ("new session dir = /brivane2/shoot 1/thumbnail\n"
                             + hand_off_lines("shoot 1", "my pic.jpg", 2000, 8000, "1/1"))
    watcher.barrier()
    assert device.read("/ramfs/last_mv_pic") == "shoot 1/origin/my pic.jpg"
    # main neither moves nor deletes the picture.
    assert device.exists("/ramfs/pic_data/my pic.jpg")
    assert "log_out:new picture = /ramfs/pic_data/my pic.jpg\n" in watcher.stdout()


@pytest.mark.parametrize("width,scale", [(2500, "1/1"), (4501, "1/3"), (6501, "1/4")])
def test_scale_argument_follows_the_width(watcher, width, scale):
    watcher.begin_session("s")
    watcher.deliver("p.jpg", width, 16)
    [call] = watcher.wait_worker_calls(1)
    assert call.args[0] == scale


def test_a_later_session_replaces_the_current_one_also_when_moved_in(watcher, device):
    watcher.begin_session("first")
    wait_for(lambda: device.exists("/ramfs/start_monitor"), what="flag")
    device.path("/ramfs/start_monitor").unlink()
    # Made inside a folder main does not watch, then moved into the picture root.
    device.path("/brivane2/init/second").mkdir()
    os.rename(device.path("/brivane2/init/second"), device.path("/brivane2/second"))
    watcher.program.wait_output("new session dir = /brivane2/second/thumbnail\n")
    wait_for(lambda: device.exists("/ramfs/start_monitor"), what="flag touched again")

    watcher.deliver("a.jpg")
    watcher.deliver("b.jpg")
    calls = watcher.wait_worker_calls(2)
    # Each photo_worker runs detached, so their records may come in either order.
    assert sorted(c.args[2:] for c in calls) == [
        ["/brivane2/second/thumbnail", "a.jpg", "/brivane2/second/origin"],
        ["/brivane2/second/thumbnail", "b.jpg", "/brivane2/second/origin"]]
    wait_for(lambda: device.read("/ramfs/last_mv_pic") == "second/origin/b.jpg",
             what="last picture line of the second picture only")


def test_entries_that_mean_nothing_change_nothing(watcher, device):
    device.write("/brivane2/plain_file", "")
    device.path("/ramfs/pic_data/a_folder").mkdir()
    device.path("/ramfs/a_folder").mkdir()
    device.path("/ramfs/current_time").mkdir()
    for name in ("Current_time", "current_time.new", "xupgrade_now", "Upgrade_now"):
        device.write(f"/ramfs/{name}", "date -s 2020-01-01\n", mode=0o755)
    device.path("/brivane2/init/nested").mkdir()  # below the watches
    watcher.barrier()
    out = watcher.stdout()
    assert "a_folder" not in out and "/ramfs created current_time\n" not in out
    for name in ("Current_time", "current_time.new", "xupgrade_now", "Upgrade_now"):
        assert f"/ramfs created {name}\n" in out
    assert "new session" not in out
    assert watcher.log() == ""
    assert device.calls("date") == []
    assert watcher.program.running()


def test_current_time_runs_date_with_its_words_and_nothing_else(watcher, device):
    cases = [
        ('date -s "2026-01-02 03:04:05"\n', ["-s", "2026-01-02 03:04:05"]),
        ("date; touch /ramfs/pwned && echo $(id) | tee /ramfs/pwned2 > /x &",
         ["touch", "/ramfs/pwned", "&&", "echo", "$(id)", "|", "tee", "/ramfs/pwned2", ">",
          "/x", "&"]),
        ("datestamp 'unbalanced to the end", ["unbalanced to the end"]),
    ]
    expected_log = ""
    for text, args in cases:
        device.write_atomic("/ramfs/current_time", text)
        wait_for(lambda: len(device.calls("date")) == len(expected_log.split("read=")),
                 what="a date call")
        assert device.calls("date")[-1].argv == ["date", *args]
        expected_log += f"read={text}\nexec {text}\n"
        assert watcher.log() == expected_log
    assert not device.exists("/ramfs/pwned") and not device.exists("/ramfs/pwned2")


def test_current_time_texts_that_run_nothing(watcher, device):
    long_text = "date " + "x" * 595
    device.write_atomic("/ramfs/current_time", " date -s 2020-01-01\n")
    watcher.barrier()
    device.write_atomic("/ramfs/current_time", long_text)
    wait_for(lambda: len(device.calls("date")) == 1, what="the long text's date call")
    # Writing the existing file in place is no new entry.
    with open(device.path("/ramfs/current_time"), "w") as f:
        f.write("date -s 2030-01-01\n")
    watcher.barrier()
    assert watcher.log() == (f"read= date -s 2020-01-01\n\n"
                             f"read={long_text[:510]}\nexec {long_text[:510]}\n")
    [call] = device.calls("date")
    assert call.args == ["x" * 505]


def test_current_time_that_is_no_regular_file_runs_nothing(watcher, device):
    os.mkfifo(device.path("/ramfs/stage/current_time"))
    os.rename(device.path("/ramfs/stage/current_time"), device.path("/ramfs/current_time"))
    watcher.barrier()
    assert watcher.log() == ""
    device.write_atomic("/ramfs/current_time", "date -s 2026-01-02\n")
    wait_for(lambda: device.calls("date"), what="the date call of the regular file")
    assert watcher.log() == "read=date -s 2026-01-02\n\nexec date -s 2026-01-02\n\n"
    [call] = device.calls("date")
    assert call.args == ["-s", "2026-01-02"]


def test_date_utility_is_waited_for(watcher, device):
    device.write("/rec/date.sh", "sleep 1; touch /rec/date_done\n")
    device.write_atomic("/ramfs/current_time", "date -s 2026-01-01\n")
    watcher.barrier()
    assert device.exists("/rec/date_done")


def test_control_files_leave_no_descriptor_open(watcher, device):
    """Forty control files, half of them date commands: a descriptor left open for each would
    in time take the ones that the pictures need."""
    watcher.barrier()
    before = watcher.program.descriptors()
    for number in range(40):
        text = f"date -s @{number}\n" if number % 2 else f"no command {number}\n"
        device.write_atomic("/ramfs/current_time", text)
        # One at a time: the kernel folds alike records that main has not read yet.
        watcher.program.wait_output(f"log_out:read={text}\n")
    watcher.barrier()
    assert watcher.program.descriptors() == before
    assert len(device.calls("date")) == 20


def test_upgrade_now_runs_the_script_and_ends_main(watcher, device):
    device.write_atomic("/ramfs/upgrade_now", "#!/bin/sh\ntouch /rec/upgraded\n", mode=0o755)
    assert watcher.program.wait(10) == 255
    wait_for(lambda: device.exists("/rec/upgraded"), what="the upgrade script")
    assert watcher.stdout().endswith("/ramfs created upgrade_now\n")


@pytest.mark.parametrize("setup,code,prefix", [
    ("echo 0 > /.kproc/sys/user/max_inotify_instances", "201", "inotify_init: "),
    ("ln -s /nowhere /ramfs/pic_data", "202", "inotify_add_watch: "),
    ("echo 1 > /.kproc/sys/user/max_inotify_watches", "203", "inotify_add_watch: "),
    ("echo 2 > /.kproc/sys/user/max_inotify_watches", "204", "inotify_add_watch: "),
])
def test_start_up_failures_end_main_with_their_code(device, setup, code, prefix):
    # The limits are the root's own user namespace's; the host's are untouched.
    device.sh(setup)
    device.install("main")
    result = device.run(["/box/main"], timeout=10)
    assert result.returncode == 255
    assert device.read("/ramfs/main.log") == f"{code}\n"
    assert result.stderr.startswith(prefix) and result.stderr.endswith("\n")
    assert "start notify dir" not in result.stdout


def test_broken_pictures_are_skipped_and_the_session_goes_on(watcher, device):
    watcher.begin_session("s")
    watcher.deliver("good1.jpg", 3000, 2000)
    watcher.wait_worker_calls(1)
    watcher.barrier()
    assert device.read("/ramfs/last_mv_pic") == "s/origin/good1.jpg"
    watcher.deliver("empty.jpg", data=b"")
    watcher.deliver("text.jpg", data=b"not a picture at all\n")
    watcher.barrier()
    assert device.read("/ramfs/last_mv_pic") == "s/origin/good1.jpg"
    watcher.deliver("good2.jpg", 640, 480)
    calls = watcher.wait_worker_calls(2)
    assert [c.args[3] for c in calls] == ["good1.jpg", "good2.jpg"]
    wait_for(lambda: watcher.log().endswith("good2.jpg /brivane2/s/origin\n"), what="log")
    assert watcher.log() == (
        "new session dir = /brivane2/s/thumbnail\n"
        + hand_off_lines("s", "good1.jpg", 3000, 2000, "1/2")
        + "new picture = /ramfs/pic_data/empty.jpg\nbad jpg file /ramfs/pic_data/empty.jpg\n"
        + "new picture = /ramfs/pic_data/text.jpg\nbad jpg file /ramfs/pic_data/text.jpg\n"
        + hand_off_lines("s", "good2.jpg", 640, 480, "1/1"))
    watcher.barrier()
    assert device.read("/ramfs/last_mv_pic") == "s/origin/good2.jpg"
    assert watcher.program.running()


def test_picture_gone_before_it_is_read(watcher, device):
    watcher.begin_session("s")
    os.symlink("/ramfs/nothing_here", device.path("/ramfs/stage/gone.jpg"))
    os.rename(device.path("/ramfs/stage/gone.jpg"), device.path("/ramfs/pic_data/gone.jpg"))
    watcher.barrier()
    assert watcher.log().endswith(
        "new picture = /ramfs/pic_data/gone.jpg\ncan not found /ramfs/pic_data/gone.jpg\n")
    assert watcher.worker_calls() == []
    assert not device.exists("/ramfs/last_mv_pic")


def next_picture_after_skipping(watcher, skipped, line):
    """Delivers next.jpg into session "s" after the picture `skipped`; checks that only
    next.jpg reaches photo_worker, that `skipped` was logged with `line`, and that main
    goes on."""
    watcher.deliver("next.jpg", 640, 480)
    [call] = watcher.wait_worker_calls(1)
    assert call.args[3] == "next.jpg"
    wait_for(lambda: watcher.log().endswith("next.jpg /brivane2/s/origin\n"), what="log")
    assert watcher.log() == (
        "new session dir = /brivane2/s/thumbnail\n"
        f"new picture = /ramfs/pic_data/{skipped}\n{line} /ramfs/pic_data/{skipped}\n"
        + hand_off_lines("s", "next.jpg", 640, 480, "1/1"))
    watcher.barrier()
    assert watcher.device.read("/ramfs/last_mv_pic") == "s/origin/next.jpg"
    assert watcher.program.running()


def make_fifo(path):
    os.mkfifo(path)


def make_socket(path):
    # Bound and left behind: the entry stays a socket that nobody answers.
    listening = socket.socket(socket.AF_UNIX)
    listening.bind(str(path))
    listening.close()


def make_device_link(path):
    os.symlink("/dev/zero", path)


@pytest.mark.parametrize("make,line", [
    (make_fifo, "bad jpg file"),          # opening it would wait for a writer for ever
    (make_device_link, "bad jpg file"),   # a device node reads no picture's content
    (make_socket, "can not found"),       # a socket cannot be opened at all
], ids=["fifo", "device", "socket"])
def test_an_entry_that_is_no_regular_file_is_skipped(watcher, device, make, line):
    watcher.begin_session("s")
    make(device.path("/ramfs/stage/odd.jpg"))
    os.rename(device.path("/ramfs/stage/odd.jpg"), device.path("/ramfs/pic_data/odd.jpg"))
    next_picture_after_skipping(watcher, "odd.jpg", line)


def test_a_picture_read_out_of_memory_is_skipped_and_main_goes_on(device):
    # The JPEG library's allocations fail while the flag file exists (a preloaded double).
    shim = device.preload("libjpeg_memory_fail.so")
    watcher = Watcher(device, env={"LD_PRELOAD": shim})
    watcher.begin_session("s")
    device.write("/rec/jpeg_out_of_memory", "")
    watcher.deliver("starved.jpg", 640, 480)
    watcher.barrier()
    assert watcher.worker_calls() == []
    assert "Insufficient memory" in watcher.program.stderr()

    device.path("/rec/jpeg_out_of_memory").unlink()
    next_picture_after_skipping(watcher, "starved.jpg", "bad jpg file")


def test_hand_off_without_photo_worker_still_logs_and_records(device):
    watcher = Watcher(device, worker=False)
    watcher.begin_session("s")
    watcher.deliver("p.jpg", 5000, 100)
    watcher.barrier()
    assert device.read("/ramfs/last_mv_pic") == "s/origin/p.jpg"
    assert watcher.log().endswith(hand_off_lines("s", "p.jpg", 5000, 100, "1/3"))
    # The start that failed to exec ends on its own time (under the emulator vfork is a
    # plain fork, which main does not wait on); main reaps it when it has.
    wait_for(lambda: device.zombies() == [], what="the failed start reaped")


def test_longest_names_are_logged_and_recorded_whole(watcher, device):
    session = "S" * 255
    name = "P" * 251 + ".jpg"
    watcher.begin_session(session)
    watcher.deliver(name, 100, 100)
    [call] = watcher.wait_worker_calls(1)
    assert call.args == ["1/1", f"/ramfs/pic_data/{name}", f"/brivane2/{session}/thumbnail",
                         name, f"/brivane2/{session}/origin"]
    watcher.barrier()
    assert device.read("/ramfs/last_mv_pic") == f"{session}/origin/{name}"
    assert watcher.log().endswith(hand_off_lines(session, name, 100, 100, "1/1"))


def test_many_pictures_leave_no_ended_child_behind(watcher, device):
    watcher.begin_session("burst")
    device.make_jpeg("/ramfs/stage/master.jpg", 320, 240)
    count = 300
    for i in range(count):
        os.link(device.path("/ramfs/stage/master.jpg"), device.path(f"/ramfs/pic_data/{i}.jpg"))
    calls = wait_for(lambda: len(watcher.worker_calls()) == count and watcher.worker_calls(),
                     timeout=60, what=f"{count} hand-offs")
    assert sorted(int(c.args[3][:-4]) for c in calls) == list(range(count))
    wait_for(lambda: device.zombies() == [], what="every ended photo_worker reaped")
    assert watcher.program.running()


def waiting_writer(device, stage):
    """A FIFO at `stage` and a writer that blocks in its open until a reader opens it: its
    line "opened" shows that main opened the entry, which for a device node is an act."""
    os.mkfifo(device.path(stage))
    writer = device.start(["/bin/sh", "-c", f"exec 3>{stage}; echo opened; exec sleep 100000"],
                          name="writer")
    wchan = f"/proc/{writer.host_pid()}/wchan"
    wait_for(lambda: Path(wchan).read_text() == "wait_for_partner",
             what="the writer waiting in its open for a reader")
    return writer


def test_an_entry_that_is_no_regular_file_is_never_opened(watcher, device):
    watcher.begin_session("s")
    picture = waiting_writer(device, "/ramfs/stage/odd.jpg")
    os.rename(device.path("/ramfs/stage/odd.jpg"), device.path("/ramfs/pic_data/odd.jpg"))
    next_picture_after_skipping(watcher, "odd.jpg", "bad jpg file")

    control = waiting_writer(device, "/ramfs/stage/current_time")
    os.rename(device.path("/ramfs/stage/current_time"), device.path("/ramfs/current_time"))
    watcher.barrier()
    assert device.calls("date") == []
    for writer in (picture, control):
        assert writer.running() and "opened" not in writer.stdout()


@pytest.mark.parametrize("length", [505, 506, 507])
def test_log_lines_at_the_message_buffer_boundary_are_written_whole(watcher, device, length):
    """With 506 bytes of text the "read=" and "exec" lines are exactly 512 bytes, the size
    of main's message buffer: one byte too many for it with its terminator."""
    text = "date " + "x" * (length - 5)
    device.write_atomic("/ramfs/current_time", text)
    wait_for(lambda: device.calls("date"), what="the date call")
    assert len(f"read={text}\n") == length + 6
    assert watcher.log() == f"read={text}\nexec {text}\n"
    [call] = device.calls("date")
    assert call.args == ["x" * (length - 5)]
