"""Fixtures of the whole-system tests: the emulated board booted from tools/image's images,
the test image (the image that ships plus the test layer) unless a test asks for the image
that ships."""

import fcntl
import os
import re
import shutil
import subprocess

import pytest

from board import TREE, Board


def pytest_addoption(parser):
    parser.addoption("--build-dir", default=os.path.join(TREE, "build-arm64"),
                     help="the board's build, whose programs the USB stick carries, and "
                     "whose board-images/ links the images that tools/image built last")
    parser.addoption("--image-dir", default=None,
                     help="folder of the test image (disk.img, vmlinuz, initrd.img); "
                     "default: BUILD_DIR/board-images/test")
    parser.addoption("--shipping-image-dir", default=None,
                     help="folder of the image that ships; default: "
                     "BUILD_DIR/board-images/shipping")
    parser.addoption("--host-build-dir", default=os.path.join(TREE, "build"),
                     help="the native build, whose make_jpeg makes the test pictures")


def held_image(request, option, kind):
    """The folder of an image, held for the session: tools/image prunes no cache entry whose
    lock is held."""
    path = request.config.getoption(option) or os.path.join(
        request.config.getoption("--build-dir"), "board-images", kind)
    path = os.path.realpath(path)
    for name in ("disk.img", "vmlinuz", "initrd.img"):
        if not os.path.exists(os.path.join(path, name)):
            pytest.fail(f"no board image in {path} (tools/image arm64 builds it)")
    lock_path = os.path.join(os.path.dirname(path), "locks", os.path.basename(path) + ".lock")
    lock = None
    if os.path.isdir(os.path.dirname(lock_path)):
        lock = open(lock_path, "a")
        fcntl.flock(lock, fcntl.LOCK_SH)
        request.addfinalizer(lock.close)
    return path


@pytest.fixture(scope="session")
def image_dir(request):
    return held_image(request, "--image-dir", "test")


@pytest.fixture(scope="session")
def shipping_image_dir(request):
    return held_image(request, "--shipping-image-dir", "shipping")


@pytest.fixture(scope="session")
def board_build(request):
    return os.path.abspath(request.config.getoption("--build-dir"))


@pytest.fixture(scope="session")
def make_jpeg(request):
    tool = os.path.join(os.path.abspath(request.config.getoption("--host-build-dir")),
                        "tests", "doubles", "make_jpeg")
    if not os.path.exists(tool):
        pytest.fail(f"no {tool}: build the native tree first")

    def make(width, height, size, path):
        """A real JPEG of WIDTH x HEIGHT, filled up to SIZE bytes with random bytes after its
        end, as a camera's large pictures are."""
        subprocess.run([tool, str(width), str(height), path], check=True)
        with open(path, "ab") as out:
            out.write(os.urandom(max(0, size - os.path.getsize(path))))
        with open(path, "rb") as data:
            return data.read()

    return make


class BoardRun:
    """A board's work folder (disk layer, camera folder, sockets) and the QEMU runs on it."""

    def __init__(self, image, folder, stick=None):
        self.folder = str(folder)
        self.camera = os.path.join(self.folder, "camera")
        os.makedirs(self.camera, exist_ok=True)
        self.image, self.stick = image, stick
        self.board = None

    def boot(self):
        self.board = Board(self.image, self.folder, self.camera, stick=self.stick)
        self.board.start()
        return self.board

    def stop(self):
        if self.board:
            self.board.stop()


# The board runs of the module under way, whose serial ports a failed test's report shows.
LIVE_RUNS = []
SERIAL_TAIL_LINES = 80
# systemd's colours and cursor moves, left out of a report.
TERMINAL_CONTROL = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")


@pytest.fixture(scope="module")
def board_run(image_dir, tmp_path_factory):
    """A board work folder for a module, on the test image unless IMAGE names another; QEMU
    is ended, whatever happened, at its end."""
    runs = []

    def make(stick=None, image=None):
        run = BoardRun(image or image_dir, tmp_path_factory.mktemp("board"), stick)
        runs.append(run)
        LIVE_RUNS.append(run)
        return run

    yield make
    for run in runs:
        LIVE_RUNS.remove(run)
        run.stop()
        if os.environ.get("BOX_KEEP_BOARD") is None:
            shutil.rmtree(run.folder, ignore_errors=True)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed test's report ends with what the board printed on its serial port last: the
    kernel's and systemd's messages are often all there is to tell why a boot stalled."""
    outcome = yield
    report = outcome.get_result()
    if not report.failed:
        return
    for run in LIVE_RUNS:
        if run.board is not None:
            text = TERMINAL_CONTROL.sub("", run.board.serial_text())
            lines = text.splitlines()[-SERIAL_TAIL_LINES:]
            report.sections.append((f"serial port of {os.path.basename(run.folder)}",
                                    "\n".join(lines)))


def pytest_terminal_summary(terminalreporter):
    from figures import FIGURES
    if FIGURES:
        terminalreporter.section("figures of the emulated board")
        for name, value in FIGURES.items():
            terminalreporter.write_line(f"{name}: {value}" if value != "" else name)
