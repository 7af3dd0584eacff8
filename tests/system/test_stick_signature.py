"""Signed sticks: on a build with a stick key (BOX_STICK_KEY, with the tests' private key
BOX_STICK_TEST_SIGNING_KEY), stick_load copies a stick's file only when the signature beside
it verifies for that file's bytes and installed name. The signing tool's own tests run on
every build."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from device import read_setting, wait_for
from signing import keyed, sign_folder, signer, signing_key
from test_stick_load import (COPY_TIME, NET_SCRIPT, NETCONFIG_LINE, NETCONFIG_TARGET,
                             OLD_SCRIPT, STICK, SETUP_LOG, WPA_LINE, WPA_SETTINGS, WPA_TARGET,
                             box, install_line, mode, plug, pull, wait_count)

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


def signature_of(build_dir, scratch, key, inner, content):
    """The signature file that the signing tool makes for `content` as the stick's `inner`."""
    if scratch.exists():
        shutil.rmtree(scratch)
    (scratch / inner).parent.mkdir(parents=True)
    (scratch / inner).write_bytes(content)
    (scratch / inner).chmod(0o755)
    subprocess.run([str(signer(build_dir)), "sign", str(key), str(scratch)], check=True,
                   stdout=subprocess.DEVNULL)
    return (scratch / f"{inner}.sig").read_bytes()


def lay_refused(device, scratch, keys, inner, content, refusal, stick=None, build_dir=None):
    """Puts `inner` on the stick (the root's, or the host folder `stick`) with `content` and
    the signature of the kind `refusal`."""
    own, other_key = keys
    build_dir = build_dir or device.build_dir
    path = (Path(stick) if stick else device.path(STICK)) / inner
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)
    path.chmod(0o755)
    signature = Path(f"{path}.sig")
    good = signature_of(build_dir, scratch, own, inner, content)
    if refusal == "unsigned":
        return
    if refusal == "bad_signature":
        signature.write_bytes(good[:20] + bytes([good[20] ^ 1]) + good[21:])
    elif refusal == "signature_of_another_file":
        signature.write_bytes(signature_of(build_dir, scratch, own, inner, content + b"#"))
    elif refusal == "signed_for_another_name":
        other = OTHER_NAME.get(inner, "install/cam.brv")
        signature.write_bytes(signature_of(build_dir, scratch, own, other, content))
    elif refusal == "cut_file":
        signature.write_bytes(good)
        path.write_bytes(content[:len(content) // 2])
    elif refusal == "another_key":
        signature.write_bytes(signature_of(build_dir, scratch, other_key, inner, content))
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
        assert not inside.exists()
        try:
            result = subprocess.run([str(signer(build_dir)), "keypair", str(inside),
                                     str(tmp_path / "stick.pub")], capture_output=True, text=True)
            made = inside.exists()
        finally:  # a tool that failed to refuse leaves no key in the tree
            inside.unlink(missing_ok=True)
        assert result.returncode != 0
        assert "source tree" in result.stderr
        assert not made and not (tmp_path / "stick.pub").exists()


def make_keys(build_dir, folder, name="box"):
    """A fresh key pair of the signing tool: (private key, public key)."""
    folder.mkdir(parents=True, exist_ok=True)
    private, public = folder / f"{name}.key", folder / f"{name}.pub"
    subprocess.run([str(signer(build_dir)), "keypair", str(private), str(public)], check=True,
                   stdout=subprocess.DEVNULL)
    return private, public


def lay_folder(stick, files):
    """{path in the folder: (content, mode)} into the host folder `stick`."""
    for inner, (content, file_mode) in files.items():
        path = stick / inner
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content.encode() if isinstance(content, str) else content)
        path.chmod(file_mode)


def run_tool(build_dir, *args):
    return subprocess.run([str(signer(build_dir)), *map(str, args)], capture_output=True,
                          text=True)


def test_sign_writes_a_signature_beside_every_file_stick_load_copies(build_dir, tmp_path):
    key, _ = make_keys(build_dir, tmp_path)
    stick = tmp_path / "stick"
    taken = ["net_setup/wpa_supplicant.conf", "net_setup/netconfig.brv", "install/ab.brv",
             "install/MAIN.BRV"]
    ignored = ["net_setup/other.conf", "install/notes.txt", "install/ab.brv.bak", "readme.txt"]
    lay_folder(stick, {inner: (inner, 0o755) for inner in taken + ignored})
    subprocess.run([str(signer(build_dir)), "sign", str(key), str(stick)], check=True,
                   stdout=subprocess.DEVNULL)
    signatures = sorted(str(p.relative_to(stick)) for p in stick.rglob("*.sig"))
    assert signatures == sorted(f"{inner}.sig" for inner in taken)
    for inner in taken:
        assert (stick / f"{inner}.sig").stat().st_size == 64
    # The same bytes under another name are signed apart.
    assert (stick / "install/ab.brv.sig").read_bytes() != \
        (stick / "install/MAIN.BRV.sig").read_bytes()
    assert not [p for p in stick.rglob(".stick_sign.*")]


def test_sign_names_every_file_the_box_would_pass_by_and_signs_none_of_them(build_dir,
                                                                           tmp_path):
    key, _ = make_keys(build_dir, tmp_path)
    stick = tmp_path / "stick"
    lay_folder(stick, {"net_setup/netconfig.brv": ("script without its execute bit\n", 0o644),
                       "net_setup/elsewhere.conf": ("settings\n", 0o755),
                       "install/ab.brv": ("program\n", 0o755),
                       "install/a.brv": ("name too short\n", 0o755)})
    os.symlink("elsewhere.conf", stick / "net_setup/wpa_supplicant.conf")
    (stick / "install/sub.brv").mkdir()
    os.mkfifo(stick / "install/fi.brv")
    os.symlink("ab.brv", stick / "install/ln.brv")
    result = run_tool(build_dir, "sign", key, stick)

    assert result.returncode == 1
    why = {
        "net_setup/netconfig.brv": "the box passes it by (no read and execute permission)",
        "net_setup/wpa_supplicant.conf": "the box passes it by (no regular file)",
        "install/a.brv": "the box passes it by (name shorter than 6 characters)",
        "install/sub.brv": "the box passes it by (a folder)",
        "install/fi.brv": "the box passes it by (a FIFO)",
        "install/ln.brv": "no regular file, which the box never copies",
    }
    assert sorted(result.stderr.splitlines()) == sorted(
        f"stick_sign: not signed, {words}: {stick}/{inner}" for inner, words in why.items())
    assert [p.name for p in stick.rglob("*.sig")] == ["ab.brv.sig"]

    # 33 program files: the box takes the first 31 that its listing gives.
    many = tmp_path / "many"
    lay_folder(many, {f"install/p{i:02d}.brv": (f"program {i}\n", 0o755) for i in range(33)})
    result = run_tool(build_dir, "sign", key, many)
    assert result.returncode == 1
    past = result.stderr.splitlines()
    assert len(past) == 2, result.stderr
    signed = {p.name[:-len(".sig")] for p in many.rglob("*.sig")}
    assert len(signed) == 31
    for line in past:
        assert line.startswith("stick_sign: not signed, the box passes it by (more than 31 "
                               "program files): "), line
        assert line.rsplit("/", 1)[1] not in signed


def test_sign_refuses_a_name_that_leaves_no_room_for_its_signature(build_dir, tmp_path):
    """NAME.sig must fit in a file name of 255 bytes: a box with a key could never read the
    signature of a longer name, and refuses the file."""
    key, _ = make_keys(build_dir, tmp_path)
    stick = tmp_path / "stick"
    names = {length: "p" * (length - 4) + ".brv" for length in (248, 251, 252, 255)}
    lay_folder(stick, {f"install/{name}": (f"{length}\n", 0o755)
                       for length, name in names.items()})
    result = run_tool(build_dir, "sign", key, stick)

    assert result.returncode == 1
    for length in (248, 251):  # one near the longest, whose temporary name would not fit
        assert (stick / "install" / f"{names[length]}.sig").stat().st_size == 64
    for length in (252, 255):
        assert f"not signed, a name of {length} bytes leaves no room for its .sig in a file " \
               f"name (at most 251 bytes), so a box with a key refuses it: " \
               f"{stick}/install/{names[length]}" in result.stderr
    assert len(list(stick.rglob("*.sig"))) == 2
    assert not [p for p in stick.rglob(".stick_sign.*")]


def verdicts(output, folder):
    """verify's lines about the files of `folder` (the summary left out), with the folder's
    path cut to what lies on the stick."""
    return sorted(line.replace(f"{folder}/", "") for line in output.splitlines()
                  if f"{folder}/" in line and not line.endswith(f" in {folder}"))


def test_verify_tells_of_every_file_what_the_box_does_with_it(build_dir, tmp_path):
    own, own_public = make_keys(build_dir, tmp_path / "keys")
    other, _ = make_keys(build_dir, tmp_path / "keys", "other")
    stick = tmp_path / "stick"
    lay_folder(stick, {"net_setup/wpa_supplicant.conf": (WPA_SETTINGS, 0o755),
                       "install/good.brv": ("signed program\n", 0o755)})
    subprocess.run([str(signer(build_dir)), "sign", str(own), str(stick)], check=True,
                   stdout=subprocess.DEVNULL)
    clean = run_tool(build_dir, "verify", own_public, stick)
    assert clean.returncode == 0, clean.stdout + clean.stderr
    assert verdicts(clean.stdout, stick) == [
        "copied: install/good.brv as /home/work/install/good.brv",
        "copied: net_setup/wpa_supplicant.conf as /etc/wpa_supplicant/wpa_supplicant.conf"]
    assert clean.stdout.endswith(f"2 copied, 0 refused, 0 passed by in {stick}\n")

    for refusal in sorted(REFUSALS):
        lay_refused(None, tmp_path / "scratch", (own, other), f"install/{refusal}.brv",
                    f"program {refusal}\n".encode(), refusal, stick=stick, build_dir=build_dir)
    lay_folder(stick, {"net_setup/netconfig.brv": (NET_SCRIPT, 0o644),
                       "install/a.brv": ("name too short\n", 0o755)})
    os.symlink("good.brv", stick / "install/ln.brv")
    mixed = run_tool(build_dir, "verify", own_public, stick)

    assert mixed.returncode == 1
    assert verdicts(mixed.stdout, stick) == sorted(
        ["copied: install/good.brv as /home/work/install/good.brv",
         "copied: net_setup/wpa_supplicant.conf as /etc/wpa_supplicant/wpa_supplicant.conf",
         "passed by, no read and execute permission: net_setup/netconfig.brv",
         "passed by, name shorter than 6 characters: install/a.brv",
         "not copied, file is no regular file: install/ln.brv"] +
        [f"not copied, {reason}: install/{refusal}.brv" for refusal, reason in REFUSALS.items()])
    assert mixed.stdout.endswith(
        f"2 copied, {len(REFUSALS) + 1} refused, 2 passed by in {stick}\n")


def tool_verdicts(output, folder):
    """{file on the stick: "copied" or the reason of its refusal} from verify's lines."""
    found = {}
    for line in output.splitlines():
        if line.startswith("copied: "):
            found[line[len("copied: "):].split(" as ")[0].replace(f"{folder}/", "")] = "copied"
        elif line.startswith("not copied, "):
            reason, path = line[len("not copied, "):].rsplit(": ", 1)
            found[path.replace(f"{folder}/", "")] = reason
    return found


def box_verdicts(log_lines):
    """The same from stick_load's setup log."""
    fixed = {WPA_LINE: "net_setup/wpa_supplicant.conf", NETCONFIG_LINE: "net_setup/netconfig.brv"}
    found = {}
    for line in log_lines:
        if line in fixed:
            found[fixed[line]] = "copied"
        elif line.startswith("copy /media/install/"):
            found["install/" + line.split()[1].rsplit("/", 1)[1]] = "copied"
        elif line.startswith("not copied, "):
            reason, path = line[len("not copied, "):-1].rsplit(": ", 1)
            found[path.replace("/media/", "")] = reason
    return found


def test_verify_answers_for_a_stick_as_stick_load_does(box, keys, tmp_path):
    """The same stick in the box and before the tool: the same files copied, the same ones
    refused, for the same reasons."""
    scratch = tmp_path / "scratch"
    box.write(f"{STICK}/net_setup/wpa_supplicant.conf", WPA_SETTINGS, 0o755)
    box.write(f"{STICK}/install/good.brv", "signed program\n", 0o755)
    sign_folder(box, STICK, keys[0])
    lay_refused(box, scratch, keys, "net_setup/netconfig.brv", NET_SCRIPT.encode(), "cut_file")
    for refusal in sorted(REFUSALS):
        lay_refused(box, scratch, keys, f"install/{refusal}.brv", f"{refusal}\n".encode() * 9,
                    refusal)
    os.symlink("good.brv", box.path(f"{STICK}/install/ln.brv"))
    verify = run_tool(box.build_dir, "verify", read_setting(box.build_dir, "stick-key"),
                      box.path(STICK))
    plug(box)
    box.start("/box/stick_load", faketime=FAST)
    wait_for(lambda: box.calls("sync"), what="sync")

    told = tool_verdicts(verify.stdout, box.path(STICK))
    assert told == box_verdicts(setup_log_lines(box))
    assert len(told) == 2 + 1 + len(REFUSALS) + 1
    assert verify.returncode == 1


def test_copy_that_fails_before_the_verdict_is_refused_and_counts_for_nothing(box, keys):
    """Forged files (a signature of zeros) whose copies fail before the whole file has been
    read: no settings folder, and a disk that takes 32 KiB. Each is refused, and nothing
    counts as copied."""
    box.stub("mount")  # the stick's files lie in /media already
    box.stub("umount")
    box.path("/etc/wpa_supplicant").rmdir()
    box.write(NETCONFIG_TARGET, OLD_SCRIPT, 0o755)
    forged = {"net_setup/wpa_supplicant.conf": WPA_SETTINGS.encode(),
              "net_setup/netconfig.brv": NET_SCRIPT.encode() * 6000,
              "install/big.brv": bytes(range(256)) * 1024}
    for inner, content in forged.items():
        box.write(f"/media/{inner}", content, 0o755)
        box.write(f"/media/{inner}.sig", bytes(64))
    plug(box)
    program = box.start(["/bin/sh", "-c", "trap '' XFSZ; ulimit -f 64; exec /box/stick_load"],
                        faketime=FAST, name="stick_load")
    wait_count(program, "umount /media", 1)
    pull(box)  # a later turn: the insertion's turn is over
    wait_count(program, "usb disk ejected", 1)

    assert setup_log_lines(box) == ["stick_load started\n"] + [
        f"not copied, signature does not verify: /media/{inner}\n" for inner in forged]
    assert box.calls("sync") == []
    assert box.read(NETCONFIG_TARGET) == OLD_SCRIPT
    assert [p.name for p in box.path("/home/work/install").iterdir()] == []
    assert not [p for p in box.path("/home/work").iterdir() if p.name.startswith(".stick_load")]


def test_forged_files_are_refused_within_the_limit_of_one_insertion(box, keys):
    """A stick of forged files costs the box at most the 31 files of one insertion: as many
    lines, and the line of too many files, not one line and one whole file each."""
    box.stub("mount")  # the stick's files lie in /media already
    box.stub("umount")
    for i in range(40):
        box.write(f"/media/install/f{i:02d}.brv", bytes([i]) * (256 << 10), 0o755)
        box.write(f"/media/install/f{i:02d}.brv.sig", bytes(64))
    plug(box)
    program = box.start("/box/stick_load", faketime=FAST)
    wait_count(program, "umount /media", 1)
    pull(box)
    wait_count(program, "usb disk ejected", 1)

    log = setup_log_lines(box)
    assert log[0] == "stick_load started\n"
    assert log[-1] == ".brv file too much in /media/install\n"
    refused = log[1:-1]
    assert len(refused) == 31
    assert len(set(refused)) == 31
    assert all(line.startswith("not copied, signature does not verify: /media/install/f")
               for line in refused), refused
    assert [p.name for p in box.path("/home/work/install").iterdir()] == []
    assert box.calls("sync") == []
