#!/usr/bin/python3
"""Benchmark of cam_pull: download throughput of one large picture from the virtual camera
into the picture inbox, and cam_pull's peak memory while it downloads.

Runs the real cam_pull against the real libgphoto2 and the virtual camera driver in a device
root (nothing of the host's /ramfs or clock is touched). Each run queues one "file added"
event and times it until the picture shows up whole in /ramfs/pic_data (the rename makes it
appear at once, complete); the time includes the event's delivery, the download through the
library into /ramfs and the rename.

    /usr/bin/python3 tools/bench/cam_pull_bench.py --build-dir build [--runs 10] [--mib 25]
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
sys.path.insert(0, str(ROOT / "tests" / "doubles" / "vcam"))
from device import DeviceRoot  # noqa: E402
from vcam import VirtualCamera  # noqa: E402

FOLDER = "/DCIM/100CANON"
NAME = "IMG_0001.JPG"


def peak_kib(pid):
    """Peak resident memory (VmHWM) of a process, in KiB."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def one_download(camera, inbox, size):
    start = time.perf_counter()
    camera.file_added(FOLDER, NAME)
    while True:
        names = os.listdir(inbox)
        if names:
            break
        if time.perf_counter() - start > 60:
            raise RuntimeError("the picture never reached the inbox")
        time.sleep(0.0005)
    elapsed = time.perf_counter() - start
    picture = inbox / names[0]
    if picture.stat().st_size != size:
        raise RuntimeError(f"{names[0]} has {picture.stat().st_size} bytes, not {size}")
    picture.unlink()  # as photo_worker's side would, so /ramfs never fills
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--mib", type=int, default=25, help="picture size in MiB")
    args = parser.parse_args()
    build_dir = Path(args.build_dir).resolve()
    if (build_dir / "sanitized").exists():
        print("warning: a sanitizer build; its figures are not the program's", file=sys.stderr)

    size = args.mib * 1024 * 1024
    work_dir = Path(tempfile.mkdtemp(prefix="cam_pull_bench."))
    device = DeviceRoot(work_dir, build_dir, ramfs=f"{2 * args.mib + 16}m")
    try:
        camera = VirtualCamera(device)
        camera.put(FOLDER, NAME, os.urandom(size))
        device.install("cam_pull")
        program = device.start(["/box/cam_pull"], env=camera.env)
        program.wait_output("Timeout.")
        pid = program.host_pid()
        started_kib = peak_kib(pid)
        inbox = device.path("/ramfs/pic_data")
        times = [one_download(camera, inbox, size) for _ in range(args.runs)]
        downloading_kib = peak_kib(pid)
        camera.fail_wait(-7)
        program.wait(30)
    finally:
        device.close()
        shutil.rmtree(work_dir, ignore_errors=True)

    rates = sorted(size / t / 1e6 for t in times)
    print(f"picture: {args.mib} MiB ({size} bytes), {args.runs} downloads")
    print(f"event to inbox: median {statistics.median(times) * 1000:.1f} ms, "
          f"best {min(times) * 1000:.1f} ms, worst {max(times) * 1000:.1f} ms")
    print(f"throughput: median {statistics.median(rates):.0f} MB/s "
          f"(best {rates[-1]:.0f}, worst {rates[0]:.0f})")
    print(f"cam_pull peak resident memory: {started_kib} KiB after start-up, "
          f"{downloading_kib} KiB after the downloads, a growth of "
          f"{downloading_kib - started_kib} KiB; the whole peak is "
          f"{downloading_kib * 1024 / size:.1%} of the picture's size")


if __name__ == "__main__":
    main()
