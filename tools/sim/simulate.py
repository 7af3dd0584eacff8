"""The whole box on this machine: the programs installed in a device root as the board keeps
them, warden started as the board's boot step starts it, and the outside world played by
small stand-ins (a camera shooting real JPEGs, a picture processor, an SNTP server, a wlan0,
a USB stick, the upgrade). A live view shows what the box does; keys (or --at) act as the
outside world; without a terminal, each line of standard input names an action. Ctrl-C ends
everything and leaves no process and no mount behind.

Stand-ins, all inside the device root:
  camera        a PTP camera on USB (tests/doubles/usbcam), reached through libgphoto2's own
                USB and PTP drivers at the practical rate of USB 2.0; or, with --camera vcam,
                the virtual camera driver (tests/doubles/vcam). Every --interval seconds the
                simulator shoots: a JPEG on the card (DCIM/100BOX01) and its event
                (--trouble makes the PTP camera misbehave for the whole run: busy,
                odd packets, an event storm; the action card-swap swaps its card). The
                PTP camera's bus troubles are scripted with --usbcam (its control files,
                tests/doubles/usbcam/ptp_camera.cpp), e.g. --usbcam "sleep=30 off" (asleep
                after 30 idle seconds; z wakes it), --usbcam "unplug_as=error 500" (an
                unplug fails transfers first and stays listed for 500 ms) or --usbcam
                "control/0x66=stall" (its Device Reset request stalls); k kills cam_pull
                in the middle of what it does, as a half-way session
  photo_worker  /home/work/photo_worker.brv (tools/sim/photo_worker.cpp): copies the picture
                into the session's origin folder and a scaled copy into its thumbnail folder
  SNTP server   tests/doubles/sntp on 127.0.0.1:123, which /etc/hosts names as the server
                that clockset was built to ask; hwclock records its calls
  wlan0         a bridge with the address of the installed network script netconfig.brv
  USB stick     a folder (made by the stick_image target's script unless --stick names one)
                that the mount stand-in binds on /media when stick_load mounts /dev/sda1
  upgrade       /ramfs/upgrade_now installs the staged programs, then the box restarts
The root's clock cannot be set: date and settimeofday fail there, and the box goes on.
"""

import argparse
import collections
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import tty
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent.parent
sys.path.insert(0, str(SOURCE / "tests" / "system"))

from cameras import CAMERAS, PtpCamera  # noqa: E402
from usbcam import CONTROL as USBCAM_CONTROL, TROUBLES  # noqa: E402
from device import DeviceRoot, DeviceRootUnavailable  # noqa: E402

PROGRAMS = ["main", "cam_pull", "warden", "monitor", "age_purge", "clockset", "stick_load"]
WARDEN = "/home/work/warden.brv"
START_LIST = "/home/work/startconfig.brv"
NET_SCRIPT = "/home/work/netconfig.brv"
CARD_FOLDER = "DCIM/100BOX01"
CARD_KEEP = 30  # pictures kept on the card; older ones make room
WIDTHS = (1600, 3000, 5000, 7000)  # one of each scale argument, 1/1 to 1/4
DISK_SIZES = ("8g", "3g")  # picture root: plenty, then less than the 4 GiB monitor wants
SIM = "/sim"
STICK_IN_ROOT = f"{SIM}/stick"
REBOOT_REQUEST = f"{SIM}/reboot"
UPGRADE_LOG = f"{SIM}/upgrade.log"

LOGS = [("/ramfs/startup.log", "warden"), ("/ramfs/main_self.log", "main"),
        ("/ramfs/campull_self.log", "cam_pull"), ("/ramfs/monitor.log", "monitor"),
        ("/ramfs/clockset.log", "clockset"), ("/home/work/setup.log", "stick_load"),
        (UPGRADE_LOG, "upgrade")]
STATUS = [("/ramfs/main.log", "main", {"200": "watching", "201": "no inotify",
                                       "202": "no watch on the inbox",
                                       "203": "no watch on /brivane2",
                                       "204": "no watch on /ramfs"}),
          ("/ramfs/campull.log", "cam_pull", {"100": "camera connected",
                                              "102": "camera file not a JPEG",
                                              "103": "camera file name too short"}),
          ("/ramfs/freedisk.log", "monitor", {"600": "no purge since start",
                                              "601": "purge ran: disk low"})]

MOUNT_STAND_IN = f"""#!/bin/sh
# The simulator's stick is a folder: the stick's partition is bound from {STICK_IN_ROOT}.
if [ "$1" = /dev/sda1 ]; then exec /usr/bin/mount --bind {STICK_IN_ROOT} "$2"; fi
exec /usr/bin/mount "$@"
"""

UPGRADE_SCRIPT = f"""#!/bin/sh
# The upgrade in miniature: install the staged programs, then restart the box once its
# programs have seen the flag. main starts this script and ends; warden starts main again at
# once, and the new main removes its own staged copy: main.brv goes first, and may be gone.
# Each program is copied beside the installed one and renamed over it, so that a program
# still running keeps its own file: on a kernel that lets a running program's file be
# written (newer kernels do), a copy into it truncates and refills the file under the running
# program, which crashes on a page it reads meanwhile.
exec >>{UPGRADE_LOG} 2>&1
echo "started"
install_staged() {{
  [ -f "/home/work/install/$1" ] && cp -f "/home/work/install/$1" "/home/work/.$1.new" &&
    mv -f "/home/work/.$1.new" "/home/work/$1" && echo "installed $1"
}}
install_staged main.brv || echo "no main.brv staged (the restarted main removes it)"
for staged in /home/work/install/*.brv; do
  [ "${{staged##*/}}" = main.brv ] || install_staged "${{staged##*/}}"
done
sleep 4
echo "done, restarting the box"
touch {REBOOT_REQUEST}
"""

WPA_EXAMPLE = 'network={\n\tssid="box-sim"\n\tpsk="not a real passphrase"\n}\n'

KEYS = [("s", "new session"), ("c", "camera out/in"), ("i", "stick in/out"),
        ("t", "write current_time"), ("u", "upgrade"), ("w", "drop wlan0's address"),
        ("d", "disk low/plenty"), ("+/-", "shoot faster/slower"), ("z", "wake the camera"),
        ("k", "kill cam_pull"), ("q", "quit")]
KEY_ACTIONS = {"s": "session", "c": "camera", "i": "stick", "t": "time", "u": "upgrade",
               "w": "drop-address", "d": "disk", "+": "faster", "-": "slower",
               "z": "camera-wake", "k": "kill-cam-pull"}
ACTIONS = ["session", "camera-out", "camera-in", "stick-in", "stick-out", "time", "upgrade",
           "drop-address", "disk-low", "disk-plenty", "faster", "slower", "card-swap",
           "camera-wake", "kill-cam-pull"]


class Stop(Exception):
    """Ends the simulation (Ctrl-C, a signal, q, or the end of --duration)."""


class Signals:
    """Ctrl-C, SIGTERM and SIGHUP stop the simulation, but only once the device root is in
    hand: one that arrives while the root is being made waits until it can be torn down."""
    armed = False
    pending = False

    @classmethod
    def handle(cls, signum, frame):
        if cls.armed:
            raise Stop()
        cls.pending = True

    @classmethod
    def arm(cls):
        cls.armed = True
        if cls.pending:
            raise Stop()


def leftovers(work):
    """Processes whose root directory lies under `work`: those of the device root."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink(f"/proc/{entry}/root").startswith(str(work)):
                found.append(int(entry))
        except OSError:
            pass
    return found


def ntp_server_name(build_dir):
    """The server name clockset was built with (its build setting)."""
    cache = Path(build_dir) / "CMakeCache.txt"
    match = re.search(r"^NTP_SERVER:STRING=(.*)$", cache.read_text(), re.M)
    return match.group(1) if match else "pool.ntp.org"


def read_or(device, inner, default=""):
    try:
        return device.read(inner)
    except OSError:
        return default


class LogFeed:
    """The newest lines of every log of the box, in the order they were seen."""

    def __init__(self, device, echo, size=12):
        self.device = device
        self.echo = echo  # without a terminal every line is printed as it comes
        self.lines = collections.deque(maxlen=size)
        self.offsets = {}
        self.identities = {}
        self.partial = {}

    def note(self, source, text):
        self.lines.append((source, text))
        if self.echo:
            print(f"[{source} {text}]", flush=True)

    def poll(self):
        for inner, source in LOGS:
            try:
                data = self.device.path(inner).read_bytes()
            except OSError:
                self.offsets[inner] = 0
                continue
            offset = self.offsets.get(inner, 0)
            identity = self.device.path(inner).stat().st_ino
            if len(data) < offset or identity != self.identities.get(inner):
                offset = 0  # emptied at its cap, or made anew after a restart
                self.partial[inner] = b""
            self.identities[inner] = identity
            new = self.partial.get(inner, b"") + data[offset:]
            self.offsets[inner] = len(data)
            *whole, rest = new.split(b"\n")
            self.partial[inner] = rest
            for line in whole:
                self.note(source, line.decode(errors="replace"))


class Camera:
    """The camera double (--camera): shoots at a steady rate while plugged in."""

    def __init__(self, device, kind, interval):
        self.device = device
        self.double = CAMERAS[kind](device)
        self.interval = interval
        self.plugged = True
        self.shots = 0
        self.next_shot = time.monotonic() + interval

    def tick(self, now):
        if now < self.next_shot:
            return
        self.next_shot = now + self.interval
        if self.plugged:
            self.shoot()

    def shoot(self):
        width = WIDTHS[self.shots % len(WIDTHS)]
        number = self.shots % 9999 + 1
        self.shots += 1
        name = f"IMG_{number:04d}.JPG"
        jpeg = self.device.make_jpeg(f"/tmp/{name}", width, width * 2 // 3)
        data = jpeg.read_bytes()
        jpeg.unlink()
        old = self.device.path(self.double.card_path(
            f"IMG_{(number - 1 - CARD_KEEP) % 9999 + 1:04d}.JPG", CARD_FOLDER))
        if self.shots > CARD_KEEP and old.exists():
            old.unlink()
        self.double.shoot(name, data, folder=CARD_FOLDER)

    def unplug(self):
        """As a pulled cable: cam_pull's wait fails and nothing detects the camera."""
        self.plugged = False
        self.double.unplug()

    def replug(self):
        self.double.plug_in()
        self.plugged = True
        self.next_shot = time.monotonic() + self.interval


class Box:
    """The device root with the box installed, its outside world and its boots."""

    def __init__(self, work, build_dir, args):
        self.build_dir = Path(build_dir)
        self.args = args
        self.device = DeviceRoot(work, str(self.build_dir), ramfs="64m",
                                 brivane2=DISK_SIZES[0])
        self.disk_size = DISK_SIZES[0]
        self.feed = LogFeed(self.device, echo=args.plain)
        self.boots = 0
        self.warden = None
        self.sessions = 0
        self.session_pending = not args.no_session
        self.stick_in = False
        self.events = collections.deque(maxlen=3)
        self.started = time.monotonic()

    # --- set-up -------------------------------------------------------------------------
    def set_up(self):
        device = self.device
        # Through the root's own view: a board's root lives in memory inside its namespaces.
        subprocess.run(["cmake", "--install", str(self.build_dir), "--prefix",
                        str(device.path("/"))], check=True, stdout=subprocess.DEVNULL)
        device.install_file(device.host_build_dir / "tools" / "photo_worker",
                            "/home/work/photo_worker.brv")
        self.camera = Camera(device, self.args.camera, self.args.interval)
        for trouble in self.args.trouble:
            TROUBLES[trouble](self.camera.double.usb)
        for name, text in self.args.usbcam:
            target = device.path(f"{USBCAM_CONTROL}/{name}")
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(text + "\n")
        self.server = ntp_server_name(self.build_dir)
        device.write("/etc/hosts", f"127.0.0.1\tlocalhost\n127.0.0.1\t{self.server}\n")
        device.install_file(device.host_double("sntp_server"), f"{SIM}/sntp_server")
        self.sntp = device.start([f"{SIM}/sntp_server", f"{SIM}/sntp.requests"] +
                                 ["good"] * 200, name="sntp_server")
        self.sntp.wait_output("ready\n")
        device.stub("hwclock")
        device.write("/stubs/mount", MOUNT_STAND_IN, mode=0o755)
        device.path("/etc/wpa_supplicant").mkdir(exist_ok=True)
        self.address = read_or(device, NET_SCRIPT).split()[2]
        device.sh(f"ip link add wlan0 type bridge && ip addr add {self.address}/24 dev wlan0"
                  " && ip link set wlan0 up")
        self.stick = Path(self.args.stick) if self.args.stick else self.make_stick()
        self.seed_last_week()

    def make_stick(self):
        stick = self.device.work_dir / "stick"
        wpa = self.device.work_dir / "wpa_supplicant.conf"
        wpa.write_text(WPA_EXAMPLE)
        files = "|".join(str(self.build_dir / "bin" / p) for p in PROGRAMS)
        subprocess.run(["cmake", f"-DSTICK_DIR={stick}", f"-DPROGRAMS={files}",
                        f"-DWPA_SUPPLICANT={wpa}",
                        f"-DNETCONFIG={SOURCE / 'examples' / 'netconfig.brv'}",
                        "-P", str(SOURCE / "cmake" / "stick_image.cmake")],
                       check=True, stdout=subprocess.DEVNULL)
        return stick

    def seed_last_week(self):
        """Pictures of an earlier session, nine days old: the purge's prey once disk is low."""
        nine_days_ago = time.time() - 9 * 86400
        for number in range(3):
            picture = self.device.make_jpeg(
                f"/brivane2/last-week/origin/{int(nine_days_ago)}{number:03d}.jpg", 1600, 1066)
            os.utime(picture, (nine_days_ago, nine_days_ago))

    def boot(self):
        """What the board's boot step does: start warden from its installed path."""
        self.boots += 1
        self.warden = self.device.start(WARDEN, env=self.camera.double.env, name="warden")
        self.session_pending = not self.args.no_session
        self.event(f"boot {self.boots}: warden started from {WARDEN}")

    # --- the outside world's actions ------------------------------------------------------
    def event(self, text):
        elapsed = int(time.monotonic() - self.started)
        line = f"{elapsed // 60}:{elapsed % 60:02d} {text}"
        self.events.append(line)
        self.feed.note("sim", line)

    def act(self, action):
        handler = getattr(self, "do_" + action.replace("-", "_"))
        handler()

    def do_session(self):
        self.sessions += 1
        name = f"session{self.sessions}"
        self.device.path(f"/brivane2/{name}").mkdir()
        self.event(f"outside party created /brivane2/{name}")

    def do_camera(self):
        if self.camera.plugged:
            self.do_camera_out()
        else:
            self.do_camera_in()

    def do_camera_out(self):
        if self.camera.plugged:
            self.camera.unplug()
            self.event("camera unplugged")

    def do_camera_in(self):
        if not self.camera.plugged:
            self.camera.replug()
            self.event("camera plugged in")

    def do_camera_wake(self):
        if self.args.camera == "ptp":
            self.camera.double.usb.wake()
            self.event("camera woken")

    def do_kill_cam_pull(self):
        running = [p[0] for p in self.device.processes() if p[3].startswith("cam_pull")]
        for pid in running:
            os.kill(pid, signal.SIGKILL)
        self.event(f"cam_pull killed ({len(running)} process)" if running else
                   "no cam_pull to kill")

    def do_stick(self):
        if self.stick_in:
            self.do_stick_out()
        else:
            self.do_stick_in()

    def do_stick_in(self):
        if self.stick_in:
            return
        target = self.device.path(STICK_IN_ROOT)
        if target.exists():
            shutil.rmtree(target)
        shutil.copytree(self.stick, target, symlinks=True)
        self.device.write("/dev/sda1", "")
        self.device.write("/proc/scsi/usb-storage/1", "")
        self.stick_in = True
        self.event(f"USB stick inserted ({self.stick})")

    def do_stick_out(self):
        if not self.stick_in:
            return
        shutil.rmtree(self.device.path("/proc/scsi/usb-storage"), ignore_errors=True)
        if self.device.exists("/dev/sda1"):
            self.device.path("/dev/sda1").unlink()
        self.stick_in = False
        self.event("USB stick removed")

    def do_time(self):
        now = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())
        self.device.write_atomic("/ramfs/current_time", f'date -s "{now}"\n')
        self.event(f'outside party wrote /ramfs/current_time: date -s "{now}"')

    def do_upgrade(self):
        self.device.write_atomic("/ramfs/upgrade_now", UPGRADE_SCRIPT, mode=0o755)
        self.event("outside party created /ramfs/upgrade_now")

    def do_drop_address(self):
        self.device.sh("ip addr flush dev wlan0")
        self.event("wlan0 lost its address")

    def do_disk(self):
        if self.disk_size == DISK_SIZES[0]:
            self.do_disk_low()
        else:
            self.do_disk_plenty()

    def resize_disk(self, size):
        self.device.sh(f"/usr/bin/mount -o remount,size={size} /brivane2")
        self.disk_size = size

    def do_disk_low(self):
        self.resize_disk(DISK_SIZES[1])
        self.event(f"picture root shrunk to {DISK_SIZES[1]}: less than 4 GiB free")

    def do_disk_plenty(self):
        self.resize_disk(DISK_SIZES[0])
        self.event(f"picture root grown to {DISK_SIZES[0]}")

    def do_faster(self):
        self.camera.interval = max(0.25, self.camera.interval / 2)
        self.event(f"camera shoots every {self.camera.interval:g} s")

    def do_card_swap(self):
        """The PTP camera's card taken out and another put in, under the next storage id."""
        if not isinstance(self.camera.double, PtpCamera):
            self.event("card-swap: only the ptp camera has a card to swap")
            return
        self.cards = getattr(self, "cards", 1) + 1
        self.camera.double.usb.store_removed()
        self.camera.double.usb.store_added(self.cards << 16 | 1)
        self.event(f"camera card swapped: storage {self.cards << 16 | 1:08x}")

    def do_slower(self):
        self.camera.interval = min(60.0, self.camera.interval * 2)
        self.event(f"camera shoots every {self.camera.interval:g} s")

    # --- each tick ----------------------------------------------------------------------
    def tick(self, now):
        self.camera.tick(now)
        if self.session_pending and read_or(self.device, "/ramfs/main.log") == "200\n":
            self.session_pending = False
            self.do_session()
        if self.device.exists(REBOOT_REQUEST):
            self.reboot()

    def reboot(self):
        """The upgrade's restart: every process of the box ends, /ramfs (RAM) is emptied, and
        the boot step starts warden again."""
        ended = "had ended" if not self.warden.running() else "was still running"
        keep = {self.device.init_pid, self.sntp.host_pid()}
        deadline = time.monotonic() + 10
        # Again until none is left: a process may fork while its siblings are being killed.
        while time.monotonic() < deadline:
            box = [pid for pid, _, _, _ in self.device.processes() if pid not in keep]
            if not box:
                break
            for pid in box:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.05)
        for entry in self.device.path("/ramfs").iterdir():
            if entry.is_dir():
                shutil.rmtree(entry)
            else:
                entry.unlink()
        self.device.path(REBOOT_REQUEST).unlink()
        self.event(f"box restarting (warden {ended})")
        self.boot()

    def close(self):
        self.device.close()


class View:
    """What the box is doing, gathered from its files, its processes and its logs."""

    def __init__(self, box):
        self.box = box
        self.device = box.device
        self.address_seen = ""
        self.address_checked = 0.0
        self.handoffs = {}  # session -> pictures handed off (from main's log)
        self.main_log_offset = 0
        self.main_log_identity = None
        self.current_session = "init (no session yet)"

    def wlan0_address(self, now):
        if now - self.address_checked < 2:
            return self.address_seen
        self.address_checked = now
        result = subprocess.run(
            [str(self.device.devroot), "--enter", str(self.device.init_pid), "/usr/sbin/ip",
             "-4", "-o", "addr", "show", "dev", "wlan0"],
            capture_output=True, text=True, timeout=10)
        match = re.search(r"inet (\S+)/", result.stdout)
        self.address_seen = match.group(1) if match else "none"
        return self.address_seen

    def count_handoffs(self):
        data = read_or(self.device, "/ramfs/main_self.log")
        try:
            identity = self.device.path("/ramfs/main_self.log").stat().st_ino
        except OSError:
            identity = None
        if identity != self.main_log_identity:  # a new boot: main starts without a session
            self.main_log_identity = identity
            self.main_log_offset = 0
            self.current_session = "init (no session yet)"
        elif len(data) < self.main_log_offset:
            self.main_log_offset = 0
        for line in data[self.main_log_offset:].splitlines():
            session = re.match(r"new session dir = /brivane2/(.*)/thumbnail$", line)
            if session:
                self.current_session = session.group(1)
            start = re.match(r"/home/work/photo_worker\.brv \S+ \S+ /brivane2/(.*)/thumbnail ",
                             line)
            if start:
                self.handoffs[start.group(1)] = self.handoffs.get(start.group(1), 0) + 1
        self.main_log_offset = len(data) - len(data.rsplit("\n", 1)[-1])

    def sessions(self):
        rows = []
        root = self.device.path("/brivane2")
        # tmpfs numbers its inodes in order of creation: the sessions in the order they began.
        for entry in sorted(root.iterdir(), key=lambda p: p.stat().st_ino):
            if not entry.is_dir():
                continue

            def pictures(folder):
                try:
                    return sum(1 for n in os.listdir(entry / folder) if n.lower().endswith(".jpg")
                               and not n.startswith("."))
                except OSError:
                    return 0
            rows.append((entry.name, self.handoffs.get(entry.name, 0), pictures("origin"),
                         pictures("thumbnail")))
        return rows

    def daemons(self):
        log = read_or(self.device, "/ramfs/startup.log")
        running = {p[3] for p in self.device.processes() if p[2] != "Z"}
        listed = [line.split()[0] for line in read_or(self.device, START_LIST).splitlines()
                  if line.strip()]
        found = []
        for path in listed:
            name = os.path.basename(path)
            starts = log.count(f"fork {path} ok\n")
            found.append((name, name[:15] in running, max(0, starts - 1)))
        return found

    def status_codes(self):
        found = []
        for inner, program, meanings in STATUS:
            code = read_or(self.device, inner)[:3]
            found.append((program, code or "---", meanings.get(code, "not written yet")))
        return found

    def clock(self):
        log = read_or(self.device, "/ramfs/clockset.log")
        match = re.search(r"settimeofday = (-?\d+) ", log)
        if not match:
            return f"clockset has not set it yet (it asks {self.box.server})"
        seconds = int(match.group(1))
        stamp = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds))
        hwclock = len(self.device.calls("hwclock"))
        return (f"clockset: {stamp} from {self.box.server}, refused by the root; "
                f"hwclock -w {hwclock}x")

    def lines(self, now):
        box, device = self.box, self.device
        self.count_handoffs()
        up = int(now - box.started)
        out = [f"The box, simulated: boot {box.boots}, up {up // 60}:{up % 60:02d}   "
               f"(console: {box.warden.out_path})",
               "Road      camera > cam_pull > /ramfs/pic_data > main > photo_worker > "
               "/brivane2/<session>", ""]
        out.append("Status    " + "   ".join(f"{program} {code} {meaning}"
                                           for program, code, meaning in self.status_codes()))
        last = read_or(device, "/ramfs/last_mv_pic") or "-"
        out.append(f"Session   {self.current_session}   last_mv_pic: {last}")
        inbox = len(os.listdir(device.path("/ramfs/pic_data"))) \
            if device.exists("/ramfs/pic_data") else 0
        camera = (f"every {box.camera.interval:g} s" if box.camera.plugged else "unplugged")
        out.append(f"Camera    {box.args.camera}: {box.camera.shots} shot ({camera}), {inbox} "
                   "waiting in /ramfs/pic_data")
        out.append(f"Pictures  {'session':<14} {'handed off':>10} {'origin':>7} "
                   f"{'thumbnail':>9}")
        for name, handed, origin, thumbnail in self.sessions()[-5:]:
            out.append(f"          {name:<14} {handed:>10} {origin:>7} {thumbnail:>9}")
        stats = os.statvfs(device.path("/brivane2"))
        free = stats.f_bavail * stats.f_frsize
        out.append(f"Disk      /brivane2: {free / 2**30:.2f} GiB free (monitor counts "
                   f"{free >> 30} GiB; it purges below 4)")
        runs = read_or(device, "/ramfs/monitor.log").count("run  netconfig.brv\n")
        out.append(f"Network   wlan0 {self.wlan0_address(now)} (netconfig.brv sets "
                   f"{box.address}; monitor ran it {runs}x)")
        out.append(f"Clock     {self.clock()}")
        staged = sorted(os.listdir(device.path("/home/work/install"))) \
            if device.exists("/home/work/install") else []
        names = " ".join(n[:-4] if n.endswith(".brv") else n for n in staged)
        out.append(f"Stick     {'in ' if box.stick_in else 'out'}  /home/work/install:"
                   f" {names or '-'}")
        warden = "up" if box.warden.running() else "ended"
        out.append(f"Daemons   warden.brv {warden} (started by the boot step); its start list:")
        daemons = [f"{name} {'up' if alive else 'down'}, {restarts} restarts"
                   for name, alive, restarts in self.daemons()]
        for first in range(0, len(daemons), 3):
            out.append("          " + ";  ".join(daemons[first:first + 3]))
        out.append("")
        out.append("Newest log lines")
        for source, text in box.feed.lines:
            out.append(f"  {source:<10} {text}")
        return out


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build",
                        help="the build to run (default build; a board's build such as "
                        "build-armhf runs the board's programs under the emulator)")
    parser.add_argument("--camera", choices=sorted(CAMERAS), default="ptp",
                        help="the camera double: ptp, a PTP camera on USB through the library's "
                        "own drivers (default), or vcam, a camera driver of our own")
    parser.add_argument("--trouble", action="append", default=[], choices=sorted(TROUBLES),
                        help="the ptp camera misbehaves so for the whole run (may be given "
                        "more than once; see tests/doubles/usbcam/ptp_camera.cpp)")
    parser.add_argument("--usbcam", action="append", default=[], metavar="NAME=TEXT",
                        help="writes a control file of the PTP camera at the start, e.g. "
                        "'sleep=30 off', 'unplug_as=timeout 2000', 'control/0x66=stall'")
    parser.add_argument("--interval", type=float, default=2.0,
                        help="seconds between two pictures of the camera (default 2)")
    parser.add_argument("--stick", help="folder to insert as the USB stick (default: one made "
                        "from this build by the stick_image target's script)")
    parser.add_argument("--no-session", action="store_true",
                        help="create no session by itself once main is watching")
    parser.add_argument("--at", nargs=2, action="append", default=[],
                        metavar=("SECONDS", "ACTION"),
                        help="act at that time after the start: " + ", ".join(ACTIONS))
    parser.add_argument("--duration", type=float,
                        help="end by itself after this many seconds")
    parser.add_argument("--plain", action="store_true",
                        help="no live screen and no keys: print events and a status block "
                        "every --every seconds (the default when not on a terminal)")
    parser.add_argument("--every", type=float, default=5.0)
    parser.add_argument("--work-dir", help="folder for the device root (made, then removed)")
    args = parser.parse_args()
    if args.trouble and args.camera != "ptp":
        parser.error("--trouble scripts the ptp camera")
    usbcam = []
    for setting in args.usbcam:
        name, equals, text = setting.partition("=")
        if not equals or not name or name.startswith("/") or ".." in name.split("/"):
            parser.error(f"--usbcam wants NAME=TEXT with a name inside the control folder, "
                         f"not {setting}")
        if args.camera != "ptp":
            parser.error("--usbcam scripts the PTP camera (--camera ptp)")
        usbcam.append((name, text))
    args.usbcam = usbcam
    for seconds, action in args.at:
        if action not in ACTIONS:
            parser.error(f"unknown action {action}; one of {', '.join(ACTIONS)}")
        try:
            float(seconds)
        except ValueError:
            parser.error(f"--at wants seconds, not {seconds}")
    if not sys.stdin.isatty() or not sys.stdout.isatty():
        args.plain = True
    return args


class Screen:
    """The terminal while the view runs: keys come one by one, Ctrl-C among them."""

    def __init__(self):
        self.fd = sys.stdin.fileno()
        self.saved = termios.tcgetattr(self.fd)
        tty.setcbreak(self.fd)
        attributes = termios.tcgetattr(self.fd)
        attributes[3] &= ~termios.ISIG  # Ctrl-C arrives as a key: the teardown stays ours
        termios.tcsetattr(self.fd, termios.TCSANOW, attributes)
        sys.stdout.write("\x1b[?25l")

    def actions(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return []
        key = os.read(self.fd, 1).decode(errors="replace")
        if key in ("q", "\x03"):
            return ["quit"]
        return [KEY_ACTIONS[key]] if key in KEY_ACTIONS else []

    def show(self, lines, events):
        width = shutil.get_terminal_size().columns
        half = (len(KEYS) + 1) // 2
        legend = ["  ".join(f"{key} {what}" for key, what in part)
                  for part in (KEYS[:half], KEYS[half:])]
        text = [line[:width] for line in lines + [""] + events + [""] + legend]
        sys.stdout.write("\x1b[H\x1b[2J" + "\n".join(text))
        sys.stdout.flush()

    def close(self):
        termios.tcsetattr(self.fd, termios.TCSANOW, self.saved)
        sys.stdout.write("\x1b[?25h\x1b[H\x1b[2J")
        sys.stdout.flush()


class Lines:
    """Without a terminal: one action per line of standard input (until its end)."""

    def __init__(self):
        self.fd = sys.stdin.fileno()
        self.open = True
        self.pending = b""

    def actions(self, timeout):
        if not self.open:
            time.sleep(timeout)
            return []
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return []
        data = os.read(self.fd, 4096)
        if not data:
            self.open = False
        *whole, self.pending = (self.pending + data).split(b"\n")
        found = []
        for line in whole:
            action = line.decode(errors="replace").strip()
            if action in ACTIONS or action == "quit":
                found.append(action)
            elif action:
                print(f"[sim unknown action {action!r}; one of {', '.join(ACTIONS)}, quit]",
                      flush=True)
        return found


def run(box, args):
    print("starting the box in a device root...", flush=True)
    box.set_up()
    box.boot()
    print(f"device root: {box.device.host_root} (init pid {box.device.init_pid})", flush=True)
    view = View(box)
    screen = None if args.plain else Screen()
    source = screen or Lines()
    schedule = sorted((float(seconds), action) for seconds, action in args.at)
    start = time.monotonic()
    next_view = start
    try:
        while True:
            now = time.monotonic()
            if args.duration is not None and now - start >= args.duration:
                raise Stop()
            actions = []
            while schedule and now - start >= schedule[0][0]:
                actions.append(schedule.pop(0)[1])
            actions += source.actions(0.1)
            for action in actions:
                if action == "quit":
                    raise Stop()
                box.act(action)
                if screen:
                    next_view = now  # show at once what the key did
            box.tick(time.monotonic())
            box.feed.poll()
            if time.monotonic() >= next_view:
                if screen:
                    screen.show(view.lines(now), list(box.events))
                    next_view = now + 1.0
                else:
                    print("\n".join(view.lines(now)), flush=True)
                    next_view = now + args.every
    except Stop:
        if screen:
            screen.close()
            screen = None
        print("\n".join(view.lines(time.monotonic())), flush=True)
        print("stopping the box", flush=True)
    finally:
        if screen:
            screen.close()


def main():
    args = parse_args()
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, Signals.handle)
    build_dir = os.path.abspath(args.build_dir)
    if not os.path.exists(os.path.join(build_dir, "tools", "devroot")):
        sys.exit(f"no build in {build_dir}: tools/run-box builds one")
    if args.work_dir:
        work = Path(args.work_dir)
        work.mkdir(parents=True)
    else:
        work = Path(tempfile.mkdtemp(prefix="box-sim-"))
    box = None
    status = 0
    try:
        box = Box(work, build_dir, args)
        Signals.arm()
        run(box, args)
    except Stop:
        print("stopping the box", flush=True)
    except DeviceRootUnavailable as error:
        print(f"the device root cannot start on this machine: {error}", file=sys.stderr)
        status = 1
    finally:
        # A second Ctrl-C must not cut the teardown short.
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        if box:
            box.close()
        left = leftovers(work)
        shutil.rmtree(work, ignore_errors=True)
    if left:
        print(f"processes of the device root still running: {left}", flush=True)
        sys.exit(1)
    print("the box is stopped; no process of it is left", flush=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
