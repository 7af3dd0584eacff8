"""Signed sticks: on a build with a stick key (BOX_STICK_KEY, with the tests' private key
BOX_STICK_TEST_SIGNING_KEY), stick_load copies a stick's file only when the signature beside
it verifies for that file's bytes and installed name. The signing tool's own tests run on
every build."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from device import wait_for
from signing import keyed, sign_folder, signer, signing_key
from test_stick_load import (COPY_TIME, NET_SCRIPT, NETCONFIG_LINE, NETCONFIG_TARGET,
                             OLD_SCRIPT, STICK, SETUP_LOG, WPA_LINE, WPA_SETTINGS, WPA_TARGET,
                             box, install_line, mode, plug, wait_count)

SOURCE = Path(__file__).resolve().parents[2]
FAST = "+0 x10"

# Each way a file's signature fails, with the reason of its log line.
REFUSALS = {
    "unsigned": "no signature",
    "bad_signature": "signature does not verify",
    "signature_of_another_file": "signature does not verify",
    "signed_for_another_name": "signature does not verify",
    "cut_file": "signature does not verify",
    "another_key": "signature does not verify",
    "wrong_size": "signature of wrong size",
    "link_as_signature": "signature is no regular file",
}
# For the case "signed for another name": the other place on the stick (so another installed
# path) under which the same bytes are signed; a program file's is install/cam.brv.
OTHER_NAME = {"net_setup/wpa_supplicant.conf": "net_setup/netconfig.brv",
              "net_setup/netconfig.brv": "install/netconfig.brv"}


@pytest.fixture
def keys(tmp_path, build_dir):
    """(the build's signing key, a key pair of another integrator); skips on a build whose
    stick_load takes unsigned sticks."""
    if not keyed(build_dir):
        pytest.skip("stick_load of this build takes unsigned sticks")
    other = tmp_path / "keys"
    other.mkdir()
    subprocess.run([str(signer(build_dir)), "keypair", str(other / "other.key"),
                    str(other / "other.pub")], check=True, stdout=subprocess.DEVNULL)
    return signing_key(build_dir), other / "other.key"


def signature_of(device, scratch, key, inner, content):
    """The signature file that the signing tool makes for `content` as the stick's `inner`."""
    if scratch.exists():
        shutil.rmtree(scratch)
    (scratch / inner).parent.mkdir(parents=True)
    (scratch / inner).write_bytes(content)
    subprocess.run([str(signer(device.build_dir)), "sign", str(key), str(scratch)], check=True,
                   stdout=subprocess.DEVNULL)
    return (scratch / f"{inner}.sig").read_bytes()


def lay_refused(device, scratch, keys, inner, content, refusal):
    """Puts `inner` on the stick with `content` and the signature of the kind `refusal`."""
    own, other_key = keys
    path = device.path(f"{STICK}/{inner}")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)
    path.chmod(0o755)
    signature = Path(f"{path}.sig")
    good = signature_of(device, scratch, own, inner, content)
    if refusal == "unsigned":
        return
    if refusal == "bad_signature":
        signature.write_bytes(good[:20] + bytes([good[20] ^ 1]) + good[21:])
    elif refusal == "signature_of_another_file":
        signature.write_bytes(signature_of(device, scratch, own, inner, content + b"#"))
    elif refusal == "signed_for_another_name":
        other = OTHER_NAME.get(inner, "install/cam.brv")
        signature.write_bytes(signature_of(device, scratch, own, other, content))
    elif refusal == "cut_file":
        signature.write_bytes(good)
        path.write_bytes(content[:len(content) // 2])
    elif refusal == "another_key":
        signature.write_bytes(signature_of(device, scratch, other_key, inner, content))
    elif refusal == "wrong_size":
        signature.write_bytes(good + b"\n")
    elif refusal == "link_as_signature":
        (path.parent / "kept.sig").write_bytes(good)
        os.symlink("kept.sig", signature)


def refusal_line(inner, refusal):
    return f"not copied, {REFUSALS[refusal]}: /media/{inner}\n"


def setup_log_lines(device):
    return device.read(SETUP_LOG).splitlines(keepends=True)


def test_signed_stick_installs_as_on_the_default_build(box, keys):
    files = {"net_setup/wpa_supplicant.conf": WPA_SETTINGS.encode(),
             "net_setup/netconfig.brv": NET_SCRIPT.encode(),
             "install/ab.brv": b"program ab\n", "install/main.brv": b"\x7fELF\x00\x01main"}
    for inner, content in files.items():
        box.write(f"{STICK}/{inner}", content, 0o755)
    sign_folder(box, STICK, keys[0])
    plug(box)
    box.start("/box/stick_load", faketime=FAST)
    wait_for(lambda: box.calls("sync"), what="sync")

    assert box.read(WPA_TARGET) == WPA_SETTINGS
    assert mode(box, WPA_TARGET) == 0o600
    assert box.read(NETCONFIG_TARGET) == NET_SCRIPT
    # The signatures themselves are never copied.
    staged = sorted(p.name for p in box.path("/home/work/install").iterdir())
    assert staged == ["ab.brv", "main.brv"]
    assert box.read_bytes("/home/work/install/main.brv") == files["install/main.brv"]
    log = box.read(SETUP_LOG)
    head = "stick_load started\n" + WPA_LINE + NETCONFIG_LINE
    assert log.startswith(head)
    rest = log[len(head):]
    assert sorted(rest.splitlines(keepends=True)[:2]) == [install_line("ab.brv"),
                                                         install_line("main.brv")]
    assert COPY_TIME.fullmatch(rest[len(install_line("ab.brv") + install_line("main.brv")):])


@pytest.mark.parametrize("refusal", sorted(REFUSALS))
def test_refused_settings_leave_the_old_ones_and_count_as_no_copy(box, keys, tmp_path, refusal):
    box.write(NETCONFIG_TARGET, OLD_SCRIPT, 0o755)
    box.write(WPA_TARGET, "old settings\n", 0o600)
    for inner, content in (("net_setup/wpa_supplicant.conf", WPA_SETTINGS),
                           ("net_setup/netconfig.brv", NET_SCRIPT)):
        lay_refused(box, tmp_path / "scratch", keys, inner, content.encode(), refusal)
    plug(box)
    program = box.start("/box/stick_load", faketime=FAST)
    wait_count(program, "umount /media", 1)

    assert box.read(WPA_TARGET) == "old settings\n"
    assert box.read(NETCONFIG_TARGET) == OLD_SCRIPT
    assert sorted(p.name for p in box.path("/etc/wpa_supplicant").iterdir()) == \
        ["wpa_supplicant.conf"]
    assert not [p for p in box.path("/home/work").iterdir() if p.name.startswith(".stick_load")]
    # One line of its own for each, and nothing counted: no copy time, no sync.
    assert setup_log_lines(box) == [
        "stick_load started\n",
        refusal_line("net_setup/wpa_supplicant.conf", refusal),
        refusal_line("net_setup/netconfig.brv", refusal),
    ]
    assert box.calls("sync") == []
    assert program.running()


def test_mixed_stick_takes_the_signed_files_and_refuses_only_the_others(box, keys, tmp_path):
    scratch = tmp_path / "scratch"
    box.write(f"{STICK}/net_setup/wpa_supplicant.conf", WPA_SETTINGS, 0o755)
    box.write(f"{STICK}/install/good1.brv", "first signed program\n", 0o755)
    box.write(f"{STICK}/install/good2.brv", "second signed program\n", 0o755)
    sign_folder(box, STICK, keys[0])
    lay_refused(box, scratch, keys, "net_setup/netconfig.brv", NET_SCRIPT.encode(),
                "bad_signature")
    refused = {}
    for refusal in sorted(REFUSALS):
        inner = f"install/{refusal}.brv"
        lay_refused(box, scratch, keys, inner, f"program {refusal}\n".encode() * 50, refusal)
        refused[inner] = refusal
    plug(box)
    box.start("/box/stick_load", faketime=FAST)
    wait_for(lambda: box.calls("sync"), what="sync")

    assert box.read(WPA_TARGET) == WPA_SETTINGS
    assert not box.exists(NETCONFIG_TARGET)
    staged = sorted(p.name for p in box.path("/home/work/install").iterdir())
    assert staged == ["good1.brv", "good2.brv"]
    log = setup_log_lines(box)
    assert log[:3] == ["stick_load started\n", WPA_LINE,
                       refusal_line("net_setup/netconfig.brv", "bad_signature")]
    assert sorted(log[3:-2]) == sorted([install_line("good1.brv"), install_line("good2.brv")] +
                                       [refusal_line(i, r) for i, r in refused.items()])
    assert COPY_TIME.fullmatch("".join(log[-2:]))


def test_keypair_makes_a_private_key_only_its_owner_reads(build_dir, tmp_path):
    private, public = tmp_path / "box.key", tmp_path / "box.pub"
    old_umask = os.umask(0)  # a wide umask must not widen the private key
    try:
        subprocess.run([str(signer(build_dir)), "keypair", str(private), str(public)], check=True,
                       stdout=subprocess.DEVNULL)
    finally:
        os.umask(old_umask)
    assert os.stat(private).st_mode & 0o7777 == 0o600
    assert private.stat().st_size == 64 and public.stat().st_size == 32
    # The private key holds the public one as its second half (libsodium's layout).
    assert private.read_bytes()[32:] == public.read_bytes()

    # An existing key is never overwritten.
    before = private.read_bytes()
    again = subprocess.run([str(signer(build_dir)), "keypair", str(private), str(tmp_path / "b")],
                           capture_output=True, text=True)
    assert again.returncode != 0 and "cannot create" in again.stderr
    assert private.read_bytes() == before and not (tmp_path / "b").exists()


def test_keypair_refuses_a_private_key_in_the_source_tree(build_dir, tmp_path):
    for inside in (SOURCE / "stick.key", SOURCE / "tests" / "stick.key"):
        result = subprocess.run([str(signer(build_dir)), "keypair", str(inside),
                                 str(tmp_path / "stick.pub")], capture_output=True, text=True)
        assert result.returncode != 0
        assert "source tree" in result.stderr
        assert not inside.exists() and not (tmp_path / "stick.pub").exists()


def test_sign_writes_a_signature_beside_every_file_stick_load_copies(build_dir, tmp_path):
    key = tmp_path / "box.key"
    subprocess.run([str(signer(build_dir)), "keypair", str(key), str(tmp_path / "box.pub")],
                   check=True, stdout=subprocess.DEVNULL)
    stick = tmp_path / "stick"
    taken = ["net_setup/wpa_supplicant.conf", "net_setup/netconfig.brv", "install/ab.brv",
             "install/MAIN.BRV"]
    ignored = ["net_setup/other.conf", "install/a.brv", "install/notes.txt", "readme.txt"]
    for inner in taken + ignored:
        (stick / inner).parent.mkdir(parents=True, exist_ok=True)
        (stick / inner).write_text(inner)
    (stick / "install/sub.brv").mkdir()
    os.symlink("ab.brv", stick / "install/ln.brv")
    subprocess.run([str(signer(build_dir)), "sign", str(key), str(stick)], check=True,
                   stdout=subprocess.DEVNULL)
    signatures = sorted(str(p.relative_to(stick)) for p in stick.rglob("*.sig"))
    assert signatures == sorted(f"{inner}.sig" for inner in taken)
    for inner in taken:
        assert (stick / f"{inner}.sig").stat().st_size == 64
    # The same bytes under another name are signed apart.
    assert (stick / "install/ab.brv.sig").read_bytes() != \
        (stick / "install/MAIN.BRV.sig").read_bytes()
