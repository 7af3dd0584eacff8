"""Signed sticks in the system tests. A build configured with BOX_STICK_KEY (its build folder
holds `stick-key`) has stick_load copy only signed files; with BOX_STICK_TEST_SIGNING_KEY
(`stick-signing-key`) the tests sign their sticks with the matching private key, using the
stick_sign tool of the native build."""

import subprocess
from pathlib import Path

import pytest

from device import read_setting


def keyed(build_dir):
    """Whether stick_load of this build asks every stick file for a signature."""
    return read_setting(build_dir, "stick-key") is not None


def signing_key(build_dir):
    """The private key that signs the tests' sticks on a keyed build; skips without one."""
    key = read_setting(build_dir, "stick-signing-key")
    if key is None:
        pytest.skip("a build with a stick key but no BOX_STICK_TEST_SIGNING_KEY to sign with")
    return Path(key)


def signer(build_dir):
    """The signing tool: the native build's, also for a board's build."""
    host = read_setting(build_dir, "host-build-dir") or build_dir
    return Path(host) / "tools" / "stick_sign"


def sign_folder(device, inner, key):
    """Signs, as the integrator does, every file of the stick folder `inner` of the root. A
    stick of a test may hold files that the box passes by on purpose: the tool names each
    and ends with status 1, which is no failure here; anything else it says is."""
    result = subprocess.run([str(signer(device.build_dir)), "sign", str(key),
                             str(device.path(inner))], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    unexpected = [line for line in result.stderr.splitlines()
                  if not line.startswith("stick_sign: not signed, ")]
    if unexpected or (result.returncode != 0 and not result.stderr):
        raise AssertionError(f"stick_sign sign failed ({result.returncode}): {result.stderr}")


def sign_if_keyed(device, inner):
    """On a keyed build, signs the stick folder `inner`, so that a test of how the stick is
    taken in runs there as on the default build."""
    if keyed(device.build_dir):
        sign_folder(device, inner, signing_key(device.build_dir))
