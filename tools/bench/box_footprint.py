#!/usr/bin/python3
"""What the whole box costs while nothing happens: the CPU time of every daemon over a minute
of idling, each daemon's peak resident memory, and the programs' stripped sizes.

The box runs in a device root as the board keeps it: warden from /home/work/warden.brv with a
start list of main, cam_pull, monitor, clockset and stick_load. cam_pull has the camera open
(the PTP camera on USB, tests/doubles/usbcam, through the library's own drivers, as on the
board; --camera vcam the camera driver of our own) and waits for events in one-second waits;
monitor has a wlan0 (a bridge, never up) at the address of its network script, so it only
checks; clockset has set the clock from the loopback SNTP double (settimeofday answered by
the recorder, which a small start script preloads into clockset alone) and only sleeps;
stick_load finds no stick; main watches with no session. The minute starts once all of that has happened.

    /usr/bin/python3 tools/bench/box_footprint.py --build-dir build [--seconds 60]
        [--camera ptp|vcam] [--arm arm64 armhf]

--arm also builds the programs for those boards (cmake/toolchains/, Debian's cross
compilers, `tools/install-deps arm64 armhf`) in build-bench-<board>/ and reports their
stripped sizes beside the native ones.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "system"))
from cameras import CAMERAS  # noqa: E402
from device import wait_for  # noqa: E402
from device import DeviceRoot  # noqa: E402
from whole_box import DAEMONS, PROGRAMS, lay_out_box  # noqa: E402

TOOLCHAINS = {"arm64": ("aarch64-linux-gnu.cmake", "aarch64-linux-gnu-"),
              "armhf": ("arm-linux-gnueabihf.cmake", "arm-linux-gnueabihf-")}
TICK = os.sysconf("SC_CLK_TCK")


def proc_stat(pid):
    """(own CPU seconds, CPU seconds of children waited for) of a process. The own time is
    the scheduler's nanosecond count; the children's is only kept in clock ticks."""
    own = int(Path(f"/proc/{pid}/schedstat").read_text().split()[0]) / 1e9
    text = Path(f"/proc/{pid}/stat").read_text()
    fields = text[text.rindex(")") + 2:].split()
    children = (int(fields[13]) + int(fields[14])) / TICK
    return own, children


def status_kib(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def daemon_pids(device):
    """Host pid of each running daemon (and warden), by command name."""
    found = {}
    for pid, _, state, name in device.processes():
        program = name.removesuffix(".brv")
        if state != "Z" and program in DAEMONS + ["warden"]:
            found[program] = pid
    return found


def idle(build_dir, seconds, camera_kind):
    work_dir = Path(tempfile.mkdtemp(prefix="box_footprint."))
    device = DeviceRoot(work_dir, build_dir)
    try:
        camera = CAMERAS[camera_kind](device)
        lay_out_box(device, sntp_replies=20, recorder_for_clockset_only=True)
        device.start(["/home/work/warden.brv"], env=camera.env)
        wait_for(lambda: set(daemon_pids(device)) == set(DAEMONS + ["warden"]), 30,
                 what="every daemon running")
        wait_for(lambda: device.exists("/ramfs/campull.log") and
                 device.read("/ramfs/campull.log") == "100\n", 30, what="the camera open")
        wait_for(lambda: device.calls("hwclock"), 30, what="clockset setting the clock")
        wait_for(lambda: device.exists("/ramfs/monitor.log"), 30, what="monitor checking")
        time.sleep(3)
        pids = daemon_pids(device)
        before = {name: proc_stat(pid) for name, pid in pids.items()}
        time.sleep(seconds)
        after_pids = daemon_pids(device)
        if after_pids != pids:
            raise RuntimeError(f"a daemon restarted while idling: {pids} -> {after_pids}")
        rows = []
        for name, pid in pids.items():
            own = proc_stat(pid)[0] - before[name][0]
            children = proc_stat(pid)[1] - before[name][1]
            rows.append((name, own, children, status_kib(pid, "VmHWM"),
                         status_kib(pid, "VmRSS")))
        if device.calls("ifconfig"):
            raise RuntimeError("monitor ran the network script: wlan0 was not at its address")
        return rows
    finally:
        device.close()
        shutil.rmtree(work_dir, ignore_errors=True)


def stripped_sizes(bin_dir, tools=""):
    """Each program's stripped file size and its code and data (text + data + bss)."""
    sizes = {}
    with tempfile.TemporaryDirectory() as out:
        for program in PROGRAMS:
            target = Path(out) / program
            subprocess.run([f"{tools}strip", "-o", str(target), str(bin_dir / program)],
                           check=True)
            berkeley = subprocess.run([f"{tools}size", str(target)], check=True,
                                      capture_output=True, text=True).stdout.splitlines()[1]
            sizes[program] = (target.stat().st_size, int(berkeley.split()[3]))
    return sizes


def arm_build(board):
    toolchain, tools = TOOLCHAINS[board]
    build = ROOT / f"build-bench-{board}"
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DBOX_TESTS=OFF",
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'cmake' / 'toolchains' / toolchain}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "-j", str(os.cpu_count()), "--target",
                    *PROGRAMS], check=True, stdout=subprocess.DEVNULL)
    return stripped_sizes(build / "bin", tools)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--camera", choices=sorted(CAMERAS), default="ptp")
    parser.add_argument("--arm", nargs="*", default=[], choices=list(TOOLCHAINS))
    args = parser.parse_args()
    build_dir = Path(args.build_dir).resolve()
    if (build_dir / "sanitized").exists():
        print("warning: a sanitizer build; its figures are not the program's", file=sys.stderr)

    rows = idle(build_dir, args.seconds, args.camera)
    print(f"\nidle box ({args.camera} camera): CPU time over {args.seconds:.0f} s, peak resident "
          "memory")
    print("| daemon | CPU (own) | CPU (children waited for) | VmHWM | VmRSS |")
    print("|---|---|---|---|---|")
    order = ["warden"] + DAEMONS
    for name, own, children, hwm, rss in sorted(rows, key=lambda r: order.index(r[0])):
        print(f"| {name} | {own * 1000:.1f} ms | {children * 1000:.0f} ms | {hwm} KiB | "
              f"{rss} KiB |")
    total = sum(r[1] + r[2] for r in rows)
    print(f"| all | {total * 1000:.1f} ms ({total / args.seconds:.3%} of one core) | | "
          f"{sum(r[3] for r in rows)} KiB | {sum(r[4] for r in rows)} KiB |")

    sizes = {"x86-64": stripped_sizes(build_dir / "bin")}
    for board in args.arm:
        sizes[board] = arm_build(board)
    print("\nstripped programs: file size / text+data+bss, in bytes")
    print("| program | " + " | ".join(sizes) + " |")
    print("|---|" + "---|" * len(sizes))
    for program in PROGRAMS:
        print(f"| {program} | " +
              " | ".join(f"{s[program][0]} / {s[program][1]}" for s in sizes.values()) + " |")
    print("| all | " + " | ".join(f"{sum(v[0] for v in s.values())} / "
                                  f"{sum(v[1] for v in s.values())}"
                                  for s in sizes.values()) + " |")


if __name__ == "__main__":
    main()
