"""The box's packages of the board's upgrade cases: the package of the board's build as
tools/package makes it, remade at later versions with a change (dpkg-deb -R, the change,
dpkg-deb -b), and carried to the board through its console."""

import base64
import re
import shutil
import subprocess

from board import TREE


def run(argv):
    return subprocess.run([str(a) for a in argv], check=True, capture_output=True,
                          text=True).stdout


def build_package(build_dir, out):
    """The box's package of the board's build, as the image holds it."""
    return run([f"{TREE}/tools/package", "--build-dir", build_dir, "--out", out,
                "arm64"]).strip()


def version_of(deb):
    return run(["dpkg-deb", "-f", deb, "Version"]).strip()


def repack(deb, out, version, edit=None):
    """The package DEB at VERSION, its tree changed by EDIT(tree) first."""
    tree = out / f"tree-{version}"
    shutil.rmtree(tree, ignore_errors=True)
    run(["dpkg-deb", "-R", deb, tree])
    if edit:
        edit(tree)
    control = tree / "DEBIAN" / "control"
    control.write_text(re.sub(r"^Version: .*$", f"Version: {version}", control.read_text(),
                              flags=re.M))
    target = out / f"box_{version}_arm64.deb"
    run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", tree, target])
    return target


def copy_to_board(board, deb, folder="/root"):
    """Writes the package into FOLDER on the board (base64 through the console's shell,
    written beside and renamed in); its path there."""
    with open(deb, "rb") as data:
        text = base64.encodebytes(data.read()).decode()
    path = f"{folder}/{deb.name}"
    board.run(f"base64 -d >'{path}.part' <<'END_OF_PACKAGE'\n{text}END_OF_PACKAGE\n"
              f"mv '{path}.part' '{path}'")
    return path
