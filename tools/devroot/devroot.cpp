// devroot: runs the box's programs in an isolated device root, so that they use their real
// absolute paths (/ramfs, /brivane2, /home/work, /etc, /media, /dev) without touching the host's.
//
//   devroot [--ramfs SIZE] [--brivane2 SIZE] [--board BOARD [--memory-copy DIR]...]
//           [--process-links COUNT] [--pidfile FILE] ROOT [COMMAND [ARG...]]
//   devroot --enter PID COMMAND [ARG...]
//
// The first form starts the root's init in new user, mount, network and pid namespaces and
// lays out ROOT (a host directory; what is already there is kept): /usr (and
// /etc/alternatives) bound read-only, /ramfs, /brivane2 and /tmp as fresh tmpfs mounts, /dev
// with null, zero, full, random and urandom, a plain /proc directory that the caller may fill
// (its "self" link leads to a kernel procfs kept at /.kproc), only a loopback network, and
// chroot into ROOT. The init runs COMMAND, or with none waits until it is signalled; it reaps
// every orphan, and when it ends the kernel ends every process of the root and its mounts
// vanish. With --pidfile the init's host pid is written there once the root is ready.
//
// With --board (arm64 or armhf) the root runs that ARM board's programs: the root's user
// namespace gets a binfmt_misc of its own, mounted at the root's /proc/sys/fs/binfmt_misc,
// that hands the board's executables to Debian's qemu-user. The host's binfmt_misc is neither
// mounted nor changed. The interpreter is opened when it is registered (flag F), so it works
// inside the chroot, and the program keeps its own argv[0] (flag P). The root itself is then
// a tmpfs (ROOT on the host stays empty): a 32-bit program that lists a directory with 32-bit
// positions, as a 32-bit board's own libraries do, gets EOVERFLOW under the emulator from a
// host disk, which hands out 64-bit ones (the board's own file systems do not). Each
// --memory-copy DIR (a folder under /usr that a board's library lists) becomes a tmpfs
// holding copies of its files, for the same reason.
//
// With --process-links the root's /proc is a tmpfs that holds, beside "self" and
// "thread-self", a link /proc/N to the kernel's /.kproc/N for each of the first COUNT pids of
// the root's pid namespace (which hands them out in order): a tool that reads /proc/PID of a
// process of the root, as LeakSanitizer's tracer reads its program's /proc/PID/task, finds it.
// The caller may still fill the rest of that /proc.
//
// The second form runs COMMAND inside the root whose init has host pid PID, as a child of
// devroot (which forwards signals and exits with the command's status); the command dies
// with devroot.
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kPathSize = 4096;
constexpr std::size_t kSizeText = 32;
constexpr std::size_t kMaxMemoryCopies = 8;
constexpr char kBoardRootSize[] = "512m";
constexpr long kMaxProcessLinks = 1 << 20;

// An ARM board whose programs the root can run: the ELF header of its executables, and the
// emulator that runs them.
struct Board {
  const char *name;
  unsigned char elf_class;
  Elf32_Half machine;
  const char *interpreter;
};

constexpr Board kBoards[] = {
    {"arm64", ELFCLASS64, EM_AARCH64, "/usr/bin/qemu-aarch64"},
    {"armhf", ELFCLASS32, EM_ARM, "/usr/bin/qemu-arm"},
};

struct Options {
  char ramfs_size[kSizeText] = "32m";
  char brivane2_size[kSizeText] = "64m";
  const Board *board = nullptr;
  const char *memory_copies[kMaxMemoryCopies] = {};
  std::size_t memory_copy_count = 0;
  long process_links = 0;
  const char *pidfile = nullptr;
  const char *root = nullptr;
  char **command = nullptr;  // null: wait for a signal
};

[[noreturn]] void die(const char *what, const char *object) {
  std::fprintf(stderr, "devroot: %s %s: %s\n", what, object, std::strerror(errno));
  std::exit(125);
}

void join_path(char (&out)[kPathSize], const char *root, const char *rel) {
  if (std::snprintf(out, sizeof out, "%s/%s", root, rel) >= static_cast<int>(sizeof out)) {
    errno = ENAMETOOLONG;
    die("path", rel);
  }
}

void make_dir(const char *root, const char *rel, mode_t mode) {
  char path[kPathSize];
  join_path(path, root, rel);
  if (mkdir(path, mode) != 0 && errno != EEXIST) die("mkdir", path);
}

void make_link(const char *root, const char *rel, const char *target) {
  char path[kPathSize];
  join_path(path, root, rel);
  if (symlink(target, path) != 0 && errno != EEXIST) die("symlink", path);
}

// Writes a file of the root unless the caller prepared one already.
void make_file(const char *root, const char *rel, const char *content, mode_t mode) {
  char path[kPathSize];
  join_path(path, root, rel);
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return;
    die("create", path);
  }
  std::size_t length = std::strlen(content);
  if (write(fd, content, length) != static_cast<ssize_t>(length)) die("write", path);
  close(fd);
}

// False when the host lacks the file; the root then lacks it too.
bool copy_host_file(const char *root, const char *rel, const char *host_path) {
  char path[kPathSize];
  join_path(path, root, rel);
  int in = open(host_path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) die("create", path);
  char buffer[65536];
  ssize_t got;
  while ((got = read(in, buffer, sizeof buffer)) > 0) {
    if (write(out, buffer, got) != got) die("write", path);
  }
  if (got < 0) die("read", host_path);
  close(in);
  close(out);
  return true;
}

// Each of the kernel's own links in /proc, "self" and "thread-self", leads to /.kproc.
void link_kernel_proc(const char *root) {
  make_link(root, "proc/self", "/.kproc/self");
  make_link(root, "proc/thread-self", "/.kproc/thread-self");
}

const char *const kDeviceNodes[] = {"null", "zero", "full", "random", "urandom"};

void lay_out_root(const char *root) {
  const char *const dirs[] = {
      "usr",     "ramfs",   "brivane2", "home",  "home/work", "etc",  "etc/alternatives",
      "dev",     "dev/shm", "proc",     "media", "tmp",       "root", "var",
      "var/tmp", "run",     ".kproc"};
  for (const char *dir : dirs) make_dir(root, dir, 0755);
  const char *const links[][2] = {{"bin", "usr/bin"},
                                  {"sbin", "usr/sbin"},
                                  {"lib", "usr/lib"},
                                  {"lib64", "usr/lib64"},
                                  {"lib32", "usr/lib32"}};
  for (const auto &link : links) make_link(root, link[0], link[1]);
  link_kernel_proc(root);
  for (const char *node : kDeviceNodes) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "dev/%s", node);
    make_file(root, rel, "", 0644);
  }
  make_file(root, "etc/passwd", "root:x:0:0:root:/root:/bin/sh\n", 0644);
  make_file(root, "etc/group", "root:x:0:\n", 0644);
  make_file(root, "etc/hosts", "127.0.0.1\tlocalhost\n::1\tlocalhost\n", 0644);
  make_file(root, "etc/nsswitch.conf", "passwd: files\ngroup: files\nhosts: files\n", 0644);
  // An empty resolver list makes every name outside /etc/hosts fail fast.
  make_file(root, "etc/resolv.conf", "", 0644);
  copy_host_file(root, "etc/ld.so.cache", "/etc/ld.so.cache");
}

void bind_read_only(const char *source, const char *target) {
  if (mount(source, target, nullptr, MS_BIND | MS_REC, nullptr) != 0) die("bind", target);
  // A remount inside a user namespace must keep the flags the host mount is locked with.
  struct statvfs sv;
  unsigned long keep = 0;
  if (statvfs(source, &sv) == 0) {
    if (sv.f_flag & ST_NOSUID) keep |= MS_NOSUID;
    if (sv.f_flag & ST_NODEV) keep |= MS_NODEV;
    if (sv.f_flag & ST_NOEXEC) keep |= MS_NOEXEC;
    if (sv.f_flag & ST_RELATIME) keep |= MS_RELATIME;
    if (sv.f_flag & ST_NOATIME) keep |= MS_NOATIME;
  }
  if (mount(nullptr, target, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | keep, nullptr) != 0) {
    die("remount read-only", target);
  }
}

void mount_tmpfs(const char *target, const char *size, const char *mode) {
  char data[64];
  std::snprintf(data, sizeof data, "size=%s,mode=%s", size, mode);
  if (mount("tmpfs", target, "tmpfs", MS_NOSUID | MS_NODEV, data) != 0) die("tmpfs", target);
}

// /proc/1 to /proc/COUNT, each a link to the kernel's entry of that pid (see the top).
void link_process_entries(const char *root, long count) {
  char path[kPathSize];
  join_path(path, root, "proc");
  mount_tmpfs(path, "64m", "0755");
  link_kernel_proc(root);
  for (long pid = 1; pid <= count; ++pid) {
    char rel[32];
    char target[32];
    std::snprintf(rel, sizeof rel, "proc/%ld", pid);
    std::snprintf(target, sizeof target, "/.kproc/%ld", pid);
    make_link(root, rel, target);
  }
}

constexpr std::size_t kMagicSize = EI_NIDENT + 4;  // e_ident, e_type and e_machine

// The bytes as binfmt_misc's \\xHH escapes (a magic holds zero bytes).
void escape_bytes(const unsigned char (&bytes)[kMagicSize], char (&out)[kMagicSize * 4 + 1]) {
  for (std::size_t i = 0; i < kMagicSize; ++i) {
    std::snprintf(out + 4 * i, sizeof out - 4 * i, "\\x%02x", bytes[i]);
  }
}

// The root's own binfmt_misc: mounted inside the root's user namespace, it is that
// namespace's alone and every process of the root uses it.
void register_board(const char *root, const Board &board) {
  make_dir(root, "proc/sys", 0755);
  make_dir(root, "proc/sys/fs", 0755);
  make_dir(root, "proc/sys/fs/binfmt_misc", 0755);
  char dir[kPathSize];
  join_path(dir, root, "proc/sys/fs/binfmt_misc");
  // A user namespace may mount a binfmt_misc of its own from Linux 6.7 on.
  if (mount("binfmt_misc", dir, "binfmt_misc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    die("mount binfmt_misc (a kernel of 6.7 or later lets the root have its own)", dir);
  }
  // An executable or position-independent program (e_type 2 or 3) of the board's machine,
  // little-endian, of any OS ABI.
  unsigned char magic[kMagicSize] = {ELFMAG0,         ELFMAG1,     ELFMAG2,   ELFMAG3,
                                     board.elf_class, ELFDATA2LSB, EV_CURRENT};
  magic[EI_NIDENT] = ET_EXEC;
  magic[EI_NIDENT + 2] = static_cast<unsigned char>(board.machine & 0xff);
  magic[EI_NIDENT + 3] = static_cast<unsigned char>(board.machine >> 8);
  unsigned char mask[kMagicSize];
  std::memset(mask, 0xff, sizeof mask);
  mask[EI_OSABI] = 0x00;
  mask[EI_NIDENT] = 0xfe;
  char magic_text[kMagicSize * 4 + 1];
  char mask_text[kMagicSize * 4 + 1];
  escape_bytes(magic, magic_text);
  escape_bytes(mask, mask_text);
  char rule[512];
  int length = std::snprintf(rule, sizeof rule, ":%s:M::%s:%s:%s:PF", board.name, magic_text,
                             mask_text, board.interpreter);
  char path[kPathSize];
  join_path(path, dir, "register");
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) die("open", path);
  if (write(fd, rule, static_cast<std::size_t>(length)) != length) {
    die("register", board.interpreter);
  }
  close(fd);
}

// Replaces the root's view of a host folder with a tmpfs holding copies of its files.
void copy_into_memory(const char *root, const char *folder) {
  char target[kPathSize];
  join_path(target, root, folder);
  DIR *dir = opendir(folder);
  if (dir == nullptr) die("opendir", folder);
  mount_tmpfs(target, "64m", "0755");
  while (const dirent *entry = readdir(dir)) {
    char source[kPathSize];
    join_path(source, folder, entry->d_name);
    struct stat st;
    if (stat(source, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!copy_host_file(target, entry->d_name, source)) die("open", source);
    char copy[kPathSize];
    join_path(copy, target, entry->d_name);
    if (chmod(copy, st.st_mode & 07777) != 0) die("chmod", copy);
  }
  closedir(dir);
}

void bring_up_loopback() {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) die("socket", "lo");
  struct ifreq request;
  std::memset(&request, 0, sizeof request);
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(sock, SIOCGIFFLAGS, &request) != 0) die("SIOCGIFFLAGS", "lo");
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (ioctl(sock, SIOCSIFFLAGS, &request) != 0) die("SIOCSIFFLAGS", "lo");
  close(sock);
}

// Runs in the new namespaces, as pid 1, once the parent has written the id maps.
void mount_root(const Options &options) {
  const char *root = options.root;
  char path[kPathSize];
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make private", "/");
  if (options.board) mount_tmpfs(root, kBoardRootSize, "0755");
  lay_out_root(root);
  if (options.process_links > 0) link_process_entries(root, options.process_links);
  join_path(path, root, "usr");
  bind_read_only("/usr", path);
  for (std::size_t i = 0; i < options.memory_copy_count; ++i) {
    copy_into_memory(root, options.memory_copies[i]);
  }
  if (options.board) register_board(root, *options.board);
  struct stat st;
  if (stat("/etc/alternatives", &st) == 0) {
    join_path(path, root, "etc/alternatives");
    bind_read_only("/etc/alternatives", path);
  }
  join_path(path, root, "ramfs");
  mount_tmpfs(path, options.ramfs_size, "0755");
  join_path(path, root, "brivane2");
  mount_tmpfs(path, options.brivane2_size, "0755");
  join_path(path, root, "tmp");
  mount_tmpfs(path, "64m", "1777");
  join_path(path, root, "dev/shm");
  mount_tmpfs(path, "16m", "1777");
  for (const char *node : kDeviceNodes) {
    char host_node[64];
    char rel[64];
    std::snprintf(host_node, sizeof host_node, "/dev/%s", node);
    std::snprintf(rel, sizeof rel, "dev/%s", node);
    join_path(path, root, rel);
    if (mount(host_node, path, nullptr, MS_BIND, nullptr) != 0) die("bind", path);
  }
  join_path(path, root, ".kproc");
  if (mount("proc", path, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    die("mount proc", path);
  }
  bring_up_loopback();
  if (chroot(root) != 0) die("chroot", root);
  if (chdir("/") != 0) die("chdir", "/");
}

pid_t start_command(char **command, const sigset_t &old_mask) {
  pid_t pid = fork();
  if (pid < 0) die("fork", command[0]);
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    execvp(command[0], command);
    std::fprintf(stderr, "devroot: exec %s: %s\n", command[0], std::strerror(errno));
    _exit(127);
  }
  return pid;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 125;
}

// The init of the root: reaps every orphan; ends with the command, or at a signal.
[[noreturn]] void run_init(const Options &options, const sigset_t &old_mask) {
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGHUP);
  pid_t command = options.command ? start_command(options.command, old_mask) : -1;
  for (;;) {
    int signal_number = sigwaitinfo(&wanted, nullptr);
    if (signal_number < 0) continue;
    if (signal_number != SIGCHLD) _exit(128 + signal_number);
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      if (pid == command) _exit(exit_code_of(status));
    }
  }
}

struct InitArgs {
  const Options *options;
  int go_read;      // the parent writes one byte here once the id maps are in place
  int ready_write;  // the init writes one byte here once the root is mounted
  sigset_t old_mask;
};

int init_main(void *raw) {
  const InitArgs &args = *static_cast<const InitArgs *>(raw);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  char byte;
  if (read(args.go_read, &byte, 1) != 1) _exit(125);  // the parent died before the maps
  mount_root(*args.options);
  if (write(args.ready_write, "r", 1) != 1) _exit(125);
  close(args.ready_write);
  run_init(*args.options, args.old_mask);
}

void write_id_map(pid_t pid, const char *file) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), file);
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) die("open", path);
  // Host ids are the root's ids: files keep their owners on both sides.
  const char map[] = "0 0 4294967295\n";
  if (write(fd, map, sizeof map - 1) != static_cast<ssize_t>(sizeof map - 1)) die("write", path);
  close(fd);
}

void write_pidfile(const char *pidfile, pid_t pid) {
  char temporary[kPathSize];
  std::snprintf(temporary, sizeof temporary, "%s.tmp", pidfile);
  FILE *out = std::fopen(temporary, "we");
  if (out == nullptr) die("create", temporary);
  std::fprintf(out, "%d\n", static_cast<int>(pid));
  std::fclose(out);
  if (rename(temporary, pidfile) != 0) die("rename", pidfile);
}

alignas(16) char init_stack[1 << 20];

// Waits for `child`, passing the usual termination signals on as `forward_as`.
[[noreturn]] void supervise(pid_t child, int forward_as, const sigset_t &blocked) {
  for (;;) {
    siginfo_t info;
    int signal_number = sigwaitinfo(&blocked, &info);
    if (signal_number < 0) continue;
    if (signal_number != SIGCHLD) {
      kill(child, forward_as == 0 ? signal_number : forward_as);
      continue;
    }
    int status;
    pid_t pid = waitpid(child, &status, WNOHANG);
    if (pid == child) std::exit(exit_code_of(status));
  }
}

sigset_t block_supervision_signals(sigset_t *old_mask) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGCHLD);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGHUP);
  sigprocmask(SIG_BLOCK, &blocked, old_mask);
  return blocked;
}

char resolved_root[kPathSize];

[[noreturn]] void start_root(Options options) {
  if (mkdir(options.root, 0755) != 0 && errno != EEXIST) die("mkdir", options.root);
  if (realpath(options.root, resolved_root) == nullptr) die("realpath", options.root);
  options.root = resolved_root;
  int go[2];
  int ready[2];
  if (pipe2(go, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) die("pipe", "");
  InitArgs args{&options, go[0], ready[1], {}};
  sigset_t blocked = block_supervision_signals(&args.old_mask);
  int flags = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID | SIGCHLD;
  pid_t init = clone(init_main, init_stack + sizeof init_stack, flags, &args);
  if (init < 0) die("clone", options.root);
  close(go[0]);
  close(ready[1]);
  // setgroups stays allowed: the host root writes the maps.
  write_id_map(init, "uid_map");
  write_id_map(init, "gid_map");
  if (write(go[1], "g", 1) != 1) die("signal", "init");
  char byte;
  if (read(ready[0], &byte, 1) != 1) {
    int status;
    waitpid(init, &status, 0);
    std::fprintf(stderr, "devroot: the root did not come up\n");
    std::exit(125);
  }
  if (options.pidfile) write_pidfile(options.pidfile, init);
  // A signal to devroot ends the whole root at once: no process of it outlives devroot.
  supervise(init, SIGKILL, blocked);
}

int open_namespace(pid_t pid, const char *name) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open", path);
  return fd;
}

[[noreturn]] void enter_root(pid_t init, char **command) {
  int user = open_namespace(init, "ns/user");
  int mnt = open_namespace(init, "ns/mnt");
  int net = open_namespace(init, "ns/net");
  int pid_ns = open_namespace(init, "ns/pid");
  int root = open_namespace(init, "root");
  if (setns(user, CLONE_NEWUSER) != 0) die("setns", "user");
  if (setns(mnt, CLONE_NEWNS) != 0) die("setns", "mnt");
  if (setns(net, CLONE_NEWNET) != 0) die("setns", "net");
  if (setns(pid_ns, CLONE_NEWPID) != 0) die("setns", "pid");
  if (fchdir(root) != 0 || chroot(".") != 0 || chdir("/") != 0) die("chroot", "root");
  close(user);
  close(mnt);
  close(net);
  close(pid_ns);
  close(root);
  sigset_t old_mask;
  sigset_t blocked = block_supervision_signals(&old_mask);
  pid_t child = fork();
  if (child < 0) die("fork", command[0]);
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // devroot lives outside the pid namespace, so the child sees its parent as pid 0;
    // anything else means devroot ended before the prctl took hold.
    if (getppid() != 0) _exit(125);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    execvp(command[0], command);
    std::fprintf(stderr, "devroot: exec %s: %s\n", command[0], std::strerror(errno));
    _exit(127);
  }
  supervise(child, 0, blocked);
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: devroot [--ramfs SIZE] [--brivane2 SIZE] [--board arm64|armhf "
               "[--memory-copy DIR]...] [--process-links COUNT] [--pidfile FILE] ROOT "
               "[COMMAND [ARG...]]\n"
               "       devroot --enter PID COMMAND [ARG...]\n");
  std::exit(2);
}

void copy_size(char (&out)[kSizeText], const char *value) {
  if (value == nullptr || std::strlen(value) >= sizeof out) usage();
  std::snprintf(out, sizeof out, "%s", value);
}

const Board *board_named(const char *name) {
  for (const Board &board : kBoards) {
    if (name != nullptr && std::strcmp(name, board.name) == 0) return &board;
  }
  usage();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--enter") == 0) {
    char *end = nullptr;
    long init = std::strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || init <= 0) usage();
    enter_root(static_cast<pid_t>(init), argv + 3);
  }
  Options options;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (std::strcmp(argv[i], "--ramfs") == 0) {
      copy_size(options.ramfs_size, value);
    } else if (std::strcmp(argv[i], "--brivane2") == 0) {
      copy_size(options.brivane2_size, value);
    } else if (std::strcmp(argv[i], "--board") == 0) {
      options.board = board_named(value);
    } else if (std::strcmp(argv[i], "--memory-copy") == 0 && value != nullptr &&
               std::strncmp(value, "/usr/", 5) == 0 &&
               options.memory_copy_count < kMaxMemoryCopies) {
      options.memory_copies[options.memory_copy_count++] = value;
    } else if (std::strcmp(argv[i], "--process-links") == 0 && value != nullptr) {
      char *end = nullptr;
      options.process_links = std::strtol(value, &end, 10);
      if (end == value || *end != '\0' || options.process_links < 1 ||
          options.process_links > kMaxProcessLinks) {
        usage();
      }
    } else if (std::strcmp(argv[i], "--pidfile") == 0 && value != nullptr) {
      options.pidfile = value;
    } else {
      usage();
    }
  }
  if (i >= argc || (options.memory_copy_count > 0 && options.board == nullptr)) usage();
  options.root = argv[i];
  if (i + 1 < argc) options.command = argv + i + 1;
  start_root(options);
}
