#!/usr/bin/python3
"""Benchmark of cam_pull's memory over a long life: its resident set (VmRSS) and its peak
(VmHWM), read from /proc/PID/status at intervals, on the PTP camera (tests/doubles/usbcam,
reached through the library's own USB port driver and PTP driver, as a real camera is).

  events    one cam_pull takes, in rounds, --events events of each type the PTP driver
            hands it (CaptureComplete, DevicePropChanged, StoreAdded, a vendor's event,
            ObjectInfoChanged, a folder's ObjectAdded) and --downloads pictures of 256 KiB
            (each taken out of the inbox once it has arrived, as the rest of the box would;
            the card keeps them all, as the box never deletes from it); a sample after every round. The one-second waits that find
            nothing ("Timeout.") come between the rounds as they come.
  restarts  warden supervises cam_pull alone while the camera drops off the bus and comes
            back --cycles times (--drop sleep: it falls asleep off the bus after 0.2 idle
            seconds and is woken; unplug: it is unplugged and plugged in again; each drop
            ends a cam_pull, whose wait fails, and warden starts the next); a sample of the new cam_pull, and of warden, once it
            has the camera open. warden runs on a clock --speed times the real one, so its
            3-second pause after a restart is short.

Flat means: the last sample against the first, and the least-squares slope per 1,000 events
or cycles.

    /usr/bin/python3 tools/bench/cam_pull_memory.py --build-dir build-bench
        [--events 10000] [--downloads 1000] [--cycles 1000] [--speed 30]
        [--drop sleep|unplug]
"""

import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "system"))
from cameras import PtpCamera  # noqa: E402
from device import DeviceRoot, wait_for  # noqa: E402

INBOX = "/ramfs/pic_data"
PICTURE_BYTES = 256 << 10
ROUNDS = 100
NEW_FOLDER = "DCIM/101NEW"
# Each event the round sends, and the start of the console line cam_pull prints for it. The
# ObjectInfoChanged names the card's first picture, which the camera numbers 3 (DCIM 1,
# 100CANON 2) when the session opens.
EVENTS = [
    ("CaptureComplete", lambda usb: usb.capture_complete(), "Capture Complete."),
    ("DevicePropChanged", lambda usb: usb.event(0x4006, 0x5001),
     "Unknown event: PTP Property 5001 changed"),
    ("StoreAdded", lambda usb: usb.event(0x4004, 0x00020001), "Unknown event: PTP StoreAdded"),
    ("vendor event", lambda usb: usb.event(0xC101, 7), "Unknown event: PTP Event c101"),
    ("ObjectInfoChanged", lambda usb: usb.event(0x4007, 3), "Type 5?"),
    ("ObjectAdded (folder)", lambda usb: usb.object_added(NEW_FOLDER), "Folder added on camera:"),
]
DOWNLOADED = "  Downloading "
TIMEOUT = "Timeout."
OPENED = "start wait event, wait 10s"
SLEEP_AFTER_SECONDS = 0.2


def status_kib(pid, keys=("VmRSS", "VmHWM")):
    """Those fields of a process's /proc/PID/status, in KiB."""
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in keys:
            fields[key] = int(value.split()[0])
    return tuple(fields[key] for key in keys)


def slope(xs, ys):
    """Least-squares slope of ys over xs."""
    mean_x = sum(xs) / len(xs)
    mean_y = sum(ys) / len(ys)
    spread = sum((x - mean_x) ** 2 for x in xs)
    return sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, ys)) / spread if spread else 0.0


class Console:
    """Counts the lines a program has printed, by their beginnings, reading only what is new."""

    def __init__(self, path, starts):
        self.path = path
        self.starts = starts
        self.counts = dict.fromkeys(starts, 0)
        self.offset = 0
        self.rest = b""

    def update(self):
        with open(self.path, "rb") as file:
            file.seek(self.offset)
            data = file.read()
        self.offset += len(data)
        lines = (self.rest + data).split(b"\n")
        self.rest = lines.pop()
        for line in lines:
            text = line.decode(errors="replace")
            for start in self.starts:
                if text.startswith(start):
                    self.counts[start] += 1
        return self.counts


def events_run(work_dir, build_dir, events, downloads):
    """Samples of (events sent, downloads, VmRSS, VmHWM, RssAnon, RssFile) and the console's
    counts."""
    device = DeviceRoot(work_dir, build_dir, ramfs="64m")
    try:
        camera = PtpCamera(device)
        camera.usb.rate(0)
        camera.put("IMG_0000.JPG", os.urandom(10000))
        device.install("cam_pull")
        cam_pull = device.start(["/box/cam_pull"], env=camera.env)
        cam_pull.wait_output(TIMEOUT, timeout=60)
        pid = cam_pull.host_pid()
        device.path(f"/usbcam/store/{NEW_FOLDER}").mkdir()
        console = Console(cam_pull.out_path, [line for _, _, line in EVENTS] +
                          [DOWNLOADED, TIMEOUT])
        jpeg = device.make_jpeg("/tmp/picture.jpg", 640, 480).read_bytes()
        picture = jpeg + os.urandom(PICTURE_BYTES - len(jpeg))
        inbox = device.path(INBOX)
        kinds = ("VmRSS", "VmHWM", "RssAnon", "RssFile")
        samples = [(0, 0, *status_kib(pid, kinds))]
        per_round = events // ROUNDS
        for round_number in range(1, ROUNDS + 1):
            for _ in range(per_round):
                for _, send, _ in EVENTS:
                    send(camera.usb)
            wait_for(lambda: all(console.update()[line] >= round_number * per_round
                                 for _, _, line in EVENTS), 120, interval=0.01,
                     what=f"round {round_number}'s events")
            samples.append((round_number * per_round * len(EVENTS), 0, *status_kib(pid, kinds)))
        # The downloads after the events: every picture stays on the card, and the driver
        # lists the whole card again at some events (a StoreAdded), which with a thousand
        # pictures more takes it a thousand requests each time.
        sent = samples[-1][0]
        for fetched in range(1, downloads + 1):
            name = f"IMG_{fetched:04d}.JPG"
            camera.shoot(name, picture)
            wait_for(lambda: console.update()[DOWNLOADED] >= fetched and os.listdir(inbox),
                     60, interval=0.002, what=f"download {fetched}")
            # The rename into the inbox is the download's last step but for its log line.
            wait_for(lambda: all(p.stat().st_size == PICTURE_BYTES for p in inbox.iterdir()),
                     60, interval=0.002, what=f"picture {fetched} whole")
            for arrived in inbox.iterdir():
                arrived.unlink()
            if fetched % (downloads // ROUNDS or 1) == 0:
                samples.append((sent, fetched, *status_kib(pid, kinds)))
        counts = dict(console.update())
        camera.unplug()
        cam_pull.wait(60)
        return samples, counts
    finally:
        device.close()


def ended(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(") ", 1)[1][0] == "Z"
    except OSError:
        return True


def cam_pull_pid(device):
    for pid, _, state, name in device.processes():
        if name == "cam_pull" and state != "Z":
            return pid
    return None


def restarts_run(work_dir, build_dir, cycles, speed, drop):
    """Samples of (cycle, cam_pull's VmRSS, VmHWM, warden's VmRSS, VmHWM), the failed starts
    and the seconds a cycle took."""
    device = DeviceRoot(work_dir, build_dir)
    try:
        camera = PtpCamera(device)
        if drop == "sleep":
            # Off the bus after that long without a request; back, at a new address, when
            # woken.
            camera.usb.sleep_after(SLEEP_AFTER_SECONDS, "off")
        device.install("cam_pull")
        device.install("warden")
        device.write("/home/work/startconfig.brv", "/box/cam_pull\n")
        # Only warden's pause runs fast: the camera's USB times stay real.
        warden = device.start(["/box/warden"], faketime=f"+0 x{speed}",
                              env={"DONT_FAKE_MONOTONIC": "1"})
        console = Console(warden.out_path, [OPENED, "  Retval:"])
        warden_pid = warden.host_pid()
        samples = []
        started = time.monotonic()
        for cycle in range(1, cycles + 1):
            wait_for(lambda: console.update()[OPENED] >= cycle, 60, interval=0.005,
                     what=f"cam_pull {cycle} with the camera open")
            pid = wait_for(lambda: cam_pull_pid(device), 10, interval=0.005, what="cam_pull")
            samples.append((cycle, *status_kib(pid), *status_kib(warden_pid)))
            if drop == "unplug":
                camera.unplug()
            wait_for(lambda: ended(pid), 30, interval=0.005, what=f"cam_pull {cycle} to end")
            if drop == "unplug":
                camera.plug_in()
            else:
                camera.usb.wake()
        seconds = (time.monotonic() - started) / cycles
        failed = console.update()["  Retval:"]
        ramfs = os.statvfs(device.path("/ramfs"))
        ramfs_kib = (ramfs.f_blocks - ramfs.f_bfree) * ramfs.f_frsize // 1024
        return samples, failed, seconds, ramfs_kib
    finally:
        device.close()


def flat(label, xs, ys, per):
    """One line: first and last sample, the largest, the slope over all samples and over the
    second half (a growth that settles shows there), and the samples at each quarter."""
    first, last = ys[0], ys[-1]
    half = len(xs) // 2
    quarters = " ".join(str(ys[min(len(ys) - 1, i * len(ys) // 4)]) for i in range(5))
    print(f"  {label:<20} first {first:6d}  last {last:6d}  change {last - first:+5d}  "
          f"max {max(ys):6d} KiB  slope {slope(xs, ys) * per:+7.2f}, second half "
          f"{slope(xs[half:], ys[half:]) * per:+7.2f} KiB per {per:,}  (quarters: {quarters})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--events", type=int, default=10000, help="events of each type")
    parser.add_argument("--downloads", type=int, default=1000)
    parser.add_argument("--cycles", type=int, default=1000, help="unplug and replug cycles")
    parser.add_argument("--speed", type=int, default=30, help="warden's clock rate")
    parser.add_argument("--drop", choices=["sleep", "unplug"],
                        default="unplug",
                        help="how the camera leaves the bus (sleep, which takes about a second "
                             "a cycle, where the camera double can sleep)")
    args = parser.parse_args()
    build_dir = Path(args.build_dir).resolve()
    if (build_dir / "sanitized").exists():
        print("warning: a sanitizer build; its figures are not the program's", file=sys.stderr)
    if args.events % ROUNDS or args.downloads > 2000 - 10:
        parser.error(f"--events is sent in {ROUNDS} rounds; the camera holds 2048 objects")

    work_dir = Path(tempfile.mkdtemp(prefix="cam_pull_memory."))
    try:
        began = time.monotonic()
        samples, counts = events_run(work_dir / "events", build_dir, args.events,
                                     args.downloads)
        events_seconds = time.monotonic() - began
        cycle_samples, failed, cycle_seconds, ramfs_kib = restarts_run(
            work_dir / "restarts", build_dir, args.cycles, args.speed, args.drop)
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)

    print(f"cam_pull on the PTP camera, one process: {args.events} events of each of "
          f"{len(EVENTS)} types and {args.downloads} downloads of {PICTURE_BYTES >> 10} KiB, "
          f"{len(samples)} samples, {events_seconds:.0f} s")
    print("  console lines: " + ", ".join(f"{name} {counts[line]}" for name, _, line in EVENTS) +
          f", downloads {counts[DOWNLOADED]}, timeouts {counts[TIMEOUT]}")
    events_part = [sample for sample in samples if sample[1] == 0]
    downloads_part = [events_part[-1]] + [sample for sample in samples if sample[1] > 0]
    print(f"  the events ({len(events_part)} samples; slopes per 1,000 events):")
    for column, label in enumerate(("VmRSS", "VmHWM", "  of VmRSS: RssAnon", "  RssFile"), 2):
        flat(label, [sample[0] for sample in events_part],
             [sample[column] for sample in events_part], 1000)
    if args.downloads:
        print(f"  then the downloads ({len(downloads_part)} samples; slopes per 1,000 "
              "downloads):")
        for column, label in enumerate(("VmRSS", "VmHWM", "  of VmRSS: RssAnon", "  RssFile"),
                                       2):
            flat(label, [sample[1] for sample in downloads_part],
                 [sample[column] for sample in downloads_part], 1000)
    how = ("unplug and replug" if args.drop == "unplug" else
           f"sleep ({SLEEP_AFTER_SECONDS:g} s idle, off the bus) and wake")
    print(f"cam_pull under warden: {args.cycles} {how} cycles, "
          f"{cycle_seconds * 1000:.0f} ms a cycle, {failed} starts that found no camera yet; "
          f"/ramfs holds {ramfs_kib} KiB at the end")
    xs = [cycle for cycle, *_ in cycle_samples]
    flat("cam_pull VmRSS", xs, [s[1] for s in cycle_samples], 1000)
    flat("cam_pull VmHWM", xs, [s[2] for s in cycle_samples], 1000)
    flat("warden VmRSS", xs, [s[3] for s in cycle_samples], 1000)
    flat("warden VmHWM", xs, [s[4] for s in cycle_samples], 1000)
    print("  (slopes per 1,000 cycles; cam_pull sampled once it has the camera open)")


if __name__ == "__main__":
    main()
