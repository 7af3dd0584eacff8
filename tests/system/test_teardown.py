"""A test that fails, or a test process that is killed (ctest's time-out), leaves nothing of
what its fixtures started: no process of the device root (init, warden, every daemon, the SNTP
server), no launcher, no simulator, no mount.

Each case runs a small test file of its own in a pytest of its own, on this suite's fixtures.
That test starts the whole box (or the simulator), records every process it can see, and then
fails, or waits to be killed; this test then checks that every recorded process is gone and
that nothing else runs in the root."""

import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from device import ends_with_parent, wait_for

SYSTEM = Path(__file__).resolve().parent

# Shared by the inner tests: what they record once the box is up, then how they end.
INNER_COMMON = '''
import json, os, signal
from test_teardown import record_processes

def record_and_end(init_pid, others):
    record_processes(os.environ["TEARDOWN_RECORD"], init_pid, others)
    if os.environ["TEARDOWN_MODE"] == "fail":
        assert False, "failed on purpose"
    while True:
        signal.pause()  # until the outer test kills this pytest
'''

INNER = {
    "box": INNER_COMMON + '''
from device import wait_for
from whole_box import DAEMONS, SETTIMEOFDAY_RECORDER, lay_out_box

def test_whole_box(device):
    lay_out_box(device, sntp_replies=1)
    warden = device.start("/home/work/warden.brv", env={"LD_PRELOAD": SETTIMEOFDAY_RECORDER})
    def forked():
        log = device.read("/ramfs/startup.log") if device.exists("/ramfs/startup.log") else ""
        return all(f"fork /home/work/{d}.brv ok\\n" in log for d in DAEMONS)
    wait_for(forked, 30, what="warden starting every daemon")
    warden.host_pid()
    record_and_end(device.init_pid, [device.init.pid] + [p.wrapper.pid for p in device.programs])
''',
    "simulator": INNER_COMMON + '''
from device import wait_for
from test_simulator import DAEMONS, simulator  # noqa: F401 - the fixture

def test_simulator_box(simulator):
    wait_for(lambda: all(simulator.starts(d) for d in DAEMONS), 60,
             what="warden starting every daemon")
    init_pid = int(os.path.basename(os.path.dirname(str(simulator.root))))
    record_and_end(init_pid, [simulator.process.pid])
''',
}


def stat_of(pid):
    """(command name, start time) of a process, or None once it is gone."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    return stat[stat.index("(") + 1:stat.rindex(")")], int(fields[19])


def descendants(pids):
    """The processes `pids` and all their children, children's children..."""
    found = set()
    todo = list(pids)
    while todo:
        pid = todo.pop()
        if pid in found:
            continue
        found.add(pid)
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                todo += [int(c) for c in
                         Path(f"/proc/{pid}/task/{task}/children").read_text().split()]
        except OSError:
            pass
    return found


def record_processes(path, init_pid, others):
    """Writes what runs for the test: the root's init and every process in its pid namespace,
    the host-side processes `others` and their children, each with its start time (a pid
    taken again later is another process)."""
    namespace = os.readlink(f"/proc/{init_pid}/ns/pid")
    inside = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink(f"/proc/{entry}/ns/pid") == namespace:
                inside.append(int(entry))
        except OSError:
            pass
    processes = {}
    for pid in descendants([init_pid, *others, *inside]):
        known = stat_of(pid)
        if known:
            processes[pid] = known
    temporary = f"{path}.tmp"
    with open(temporary, "w") as out:
        json.dump({"init": init_pid, "processes": processes}, out)
    os.rename(temporary, path)


def still_running(record, work):
    """Recorded processes that still run, and any process whose root or command line lies in
    `work` (a daemon that warden started again after the record)."""
    left = [f"{pid} {known[0]}" for pid, known in record["processes"].items()
            if stat_of(pid) == tuple(known)]
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or entry == str(os.getpid()):
            continue
        try:
            root = os.readlink(f"/proc/{entry}/root")
            command = Path(f"/proc/{entry}/cmdline").read_bytes()
        except OSError:
            continue
        if (root.startswith(str(work)) or str(work).encode() in command) and \
                not any(line.startswith(f"{entry} ") for line in left):
            name = command.split(b"\0")[0].decode(errors="replace")
            left.append(f"{entry} {name}")
    return left


def host_mounts_under(work):
    return [line for line in Path("/proc/self/mountinfo").read_text().splitlines()
            if f" {work}" in line]


def end_leftovers(record, work):
    """Ends what a faulty teardown left behind, so that this test leaves nothing either."""
    for _ in range(3):
        for line in still_running(record, work):
            try:
                os.kill(int(line.split()[0]), signal.SIGKILL)
            except ProcessLookupError:
                pass


CASES = [
    # (what the inner test starts, how its pytest ends)
    ("box", "fail"),
    ("box", signal.SIGKILL),
    ("box", signal.SIGTERM),
    ("simulator", "fail"),
    ("simulator", signal.SIGKILL),
]


@pytest.mark.parametrize("what,ending", CASES,
                         ids=[f"{w}-{e if e == 'fail' else signal.Signals(e).name}"
                              for w, e in CASES])
def test_nothing_is_left_running(build_dir, tmp_path, what, ending):
    inner = tmp_path / f"test_{what}_inner.py"
    inner.write_text(INNER[what])
    record_path = tmp_path / "record.json"
    work = tmp_path / "inner"
    output = tmp_path / "inner.out"
    env = {**os.environ, "PYTHONPATH": str(SYSTEM), "PYTHONDONTWRITEBYTECODE": "1",
           "TEARDOWN_RECORD": str(record_path),
           "TEARDOWN_MODE": "fail" if ending == "fail" else "wait"}
    with open(output, "wb") as out:
        inner_pytest = subprocess.Popen(
            [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "conftest",
             "--rootdir", str(tmp_path), str(inner), "--build-dir", build_dir,
             f"--basetemp={work}"],
            cwd=tmp_path, env=env, stdout=out, stderr=subprocess.STDOUT,
            preexec_fn=ends_with_parent())
    record = None
    try:
        wait_for(lambda: record_path.exists() or inner_pytest.poll() is not None, 180,
                 what="the inner test's box to come up")
        assert record_path.exists(), output.read_text()
        record = json.loads(record_path.read_text())
        record["processes"] = {int(pid): known for pid, known in record["processes"].items()}
        names = {known[0] for known in record["processes"].values()}
        # The record is the whole box, or the check below would prove nothing.
        assert {"devroot", "warden.brv", "sntp_server"} <= names, names
        if ending == "fail":
            assert inner_pytest.wait(120) == 1
            assert "failed on purpose" in output.read_text()
        else:
            inner_pytest.send_signal(ending)
            assert inner_pytest.wait(60) == -ending
        try:
            wait_for(lambda: not still_running(record, work), 20, what="the box to end")
        except AssertionError:
            pass  # the check below names what is left
        left = still_running(record, work)
        assert not left, f"still running: {left}"
        assert host_mounts_under(work) == []
    finally:
        if inner_pytest.poll() is None:
            inner_pytest.kill()
            inner_pytest.wait()
        if record is not None:
            end_leftovers(record, work)
