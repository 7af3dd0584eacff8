"""Fault soak: the whole box under warden for about three minutes while the virtual camera keeps
taking pictures, with daemons killed (SIGKILL) at random moments, the camera unplugged in the
middle of a download and plugged in again, /ramfs filled until writes fail and then freed, a
file named with a bad extension on the card, and a burst of log lines past the 10 MiB cap.

At the end: every daemon of the start list runs; no zombie and no descriptor is left over; no
log grew past the cap by more than one message; no picture reached the inbox cut short or
twice; and every picture moved into the inbox while main had a session was handed to
photo_worker exactly once, but for the losses that come with main's end (the pictures in its
hand or queue when it is killed). A picture in cam_pull's hand when it ends (killed, or ending
on a bad name, a vanished camera or a download cut short) is caught up by the run warden
starts next. What it counts is printed (pytest -s) and put in every failure's message.

It runs in the sanitizer build only, where a memory fault under stress shows at once; the
plain build skips it. The faults come from a random generator with a fixed seed, printed at
the start; BOX_SOAK_SEED=<seed> runs another plan (the machine's timing still varies).

How pictures are followed: the test's own inotify instance watches the camera's event queue
(an event file is removed when the camera hands it out), the picture inbox and /brivane2, so
one ordered stream shows each delivery, each picture moved into the inbox and each session
begun, in the order main's own watch sees them too. Every card picture carries its number in
a JPEG comment near its start, which the photo_worker stand-in (photo_stamp) reads back.
"""

import ctypes
import errno
import os
import random
import select
import signal
import struct
import sys
import threading
import time
from pathlib import Path

import pytest

from device import wait_for
from whole_box import DAEMONS, SETTIMEOFDAY_RECORDER, lay_out_box

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "doubles" / "vcam"))
from vcam import VirtualCamera  # noqa: E402

FOLDER = "/DCIM/100SOAK"
INBOX = "/ramfs/pic_data"
STAMPS = "/rec/photo_stamp.rec"
LOG_CAP = 10485760
LOGS = {"/ramfs/main_self.log": 2048, "/ramfs/campull_self.log": 512,
        "/ramfs/monitor.log": 512, "/ramfs/startup.log": 512, "/ramfs/clockset.log": 512,
        "/home/work/setup.log": 512}  # log: longest message its writer formats
GP_ERROR_IO = -7
SEED = 20261218

FAULT_SECONDS = 150  # faults happen in this span; pictures keep coming 10 s longer
FEED_GAP = (0.08, 0.25)
KILL_GAP = (4.0, 9.0)
MAIN_HAND_OFF_SECONDS = 3.0  # a picture older than this when main dies was not in hand
BURST_MESSAGES = 23000  # "read=" lines of 516 bytes; the 20322nd passes the cap
BURST_TEXT = 510  # main reads this much of /ramfs/current_time

IN_MOVED_TO, IN_CREATE, IN_DELETE = 0x80, 0x100, 0x200
IN_Q_OVERFLOW, IN_ISDIR = 0x4000, 0x40000000


def tagged_jpeg(base, number):
    """The base JPEG with a comment segment holding the picture's number right after SOI."""
    comment = f"picture-id={number:06d} ".encode()
    return base[:2] + b"\xff\xfe" + struct.pack(">H", len(comment) + 2) + comment + base[2:]


class Stream(threading.Thread):
    """The test's own inotify watch: deliveries, inbox arrivals and sessions, in one order."""

    def __init__(self, device, events_dir):
        super().__init__(daemon=True)
        self.device = device
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        self.kinds = {}
        for path, mask, kind in ((events_dir, IN_DELETE, "delivery"),
                                 (device.path(INBOX), IN_MOVED_TO, "arrival"),
                                 (device.path("/brivane2"), IN_CREATE, "session")):
            wd = self.libc.inotify_add_watch(self.fd, str(path).encode(), mask)
            assert wd >= 0, f"{path}: {os.strerror(ctypes.get_errno())}"
            self.kinds[wd] = kind
        self.entries = []
        self.overflowed = False
        self.stopping = False

    def run(self):
        while not self.stopping:
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if ready:
                self.take(os.read(self.fd, 1 << 16))

    def take(self, data):
        offset = 0
        while offset < len(data):
            wd, mask, _, length = struct.unpack_from("iIII", data, offset)
            name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
            offset += 16 + length
            now = time.monotonic()
            if mask & IN_Q_OVERFLOW:
                self.overflowed = True
            kind = self.kinds.get(wd)
            if kind == "arrival":
                size, tag = self.look_at(name)
                self.entries.append(("arrival", name, now, size, tag))
            elif kind == "session" and mask & IN_ISDIR and name.startswith("s"):
                self.entries.append(("session", name, now))
            elif kind == "delivery" and not name.startswith("."):
                self.entries.append(("delivery", name, now))

    def look_at(self, name):
        try:
            with open(self.device.path(f"{INBOX}/{name}"), "rb") as picture:
                head = picture.read(64)
                size = os.fstat(picture.fileno()).st_size
        except OSError:
            return -1, None
        start = head.find(b"picture-id=")
        return size, (head[start + 11:start + 17].decode() if start >= 0 else None)

    def stop(self):
        self.stopping = True
        self.join()
        os.close(self.fd)


class Watch(threading.Thread):
    """Samples the root's processes, descriptors, zombies and log sizes, and begins a session
    for every main that has its three watches in place."""

    def __init__(self, device):
        super().__init__(daemon=True)
        self.device = device
        self.lives = {}  # pid -> [program, first seen, last seen]
        self.fds = {}  # pid -> [(time, open descriptors)]
        self.zombies = {}  # pid -> [program, first seen, last seen]
        self.longest_zombie = 0.0
        self.log_peaks = {log: 0 for log in LOGS}
        self.sessions = []  # (session name, main pid)
        self.session_for = set()
        self.lock = threading.Lock()
        self.stopping = False

    def run(self):
        while not self.stopping:
            self.sample()
            time.sleep(0.1)

    def sample(self):
        now = time.monotonic()
        with self.lock:
            processes = self.device.processes()
            names = {pid: name for pid, _, _, name in processes}
            for pid, parent, state, name in processes:
                program = name.removesuffix(".brv")
                if state == "Z":
                    seen = self.zombies.get(pid)
                    if seen is None or now - seen[2] > 0.5:  # not the one seen before
                        self.zombies[pid] = seen = [program, now, now]
                    seen[2] = now
                    self.longest_zombie = max(self.longest_zombie, seen[2] - seen[1])
                    continue
                if program not in DAEMONS + ["warden"]:
                    continue
                # A child bears its parent's name until it execs (main's photo_worker between
                # vfork and exec, warden's child before it becomes the program): a daemon is
                # warden's own child, and warden is nobody's.
                parent_name = names.get(parent)
                if program == "warden":
                    if parent_name == "warden.brv":
                        continue
                elif parent_name != "warden.brv":
                    continue
                self.lives.setdefault(pid, [program, now, now])[2] = now
                try:
                    self.fds.setdefault(pid, []).append((now, len(os.listdir(f"/proc/{pid}/fd"))))
                except OSError:
                    pass
                if program == "main" and pid not in self.session_for and watching(pid):
                    self.session_for.add(pid)
                    session = f"s{len(self.sessions) + 1:03d}"
                    self.device.path(f"/brivane2/{session}").mkdir()
                    self.sessions.append((session, pid))
        for log in LOGS:
            try:
                self.log_peaks[log] = max(self.log_peaks[log],
                                          self.device.path(log).stat().st_size)
            except OSError:
                pass

    def running(self):
        """Host pid of each running daemon (and warden), as last sampled."""
        now = time.monotonic()
        with self.lock:
            return {life[0]: pid for pid, life in self.lives.items() if now - life[2] < 0.5}

    def stop(self):
        self.stopping = True
        self.join()


def watching(pid):
    """True once main's inotify instance holds its three watches."""
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            if os.readlink(f"/proc/{pid}/fd/{fd}") == "anon_inode:inotify":
                info = Path(f"/proc/{pid}/fdinfo/{fd}").read_text()
                return info.count("inotify wd:") == 3
    except OSError:
        pass
    return False


class Camera:
    """The virtual camera as the soak drives it: numbered pictures, cuts, bad names, unplugs.
    Every queued event is remembered by the name of its event file."""

    def __init__(self, device, rng):
        self.vcam = VirtualCamera(device)
        self.device = device
        self.rng = rng
        self.base = device.make_jpeg("/tmp/base.jpg", 320, 240).read_bytes()
        self.events = {}  # event file name -> ("picture", number) | ("bad", name) | ("fail",)
        self.sizes = {}  # picture number -> bytes on the card
        self.cut = set()
        self.count = 0
        self.lock = threading.Lock()

    def _queued(self, what):
        self.events[f"{self.vcam._queued:06d}"] = what

    def shoot(self, cut_code=None):
        with self.lock:
            self.count += 1
            number = self.count
            data = tagged_jpeg(self.base, number)
            name = f"IMG_{number:05d}.JPG"
            if cut_code is not None:
                # A pulled cable cuts the transfer under way, not the picture for good.
                self.vcam.cut(name, self.rng.randrange(64, len(data)), cut_code, "camera gone",
                              once=True)
                self.cut.add(number)
            self.vcam.put(FOLDER, name, data)
            self.sizes[number] = len(data)
            self.vcam.file_added(FOLDER, name)
            self._queued(("picture", number))

    def bad_name(self, name):
        with self.lock:
            self.vcam.file_added(FOLDER, name)
            self._queued(("bad", name))

    def unplug(self):
        """Cuts the next download short with an I/O error, fails the wait, and takes the card
        from /etc/mtab, so that cam_pull ends and finds no camera until plugged in again."""
        self.shoot(cut_code=GP_ERROR_IO)
        with self.lock:
            self.vcam.fail_wait(GP_ERROR_IO)
            self._queued(("fail",))
            self.device.write("/etc/mtab", "")

    def plug(self):
        self.vcam.attach()


def lay_out_soak(device):
    lay_out_box(device, sntp_replies=200)
    device.path(INBOX).mkdir(parents=True, exist_ok=True)
    device.path("/ramfs/burst").mkdir()
    old = device.write("/brivane2/init/origin/1600000000000.jpg", b"old picture")
    os.utime(old, (time.time() - 10 * 86400,) * 2)


def fill_ramfs(device):
    """Writes /ramfs/fill until the file system refuses more; returns the bytes it took."""
    written = 0
    with open(device.path("/ramfs/fill"), "wb", buffering=0) as fill:
        for size in (1 << 20, 4096, 1):
            block = b"\0" * size
            while True:
                try:
                    written += fill.write(block)
                except OSError as error:
                    assert error.errno == errno.ENOSPC, error
                    break
    return written


def log_burst(device, messages):
    """Renames `messages` control texts of 510 bytes into /ramfs/current_time, each of which
    main logs as a 516-byte "read=" line; paced so that main's queue never overflows. The
    kernel folds a record into the one before it when both are alike and main has not read
    the first yet, so a rename of another name comes between any two."""
    log = device.path("/ramfs/main_self.log")
    temporary = device.path("/ramfs/burst/current_time")
    spacer = device.path("/ramfs/burst/spacer")
    for first in range(0, messages, 1000):
        last = min(messages, first + 1000) - 1
        for number in range(first, last + 1):
            temporary.write_bytes(f"burst {number:06d} ".ljust(BURST_TEXT, "x").encode())
            os.rename(temporary, device.path("/ramfs/current_time"))
            spacer.touch()
            os.rename(spacer, device.path("/ramfs/spacer"))
        marker = f"read=burst {last:06d} ".encode()

        def logged():
            try:
                with open(log, "rb") as f:
                    f.seek(max(0, os.fstat(f.fileno()).st_size - 8192))
                    return marker in f.read()
            except OSError:
                return False
        wait_for(logged, 60, what=f"main logging burst line {last}")


def kill(pid, program):
    """SIGKILLs the daemon if that pid still is it (never a process that took its pid)."""
    try:
        if Path(f"/proc/{pid}/comm").read_text().strip() != f"{program}.brv":
            return False
        os.kill(pid, signal.SIGKILL)
    except OSError:
        return False
    return True


class Soak:
    """The plan of faults, carried out against the running box."""

    def __init__(self, device, seed):
        self.device = device
        self.rng = random.Random(seed)
        self.camera = Camera(device, random.Random(seed + 1))
        self.kills = []  # (time, program, pid)
        self.faults = []  # (time, what)
        self.burst_span = None
        self.start = None
        self.plan = self.make_plan()

    def make_plan(self):
        """(seconds from the start, action) for the whole run."""
        rng = self.rng
        actions = []
        t = 5.0
        while True:
            t += rng.uniform(*KILL_GAP)
            if t > FAULT_SECONDS:
                break
            actions.append((t, "kill"))
        for window in ((25, 40), (100, 115)):
            at = rng.uniform(*window)
            actions += [(at, "unplug"), (at + rng.uniform(4, 8), "plug")]
        at = rng.uniform(50, 60)
        actions += [(at, "fill"), (at + rng.uniform(3, 5), "free")]
        actions.append((rng.uniform(75, 85), "burst"))
        actions.append((rng.uniform(15, 140), "bad_name"))
        return sorted(actions)

    def feed(self, until):
        rng = random.Random(self.rng.random())
        while time.monotonic() < until:
            self.camera.shoot()
            time.sleep(rng.uniform(*FEED_GAP))

    def act(self, action, watch):
        now = time.monotonic()
        self.faults.append((now - self.start, action))
        if action == "kill":
            running = watch.running()
            choices = [d for d in DAEMONS if d in running]
            if self.burst_span and now < self.burst_span[1] + 8:
                choices = [d for d in choices if d != "main"]  # main has a backlog to work off
            if choices:
                program = self.rng.choice(choices)
                if kill(running[program], program):
                    self.kills.append((time.monotonic(), program, running[program]))
        elif action == "unplug":
            self.camera.unplug()
        elif action == "plug":
            self.camera.plug()
        elif action == "fill":
            self.faults[-1] = (now - self.start, f"fill ({fill_ramfs(self.device)} bytes)")
        elif action == "free":
            self.device.path("/ramfs/fill").unlink()
        elif action == "burst":
            wait_for(lambda: watch.running().get("main") in watch.session_for, 30,
                     what="main watching before the burst")
            begun = time.monotonic()
            log_burst(self.device, BURST_MESSAGES)
            self.burst_span = (begun, time.monotonic())
        elif action == "bad_name":
            self.camera.bad_name("IMG_0001.CR2")


def stamps(device):
    """photo_stamp's records: (time, pid, size, tag, inbox name)."""
    path = device.path(STAMPS)
    if not path.exists():
        return []
    found = []
    for line in path.read_text().splitlines():
        ns, pid, size, tag, name = line.split(" ", 4)
        found.append((int(ns) / 1e9, int(pid), int(size), tag, name))
    return found


class Tally:
    """The accounting of every picture from the stream, the stamps and the process lives."""

    def __init__(self, soak, stream, watch, device):
        self.soak = soak
        self.camera = soak.camera
        self.entries = list(stream.entries)
        self.watch = watch
        self.handed = {}
        for _, _, _, tag, name in stamps(device):
            self.handed.setdefault(tag, []).append(name)
        self.counts = {}
        self.problems = []
        self.arrived_once = set()

    def count(self, what, n=1):
        self.counts[what] = self.counts.get(what, 0) + n

    def deliveries(self):
        """Follows each delivered event to what cam_pull made of it (by stream order: cam_pull
        moves a picture into the inbox before it takes the next event), and each arrival to
        its picture (by the number it carries): a run's catch-up moves pictures in that no
        event of its own delivered."""
        arrived = {entry[4] for entry in self.entries if entry[0] == "arrival" and entry[4]}
        arrivals = {}
        pending = None
        for index, entry in enumerate(self.entries):
            if entry[0] == "delivery":
                if pending is not None:
                    self.unmoved(pending, arrived)
                what = self.camera.events.get(entry[1])
                if what is None:
                    self.problems.append(f"a delivery of an event never queued: {entry}")
                self.count(f"deliveries: {what[0] if what else 'unknown'}")
                pending = what[1] if what and what[0] == "picture" else None
            elif entry[0] == "arrival":
                number = int(entry[4]) if entry[4] else pending
                if number is None:
                    self.problems.append(f"an arrival that no picture explains: {entry}")
                    continue
                if number != pending:
                    self.count("pictures moved in by a catch-up")
                else:
                    pending = None
                arrivals[index] = number
        if pending is not None:
            self.unmoved(pending, arrived)
        return arrivals

    def unmoved(self, number, arrived):
        """A picture whose event moved nothing in: the catch-up of a later run (or of the run
        before the event, which fetched it already) must have moved it in."""
        if f"{number:06d}" in arrived:
            self.count("events of pictures that a catch-up moved in")
        else:
            self.problems.append(f"picture {number} was delivered but never reached the inbox")

    def arrivals(self, arrivals):
        """Checks main's side: in each session's window, the complete pictures handed off
        form an unbroken run from its start, each handed exactly once; what follows the run
        arrived at most MAIN_HAND_OFF_SECONDS before its main was killed."""
        main_kills = {pid: t for t, p, pid in self.soak.kills if p == "main"}
        session_main = dict(self.watch.sessions)
        window = None
        windows = []
        for index, entry in enumerate(self.entries):
            if entry[0] == "session":
                window = [session_main.get(entry[1]), []]
                windows.append(window)
                self.count("sessions begun")
            elif entry[0] == "arrival" and index in arrivals:
                self.arrival(entry, arrivals[index], window)
        for position, (pid, pictures) in enumerate(windows):
            self.window(pid, pictures, main_kills.get(pid), position == len(windows) - 1)

    def arrival(self, entry, number, window):
        _, name, when, size, tag = entry
        hands = self.handed.get(f"{number:06d}", [])
        if len(hands) > 1:
            self.problems.append(f"picture {number} handed off {len(hands)} times: {hands}")
        if any(n != name for n in hands):
            self.problems.append(f"picture {number} arrived as {name}, handed off as {hands}")
        if number in self.arrived_once:
            self.problems.append(f"picture {number} reached the inbox twice")
        self.arrived_once.add(number)
        complete = size == self.camera.sizes.get(number) and tag == f"{number:06d}"
        if not complete:
            self.problems.append(f"picture {number} reached the inbox cut short ({size} bytes)")
            return
        self.count("complete pictures in the inbox")
        if number in self.camera.cut:
            self.count("pictures cut by an unplug, then caught up whole")
        if window is None:
            if hands:
                self.problems.append(f"picture {number} handed off before any session")
            self.count("complete pictures before the first session")
            return
        window[1].append((number, when, len(hands)))

    def window(self, pid, pictures, killed, last):
        handed = [i for i, (_, _, hands) in enumerate(pictures) if hands]
        run_end = handed[-1] + 1 if handed else 0
        for number, _, hands in pictures[:run_end]:
            if hands == 0:
                self.problems.append(f"main {pid} skipped picture {number} and handed later ones")
        self.count("pictures handed off exactly once",
                   sum(1 for _, _, hands in pictures[:run_end] if hands == 1))
        for number, when, _ in pictures[run_end:]:
            if last:
                self.problems.append(f"picture {number} never handed off by the last main {pid}")
            elif killed is None:
                self.problems.append(f"picture {number} not handed off by main {pid}, which "
                                     "ended without being killed")
            elif when < killed - MAIN_HAND_OFF_SECONDS:
                self.problems.append(f"picture {number} arrived {killed - when:.1f} s before "
                                     f"main {pid} was killed and was never handed off")
            else:
                self.count("pictures lost with main's end (in its queue, or after)")


def daemons_up(watch):
    running = watch.running()
    return all(d in running for d in DAEMONS + ["warden"]) and running


def check_descriptors(watch):
    """Per process: the fewest descriptors open at rest late in its life may not exceed the
    fewest early in it (a leak grows the floor). Returns (problems, rest counts by program)."""
    problems = []
    rest = {}
    for pid, samples in watch.fds.items():
        program, first, last = watch.lives[pid]
        settled = [count for t, count in samples if t > first + 2]
        if not settled:
            continue
        rest.setdefault(program, set()).add(min(settled[-10:]))
        if last - first < 10 or len(settled) < 20:
            continue
        quarter = len(settled) // 4
        early, late = min(settled[:quarter]), min(settled[-quarter:])
        if late > early:
            problems.append(f"{program} {pid}: {early} descriptors at rest early, {late} late")
    return problems, rest


def test_box_survives_kills_unplugs_a_full_ramfs_and_a_log_burst(make_device):
    device = make_device(ramfs="32m", brivane2="64m")
    if not device.sanitized:
        pytest.skip("the soak runs in the sanitizer build only")
    seed = int(os.environ.get("BOX_SOAK_SEED", SEED))
    print(f"\nsoak seed {seed} (BOX_SOAK_SEED={seed} replays its plan)")
    soak = Soak(device, seed)
    lay_out_soak(device)
    stream = Stream(device, device.path(f"{soak.camera.vcam.control}/events"))
    stream.start()
    watch = Watch(device)
    env = {"LD_PRELOAD": SETTIMEOFDAY_RECORDER, **VirtualCamera.env}
    warden = device.start(["/home/work/warden.brv"], env=env)
    watch.start()
    try:
        wait_for(lambda: daemons_up(watch), 30, what="every daemon running")
        wait_for(lambda: watch.sessions, 30, what="main watching")
        soak.start = time.monotonic()
        feeder = threading.Thread(target=soak.feed, args=(soak.start + FAULT_SECONDS + 10,))
        feeder.start()
        for at, action in soak.plan:
            time.sleep(max(0.0, soak.start + at - time.monotonic()))
            soak.act(action, watch)
        soak.camera.plug()
        feeder.join()
        events = device.path(f"{soak.camera.vcam.control}/events")
        wait_for(lambda: not [n for n in os.listdir(events) if not n.startswith(".")], 60,
                 what="the camera's queue to empty")
        wait_for(lambda: daemons_up(watch), 60, what="every daemon running again")
        settle(device)
        # Taken while the sampler runs: "running" means seen in its last half second.
        running = watch.running()
    finally:
        watch.stop()
        stream.stop()

    report, problems = tally(soak, stream, watch, device, warden, running)
    print(report)
    assert not problems, "\n".join(problems) + "\n" + report


def settle(device):
    """Waits until no further hand-off has come for three seconds."""
    last = [len(stamps(device)), time.monotonic()]

    def quiet():
        now = len(stamps(device))
        if now != last[0]:
            last[:] = [now, time.monotonic()]
        return time.monotonic() - last[1] > 3
    wait_for(quiet, 60, interval=0.2, what="hand-offs to stop")


def tally(soak, stream, watch, device, warden, running):
    tally = Tally(soak, stream, watch, device)
    tally.arrivals(tally.deliveries())
    problems = tally.problems
    if stream.overflowed:
        problems.append("the soak's own inotify queue overflowed: its counts are incomplete")
    if not warden.running():
        problems.append("warden ended")
    problems += [f"{d} is not running at the end" for d in DAEMONS if d not in running]

    killed = {pid for _, _, pid in soak.kills}
    for pid, (program, _, last) in watch.lives.items():
        if program == "main" and pid not in killed and pid != running.get("main"):
            problems.append(f"main {pid} ended without being killed (last seen {last:.1f})")

    # A zombie seen twice a second apart is left over, not one about to be reaped.
    first_look = set(device.zombies())
    time.sleep(1)
    zombies_left = sorted(first_look & set(device.zombies()))
    if zombies_left:
        problems.append(f"zombies at the end: {zombies_left}")
    longest = watch.longest_zombie
    if longest > 20:  # warden takes one ended child per 3 s; a few may wait their turn
        problems.append(f"a zombie stayed {longest:.1f} s")
    fd_problems, rest = check_descriptors(watch)
    problems += fd_problems

    for log, message in LOGS.items():
        final = device.path(log).stat().st_size if device.exists(log) else 0
        peak = max(watch.log_peaks[log], final)
        if peak > LOG_CAP + message:
            problems.append(f"{log} reached {peak} bytes")
    console = (Path(warden.out_path).read_text(errors="replace") +
               Path(warden.err_path).read_text(errors="replace"))
    burst_bytes = console.count("log_out:read=burst ") * (BURST_TEXT + 6)
    if burst_bytes <= LOG_CAP + LOGS["/ramfs/main_self.log"]:
        problems.append(f"the burst gave main_self.log only {burst_bytes} bytes: not past the cap")
    main_log = device.read("/ramfs/main_self.log")
    forms = ("read=", "exec ", "new picture = ", "jpg file width=", "can not found ",
             "bad jpg file ", "new session dir = ", "/home/work/photo_worker.brv ")
    torn = [line[:60] for line in main_log.splitlines() if not line.startswith(forms)]
    if "read=burst 000000 " in main_log or torn:
        problems.append(f"main_self.log was not emptied whole past the cap "
                        f"({len(main_log)} bytes, lines not whole: {torn[:3]})")

    for marker in ("ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer"):
        if marker in console:
            at = console.index(marker)
            problems.append(f"sanitizer report: {console[max(0, at - 200):at + 1500]}")

    starts = device.read("/ramfs/startup.log").count(" ok\n") if device.exists(
        "/ramfs/startup.log") else 0
    kills = {p: sum(1 for _, q, _ in soak.kills if q == p) for p in DAEMONS}
    lines = [f"soak: {len(soak.plan)} planned actions over {FAULT_SECONDS} s; faults "
             f"{[(round(t), what) for t, what in soak.faults if what != 'kill']}",
             f"  pictures shot {soak.camera.count}, kills {kills}, warden starts logged "
             f"{starts} (the log is lost while /ramfs is full)",
             *[f"  {what}: {n}" for what, n in sorted(tally.counts.items())],
             f"  zombies seen {len(watch.zombies)} (longest {longest:.1f} s), at the end "
             f"{len(zombies_left)}",
             f"  descriptors at rest by program: "
             f"{ {p: sorted(c) for p, c in sorted(rest.items())} }",
             f"  log peaks: { {Path(k).name: v for k, v in watch.log_peaks.items()} }; "
             f"main_self.log took {burst_bytes} bytes of burst lines",
             f"  processes seen: {len(watch.lives)}"]
    return "\n".join(lines), problems
