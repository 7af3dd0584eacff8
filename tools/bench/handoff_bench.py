#!/usr/bin/python3
"""Benchmark of main's picture hand-off: the time from a picture's rename into the inbox to
the moment its photo_worker runs, and the pictures per second that can be handed off.

Every pipeline runs in a device root of its own and starts the same stand-in for photo_worker
(tests/doubles/bench/photo_stamp, static), which notes CLOCK_MONOTONIC first thing:
  main          the real main, with a session open
  main-large    the same with 6000x4000 pictures instead of 640x480 ones
  floor         the least a hand-off can cost: a bare inotify loop that posix_spawns the
                stand-in (tests/doubles/bench/spawn_floor)
  shell         what a user would write otherwise: `inotifywait -m` piped into a shell loop
                that starts the stand-in in the background
  floor-METHOD  the bare loop starting the stand-in another way (--methods): vfork, fork,
                double (a double fork), shell (through /bin/sh -c "... &")
The pipelines are measured in turn within each round, so a disturbance of the machine falls
on all of them alike. Two measures per round:
  one at a time  pictures renamed in --gap ms apart, each alone in the pipeline
  burst          --burst pictures renamed in back to back; the rate is the pictures over the
                 time from the first rename to the last stand-in's start
--cpus 3 runs it all on one CPU, as on a one-core board.

    /usr/bin/python3 tools/bench/handoff_bench.py --build-dir build [--rounds 3]
"""

import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "system"))
from device import DeviceRoot, wait_for  # noqa: E402

WORKER = "/home/work/photo_worker.brv"
STAMPS = "/rec/photo_stamp.rec"
INBOX = "/ramfs/pic_data"
STAGE = "/ramfs/stage"  # same file system as the inbox, so the rename is one step
SMALL = (640, 480)
LARGE = (6000, 4000)
SHELL_LOOP = (f"inotifywait -m -e moved_to --format %f {INBOX} | while read -r name; do "
              f"{WORKER} 1/1 \"{INBOX}/$name\" /brivane2/bench/thumbnail \"$name\" "
              "/brivane2/bench/origin & done")


class Pipeline:
    """One way of handing pictures to the stand-in, running in its own device root."""

    def __init__(self, name, work_dir, build_dir, picture_size):
        self.name = name
        self.device = DeviceRoot(work_dir / name, build_dir, ramfs="64m")
        self.device.install_file(build_dir / "tests" / "doubles" / "photo_stamp", WORKER)
        self.device.path(STAGE).mkdir(parents=True)
        self.picture = self.device.make_jpeg(f"{STAGE}/picture.jpg", *picture_size)
        self.serial = 0
        self.seen = {}

    def start(self):
        raise NotImplementedError

    def pictures(self, count):
        """Hard links of one picture under fresh names, waiting in the stage."""
        names = []
        for _ in range(count):
            self.serial += 1
            name = f"{1700000000000 + self.serial}.jpg"
            os.link(self.picture, self.device.path(f"{STAGE}/{name}"))
            names.append(name)
        return names

    def stamps(self, names, timeout=60):
        """The stand-in's start time of each named picture, waiting until all have one."""
        record = self.device.path(STAMPS)
        wanted = set(names)

        def all_in():
            if record.exists():
                # A line that crosses a page may be seen half written: only whole lines count.
                text = record.read_text()
                for line in text[:text.rfind("\n") + 1].splitlines():
                    ns, _, _, _, name = line.split(" ", 4)
                    self.seen.setdefault(name, int(ns))
            return wanted.issubset(self.seen)
        wait_for(all_in, timeout, interval=0.01, what=f"{self.name} to hand off every picture")
        return {name: self.seen[name] for name in names}

    def rename_in(self, name):
        start = time.monotonic_ns()
        os.rename(self.device.path(f"{STAGE}/{name}"), self.device.path(f"{INBOX}/{name}"))
        return start

    def close(self):
        self.device.close()


class MainPipeline(Pipeline):
    def __init__(self, name, work_dir, build_dir, picture_size, main_binary):
        super().__init__(name, work_dir, build_dir, picture_size)
        self.device.install_file(main_binary, "/home/work/main.brv")

    def start(self):
        program = self.device.start(["/home/work/main.brv"])
        program.wait_output("start notify dir")
        self.device.path("/brivane2/bench").mkdir()
        program.wait_output("new session dir = /brivane2/bench/thumbnail\n")
        self.pid = program.host_pid()


class FloorPipeline(Pipeline):
    def __init__(self, name, work_dir, build_dir, method):
        super().__init__(name, work_dir, build_dir, SMALL)
        self.method = method
        self.device.install_file(build_dir / "tests" / "doubles" / "spawn_floor",
                                 "/box/spawn_floor")

    def start(self):
        self.device.path(INBOX).mkdir()
        program = self.device.start(["/box/spawn_floor", self.method, INBOX, WORKER])
        program.wait_output("ready\n")
        self.pid = program.host_pid()


class ShellPipeline(Pipeline):
    def __init__(self, name, work_dir, build_dir):
        super().__init__(name, work_dir, build_dir, SMALL)

    def start(self):
        self.device.path(INBOX).mkdir()
        program = self.device.start(["/bin/sh", "-c", SHELL_LOOP])
        program.wait_output("Watches established.", stream="stderr")
        self.pid = program.host_pid()


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def one_at_a_time(pipeline, count, gap_ms, rng):
    names = pipeline.pictures(count)
    started = {}
    for name in names:
        started[name] = pipeline.rename_in(name)
        time.sleep(gap_ms / 1000 * rng.uniform(0.75, 1.25))
    stamps = pipeline.stamps(names)
    return [(stamps[n] - started[n]) / 1000 for n in names]


def burst(pipeline, count):
    names = pipeline.pictures(count)
    started = {name: pipeline.rename_in(name) for name in names}
    stamps = pipeline.stamps(names)
    latencies = [(stamps[n] - started[n]) / 1000 for n in names]
    span_s = (max(stamps.values()) - started[names[0]]) / 1e9
    return latencies, count / span_s


def build_pipelines(args, work_dir, build_dir):
    main_binary = Path(args.main_binary).resolve() if args.main_binary else build_dir / "bin/main"
    pipelines = [FloorPipeline("floor", work_dir, build_dir, "spawn"),
                 MainPipeline("main", work_dir, build_dir, SMALL, main_binary),
                 MainPipeline("main-large", work_dir, build_dir, LARGE, main_binary),
                 ShellPipeline("shell", work_dir, build_dir)]
    for method in args.methods:
        pipelines.append(FloorPipeline(f"floor-{method}", work_dir, build_dir, method))
    for extra in args.extra_main:
        name, _, binary = extra.partition("=")
        pipelines.append(MainPipeline(name, work_dir, build_dir, SMALL, Path(binary)))
    return pipelines


def report(results, rounds):
    floor = results["floor"]
    shell = results["shell"]

    def ratio(value, reference):
        return f"{value / reference:.2f}x"
    print(f"\nhand-off: rename into the inbox -> stand-in running ({rounds} rounds)")
    print("| pipeline | one at a time: median | p99 | burst: median | p99 | "
          "sustained rate |")
    print("|---|---|---|---|---|---|")
    for name, r in results.items():
        print(f"| {name} | {statistics.median(r['single']):.0f} us | "
              f"{percentile(r['single'], 0.99):.0f} us | "
              f"{statistics.median(r['burst']):.0f} us | "
              f"{percentile(r['burst'], 0.99):.0f} us | {statistics.median(r['rate']):.0f}/s |")
    print("\nratios | one at a time: median | p99 | burst: median | p99 | sustained rate |")
    print("|---|---|---|---|---|---|")
    for name, r in results.items():
        print(f"| {name} / floor | "
              f"{ratio(statistics.median(r['single']), statistics.median(floor['single']))} | "
              f"{ratio(percentile(r['single'], 0.99), percentile(floor['single'], 0.99))} | "
              f"{ratio(statistics.median(r['burst']), statistics.median(floor['burst']))} | "
              f"{ratio(percentile(r['burst'], 0.99), percentile(floor['burst'], 0.99))} | "
              f"{ratio(statistics.median(r['rate']), statistics.median(floor['rate']))} |")
    main = results["main"]
    median_ratio = statistics.median(main["single"]) / statistics.median(floor["single"])
    p99_ratio = percentile(main["single"], 0.99) / percentile(floor["single"], 0.99)
    rate_ratio = statistics.median(main["rate"]) / statistics.median(shell["rate"])
    large = results["main-large"]
    size_ratio = statistics.median(large["single"]) / statistics.median(main["single"])
    print("\ntargets:")
    print(f"  main median one at a time {median_ratio:.2f}x the floor (target <= 1.3x): "
          f"{'met' if median_ratio <= 1.3 else 'NOT met'}")
    print(f"  main p99 one at a time {p99_ratio:.2f}x the floor (target <= 1.5x): "
          f"{'met' if p99_ratio <= 1.5 else 'NOT met'}")
    print(f"  main sustained rate {rate_ratio:.2f}x the shell pipeline's (target >= 1.5x): "
          f"{'met' if rate_ratio >= 1.5 else 'NOT met'}")
    print(f"  6000x4000 pictures: median {size_ratio:.2f}x that of 640x480 ones")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--main-binary", help="measure this main instead of the build's")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--count", type=int, default=200, help="pictures one at a time, a round")
    parser.add_argument("--gap", type=float, default=10, help="ms between those pictures")
    parser.add_argument("--burst", type=int, default=1000, help="pictures in a burst")
    parser.add_argument("--methods", nargs="*", default=[],
                        choices=["vfork", "fork", "double", "shell"],
                        help="also measure the bare loop with these start methods")
    parser.add_argument("--extra-main", nargs="*", default=[], metavar="NAME=BINARY",
                        help="also measure these builds of main")
    parser.add_argument("--cpus", type=int, nargs="*",
                        help="run everything on these CPUs only (one CPU: a one-core board)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, args.cpus)  # inherited by every device root and program
    build_dir = Path(args.build_dir).resolve()
    if (build_dir / "sanitized").exists():
        print("warning: a sanitizer build; its figures are not the program's", file=sys.stderr)
    rng = random.Random(args.seed)

    work_dir = Path(tempfile.mkdtemp(prefix="handoff_bench."))
    pipelines = []
    try:
        pipelines = build_pipelines(args, work_dir, build_dir)
        for pipeline in pipelines:
            pipeline.start()
        results = {p.name: {"single": [], "burst": [], "rate": []} for p in pipelines}
        for round_number in range(args.rounds):
            order = list(pipelines)
            rng.shuffle(order)
            for pipeline in order:
                results[pipeline.name]["single"] += one_at_a_time(pipeline, args.count,
                                                                  args.gap, rng)
                latencies, rate = burst(pipeline, args.burst)
                results[pipeline.name]["burst"] += latencies
                results[pipeline.name]["rate"].append(rate)
                time.sleep(0.5)  # let the last stand-ins of the burst end
            print(f"round {round_number + 1} of {args.rounds} done", file=sys.stderr)
    finally:
        for pipeline in pipelines:
            pipeline.close()
        shutil.rmtree(work_dir, ignore_errors=True)
    report(results, args.rounds)


if __name__ == "__main__":
    main()
