#!/usr/bin/python3
"""Benchmark of cam_pull: a large picture from the camera's shutter event to the picture
inbox, and on to photo_worker; cam_pull's peak memory while it downloads.

Runs the real cam_pull and main against the real libgphoto2 in a device root (nothing of the
host's /ramfs or clock is touched), with a session open and the stand-in photo_worker of
tests/doubles/bench (photo_stamp, which notes CLOCK_MONOTONIC first thing). The camera is the
PTP camera on USB (tests/doubles/usbcam), reached through the library's own USB and PTP
drivers, or with --camera vcam the camera driver of our own. Each run puts a picture on the
card, then sends its event and times from that moment
  to inbox         until the picture shows up whole in /ramfs/pic_data (event, download
                   through the library into /ramfs, rename into the inbox)
  to photo_worker  until main's photo_worker has started for it.
The PTP camera's runs alternate between its bulk-in pipe uncapped (what the software stack
itself costs) and capped at 35 MB/s (the practical rate of USB 2.0 high speed); the
uncapped time is set against a plain copy of the picture within /ramfs.

    /usr/bin/python3 tools/bench/cam_pull_bench.py --build-dir build [--runs 10] [--mib 25]
        [--trouble busy-once ...]   (the PTP camera misbehaving, see tests/doubles/usbcam/usbcam.py)
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "system"))
from cameras import CAMERAS  # noqa: E402
from device import DeviceRoot, wait_for  # noqa: E402
from usbcam import TROUBLES, USB2_HIGH_SPEED  # noqa: E402

# The PTP camera's misbehaviours after which every picture still arrives whole.
WHOLE_DESPITE = ["busy-once", "data-header-apart", "no-zero-length-packet", "property-storm"]

WORKER = "/home/work/photo_worker.brv"
STAMPS = "/rec/photo_stamp.rec"
INBOX = "/ramfs/pic_data"


def peak_kib(pid):
    """Peak resident memory (VmHWM) of a process, in KiB."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise RuntimeError("no VmHWM")


class Box:
    """main with a session, and cam_pull with the camera, in one device root."""

    def __init__(self, work_dir, build_dir, kind, size):
        self.size = size
        self.device = DeviceRoot(work_dir, build_dir, ramfs=f"{3 * size // 2**20 + 16}m")
        self.device.install_file(build_dir / "tests" / "doubles" / "photo_stamp", WORKER)
        self.camera = CAMERAS[kind](self.device)
        # main reads the header of each picture: a real JPEG, filled up to the size with
        # random bytes after its end (which no reader of the header looks at).
        jpeg = self.device.make_jpeg("/tmp/picture.jpg", 6000, 4000).read_bytes()
        self.picture = jpeg + os.urandom(size - len(jpeg))
        self.shots = 0
        self.stamps_seen = {}
        for program in ("main", "cam_pull"):
            self.device.install(program)
        main = self.device.start("/box/main")
        main.wait_output("start notify dir")
        self.device.path("/brivane2/bench").mkdir()
        main.wait_output("new session dir = /brivane2/bench/thumbnail\n")
        self.cam_pull = self.device.start("/box/cam_pull", env=self.camera.env)
        self.cam_pull.wait_output("Timeout.")
        self.pid = self.cam_pull.host_pid()

    def stamp(self, name):
        """When photo_worker started for the inbox picture `name` (monotonic ns), once it has."""
        record = self.device.path(STAMPS)
        if record.exists():
            text = record.read_text()
            for line in text[:text.rfind("\n") + 1].splitlines():  # only whole lines
                ns, _, _, _, picture = line.split(" ", 4)
                self.stamps_seen.setdefault(picture, int(ns))
        return self.stamps_seen.get(name)

    def shoot(self):
        """One picture from its event to the inbox and to photo_worker: both in seconds."""
        self.shots += 1
        name = f"IMG_{self.shots:04d}.JPG"
        self.camera.put(name, self.picture)  # on the card before the camera reports it
        inbox = self.device.path(INBOX)
        shutter = time.monotonic_ns()
        self.camera.announce(name)
        while True:
            names = os.listdir(inbox)
            if names:
                break
            if time.monotonic_ns() - shutter > 60e9:
                raise RuntimeError("the picture never reached the inbox")
            time.sleep(0.0005)
        arrived = time.monotonic_ns()
        picture = inbox / names[0]
        if picture.stat().st_size != self.size:
            raise RuntimeError(f"{names[0]} has {picture.stat().st_size} bytes, not {self.size}")
        started = wait_for(lambda: self.stamp(names[0]), 60, interval=0.0005,
                           what="photo_worker")
        picture.unlink()  # as photo_worker's side would, so /ramfs never fills
        os.unlink(self.device.path(self.camera.card_path(name)))
        return (arrived - shutter) / 1e9, (started - shutter) / 1e9

    def copy_rate(self, runs):
        """Seconds for a plain copy of the picture within /ramfs, the best of `runs`."""
        source = self.device.path("/ramfs/copy.src")
        source.write_bytes(self.picture)
        best = None
        for _ in range(runs):
            start = time.perf_counter()
            shutil.copyfile(source, self.device.path("/ramfs/copy.dst"))
            elapsed = time.perf_counter() - start
            best = elapsed if best is None else min(best, elapsed)
            os.unlink(self.device.path("/ramfs/copy.dst"))
        source.unlink()
        return best

    def close(self):
        self.camera.unplug()
        self.cam_pull.wait(30)
        self.device.close()


def report(label, times, size):
    inbox = [t[0] for t in times]
    worker = [t[1] for t in times]
    rate = size / statistics.median(inbox) / 1e6
    print(f"{label:<22} {statistics.median(inbox) * 1000:8.1f} ms {min(inbox) * 1000:8.1f} ms "
          f"{max(inbox) * 1000:8.1f} ms {statistics.median(worker) * 1000:9.1f} ms "
          f"{rate:8.0f} MB/s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--camera", choices=sorted(CAMERAS), default="ptp")
    parser.add_argument("--runs", type=int, default=10, help="downloads of each kind")
    parser.add_argument("--mib", type=int, default=25, help="picture size in MiB")
    parser.add_argument("--trouble", action="append", default=[], choices=WHOLE_DESPITE,
                        help="the ptp camera misbehaves so throughout (may be repeated)")
    args = parser.parse_args()
    if args.trouble and args.camera != "ptp":
        parser.error("--trouble scripts the ptp camera")
    build_dir = Path(args.build_dir).resolve()
    if (build_dir / "sanitized").exists():
        print("warning: a sanitizer build; its figures are not the program's", file=sys.stderr)

    size = args.mib * 1024 * 1024
    work_dir = Path(tempfile.mkdtemp(prefix="cam_pull_bench."))
    box = Box(work_dir, build_dir, args.camera, size)
    for trouble in args.trouble:
        TROUBLES[trouble](box.camera.usb)
    caps = [0, USB2_HIGH_SPEED] if args.camera == "ptp" else [None]
    times = {cap: [] for cap in caps}
    try:
        started_kib = peak_kib(box.pid)
        for _ in range(args.runs):
            for cap in caps:
                if cap is not None:
                    box.camera.usb.rate(cap)
                times[cap].append(box.shoot())
        downloading_kib = peak_kib(box.pid)
        copy = box.copy_rate(5)
    finally:
        box.close()
        shutil.rmtree(work_dir, ignore_errors=True)

    print(f"picture: {args.mib} MiB ({size} bytes), camera {args.camera}, {args.runs} downloads "
          "of each kind; times from the shutter event")
    print(f"{'bulk-in':<22} {'to inbox: median':>16} {'best':>11} {'worst':>11} "
          f"{'to photo_worker':>15} {'throughput':>13}")
    for cap in caps:
        label = ("vcam (no USB)" if cap is None else
                 "uncapped" if cap == 0 else f"capped at {cap / 1e6:g} MB/s")
        report(label, times[cap], size)
    print(f"a plain copy of the picture within /ramfs: {copy * 1000:.1f} ms "
          f"({size / copy / 1e6:.0f} MB/s)")
    fastest = statistics.median([t[0] for t in times[caps[0]]])
    print(f"event to inbox with no cap on the camera: {fastest / copy:.1f} times that copy")
    print(f"cam_pull peak resident memory: {started_kib} KiB after start-up, "
          f"{downloading_kib} KiB after the downloads, a growth of "
          f"{downloading_kib - started_kib} KiB; the whole peak is "
          f"{downloading_kib * 1024 / size:.1%} of the picture's size")


if __name__ == "__main__":
    main()
