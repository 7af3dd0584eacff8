"""Runs the box in a device root on this machine and feeds it, so a newcomer can watch the
pictures being handed off. Ctrl-C ends everything; nothing is left behind."""

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests" / "system"))

from device import DeviceRoot  # noqa: E402

# photo_worker stand-in: does the job in miniature (copies the picture into the session's
# origin folder) and says what it was asked.
PHOTO_WORKER = """#!/bin/sh
# photo_worker SCALE PICTURE THUMBNAIL_DIR NAME ORIGIN_DIR
mkdir -p "$3" "$5" && cp "$2" "$5/$4" && echo "photo_worker: $4 at scale $1 -> $5"
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--pictures", type=int, default=5, help="pictures per session")
    parser.add_argument("--interval", type=float, default=1.0, help="seconds between pictures")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="box-sim-") as work:
        device = DeviceRoot(work, os.path.abspath(args.build_dir))
        try:
            run(device, args)
        except KeyboardInterrupt:
            print("\nstopping the box")
        finally:
            device.close()


def run(device, args):
    device.write("/home/work/photo_worker.brv", PHOTO_WORKER, mode=0o755)
    device.install("main", "/home/work/main.brv")
    watcher = device.start("/home/work/main.brv")
    watcher.wait_output("start notify dir")
    print(f"device root at {device.host_root}; main is watching /ramfs/pic_data")
    device.path("/ramfs/stage").mkdir(exist_ok=True)
    printed = 0
    taken = 0
    for session in range(1, 1000):
        name = f"session{session}"
        device.path(f"/brivane2/{name}").mkdir()
        print(f"=== outside party creates /brivane2/{name}")
        for _ in range(args.pictures):
            picture = f"{int(time.time())}{taken % 1000:03d}.jpg"
            width = (1600, 3000, 5000, 7000)[taken % 4]
            device.make_jpeg(f"/ramfs/stage/{picture}", width, width * 2 // 3)
            os.rename(device.path(f"/ramfs/stage/{picture}"),
                      device.path(f"/ramfs/pic_data/{picture}"))
            taken += 1
            time.sleep(args.interval)
            out = watcher.stdout()
            sys.stdout.write(out[printed:])
            printed = len(out)
            print(f"    /ramfs/last_mv_pic: {device.read('/ramfs/last_mv_pic')}")
            if not watcher.running():
                print("main has ended")
                return


if __name__ == "__main__":
    main()
