"""warden in the device root: the programs of its start list started, started again when they
end, at most one restart per pause, and its end at the upgrade flag or an unusable list.

The supervised programs are recording stand-ins that then sleep. warden runs under libfaketime,
so its 3-second pause takes PAUSE real seconds; the stand-ins stamp their starts with the
kernel's monotonic clock, so those stamps (and this test's own clock) measure real time.
"""

import os
import signal
import time
from pathlib import Path

import pytest

from device import gaps, signal_stream, wait_for

RATE = 3
PAUSE = 3 / RATE  # real seconds of warden's 3-second pause
FAKETIME = f"+0 x{RATE}"
START_LIST = "/home/work/startconfig.brv"
STARTUP_LOG = "/ramfs/startup.log"
NO_ENTRY = f"{START_LIST} no entry\n"
NAMES = ("a", "b", "c")


def supervised(device, name):
    """A program that records its start and then runs until it is ended."""
    return device.stub(name, script="exec sleep 100000\n", dest=f"/box/{name}")


def start_warden(device, start_list):
    device.write(START_LIST, start_list)
    device.install("warden")
    return device.start(["/box/warden"], faketime=FAKETIME)


def start_three(device):
    for name in NAMES:
        supervised(device, name)
    warden = start_warden(device, "".join(f"/box/{name}\n" for name in NAMES))
    wait_for(lambda: all(len(device.calls(name)) == 1 for name in NAMES), what="three starts")
    return warden


def host_pid(device, pid):
    """Host pid of the live process that has `pid` inside the root, or None."""
    for host, _, state, _ in device.processes():
        try:
            status = Path(f"/proc/{host}/status").read_text()
        except OSError:
            continue
        for line in status.splitlines():
            if line.startswith("NSpid:") and int(line.split()[-1]) == pid and state != "Z":
                return host
    return None


def forked_at(device, call):
    """When warden forked the live process of `call`, in seconds since the machine's boot (its
    start time in /proc, in clock ticks). Unlike the stand-in's own stamp, it does not include
    the child's wait for a core and its exec, which on a busy machine take a part of a pause."""
    stat = Path(f"/proc/{host_pid(device, call.pid)}/stat").read_text()
    return int(stat.rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")


def end_from_outside(device, call):
    """Ends the live process of `call`; the moment of the kill, on forked_at's clock."""
    pid = host_pid(device, call.pid)
    killed_at = time.clock_gettime(time.CLOCK_BOOTTIME)
    os.kill(pid, signal.SIGTERM)
    return killed_at


def startup_log(device):
    return device.read(STARTUP_LOG) if device.exists(STARTUP_LOG) else ""


def latest(device, name):
    return device.calls(name)[-1]


def test_three_programs_are_started_in_list_order_without_arguments(device):
    for name in NAMES:
        supervised(device, name)
    warden = start_warden(device, "/box/a\n  /box/b -v\r\n# /box/c\n")
    wait_for(lambda: all(len(device.calls(name)) == 1 for name in NAMES), what="three starts")

    lines = device.read(STARTUP_LOG).splitlines(keepends=True)
    assert lines[:3] == ["check [/box/a]\n", "check [/box/b]\n", "check [/box/c]\n"]
    # Each child writes its own line, so their order may vary.
    assert sorted(lines[3:]) == [f"fork /box/{name} ok\n" for name in NAMES]
    for name in NAMES:
        [call] = device.calls(name)
        assert call.argv == [f"/box/{name}"]
        assert host_pid(device, call.pid) is not None
        # Echoed once: nothing of the supervisor's stdio is flushed a second time.
        assert warden.stdout().count(f"log_out:fork /box/{name} ok\n") == 1
    assert warden.running()


def test_ended_program_restarts_at_once_and_the_next_ones_one_per_pause(device):
    warden = start_three(device)

    ended_at = end_from_outside(device, latest(device, "a"))
    wait_for(lambda: len(device.calls("a")) == 2, what="a started again")
    first = latest(device, "a")
    # warden was waiting, not pausing: the restart comes before a pause could have passed.
    restarted_at = forked_at(device, first)
    assert restarted_at - ended_at < PAUSE, (ended_at, restarted_at)

    # Two programs that end together while warden pauses: one restart per pause.
    end_from_outside(device, latest(device, "b"))
    end_from_outside(device, latest(device, "c"))
    wait_for(lambda: all(len(device.calls(name)) == 2 for name in "bc"), timeout=15,
             what="b and c started again")
    forks = sorted(forked_at(device, call)
                   for call in [first, latest(device, "b"), latest(device, "c")])
    gaps = [later - earlier for earlier, later in zip(forks, forks[1:])]
    assert all(gap >= 0.9 * PAUSE for gap in gaps), gaps

    for name in NAMES:
        assert host_pid(device, latest(device, name).pid) is not None
    assert device.read(STARTUP_LOG).count("fork /box/a ok\n") == 2
    assert warden.running()


def test_program_that_cannot_be_run_is_tried_once_per_pause_beside_the_others(device):
    for name in "ab":
        supervised(device, name)
    device.path("/box/dir").mkdir()  # passes the execute test, fails the exec
    warden = start_warden(device, "/box/a\n/box/dir\n/box/b\n")

    seen = []
    deadline = time.monotonic() + 20
    while len(seen) < 5:
        assert time.monotonic() < deadline, f"only {len(seen)} tries of /box/dir"
        tries = startup_log(device).count("fork /box/dir ok\n")
        seen += [time.monotonic()] * (tries - len(seen))
        time.sleep(0.01)
    # The first end finds warden waiting, so the first retry is at once; then one per pause.
    gaps = [later - earlier for earlier, later in zip(seen[1:], seen[2:])]
    assert all(gap >= 0.8 * PAUSE for gap in gaps), gaps

    assert "execlp /box/dir: Permission denied\n" in warden.stderr()
    for name in "ab":
        [call] = device.calls(name)
        assert host_pid(device, call.pid) is not None
    assert warden.running()


def test_upgrade_flag_ends_warden_after_the_next_child_ends_and_is_started_again(device):
    warden = start_three(device)
    before = {name: latest(device, name) for name in NAMES}

    device.write("/ramfs/upgrade_now", "#!/bin/sh\n", 0o755)
    # Only an ended child makes warden look at the flag; two pauses pass without one.
    time.sleep(2 * PAUSE)
    assert warden.running()

    end_from_outside(device, before["b"])
    assert warden.wait(10) == 0
    wait_for(lambda: len(device.calls("b")) == 2, what="b started again")
    assert host_pid(device, latest(device, "b").pid) is not None
    for name in "ac":
        assert [call.pid for call in device.calls(name)] == [before[name].pid]
        assert host_pid(device, before[name].pid) is not None
    assert device.read(STARTUP_LOG).endswith("fork /box/b ok\n")


REFUSED = "/box/a\n/box/gone\n/box/b\n"
REFUSED_LINES = ["check [/box/a]\n", "check [/box/gone]\n", "file not exist : /box/gone\n\n"]


@pytest.mark.parametrize("start_list, lines, console", [
    ("", [NO_ENTRY], ""),
    (REFUSED, REFUSED_LINES + [NO_ENTRY], ""),
    (None, [NO_ENTRY], f"{START_LIST} can not open"),
], ids=["empty", "refused", "missing"])
def test_list_without_entry_ends_at_once_with_only_its_lines(device, start_list, lines, console):
    for name in "ab":
        supervised(device, name)
    if start_list is not None:
        device.write(START_LIST, start_list)
    device.write("/home/work/install/warden.brv", "staged\n")
    device.install("warden")

    result = device.run(["/box/warden"], timeout=10)
    assert result.returncode == 0
    assert device.read(STARTUP_LOG) == "".join(lines)
    assert result.stdout == console + "".join(f"log_out:{line}" for line in lines)
    assert device.calls("a") == [] and device.calls("b") == []
    assert not device.exists("/home/work/install/warden.brv")


def test_pause_holds_under_a_stream_of_caught_signals(device):
    """Every program catches SIGPIPE, and a caught signal ends a plain sleep early: then a
    program that ends at once would be started again at every signal."""
    device.stub("quick", dest="/box/quick")  # records its start and ends at once
    warden = start_warden(device, "/box/quick\n")
    with signal_stream(warden, interval=PAUSE / 5):
        wait_for(lambda: len(device.calls("quick")) >= 5, timeout=20, what="five starts")
        assert warden.running()
    starts = [call.monotonic_ns / 1e9 for call in device.calls("quick")]
    # The first end finds warden waiting, so the first restart is at once; then one per pause.
    # The margin is the spread of the starts' own time; a cut pause gives a fifth of one.
    assert all(gap >= 0.8 * PAUSE for gap in gaps(starts[1:])), gaps(starts)
