"""The device root itself: what the system tests rely on to keep the host untouched."""

import os

from device import wait_for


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
