#!/usr/bin/python3
"""Ways for main to start photo_worker, measured in main itself: builds copies of main whose
start_program starts the program another way (nothing else differs) and runs the hand-off
benchmark on each, against the same floor and shell pipeline.

    /usr/bin/python3 tools/bench/start_methods.py --build-dir build [--rounds 3]

Methods: vfork (vfork + execvp: main waits until the child has exec'd; what main does), fork
(fork + execvp: the child execs while main goes on), spawn (posix_spawnp: like vfork, with a
stack mapped for each child), double (a child that forks photo_worker and ends, reaped by
main). The build's own main is measured as "main"; each copy as "main-<method>" (by default
every method but main's own).
"""

import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

SIGNATURE = ("pid_t start_program(const char *file, const char *const argv[], "
             "const sigset_t *child_mask) {")

BODIES = {
    "fork": """
  const pid_t pid = fork();
  if (pid == 0) {
    if (child_mask != nullptr) sigprocmask(SIG_SETMASK, child_mask, nullptr);
    execvp(file, const_cast<char *const *>(argv));
    _exit(127);
  }
  return pid;
""",
    "spawn": """
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (child_mask != nullptr) {
    posix_spawnattr_setsigmask(&attributes, child_mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, file, nullptr, &attributes, const_cast<char *const *>(argv),
                   environ) != 0) {
    pid = -1;
  }
  posix_spawnattr_destroy(&attributes);
  return pid;
""",
    "vfork": """
  const pid_t pid = vfork();
  if (pid == 0) {
    if (child_mask != nullptr) sigprocmask(SIG_SETMASK, child_mask, nullptr);
    execvp(file, const_cast<char *const *>(argv));
    _exit(127);
  }
  return pid;
""",
    # Only photo_worker is started this way (no mask); the date utility, which main waits for,
    # keeps a plain child.
    "double": """
  if (child_mask != nullptr) {
    const pid_t pid = fork();
    if (pid == 0) {
      sigprocmask(SIG_SETMASK, child_mask, nullptr);
      execvp(file, const_cast<char *const *>(argv));
      _exit(127);
    }
    return pid;
  }
  sigset_t chld;
  sigset_t old_mask;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &old_mask);
  const pid_t middle = fork();
  if (middle == 0) {
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    if (fork() == 0) {
      execvp(file, const_cast<char *const *>(argv));
      _exit(127);
    }
    _exit(0);
  }
  if (middle > 0) waitpid(middle, nullptr, 0);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  return middle;
""",
}


def variant_source(source, method):
    start = source.index(SIGNATURE)
    end = source.index("\n}\n", start)
    text = source[:start] + SIGNATURE + BODIES[method] + source[end + 1:]
    return re.sub(r"(#include <signal.h>\n)", r"\1#include <spawn.h>\n", text, count=1)


def build_variant(build_dir, out_dir, method):
    source = (ROOT / "main" / "main.cpp").read_text()
    variant = out_dir / f"main-{method}.cpp"
    variant.write_text(variant_source(source, method))
    binary = out_dir / f"main-{method}"
    subprocess.run(["c++", "-O2", "-DNDEBUG", "-std=c++17", "-fno-exceptions", "-fno-rtti",
                    "-Wall", "-Wextra", "-Werror", f"-I{ROOT / 'main'}", f"-I{ROOT / 'common'}",
                    str(variant), "-o", str(binary), str(build_dir / "main" / "libmain_unit.a"),
                    str(build_dir / "common" / "libcommon.a"), "-ljpeg"], check=True)
    return binary


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--methods", nargs="*", default=["fork", "spawn", "double"],
                        choices=list(BODIES))
    args, rest = parser.parse_known_args()
    build_dir = Path(args.build_dir).resolve()
    with tempfile.TemporaryDirectory(prefix="start_methods.") as out:
        variants = [f"main-{m}={build_variant(build_dir, Path(out), m)}" for m in args.methods]
        subprocess.run([sys.executable, str(ROOT / "tools" / "bench" / "handoff_bench.py"),
                        "--build-dir", str(build_dir), "--extra-main", *variants, *rest],
                       check=True)


if __name__ == "__main__":
    main()
