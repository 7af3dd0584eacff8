#!/usr/bin/python3
"""Benchmark of cam_pull's catch-up: what a start costs on a full card of the PTP camera.

Runs the real cam_pull against the real libgphoto2 in a device root, the camera being the PTP
double (tests/doubles/usbcam) through the library's own USB and PTP drivers. The card holds
--pictures older pictures in folders of 2,500. For each start it times the catch-up: from the
console line before it ("start wait event") to the first "Timeout.", less the one-second wait
that line ends (a catch-up that fetches pictures takes their downloads too); it counts the
requests the camera received in that run (its operation log), and samples cam_pull's VmRSS and
VmHWM once it waits:

  first start     a camera new to the box: the card is listed, anchored at its newest picture
  next start      the same camera and card after cam_pull ended: listed, nothing to fetch
  catching up     --away pictures taken while no cam_pull ran: listed and fetched in order

and the same first start on an empty card, for what the listing adds to the resident set.

    /usr/bin/python3 tools/bench/catch_up_bench.py --build-dir build [--pictures 5000] [--runs 3]
"""

import argparse
import collections
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "system"))
from cameras import PtpCamera  # noqa: E402
from device import DeviceRoot  # noqa: E402

PER_FOLDER = 2500


def memory_kib(pid):
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            fields[key] = int(value.split()[0])
    return fields


class Card:
    def __init__(self, work_dir, build_dir, pictures):
        self.device = DeviceRoot(work_dir, build_dir)
        self.camera = PtpCamera(self.device)
        self.device.install("cam_pull")
        old = int(time.time()) - 86400
        for number in range(pictures):
            self.camera.put(f"IMG_{number:04d}.JPG", b"old picture %d" % number,
                            taken=old + number // 10,
                            folder=f"DCIM/{100 + number // PER_FOLDER}CANON")
        self.logged = 0

    def start(self):
        """One run of cam_pull until it waits for events: seconds from its start to the camera
        open, of the catch-up, the requests of the run, its memory."""
        began = time.monotonic()
        program = self.device.start("/box/cam_pull", env=self.camera.env)
        opened = None
        while True:
            out = program.stdout()
            now = time.monotonic()
            if opened is None and "start wait event" in out:
                opened = now
            if "Timeout." in out:
                waiting = now - opened - 1.0
                break
            if now - began > 600 or not program.running():
                raise RuntimeError("cam_pull did not come to wait for events")
            time.sleep(0.002)
        listed = opened - began
        memory = memory_kib(program.host_pid())
        self.camera.unplug()
        program.wait(60)
        self.camera.plug_in()
        operations = self.camera.usb.operations()[self.logged:]
        self.logged += len(operations)
        return listed, waiting, collections.Counter(op.name for op in operations), memory, program

    def close(self):
        self.device.close()


def summary(counts):
    return ", ".join(f"{name} {count}" for name, count in sorted(counts.items()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--pictures", type=int, default=5000)
    parser.add_argument("--away", type=int, default=10, help="pictures taken meanwhile")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    build_dir = Path(args.build_dir).resolve()
    rows = collections.defaultdict(list)
    for _ in range(args.runs):
        work_dir = Path(tempfile.mkdtemp(prefix="catch_up_bench."))
        try:
            empty = Card(work_dir / "empty", build_dir, 0)
            rows["first start, empty card"].append(empty.start())
            empty.close()
            card = Card(work_dir / "full", build_dir, args.pictures)
            rows["first start"].append(card.start())
            rows["next start"].append(card.start())
            for number in range(args.away):
                card.camera.put(f"IMG_{args.pictures + number:04d}.JPG", os.urandom(100000),
                                folder=f"DCIM/{100 + (args.pictures - 1) // PER_FOLDER}CANON")
            run = card.start()
            moves = run[4].stdout().count("log_out:move")
            if moves != args.away:
                raise RuntimeError(f"{moves} pictures caught up, not {args.away}")
            rows["catching up"].append(run)
            card.close()
        finally:
            shutil.rmtree(work_dir, ignore_errors=True)

    print(f"card of {args.pictures} pictures (folders of {PER_FOLDER}), PTP camera double; "
          f"{args.runs} runs; median (best, worst)")
    for label, runs in rows.items():
        catch_up = [run[1] for run in runs]
        opened = [run[0] for run in runs]
        print(f"{label:<26} catch-up {statistics.median(catch_up):6.3f} s "
              f"({min(catch_up):.3f}, {max(catch_up):.3f}); camera open after "
              f"{statistics.median(opened):.2f} s")
        print(f"{'':<26} requests: {summary(runs[-1][2])}")
        print(f"{'':<26} VmRSS {statistics.median(r[3]['VmRSS'] for r in runs):.0f} KiB, "
              f"VmHWM {statistics.median(r[3]['VmHWM'] for r in runs):.0f} KiB")


if __name__ == "__main__":
    main()
