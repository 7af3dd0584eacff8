"""The board's /home/work tree from `cmake --install` and the USB-stick folder from the
stick_image target: the names and modes the box expects, checked by running the box on them
(warden on the installed start list, monitor on the example network script, stick_load on
the stick)."""

import ipaddress
import os
import re
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

from device import wait_for

SOURCE = Path(__file__).resolve().parents[2]
PROGRAMS = ["main", "cam_pull", "warden", "monitor", "age_purge", "clockset", "stick_load"]
# What warden starts; warden is started from outside, age_purge by monitor's purge.
DAEMONS = ["main", "cam_pull", "monitor", "clockset", "stick_load"]
FAST = "+0 x10"
STICK = "/stick"


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def tree(root):
    """Every path under root (relative), with its mode."""
    found = {}
    for directory, folders, files in os.walk(root):
        for name in folders + files:
            path = Path(directory) / name
            found[str(path.relative_to(root))] = mode(path)
    return found


@pytest.fixture(scope="module")
def image(build_dir, tmp_path_factory):
    prefix = tmp_path_factory.mktemp("image")
    subprocess.run(["cmake", "--install", build_dir, "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    return prefix


def test_install_lays_out_the_programs_start_list_network_script_and_folders_only(image, build_dir):
    expected = {"home": 0o755, "home/work": 0o755, "home/work/install": 0o755,
                "ramfs": 0o755, "brivane2": 0o755,
                "home/work/startconfig.brv": 0o644, "home/work/netconfig.brv": 0o755}
    expected.update({f"home/work/{p}.brv": 0o755 for p in PROGRAMS})
    found = tree(image)
    assert {path: oct(m) for path, m in found.items()} == \
        {path: oct(m) for path, m in expected.items()}
    for program in PROGRAMS:
        assert (image / "home/work" / f"{program}.brv").read_bytes() == \
            (Path(build_dir) / "bin" / program).read_bytes()

    start_list = (image / "home/work/startconfig.brv").read_text()
    assert start_list == "".join(f"/home/work/{p}.brv\n" for p in DAEMONS)
    first = (image / "home/work/netconfig.brv").read_text().splitlines()[0]
    words = first.split()
    assert words[:2] == ["ifconfig", "wlan0"], first
    assert ipaddress.ip_address(words[2]) in ipaddress.ip_network("192.0.2.0/24")


def test_the_box_runs_from_the_installed_tree(image, device):
    shutil.copytree(image / "home/work", device.path("/home/work"), dirs_exist_ok=True)
    warden = device.start("/home/work/warden.brv")

    def started():
        log = device.read("/ramfs/startup.log") if device.exists("/ramfs/startup.log") else ""
        return all(f"fork /home/work/{p}.brv ok\n" in log for p in DAEMONS) and log
    log = wait_for(started, 15, what="warden starting every daemon of the start list")
    assert log.startswith("".join(f"check [/home/work/{p}.brv]\n" for p in DAEMONS))
    assert "file not exist" not in log and "no entry" not in log
    address = (image / "home/work/netconfig.brv").read_text().split()[2]
    wait_for(lambda: device.exists("/ramfs/monitor.log") and
             device.read("/ramfs/monitor.log").startswith(f"config_ip is {address}\n"),
             what="monitor reading the address of the example network script")
    assert warden.running()


def stick_files(stick):
    return {path: oct(m) for path, m in tree(stick).items()}


def test_stick_image_target_puts_every_program_in_install(build_dir):
    subprocess.run(["cmake", "--build", build_dir, "--target", "stick_image"], check=True,
                   stdout=subprocess.DEVNULL)
    stick = Path(build_dir) / "stick"
    assert stick_files(stick) == {"install": oct(0o755),
                                  **{f"install/{p}.brv": oct(0o755) for p in PROGRAMS}}
    for program in PROGRAMS:
        assert (stick / "install" / f"{program}.brv").read_bytes() == \
            (Path(build_dir) / "bin" / program).read_bytes()


def make_stick(build_dir, out, wpa=None, netconfig=None, programs=PROGRAMS):
    """Runs the stick_image target's script with its own settings; returns its output."""
    files = "|".join(str(Path(build_dir) / "bin" / p) for p in programs)
    result = subprocess.run(
        ["cmake", f"-DSTICK_DIR={out}", f"-DPROGRAMS={files}",
         f"-DWPA_SUPPLICANT={wpa or ''}", f"-DNETCONFIG={netconfig or ''}",
         "-P", str(SOURCE / "cmake" / "stick_image.cmake")],
        check=True, capture_output=True, text=True)
    return result.stderr


def test_stick_with_net_setup_is_taken_in_by_stick_load(build_dir, tmp_path, device):
    wpa = tmp_path / "wpa.conf"
    wpa.write_text('network={\n\tssid="box"\n\tpsk="a passphrase"\n}\n')
    wpa.chmod(0o600)
    netconfig = tmp_path / "net.sh"
    netconfig.write_text("ifconfig wlan0 192.0.2.77 netmask 255.255.255.0\n")
    netconfig.chmod(0o644)
    out = tmp_path / "stick"
    (out / "install").mkdir(parents=True)
    (out / "install" / "old.brv").write_text("from an earlier stick")
    (out / "README.txt").write_text("kept")
    assert make_stick(build_dir, out, wpa, netconfig) == ""
    assert stick_files(out) == {
        "README.txt": oct(0o644), "install": oct(0o755), "net_setup": oct(0o755),
        "net_setup/wpa_supplicant.conf": oct(0o755), "net_setup/netconfig.brv": oct(0o755),
        **{f"install/{p}.brv": oct(0o755) for p in PROGRAMS}}

    shutil.copytree(out, device.path(STICK))
    device.install("stick_load")
    device.path("/etc/wpa_supplicant").mkdir()
    device.stub("mount", script=f"cp -a {STICK}/. \"$2\"/\n")
    device.stub("umount", script="find \"$1\" -mindepth 1 -delete\n")
    device.stub("sync")
    device.write("/dev/sda1", "")
    device.write("/proc/scsi/usb-storage/1", "")
    device.start("/box/stick_load", faketime=FAST)
    wait_for(lambda: device.calls("sync"), what="stick_load taking the stick in")

    staged = {p.name: mode(p) for p in device.path("/home/work/install").iterdir()}
    assert staged == {f"{p}.brv": 0o755 for p in PROGRAMS}
    for program in PROGRAMS:
        assert device.read_bytes(f"/home/work/install/{program}.brv") == \
            (Path(build_dir) / "bin" / program).read_bytes()
    assert device.read("/home/work/netconfig.brv") == netconfig.read_text()
    assert device.read("/etc/wpa_supplicant/wpa_supplicant.conf") == wpa.read_text()


@pytest.mark.parametrize("first_line, warned", [
    ("ifconfig wlan0 192.0.2.5 up\n", False),
    ("#!/bin/sh\nifconfig wlan0 192.0.2.5\n", True),
    ("ifconfig eth0 192.0.2.5\n", True),
])
def test_stick_image_warns_of_a_network_script_monitor_cannot_read(build_dir, tmp_path,
                                                                   first_line, warned):
    netconfig = tmp_path / "netconfig.brv"
    netconfig.write_text(first_line)
    stderr = make_stick(build_dir, tmp_path / "stick", netconfig=netconfig, programs=["main"])
    assert bool(re.search(r"CMake Warning.*monitor will find no address", stderr, re.S)) == warned
    assert (tmp_path / "stick/net_setup/netconfig.brv").read_text() == first_line
