"""The box's Debian package of this build (tools/package): it installs the install tree, the
units and warden's keeper, owns no setting of the box, depends on the packages of the
libraries and tools that its programs use, and dpkg installs, upgrades, removes and purges it
inside a device root, with the root's own dpkg database, without a prompt, keeping what an
integrator or a stick put in place and the pictures."""

import io
import os
import re
import shutil
import stat
import subprocess
import tarfile
from pathlib import Path

import pytest

from device import read_setting

SOURCE = Path(__file__).resolve().parents[2]
PACKAGE_TOOL = SOURCE / "tools" / "package"
# The control files and the unit of box 1.0.0 as it was released, whose start list and
# network script were conffiles under /home/work.
RELEASED = Path(__file__).resolve().parent / "released" / "1.0.0"
# The wireless units: the supplicant on wlan0, and the watches of a stick's new settings and
# network script with the services they start.
WIFI_UNITS = ["box-supplicant.service", "box-supplicant-settings.path",
              "box-supplicant-settings.service", "box-network-script.path",
              "box-network-script.service"]
UNITS = ["box.service", "ramfs.mount"] + WIFI_UNITS
# Debian's wireless supplicant, which box-supplicant.service runs; this machine need not have
# it, so the root's dpkg database is told it is there.
SUPPLICANT = "wpasupplicant"
KEEPER = "usr/libexec/box/keep-warden"
START_LIST = "/home/work/startconfig.brv"
NETWORK_SCRIPT = "/home/work/netconfig.brv"
DEFAULT_START_LIST = "usr/share/box/startconfig.brv"
EXAMPLE_NETWORK_SCRIPT = "usr/share/doc/box/examples/netconfig.brv"
# Where the install tree's two settings go in the package: neither stays under /home/work.
MOVED = {START_LIST.lstrip("/"): DEFAULT_START_LIST,
         NETWORK_SCRIPT.lstrip("/"): EXAMPLE_NETWORK_SCRIPT}
DOCUMENTS = ["README.md", "docs/package.md", "docs/interfaces.md", "docs/sticks.md"]
# What the package adds to the install tree: the units, the keeper, its documents and
# lintian's notes.
PACKAGING = {f"lib/systemd/system/{unit}" for unit in UNITS} | {
    KEEPER, "usr/share/doc/box/copyright", "usr/share/doc/box/changelog.gz",
    "usr/share/lintian/overrides/box"} | {f"usr/share/doc/box/{d}" for d in DOCUMENTS}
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
# The outside tools that the box's programs run (by name, on the search path), and what runs
# them: each comes from a package that is essential or that the package depends on. systemctl
# is left out: only a running systemd starts the units, and it brings its own.
TOOLS = {"hwclock": "clockset", "ifconfig": "the network script, by its first line",
         "mount": "stick_load", "umount": "stick_load", "cp": "stick_load",
         "sync": "stick_load", "find": "monitor", "rmdir": "monitor", "date": "main",
         "touch": "main", "chmod": "main", "sh": "every program",
         "md5sum": "preinst", "logger": "preinst"}
# dpkg's question on a changed conffile, and its failure where nobody can answer.
NO_PROMPT = re.compile(r"Configuration file '|conffile prompt")


def run(argv, **kwargs):
    return subprocess.run([str(a) for a in argv], check=True, capture_output=True, text=True,
                          **kwargs).stdout


def board_of(build_dir):
    return read_setting(build_dir, "board") or run(["dpkg", "--print-architecture"]).strip()


def multiarch_of(board):
    return run(["dpkg-architecture", f"-a{board}", "-qDEB_HOST_MULTIARCH"]).strip()


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).strip()


def make_package(build_dir, out, version=None):
    argv = [PACKAGE_TOOL, "--build-dir", build_dir, "--out", out, board_of(build_dir)]
    if version:
        argv[1:1] = ["--version", version]
    return Path(run(argv).strip())


def repack(deb, out, version, edit):
    """The package DEB at VERSION, its tree (control folder included) changed by EDIT."""
    tree = out / f"tree-{version}"
    shutil.rmtree(tree, ignore_errors=True)
    run(["dpkg-deb", "-R", deb, tree])
    edit(tree)
    control = tree / "DEBIAN" / "control"
    control.write_text(re.sub(r"^Version: .*$", f"Version: {version}", control.read_text(),
                              flags=re.M))
    target = out / f"box_{version}_{field(deb, 'Architecture')}.deb"
    run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", tree, target])
    return target


def reorder_default_start_list(tree):
    """A later release's default start list: the same daemons in another order. Where the
    package keeps its default, so that a package that owned the start list shows it too."""
    for place in (DEFAULT_START_LIST, START_LIST.lstrip("/")):
        path = tree / place
        if path.exists():
            lines = path.read_text().splitlines(keepends=True)
            path.write_text("".join(reversed(lines)))
            return
    raise AssertionError("the package holds no default start list")


def as_released(tree):
    """Box 1.0.0's layout of the same programs: the start list and the network script as
    conffiles under /home/work, no keeper (warden was the unit's main process), no preinst."""
    for setting, place in MOVED.items():
        shutil.move(tree / place, tree / setting)
    (tree / START_LIST.lstrip("/")).chmod(0o644)
    (tree / NETWORK_SCRIPT.lstrip("/")).chmod(0o755)
    for extra in ("usr/share/box", "usr/libexec", "usr/share/doc/box/docs",
                  "usr/share/doc/box/examples"):
        shutil.rmtree(tree / extra)
    (tree / "DEBIAN" / "preinst").unlink()
    for name in ("conffiles", "postinst", "prerm", "postrm"):
        shutil.copy(RELEASED / name, tree / "DEBIAN" / name)
    shutil.copy(RELEASED / "box.service", tree / "lib/systemd/system/box.service")


@pytest.fixture(scope="module")
def packages(build_dir, tmp_path_factory):
    """The package of this build at its own version, and a later one whose default start list
    changed."""
    out = tmp_path_factory.mktemp("packages")
    first = make_package(build_dir, out)
    later = repack(first, out, f"{field(first, 'Version')}+1", reorder_default_start_list)
    return first, later


@pytest.fixture(scope="module")
def released(packages, tmp_path_factory):
    """Box 1.0.0 as it was released, with the programs of this build."""
    return repack(packages[0], tmp_path_factory.mktemp("released"), "1.0.0", as_released)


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


def test_package_holds_the_install_tree_the_units_and_no_conffile(packages, build_dir,
                                                                  tmp_path):
    deb = packages[0]
    image = tmp_path / "image"
    run(["cmake", "--install", build_dir, "--prefix", image])
    unpacked = tmp_path / "unpacked"
    run(["dpkg-deb", "-x", deb, unpacked])
    installed = tree(image)
    packaged = tree(unpacked)
    kept = {path: mode for path, mode in installed.items() if path not in MOVED}
    added = PACKAGING | set(MOVED.values())
    assert set(packaged) == set(kept) | added | parents(added)
    assert {p: oct(packaged[p]) for p in kept} == {p: oct(m) for p, m in kept.items()}
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], check=True,
                          capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        assert {(m.uid, m.gid) for m in archive} == {(0, 0)}

    for path in (p for p in kept if not p.endswith("/")):
        built, shipped = image / path, unpacked / path
        if built.read_bytes()[:4] == b"\x7fELF":
            built_id, _ = elf_notes(built)
            assert elf_notes(shipped) == (built_id, False), f"{path}: not the stripped build"
        else:
            assert shipped.read_bytes() == built.read_bytes(), path
    # The settings of the install tree, as a default and an example that nobody runs.
    for setting, place in MOVED.items():
        assert (unpacked / place).read_bytes() == (image / setting).read_bytes(), place
        assert packaged[place] == 0o644, place
    shipped = {f"lib/systemd/system/{unit}": f"packaging/{unit}" for unit in UNITS}
    shipped[KEEPER] = "packaging/keep-warden"
    shipped.update({f"usr/share/doc/box/{d}": d for d in DOCUMENTS})
    for path, source in shipped.items():
        assert (unpacked / path).read_bytes() == (SOURCE / source).read_bytes(), path
    assert packaged[KEEPER] == 0o755
    # Every document a unit names is in the package.
    for unit in UNITS:
        named = [word for line in (unpacked / "lib/systemd/system" / unit).read_text()
                 .splitlines() if line.startswith("Documentation=")
                 for word in line.split("=", 1)[1].split()]
        assert named, f"{unit} names no document"
        for document in named:
            assert document.startswith("file:/"), document
            assert (unpacked / document[len("file:/"):]).is_file(), f"{unit}: {document}"

    control = tmp_path / "control"
    run(["dpkg-deb", "-e", deb, control])
    assert not (control / "conffiles").exists(), (control / "conffiles").read_text()
    assert field(deb, "Architecture") == board_of(build_dir)
    assert deb.name == f"box_{field(deb, 'Version')}_{board_of(build_dir)}.deb"


def needed_libraries(path):
    dynamic = run(["readelf", "-d", "-W", path])
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)


def owner_of(path):
    """The installed package that holds PATH, by any of the names dpkg may know it by: the
    path, the file it leads to, each with /usr/lib or /usr/bin taken for /lib or /bin."""
    real = os.path.realpath(path)
    names = []
    for name in (path, real):
        names += [name, re.sub(r"^/usr/(lib|bin|sbin)/", r"/\1/", name),
                  re.sub(r"^/(lib|bin|sbin)/", r"/usr/\1/", name)]
    for name in dict.fromkeys(names):
        owner = subprocess.run(["dpkg-query", "-S", name], capture_output=True, text=True)
        # Lines on a diversion (dash's of /bin/sh) come before the owner's.
        owners = [line.split(":")[0] for line in owner.stdout.splitlines()
                  if not line.startswith("diversion by ")]
        if owner.returncode == 0 and owners:
            return owners[0].strip()
    return None


def library_package(soname, multiarch):
    """The installed package that holds the board's copy of a shared library."""
    for folder in (f"/usr/lib/{multiarch}", f"/lib/{multiarch}"):
        path = f"{folder}/{soname}"
        if os.path.exists(path) and owner_of(path):
            return owner_of(path)
    raise AssertionError(f"{soname}: no package holds it among the board's libraries "
                         f"in {multiarch}")


def tool_package(tool):
    """The package of the tool the box finds first on its search path, unless essential."""
    path = shutil.which(tool, path="/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin")
    assert path, f"{tool} ({TOOLS[tool]}) is not installed here (tools/install-deps)"
    package = owner_of(path)
    assert package, f"no package holds {path}"
    essential = run(["dpkg-query", "-W", "-f", "${Essential}", package]).strip()
    return None if essential == "yes" else package


def test_dependencies_are_the_packages_of_the_libraries_and_tools_the_box_uses(
        packages, build_dir, tmp_path):
    deb = packages[0]
    unpacked = tmp_path / "unpacked"
    run(["dpkg-deb", "-x", deb, unpacked])
    multiarch = multiarch_of(board_of(build_dir))
    libraries = set()
    for program in (unpacked / "home/work").glob("*.brv"):
        if program.read_bytes()[:4] == b"\x7fELF":
            libraries |= {library_package(so, multiarch) for so in needed_libraries(program)}
    assert "libgphoto2-6" in libraries and "libjpeg62-turbo" in libraries
    tools = {tool: tool_package(tool) for tool in TOOLS}
    # hwclock, ifconfig and mount come from packages that a minimal Debian may lack.
    assert {tools["hwclock"], tools["ifconfig"], tools["mount"]} == \
        {"util-linux-extra", "net-tools", "mount"}
    depends = field(deb, "Depends").split(", ")
    # As the libraries' shlibs and symbols files give them: a package, at most with the
    # lowest version that has every symbol the programs use; the tools' packages bare.
    assert all(re.fullmatch(r"[a-z0-9.+-]+( \(>= [^)]+\))?", d) for d in depends), depends
    assert {d.split()[0] for d in depends} == \
        libraries | (set(tools.values()) - {None}) | {SUPPLICANT}
    for name in ("Pre-Depends", "Recommends", "Suggests"):
        assert field(deb, name) == ""


def writable_usr(device):
    """The root's /usr is this machine's, bound read-only: an overlay in the root's own mount
    namespace takes the package's /usr and /lib files (/lib leads to usr/lib) and leaves the
    machine's untouched."""
    device.sh("mkdir -p /var/tmp/usr/upper /var/tmp/usr/work && mount -t overlay overlay -o"
              " userxattr,lowerdir=/usr,upperdir=/var/tmp/usr/upper,workdir=/var/tmp/usr/work"
              " /usr")


def package_stanza(name, board):
    """The host's dpkg record of a package for the board's architecture: the board's own copy
    where this machine has one (its libraries), else the host's copy named as the board's."""
    for query in (f"{name}:{board}", name):
        result = subprocess.run(["dpkg-query", "-s", query], capture_output=True, text=True)
        if result.returncode == 0:
            return re.sub(r"^Architecture: (?!all$).*$", f"Architecture: {board}",
                          result.stdout, flags=re.M)
    if name == SUPPLICANT:
        return (f"Package: {name}\nStatus: install ok installed\nPriority: optional\n"
                f"Architecture: {board}\nVersion: 2:2.10\nMaintainer: none\n"
                f"Description: {name}\n")
    raise AssertionError(f"{name} is not installed here")


def dpkg_database(device, depends):
    """An empty dpkg database in the root that knows the board's architecture and, from the
    host's, the packages that the box depends on, so that dpkg checks the dependencies."""
    admin = device.path("/var/lib/dpkg")
    for folder in ("info", "updates", "triggers"):
        (admin / folder).mkdir(parents=True, exist_ok=True)
    architectures = [run(["dpkg", "--print-architecture"]).strip()] + \
        run(["dpkg", "--print-foreign-architectures"]).split()
    (admin / "arch").write_text("".join(f"{a}\n" for a in architectures))
    board = field(depends, "Architecture")
    names = [d.split()[0] for d in field(depends, "Depends").split(", ")]
    stanzas = [package_stanza(name, board) for name in names]
    (admin / "status").write_text("\n".join(stanzas))
    for name, stanza in zip(names, stanzas):
        shared = "\nMulti-Arch: same\n" in stanza
        (admin / "info" / (f"{name}:{board}.list" if shared else f"{name}.list")).write_text("")
    (admin / "available").write_text("")


def dpkg(device, *args):
    """dpkg in the root as an unattended upgrade runs it: its standard input is no terminal,
    so a question would fail it."""
    result = device.run(["dpkg", *args], timeout=120)
    said = result.stdout + result.stderr
    assert result.returncode == 0, said
    assert not NO_PROMPT.search(said), said
    return said


def status(device):
    result = device.run(["dpkg-query", "-W", "-f", "${Status} ${Version}", "box"])
    return result.stdout if result.returncode == 0 else "not known"


def changed_files(device):
    """What `dpkg --verify box` reports changed or missing, by path."""
    result = device.run(["dpkg", "--verify", "box"])
    return {line.split()[-1] for line in result.stdout.splitlines()}


def box_lines(said):
    return [line for line in said.splitlines() if line.startswith("box: ")]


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


def package_root(device, packages, running=False):
    """The device root with a dpkg database, the packages in /packages, and stand-ins for
    systemctl and for the journal's logger."""
    writable_usr(device)
    dpkg_database(device, packages[0])
    device.stub("systemctl", script=SYSTEMCTL)
    device.stub("logger")
    if running:
        device.path("/run/systemd/system").mkdir(parents=True)
        # This machine may forbid services to start from maintainer scripts; a board does not.
        if device.exists("/usr/sbin/policy-rc.d"):
            device.write("/usr/sbin/policy-rc.d", "#!/bin/sh\nexit 0\n", mode=0o755)
    device.path("/packages").mkdir()
    for deb in packages:
        device.path(f"/packages/{deb.name}").write_bytes(deb.read_bytes())


def unpacked_file(deb, path, tmp_path):
    folder = tmp_path / f"x-{deb.name}"
    if not folder.exists():
        run(["dpkg-deb", "-x", deb, folder])
    return (folder / path).read_bytes()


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
def test_install_upgrade_remove_and_purge_keep_settings_and_pictures(
        packages, device, tmp_path, running, installed, upgraded, removed):
    first, later = packages
    package_root(device, packages, running)
    version = field(first, "Version")

    said = dpkg(device, "-i", f"/packages/{first.name}")
    assert status(device) == f"install ok installed {version}"
    assert service_actions(device, 0) == installed
    # A first install: the default start list in place, and no network script, so that
    # monitor sets no address until a stick or the integrator brings one.
    default = unpacked_file(first, DEFAULT_START_LIST, tmp_path)
    assert device.read_bytes(START_LIST) == default
    assert stat.S_IMODE(os.stat(device.path(START_LIST)).st_mode) == 0o644
    assert not device.exists(NETWORK_SCRIPT)
    assert box_lines(said) == [
        f"box: put the default start list in place: {START_LIST}",
        f"box: no network script {NETWORK_SCRIPT}: wlan0's address is left alone until a "
        f"stick or you put one there (example: /{EXAMPLE_NETWORK_SCRIPT})"]
    for link, unit in BOOT_LINKS.items():
        assert os.readlink(device.path(link)) == unit, link
    shipped_main = device.read_bytes("/home/work/main.brv")
    assert changed_files(device) == set()

    # The integrator's start list, a stick's network script and its upgrade of main, what
    # the box made.
    edited = default.decode() + "/home/work/photo_worker_watch.brv\n"
    device.write(START_LIST, edited)
    script = "ifconfig wlan0 192.0.2.77 netmask 255.255.255.0 up\n"
    device.write(NETWORK_SCRIPT, script, mode=0o755)
    device.write("/home/work/main.brv", "main from a stick", mode=0o755)
    device.write(PICTURE, "picture")
    device.write("/home/work/setup.log", "stick_load started\n")
    device.write("/home/work/install/main.brv", "staged", mode=0o755)
    # dpkg owns the programs, not the settings.
    assert changed_files(device) == {"/home/work/main.brv"}

    calls = len(device.calls("systemctl"))
    said = dpkg(device, "-i", f"/packages/{later.name}")
    assert status(device) == f"install ok installed {version}+1"
    assert service_actions(device, calls) == upgraded
    assert device.read(START_LIST) == edited
    assert device.read(NETWORK_SCRIPT) == script
    assert device.read_bytes(f"/{DEFAULT_START_LIST}") == \
        unpacked_file(later, DEFAULT_START_LIST, tmp_path)
    # The package's program wins over the stick's, and says so on the terminal and in the
    # journal.
    assert device.read_bytes("/home/work/main.brv") == shipped_main
    replaced = (f"/home/work/main.brv differs from what box {version} installed (a stick "
                "upgrade?): the package's program replaces it")
    assert box_lines(said) == [f"box: {replaced}"]
    assert [call.args for call in device.calls("logger")] == [["-t", "box", "--", replaced]]
    assert changed_files(device) == set()

    calls = len(device.calls("systemctl"))
    said = dpkg(device, "-r", "box")
    assert status(device).startswith("deinstall ok config-files")
    assert service_actions(device, calls) == removed
    assert not device.exists("/home/work/main.brv")
    assert not device.exists("/lib/systemd/system/box.service")
    assert device.read(START_LIST) == edited
    assert device.read(NETWORK_SCRIPT) == script
    assert device.read(PICTURE) == "picture"
    assert box_lines(said) == ["box: kept the pictures under /brivane2"]

    calls = len(device.calls("systemctl"))
    purged = dpkg(device, "--purge", "box")
    assert status(device) == "not known"
    assert service_actions(device, calls) == []
    assert box_lines(purged) == [
        "box: removed the boot state of ramfs.mount, box.service and the wireless units",
        f"box: removed the start list {START_LIST}",
        f"box: removed the network script {NETWORK_SCRIPT}",
        "box: removed stick_load's log /home/work/setup.log",
        "box: removed the staged programs /home/work/install",
        "box: kept the pictures under /brivane2"]
    for gone in [START_LIST, NETWORK_SCRIPT, "/home/work/setup.log", "/home/work/install",
                 "/usr/share/box", KEEPER, *BOOT_LINKS]:
        assert not device.exists(gone), gone
    assert device.read(PICTURE) == "picture"


def test_upgrade_from_1_0_0_keeps_its_settings_without_a_prompt(packages, released, device):
    """1.0.0 owned the start list and the network script as conffiles: an unattended upgrade
    from it keeps the integrator's and the stick's versions and asks nothing, and so does the
    next upgrade, whose default start list changed."""
    first, later = packages
    package_root(device, [first, later, released])
    dpkg(device, "-i", f"/packages/{released.name}")
    assert status(device) == "install ok installed 1.0.0"
    edited = device.read(START_LIST) + "/home/work/photo_worker_watch.brv\n"
    device.write(START_LIST, edited)
    script = "ifconfig wlan0 192.0.2.77 netmask 255.255.255.0 up\n"
    device.write(NETWORK_SCRIPT, script, mode=0o755)

    for deb in (first, later):
        said = dpkg(device, "-i", f"/packages/{deb.name}")
        assert status(device) == f"install ok installed {field(deb, 'Version')}"
        assert device.read(START_LIST) == edited
        assert device.read(NETWORK_SCRIPT) == script
        assert stat.S_IMODE(os.stat(device.path(NETWORK_SCRIPT)).st_mode) == 0o755
        assert box_lines(said) == []
    assert device.exists(KEEPER)
    # dpkg keeps what were conffiles as obsolete ones: it leaves them alone from now on,
    # its check names them as changed settings, and a purge removes them.
    verified = device.run(["dpkg", "--verify", "box"]).stdout.splitlines()
    assert sorted(verified) == [f"??5?????? c {NETWORK_SCRIPT}", f"??5?????? c {START_LIST}"]

    purged = dpkg(device, "--purge", "box")
    assert status(device) == "not known"
    for gone in (START_LIST, NETWORK_SCRIPT):
        assert not device.exists(gone), gone
    assert "box: removed the boot state of ramfs.mount, box.service and the wireless units" in box_lines(purged)


# What warden's keeper does at each end of warden: only a death by a signal restarts the unit.
@pytest.mark.parametrize("warden, status, said, restarts", [
    ("kill -SEGV $$", 0, "box: warden ended by signal 11; restarting box.service\n", True),
    ("kill -KILL $$", 0, "box: warden ended by signal 9; restarting box.service\n", True),
    ("exit 0", 0, "", False),
    ("exit 1", 1, "", False),
    (None, 126, "", False),
], ids=["crash", "oom-kill", "upgrade-flag", "failure", "not-runnable"])
def test_keeper_restarts_the_unit_only_when_warden_dies_by_a_signal(device, warden, status,
                                                                   said, restarts):
    device.install_file(SOURCE / "packaging" / "keep-warden", "/box/keep-warden")
    device.stub("systemctl")
    # A warden that cannot run: a program without its execute bit.
    device.write("/home/work/warden.brv", f"#!/bin/sh\n{warden or 'exit 0'}\n",
                 mode=0o644 if warden is None else 0o755)
    result = device.run(["/box/keep-warden"])
    assert result.returncode == status, result.stderr
    assert result.stdout == said
    assert [call.args for call in device.calls("systemctl")] == \
        ([["--no-block", "restart", "box.service"]] if restarts else [])
