"""The device root itself: what the system tests rely on to keep the host untouched."""

import math
import os
import subprocess
import time

import pytest

from device import read_setting, wait_for


def test_root_has_its_own_tmpfs_mounts_and_leaves_the_host_alone(make_device):
    device = make_device(ramfs="8m", brivane2="16m")
    out = device.sh("df -k /ramfs /brivane2 | tail -n 2; touch /ramfs/mark /brivane2/mark").stdout
    sizes = [int(line.split()[1]) for line in out.splitlines()]
    assert sizes == [8 * 1024, 16 * 1024]
    assert device.exists("/ramfs/mark") and device.exists("/brivane2/mark")
    assert not os.path.exists("/ramfs/mark") and not os.path.exists("/brivane2/mark")
    # The network is loopback only.
    links = device.sh("ip -o link show").stdout
    assert [line.split(":")[1].strip() for line in links.splitlines()] == ["lo"]


def test_stand_in_records_each_argument_exactly(device):
    device.stub("hwclock", script="echo acted \"$1\" > /rec/acted\n")
    result = device.run(["hwclock", "-w", "two words", "", "semi;colon"])
    assert result.returncode == 0
    [call] = device.calls("hwclock")
    assert call.args == ["-w", "two words", "", "semi;colon"]
    assert device.read("/rec/acted") == "acted -w\n"


def test_no_process_outlives_the_root(make_device):
    device = make_device()
    device.start(["/bin/sh", "-c", "sleep 600 & sleep 600"])
    wait_for(lambda: len([p for p in device.processes() if p[3] == "sleep"]) == 2,
             what="two sleeps")
    pids = [p[0] for p in device.processes()]
    device.close()
    alive = [pid for pid in pids if os.path.exists(f"/proc/{pid}")
             and "Z" not in open(f"/proc/{pid}/stat").read().split(")")[1].split()[0]]
    assert alive == []


def test_sanitizer_runtime_finds_proc_self(device):
    # /proc is the root's own directory, but /proc/self still leads to the process itself,
    # which sanitizer runtimes and the C library need.
    out = device.sh("cat /proc/self/stat | cut -d' ' -f2").stdout
    assert out.strip() == "(cat)"
    device.write("/proc/scsi/usb-storage/1", "")
    assert device.sh("ls /proc/scsi/usb-storage").stdout.strip() == "1"


def test_process_links_lead_to_each_process_of_the_root(tmp_path, build_dir):
    # LeakSanitizer's tracer reads /proc/PID/task of the program it checks: with
    # --process-links the root's pids are there, and the caller's own files still fit beside.
    devroot = os.path.join(read_setting(build_dir, "host-build-dir") or build_dir, "tools",
                           "devroot")
    script = ("mkdir -p /proc/scsi/usb-storage && ls /proc/scsi && "
              "ls /proc/$$/task && readlink /proc/1 /proc/4 && test ! -e /proc/5")
    result = subprocess.run([devroot, "--process-links", "4", str(tmp_path / "root"),
                             "/bin/sh", "-c", script], capture_output=True, text=True,
                            timeout=30)
    if result.returncode == 125 and not os.environ.get("CI"):
        pytest.skip(f"namespaces are not available here: {result.stderr}")
    # The shell is the root's pid 2, its own task its only one.
    assert (result.returncode, result.stdout) == (0, "usb-storage\n2\n/.kproc/1\n/.kproc/4\n")
    plain = subprocess.run([devroot, str(tmp_path / "plain"), "/bin/sh", "-c",
                            "test ! -e /proc/2 && test -e /proc/self/task"], timeout=30)
    assert plain.returncode == 0


def host_binfmt_misc():
    """What the host has of binfmt_misc: its mounts and, where one is mounted, its entries (a
    listing of the folder alone would mount it on a host whose init mounts it on first use)."""
    folder = "/proc/sys/fs/binfmt_misc"
    with open("/proc/self/mounts") as mounts_file:
        mounts = [line for line in mounts_file if "binfmt_misc" in line]
    mounted = any(line.split()[1:3] == [folder, "binfmt_misc"] for line in mounts)
    return (sorted(os.listdir(folder)) if mounted else None), mounts


def test_root_runs_the_builds_programs_and_leaves_the_hosts_binfmt_misc_alone(make_device):
    before = host_binfmt_misc()
    device = make_device()
    device.install("age_purge")
    result = device.run(["/box/age_purge"])
    assert result.returncode == 0 and result.stdout.startswith("now_time = "), result.stderr
    machine = int.from_bytes(device.read_bytes("/box/age_purge")[18:20], "little")
    if device.board:
        # A board's program (EM_AARCH64 or EM_ARM) ran through the root's own binfmt_misc.
        assert machine == device.board.elf_machine
        entry = device.read(f"/proc/sys/fs/binfmt_misc/{device.board_name}").splitlines()
        assert entry[:3] == ["enabled", f"interpreter /usr/bin/{device.board.emulator}",
                             "flags: PF"]
    else:
        assert not device.exists("/proc/sys/fs/binfmt_misc")
    device.close()
    assert host_binfmt_misc() == before


@pytest.mark.parametrize("faketime, rate", [("@2040-01-01 00:00:00", 1), ("+0 x10", 10)])
def test_fake_clock_is_one_clock_for_host_and_box_programs(device, faketime, rate):
    # The host's shell starts the box's age_purge twice around a sleep of its own, then the
    # host's date: each carries on the clock of the first program. The sleep is one real
    # second on either clock.
    nap = rate
    device.install("age_purge")
    wall = time.time()
    started = time.monotonic()
    result = device.run(["/bin/sh", "-c",
                         f"/box/age_purge; sleep {nap}; /box/age_purge; date +%s"],
                        faketime=faketime)
    took = time.monotonic() - started
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    first, second, host = [int(line.split()[-1]) for line in result.stdout.splitlines()]
    # A busy machine may take long to start each program, and the clock runs on meanwhile;
    # it never runs further than its rate allows in the real time the whole run took.
    furthest = math.ceil(rate * took) + 1
    start = 2208988800 if faketime.startswith("@") else int(wall)
    assert start <= first <= start + furthest
    # The sleep's fake seconds passed in between: a program that started the clock anew
    # would read less, one whose clock was moved twice (its emulator's and its own) more.
    assert nap <= second - first <= furthest
    assert 0 <= host - second <= furthest
    if rate > 1:
        assert took < nap  # the host's sleep ran on the fast clock too
