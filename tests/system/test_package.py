"""The box's Debian package of this build (tools/package): it installs the install tree and
the units, its settings are conffiles, its dependencies are the packages of the libraries
that its programs load, and dpkg installs, upgrades, removes and purges it inside a device
root, with the root's own dpkg database, keeping what an integrator edited and the pictures."""

import io
import os
import re
import stat
import subprocess
import tarfile
from pathlib import Path

import pytest

from device import read_setting

SOURCE = Path(__file__).resolve().parents[2]
PACKAGE_TOOL = SOURCE / "tools" / "package"
CONFFILES = {"/home/work/startconfig.brv", "/home/work/netconfig.brv"}
# The wireless units: the supplicant on wlan0, and the watches of a stick's new settings and
# network script with the services they start.
WIFI_UNITS = ["box-supplicant.service", "box-supplicant-settings.path",
              "box-supplicant-settings.service", "box-network-script.path",
              "box-network-script.service"]
UNITS = ["box.service", "ramfs.mount"] + WIFI_UNITS
# What the box runs beside its libraries: ifconfig (the network script's first line),
# hwclock (clockset) and the wireless supplicant.
TOOL_PACKAGES = {"net-tools", "util-linux-extra", "wpasupplicant"}
# What the package adds to the install tree: the units, its documents and lintian's notes.
PACKAGING = {f"lib/systemd/system/{unit}" for unit in UNITS} | {
    "usr/share/doc/box/copyright", "usr/share/doc/box/changelog.gz",
    "usr/share/doc/box/README.md", "usr/share/lintian/overrides/box"}
BOOT_LINKS = {"/etc/systemd/system/multi-user.target.wants/box.service":
              "/lib/systemd/system/box.service",
              "/etc/systemd/system/local-fs.target.wants/ramfs.mount":
              "/lib/systemd/system/ramfs.mount",
              "/etc/systemd/system/sys-subsystem-net-devices-wlan0.device.wants/"
              "box-supplicant.service": "/lib/systemd/system/box-supplicant.service",
              "/etc/systemd/system/paths.target.wants/box-supplicant-settings.path":
              "/lib/systemd/system/box-supplicant-settings.path",
              "/etc/systemd/system/paths.target.wants/box-network-script.path":
              "/lib/systemd/system/box-network-script.path"}
PICTURE = "/brivane2/2026-06-01/origin/1780000000000.jpg"


def run(argv, **kwargs):
    return subprocess.run([str(a) for a in argv], check=True, capture_output=True, text=True,
                          **kwargs).stdout


def board_of(build_dir):
    return read_setting(build_dir, "board") or run(["dpkg", "--print-architecture"]).strip()


def multiarch_of(board):
    return run(["dpkg-architecture", f"-a{board}", "-qDEB_HOST_MULTIARCH"]).strip()


def make_package(build_dir, out, version=None):
    argv = [PACKAGE_TOOL, "--build-dir", build_dir, "--out", out, board_of(build_dir)]
    if version:
        argv[1:1] = ["--version", version]
    return Path(run(argv).strip())


@pytest.fixture(scope="module")
def packages(build_dir, tmp_path_factory):
    """The package of this build at its own version, and the same at a later version."""
    out = tmp_path_factory.mktemp("packages")
    first = make_package(build_dir, out)
    version = run(["dpkg-deb", "-f", first, "Version"]).strip()
    later = make_package(build_dir, out, f"{version}+1")
    return first, later


def tree(root):
    """Every path under root (relative, directories ending in /), with its mode."""
    found = {}
    for directory, folders, files in os.walk(root):
        for name in folders + files:
            path = Path(directory) / name
            key = str(path.relative_to(root)) + ("/" if name in folders else "")
            found[key] = stat.S_IMODE(os.lstat(path).st_mode)
    return found


def parents(paths):
    return {str(parent) + "/" for path in paths
            for parent in Path(path.rstrip("/")).parents if str(parent) != "."}


def elf_notes(path):
    """The build id of an ELF file and whether it still holds its symbol table."""
    notes = run(["readelf", "-n", path])
    build_id = re.search(r"Build ID: ([0-9a-f]+)", notes).group(1)
    sections = run(["readelf", "-S", "-W", path])
    return build_id, ".symtab" in sections or ".debug_info" in sections


def test_package_holds_the_install_tree_the_units_and_conffiles(packages, build_dir, tmp_path):
    deb = packages[0]
    image = tmp_path / "image"
    run(["cmake", "--install", build_dir, "--prefix", image])
    unpacked = tmp_path / "unpacked"
    run(["dpkg-deb", "-x", deb, unpacked])
    installed = tree(image)
    packaged = tree(unpacked)
    assert set(packaged) == set(installed) | PACKAGING | parents(PACKAGING)
    assert {p: oct(packaged[p]) for p in installed} == {p: oct(m) for p, m in installed.items()}
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], check=True,
                          capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        assert {(m.uid, m.gid) for m in archive} == {(0, 0)}

    for path in (p for p in installed if not p.endswith("/")):
        built, shipped = image / path, unpacked / path
        if built.read_bytes()[:4] == b"\x7fELF":
            built_id, _ = elf_notes(built)
            assert elf_notes(shipped) == (built_id, False), f"{path}: not the stripped build"
        else:
            assert shipped.read_bytes() == built.read_bytes(), path
    for unit in UNITS:
        assert (unpacked / "lib/systemd/system" / unit).read_text() == \
            (SOURCE / "packaging" / unit).read_text()

    control = tmp_path / "control"
    run(["dpkg-deb", "-e", deb, control])
    assert set((control / "conffiles").read_text().split()) == CONFFILES
    assert run(["dpkg-deb", "-f", deb, "Architecture"]).strip() == board_of(build_dir)
    assert deb.name == f"box_{run(['dpkg-deb', '-f', deb, 'Version']).strip()}_" \
        f"{board_of(build_dir)}.deb"


def needed_libraries(path):
    dynamic = run(["readelf", "-d", "-W", path])
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)


def library_package(soname, multiarch):
    """The installed package that holds the board's copy of a shared library (dpkg knows
    it by one of its names, in /lib or /usr/lib, the link or the file it leads to)."""
    for folder in (f"/usr/lib/{multiarch}", f"/lib/{multiarch}"):
        path = f"{folder}/{soname}"
        if not os.path.exists(path):
            continue
        for name in (path, os.path.realpath(path), path.replace("/usr/lib/", "/lib/"),
                     os.path.realpath(path).replace("/usr/lib/", "/lib/")):
            owner = subprocess.run(["dpkg-query", "-S", name], capture_output=True, text=True)
            if owner.returncode == 0:
                return owner.stdout.split(":")[0].strip()
    raise AssertionError(f"{soname}: no package holds it among the board's libraries "
                         f"in {multiarch}")


def test_dependencies_are_the_packages_of_the_libraries_the_programs_load(packages,
                                                                         build_dir, tmp_path):
    deb = packages[0]
    unpacked = tmp_path / "unpacked"
    run(["dpkg-deb", "-x", deb, unpacked])
    multiarch = multiarch_of(board_of(build_dir))
    wanted = set()
    for program in (unpacked / "home/work").glob("*.brv"):
        if program.read_bytes()[:4] == b"\x7fELF":
            wanted |= {library_package(so, multiarch) for so in needed_libraries(program)}
    assert "libgphoto2-6" in wanted and "libjpeg62-turbo" in wanted
    depends = run(["dpkg-deb", "-f", deb, "Depends"]).strip().split(", ")
    # As the libraries' shlibs and symbols files give them: a package, at most with the
    # lowest version that has every symbol the programs use.
    assert all(re.fullmatch(r"[a-z0-9.+-]+( \(>= [^)]+\))?", d) for d in depends), depends
    assert {d.split()[0] for d in depends} == wanted | TOOL_PACKAGES
    for field in ("Pre-Depends", "Recommends", "Suggests"):
        assert run(["dpkg-deb", "-f", deb, field]).strip() == ""


def writable_usr(device):
    """The root's /usr is this machine's, bound read-only: an overlay in the root's own mount
    namespace takes the package's /usr and /lib files (/lib leads to usr/lib) and leaves the
    machine's untouched."""
    device.sh("mkdir -p /var/tmp/usr/upper /var/tmp/usr/work && mount -t overlay overlay -o"
              " userxattr,lowerdir=/usr,upperdir=/var/tmp/usr/upper,workdir=/var/tmp/usr/work"
              " /usr")


def dpkg_database(device, depends):
    """An empty dpkg database in the root that knows the board's architecture and the
    packages that the box depends on, so that dpkg checks the dependencies: the libraries as
    the host's database knows them, the tools (which the host may lack, or hold for its own
    architecture only) as installed packages of the board's architecture."""
    admin = device.path("/var/lib/dpkg")
    for folder in ("info", "updates", "triggers"):
        (admin / folder).mkdir(parents=True, exist_ok=True)
    architectures = [run(["dpkg", "--print-architecture"]).strip()] + \
        run(["dpkg", "--print-foreign-architectures"]).split()
    (admin / "arch").write_text("".join(f"{a}\n" for a in architectures))
    board = run(["dpkg-deb", "-f", depends, "Architecture"]).strip()
    names = [d.split()[0] for d in run(["dpkg-deb", "-f", depends, "Depends"]).split(", ")]
    stanzas = [run(["dpkg-query", "-s", f"{name}:{board}"]) if name not in TOOL_PACKAGES else
               f"Package: {name}\nStatus: install ok installed\nArchitecture: {board}\n"
               f"Version: 1\nMaintainer: none\nDescription: {name}\n" for name in names]
    (admin / "status").write_text("\n".join(stanzas))
    for name, stanza in zip(names, stanzas):
        shared = "\nMulti-Arch: same\n" in stanza
        (admin / "info" / (f"{name}:{board}.list" if shared else f"{name}.list")).write_text("")
    (admin / "available").write_text("")


def dpkg(device, *args):
    result = device.run(["dpkg", *args], timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout + result.stderr


def status(device):
    result = device.run(["dpkg-query", "-W", "-f", "${Status} ${Version}", "box"])
    return result.stdout if result.returncode == 0 else "not known"


# systemctl's stand-in: the real one enables the units in the root's /etc (deb-systemd-helper
# asks it with --root for the presets); to a running board's service manager, which is not
# there, every unit counts as enabled and active.
SYSTEMCTL = """case " $* " in
  *" --root="*) exec /usr/bin/systemctl "$@" ;;
  *" is-enabled "*) echo enabled ;;
esac
exit 0
"""
QUERIES = {"is-enabled", "is-active", "daemon-reload", "preset"}


def service_actions(device, since):
    """What the maintainer scripts asked of systemd after the first `since` calls:
    (action, unit) pairs, queries and reloads left out."""
    actions = []
    for call in device.calls("systemctl")[since:]:
        words = [a for a in call.args if not a.startswith("-")]
        if words and words[0] not in QUERIES:
            actions += [(words[0], unit) for unit in words[1:]]
    return actions


# While an image is built no service manager runs: the scripts only enable the units. On a
# running board they start the box, restart it on the new programs at an upgrade (keeping
# /ramfs mounted, and its logs and flags with it), and stop it before /ramfs at a removal.
# They start the watches of a stick's settings but neither start nor restart the supplicant,
# which could cut off an installer who came in over Wi-Fi; a removal stops it with the watches.
WATCHES = [("start", "box-supplicant-settings.path"), ("start", "box-network-script.path")]


@pytest.mark.parametrize("running, installed, upgraded, removed", [
    (False, [], [], []),
    (True, [("start", "ramfs.mount"), ("start", "box.service")] + WATCHES,
     [("start", "ramfs.mount"), ("restart", "box.service")] + WATCHES,
     [("stop", "box-supplicant-settings.path"), ("stop", "box-network-script.path"),
      ("stop", "box-supplicant.service"), ("stop", "box.service"), ("stop", "ramfs.mount")]),
], ids=["image", "running-board"])
def test_install_upgrade_remove_and_purge_keep_edits_and_pictures(
        packages, device, running, installed, upgraded, removed):
    first, later = packages
    writable_usr(device)
    dpkg_database(device, first)
    device.stub("systemctl", script=SYSTEMCTL)
    if running:
        device.path("/run/systemd/system").mkdir(parents=True)
        # This machine may forbid services to start from maintainer scripts; a board does not.
        if device.exists("/usr/sbin/policy-rc.d"):
            device.write("/usr/sbin/policy-rc.d", "#!/bin/sh\nexit 0\n", mode=0o755)
    device.path("/packages").mkdir()
    for deb in packages:
        device.path(f"/packages/{deb.name}").write_bytes(deb.read_bytes())
    version = run(["dpkg-deb", "-f", first, "Version"]).strip()

    dpkg(device, "-i", f"/packages/{first.name}")
    assert status(device) == f"install ok installed {version}"
    assert service_actions(device, 0) == installed
    shipped_main = device.read_bytes("/home/work/main.brv")
    start_list = device.read("/home/work/startconfig.brv")
    for link, unit in BOOT_LINKS.items():
        assert os.readlink(device.path(link)) == unit, link

    # An integrator's edit of the start list, a program damaged, what the box made.
    edited = start_list + "/home/work/photo_worker_watch.brv\n"
    device.write("/home/work/startconfig.brv", edited)
    device.write("/home/work/main.brv", "damaged", mode=0o755)
    device.write(PICTURE, "picture")
    device.write("/home/work/setup.log", "stick_load started\n")
    device.write("/home/work/install/main.brv", "staged", mode=0o755)

    calls = len(device.calls("systemctl"))
    dpkg(device, "-i", f"/packages/{later.name}")
    assert status(device) == f"install ok installed {version}+1"
    assert service_actions(device, calls) == upgraded
    assert device.read("/home/work/startconfig.brv") == edited
    assert device.read_bytes("/home/work/main.brv") == shipped_main

    calls = len(device.calls("systemctl"))
    said = dpkg(device, "-r", "box")
    assert status(device).startswith("deinstall ok config-files")
    assert service_actions(device, calls) == removed
    assert not device.exists("/home/work/main.brv")
    assert not device.exists("/lib/systemd/system/box.service")
    assert device.read("/home/work/startconfig.brv") == edited
    assert device.read(PICTURE) == "picture"
    assert "box: kept the pictures under /brivane2" in said
    assert "box: removed" not in said

    calls = len(device.calls("systemctl"))
    purged = dpkg(device, "--purge", "box")
    assert status(device) == "not known"
    assert service_actions(device, calls) == []
    said = [line for line in purged.splitlines() if line.startswith("box: ")]
    assert said == [
        "box: removed the boot state of ramfs.mount, box.service and the wireless units",
        "box: removed the start list /home/work/startconfig.brv and the network script "
        "/home/work/netconfig.brv",
        "box: removed stick_load's log /home/work/setup.log",
        "box: removed the staged programs /home/work/install",
        "box: kept the pictures under /brivane2"]
    for gone in ["/home/work/startconfig.brv", "/home/work/netconfig.brv",
                 "/home/work/setup.log", "/home/work/install", *BOOT_LINKS]:
        assert not device.exists(gone), gone
    assert device.read(PICTURE) == "picture"
