"""monitor in the device root: the address watchdog on a wlan0 of the root's own network
namespace (a bridge with a documentation-range address, never up, so nothing is sent), the
disk gate, the purge through the real find and age_purge, and the upgrade flag.

libfaketime at x20 turns the 3-second passes into 0.15 s; find and age_purge run under it
too, which moves their clocks by minutes at most, far inside the day-sized margins below.
"""

import os
import time

import pytest

from device import arrivals, gaps, signal_stream, wait_for

FAST = "+0 x20"
NET_SCRIPT = "/home/work/netconfig.brv"
CONFIGURED = "192.0.2.10"
SCRIPT_LINE = f"ifconfig wlan0 {CONFIGURED} netmask 255.255.255.0"
# What the network script's ifconfig does when it brings the address back.
RESTORE = f"ip link add wlan0 type bridge 2>/dev/null; ip addr add {CONFIGURED}/24 dev wlan0\n"
DAY = 86400


def add_wlan0(device, address=None):
    device.sh("ip link add wlan0 type bridge")
    if address:
        device.sh(f"ip addr add {address}/24 dev wlan0")


def write_net_script(device, text=SCRIPT_LINE + "\n"):
    # No interpreter line: the first line must be the ifconfig command, so the shell runs the
    # script itself when exec refuses it.
    device.write(NET_SCRIPT, text, mode=0o755)


def start_monitor(device, faketime=FAST):
    device.install("monitor")
    device.write("/home/work/install/monitor.brv", "staged\n", mode=0o755)
    return device.start(["/box/monitor"], faketime=faketime)


def log(device):
    return device.read("/ramfs/monitor.log") if device.exists("/ramfs/monitor.log") else None


def wait_count(program, text, count, timeout=30):
    wait_for(lambda: program.stdout().count(text) >= count, timeout,
             what=f"{count} x {text!r}")


def stop(device, program):
    device.write("/ramfs/upgrade_now", "#!/bin/sh\n", mode=0o755)
    assert program.wait(30) == 0


def test_right_address_is_only_reported(device):
    add_wlan0(device, CONFIGURED)
    write_net_script(device)
    device.stub("ifconfig", script=RESTORE)
    monitor = start_monitor(device)
    # Four checks are 24 passes: two disk ticks, which find no session flag.
    wait_count(monitor, "ip check ok", 4)
    stop(device, monitor)

    out = monitor.stdout()
    head = f"config_ip is {CONFIGURED}\nlog_out:600\n"
    check = f"local ip: {CONFIGURED} \nip check ok\n"
    assert out.startswith(head)
    assert out[len(head):] == check * out.count(check)
    assert log(device) == f"config_ip is {CONFIGURED}\n"
    assert device.read("/ramfs/freedisk.log") == "600\n"
    assert device.calls("ifconfig") == []
    assert not device.exists("/home/work/install/monitor.brv")


def test_wrong_address_runs_the_script_on_every_check(device):
    add_wlan0(device, "192.0.2.99")
    write_net_script(device)
    device.stub("ifconfig")  # records, changes nothing
    monitor = start_monitor(device)
    wait_for(lambda: (log(device) or "").count("run  netconfig.brv\n") >= 3, 30,
             what="three runs of the network script")
    stop(device, monitor)

    runs = log(device).count("run  netconfig.brv\n")
    assert log(device) == f"config_ip is {CONFIGURED}\n" + "run  netconfig.brv\n" * runs
    calls = device.calls("ifconfig")
    assert len(calls) == runs
    assert all(call.args == ["wlan0", CONFIGURED, "netmask", "255.255.255.0"] for call in calls)
    assert monitor.stdout().count("local ip: 192.0.2.99 \n") == runs
    assert "ip check ok" not in monitor.stdout()


def test_missing_address_is_brought_back_by_the_script(device):
    # No wlan0 at all until the script's ifconfig creates it.
    write_net_script(device)
    device.stub("ifconfig", script=RESTORE)
    monitor = start_monitor(device)
    wait_count(monitor, "ip check ok", 2)
    stop(device, monitor)

    out = monitor.stdout()
    assert out.startswith(f"config_ip is {CONFIGURED}\nlog_out:600\n"
                          "SIOCGIFADDR failed\nlocal ip:  \nrun  netconfig.brv\n"
                          f"local ip: {CONFIGURED} \nip check ok\n")
    assert out.count("SIOCGIFADDR failed") == 1
    assert len(device.calls("ifconfig")) == 1
    assert log(device) == f"config_ip is {CONFIGURED}\nrun  netconfig.brv\n"


@pytest.mark.parametrize("script, logged", [
    ("#!/bin/sh\n" + SCRIPT_LINE + "\n", None),
    (None, None),
    ("ifconfig wlan0 up\n", "config_ip is \n"),
])
def test_no_configured_address_means_no_check(make_device, script, logged):
    device = make_device(brivane2="4g")
    add_wlan0(device, "192.0.2.99")
    if script is not None:
        write_net_script(device, script)
    device.stub("ifconfig")
    device.write("/ramfs/start_monitor", "")
    monitor = start_monitor(device)
    # The first disk check comes on pass 22, after three address slots.
    monitor.wait_output("disk free 4 GB\n", timeout=30)
    stop(device, monitor)

    assert "local ip" not in monitor.stdout()
    assert "SIOCGIFADDR" not in monitor.stdout()
    assert device.calls("ifconfig") == []
    assert log(device) == logged


def age(device, inner, days):
    stamp = time.time() - days * DAY
    os.utime(device.path(inner), (stamp, stamp))


def make_tree(device, files):
    """Writes each file (inner path -> (content, age in days))."""
    for inner, (content, days) in files.items():
        device.write(inner, content)
        age(device, inner, days)


def test_low_disk_purges_old_pictures_once(device):
    # A 64 MiB picture root: 0 whole GiB free.
    write_net_script(device)
    add_wlan0(device, CONFIGURED)
    device.install("age_purge", "/home/work/age_purge.brv")
    kept = {
        "/brivane2/init/do_not_delete": ("", 30),
        "/brivane2/init/origin/do_not_delete": ("", 30),
        "/brivane2/init/thumbnail/do_not_delete": ("", 30),
        "/brivane2/s2/origin/1500000000124.jpg": ("young", 7.5),  # find does not offer it
        "/brivane2/s2/origin/old.png": ("png", 9),
        "/brivane2/s2/thumbnail/README": ("text", 9),
    }
    purged = {
        "/brivane2/init/origin/1500000000123.jpg": ("old", 9),
        "/brivane2/s1/origin/1500000000125.jpg": ("old", 9),
        "/brivane2/s1/origin/1500000000126.JPG": ("old", 20),
        "/brivane2/s1/thumbnail/1500000000125.Jpg": ("old", 9),
        "/brivane2/s2/thumbnail/IMG_0001.jpg": ("old", 9),
        "/brivane2/1500000000127.jpg": ("old", 9),
    }
    make_tree(device, {**kept, **purged})
    device.path("/brivane2/empty_before").mkdir()
    device.write("/ramfs/start_monitor", "")
    monitor = start_monitor(device)

    monitor.wait_output("delete old files\n", timeout=30)
    # The loop stands still while the purge runs; the next check shows that it is over.
    checks_before = monitor.stdout().count("ip check ok")
    wait_count(monitor, "ip check ok", checks_before + 1)
    late = "/brivane2/s2/origin/1500000000128.jpg"
    make_tree(device, {late: ("old", 9)})
    # Four more checks are 24 passes: two disk ticks with nothing left to do.
    wait_count(monitor, "ip check ok", checks_before + 5)
    stop(device, monitor)

    out = monitor.stdout()
    assert "found /ramfs/start_monitor\n" in out
    assert ("disk free 0 GB\nlog_out:601\nwrite freedisk\ndelete old files\nnow_time = "
            in out)
    assert out.count("disk free") == 1
    for inner in purged:
        assert f"unlink {inner}\n" in out  # printed by the real age_purge that find ran
        assert not device.exists(inner), inner
    for inner in kept:
        assert device.exists(inner), inner
    assert device.exists(late)
    assert not device.exists("/brivane2/s1")
    assert not device.exists("/brivane2/empty_before")
    assert device.path("/brivane2/s2/thumbnail").is_dir()
    assert device.read("/ramfs/freedisk.log") == "601\n"
    assert log(device) == f"config_ip is {CONFIGURED}\ndelete old files\n"


def test_four_gib_free_is_left_alone_and_less_is_purged(make_device):
    # A 4 GiB tmpfs holding only empty files has exactly 4 GiB free; one written byte makes
    # it 3 whole GiB.
    device = make_device(brivane2="4g")
    device.install("age_purge", "/home/work/age_purge.brv")
    picture = "/brivane2/s1/origin/1500000000123.jpg"
    make_tree(device, {picture: ("", 9)})
    device.write("/ramfs/start_monitor", "")
    monitor = start_monitor(device)
    monitor.wait_output("found /ramfs/start_monitor\n", timeout=30)
    os.unlink(device.path("/ramfs/start_monitor"))  # the gate stays open
    wait_count(monitor, "disk free 4 GB\n", 2)
    assert device.exists(picture)
    assert device.read("/ramfs/freedisk.log") == "600\n"
    assert log(device) is None

    device.write("/brivane2/s1/thumbnail/note.txt", "x")
    wait_for(lambda: not device.exists(picture), 30, what="the purge")
    stop(device, monitor)
    out = monitor.stdout()
    assert "disk free 3 GB\nlog_out:601\nwrite freedisk\ndelete old files\n" in out
    assert out.count("found /ramfs/start_monitor") == 1
    assert not device.exists("/brivane2/s1/origin")
    assert device.exists("/brivane2/s1/thumbnail/note.txt")
    assert log(device) == "delete old files\n"


def test_unmeasurable_picture_root_skips_the_tick(device):
    device.install("age_purge", "/home/work/age_purge.brv")
    device.sh("umount /brivane2 && rmdir /brivane2")
    device.write("/ramfs/start_monitor", "")
    monitor = start_monitor(device)
    failure = "statfs /brivane2: No such file or directory\n"
    wait_for(lambda: monitor.stderr().count(failure) >= 2, 30, what="two failed checks")
    assert "disk free" not in monitor.stdout()
    assert device.read("/ramfs/freedisk.log") == "600\n"

    # Measurable again, and low: the purge was not used up by the failed ticks.
    device.sh("mkdir /brivane2 && mount -t tmpfs -o size=64m tmpfs /brivane2")
    picture = "/brivane2/s1/origin/1500000000123.jpg"
    make_tree(device, {picture: ("old", 9)})
    wait_for(lambda: not device.exists(picture), 30, what="the purge")
    stop(device, monitor)
    assert "disk free 0 GB\nlog_out:601\n" in monitor.stdout()
    assert device.read("/ramfs/freedisk.log") == "601\n"


def test_upgrade_flag_ends_monitor_on_the_first_pass(device):
    write_net_script(device)
    device.write("/ramfs/freedisk.log", "601\n")  # left by an earlier run that purged
    device.write("/ramfs/upgrade_now", "#!/bin/sh\n", mode=0o755)
    # Time runs ten times slower: a 3-second sleep would take 30 s, past the wait below.
    monitor = start_monitor(device, faketime="+0 x0.1")
    assert monitor.wait(15) == 0
    assert monitor.stdout() == (f"config_ip is {CONFIGURED}\n"
                                "log_out:600\nwrite freedisk\n")
    assert device.read("/ramfs/freedisk.log") == "600\n"
    assert not device.exists("/home/work/install/monitor.brv")


def test_passes_hold_their_length_under_a_stream_of_caught_signals(device):
    """monitor catches SIGPIPE like every program; a signal that cut the 3-second sleep
    short would turn the 18-second address check into a poll of the interface."""
    rate = 10
    check_period = 6 * 3 / rate  # real seconds between two address checks
    add_wlan0(device, CONFIGURED)
    write_net_script(device)
    device.stub("ifconfig", script=RESTORE)
    monitor = start_monitor(device, faketime=f"+0 x{rate}")
    with signal_stream(monitor, interval=3 / rate / 3):
        checks = arrivals(monitor.stdout, "ip check ok\n", 4)
        assert monitor.running()
    # Cut passes would give a third of the period. Seen by polling the console, a check may
    # be seen late, by a second and more on a busy machine, which shortens the gap after it:
    # the mean gap holds against that, as no single gap does.
    mean_gap = (checks[-1] - checks[0]) / (len(checks) - 1)
    assert mean_gap >= 0.5 * check_period, gaps(checks)
    stop(device, monitor)
