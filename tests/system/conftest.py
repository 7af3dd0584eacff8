"""Fixtures of the system tests: a fresh device root per test."""

import os

import pytest

from cameras import CAMERAS
from device import DeviceRoot, DeviceRootUnavailable


def pytest_addoption(parser):
    parser.addoption("--build-dir", default=os.environ.get("BOX_BUILD_DIR", "build"),
                     help="build directory holding bin/, tools/ and tests/doubles/")


@pytest.fixture(scope="session")
def build_dir(request):
    return os.path.abspath(request.config.getoption("--build-dir"))


@pytest.fixture
def make_device(tmp_path, build_dir):
    """Makes device roots with chosen tmpfs sizes; all are torn down after the test."""
    made = []

    def make(ramfs="32m", brivane2="64m"):
        try:
            device = DeviceRoot(tmp_path / f"device{len(made)}", build_dir, ramfs, brivane2)
        except DeviceRootUnavailable as error:
            if os.environ.get("CI") == "true":
                pytest.fail(f"no device root under CI: {error}")
            pytest.skip(f"namespaces are not available here: {error}")
        made.append(device)
        return device

    yield make
    # Each root is closed even when closing another one fails.
    failures = []
    for device in made:
        try:
            device.close()
        except Exception as error:  # noqa: BLE001 - reported once every root is closed
            failures.append(error)
    if failures:
        raise failures[0]
    # A leak that a test did not look for still fails it, even in a program that was not
    # waited for (one that warden started, say).
    leaks = [report for device in made for report in device.leak_reports()]
    assert not leaks, "LeakSanitizer reported leaks in " + ", ".join(leaks)


@pytest.fixture
def device(make_device):
    return make_device()


@pytest.fixture(params=list(CAMERAS))
def camera_type(request):
    """Each camera double in turn (cameras.py): a test that takes it runs against both."""
    return CAMERAS[request.param]


@pytest.fixture
def camera(camera_type, device):
    return camera_type(device)
