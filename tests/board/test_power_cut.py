"""The board's power cut mid-session and the boot after it; then an upgrade through
/ramfs/upgrade_now on that boot, and a clean shutdown whose disk is checked from the host."""

import hashlib
import os
import re

import pytest

from board import TREE, read_disk_files, rename_in
from figures import FIGURES
from test_box import deliver

SESSION = "/brivane2/after cut"


@pytest.fixture(scope="module")
def cut_board(board_run):
    return board_run()


def wait_for_box(board):
    board.wait_shell()
    board.wait_for("cat /ramfs/campull.log", r"^100$", bound=600)


SETUP_LOG = "/home/work/setup.log"


def box_files(board):
    """Every file under /home/work but the setup log with its checksum. The setup log is an
    append log that stick_load writes at every start, so it is checked apart."""
    listing = board.run(f"find /home/work -type f ! -path {SETUP_LOG} -exec sha256sum {{}} +")
    return dict(reversed(line.split(None, 1)) for line in listing.splitlines())


def setup_log(board):
    """The setup log's lines (the shell gives them without the last newline)."""
    return board.run(f"cat {SETUP_LOG} 2>/dev/null || true")


def test_box_comes_back_after_a_power_cut_mid_download(cut_board, make_jpeg, tmp_path):
    board = cut_board.boot()
    wait_for_box(board)
    before, log_before = box_files(board), setup_log(board)
    board.run(f"mkdir '{SESSION}'")
    board.wait_for("ls /ramfs/start_monitor", "start_monitor")
    data = make_jpeg(7000, 1000, 25 << 20, str(tmp_path / "big.jpg"))
    rename_in(cut_board.camera, data, "IMG_0200.JPG")
    # The cut comes while cam_pull writes the picture into /ramfs.
    board.wait_for("grep -c '^create /ramfs/' /ramfs/campull_self.log", r"^[1-9]", pause=0.05)
    board.stop()

    board = cut_board.boot()
    wait_for_box(board)
    assert board.run("ls -A /ramfs/pic_data") == "", "the RAM disk kept a picture over a cut"
    after = box_files(board)
    assert after == before, "files under /home/work changed over the power cut"
    # The setup log is appended to without a flush to the disk, as every log of the box: a
    # cut may leave its last lines as zero bytes (seen here: ext4 had committed the file's
    # new size but not its data). What it shows must still be whole lines that were
    # written, with only starts of stick_load added since.
    log_after = setup_log(board)
    lines = [line for line in log_after.replace("\0", "\n").splitlines() if line]
    known = set(log_before.splitlines()) | {"stick_load started"}
    assert set(lines) <= known, f"the setup log holds a cut or foreign line: {lines}"
    # The box's files, its documents included, are all there, unchanged.
    changed = board.run("dpkg --verify box || true")
    assert changed == "", changed
    names = [line for line in board.run("cat /home/work/startconfig.brv").splitlines()
             if line.startswith("/")]
    for path in names + ["/home/work/warden.brv"]:
        assert board.run(f"pidof {path}"), f"{path} does not run after the cut"
    # A new session works as ever. (The one made seconds before the cut may be gone: ext4
    # commits its journal every 5 seconds, and that is the outside party's risk, not the box's.)
    board.run(f"mkdir '{SESSION} 2'")
    board.wait_for("ls /ramfs/start_monitor", "start_monitor")
    # The boot after the cut: QEMU's camera numbers its objects anew, and the first picture
    # arrives once and whole, by its event or, when the driver's wait fails at that first
    # event, by the catch-up of the run warden starts. The picture the cut struck was on the
    # card before the box first saw the camera in this boot: it stays there.
    seconds, picture, data = deliver(board, cut_board.camera, make_jpeg, tmp_path, 3000,
                                     300 * 1024, "IMG_0201.JPG", session=f"{SESSION} 2")
    copied = board.run(f"sha256sum '{SESSION} 2/origin/{picture}'").split()[0]
    assert copied == hashlib.sha256(data).hexdigest()
    log = board.run("cat /ramfs/campull_self.log")
    assert re.search(r"catch-up: camera new to the box, anchored at \S*/IMG_0200\.JPG", log), \
        log[-2000:]
    assert not re.search(r"File added on the camera: \S*/IMG_0200\.JPG", log), log[-2000:]
    fetched = len(re.findall(r"^move /ramfs/", log, re.M))
    assert fetched == 1, log[-2000:]
    caught_up = bool(re.search(r"catch-up: \S*/IMG_0201\.JPG was not fetched", log))
    FIGURES["after the reboot, the first picture's rename to photo_worker (s)"] = \
        f"{seconds:.1f} ({'caught up' if caught_up else 'by its event'})"
    # A second picture of that boot comes by its event, once.
    _, second, data = deliver(board, cut_board.camera, make_jpeg, tmp_path, 3000, 200 * 1024,
                              "IMG_0202.JPG", session=f"{SESSION} 2")
    copied = board.run(f"sha256sum '{SESSION} 2/origin/{second}'").split()[0]
    assert copied == hashlib.sha256(data).hexdigest()
    assert len(re.findall(r"^move /ramfs/", board.run("cat /ramfs/campull_self.log"), re.M)) == 2


def test_upgrade_ends_warden_leaves_children_and_starts_box_again(cut_board):
    board = cut_board.board
    warden = board.run("pidof /home/work/warden.brv")
    cam_pull = board.run("pidof /home/work/cam_pull.brv")
    clockset = board.run("pidof /home/work/clockset.brv")
    # Each camera opened logs its summary; /ramfs outlives the unit's restart.
    opened = int(board.run("grep -c '^Model:' /ramfs/campull_self.log || true") or 0)
    with open(os.path.join(TREE, "tests", "board", "upgrade_now"), "rb") as script:
        text = script.read().decode()
    # Written beside and renamed in: main runs the script as soon as its name appears.
    board.run("cat >/ramfs/.upgrade_now <<'END_OF_SCRIPT'\n" + text + "END_OF_SCRIPT\n"
              "chmod 0755 /ramfs/.upgrade_now && mv /ramfs/.upgrade_now /ramfs/upgrade_now")
    log = board.wait_for("cat /brivane2/upgrade.log", r"warden ended", bound=300)
    assert "started; warden:" in log
    # cam_pull and clockset never look at the flag: warden's end left them running.
    still = log.split("still running:", 1)[1].split()
    assert cam_pull in still and clockset in still, log
    board.wait_for("systemctl is-active box.service", r"^active$", bound=300)
    new_warden = board.wait_for("pidof /home/work/warden.brv", r"^\d+$", bound=300)
    assert new_warden != warden
    # The new cam_pull has opened the camera (the old one's status 100 is still in /ramfs).
    board.wait_for("grep -c '^Model:' /ramfs/campull_self.log", rf"^{opened + 1}$", bound=300)
    new_cam_pull = board.wait_for("pidof /home/work/cam_pull.brv", r"^\d+$")
    assert new_cam_pull != cam_pull, "the restart left the old cam_pull running"
    parent = board.run(f"ps -o ppid= -p {new_cam_pull}").strip()
    assert parent == new_warden
    assert board.run("ls -A /ramfs/upgrade_now", check=False)[0] != 0
    board.power_off()
    fsck, report, _ = read_disk_files(cut_board.folder, [])
    assert fsck == 0, report
