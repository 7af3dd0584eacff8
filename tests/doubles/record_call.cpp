// Recording stand-in for an outside tool or program. Installed under the tool's name, it
// appends one record of its call to /rec/<name>.rec and then, when /rec/<name>.sh exists,
// runs that script with the same arguments so that a test can give it a behaviour.
//
// Record format, one per call, appended in a single write so that concurrent calls never mix:
//   "call <CLOCK_MONOTONIC ns> <pid> <argc>\n" then, per argument, "<length> <bytes>\n".
// The stamp is the kernel's own monotonic clock, read past any preloaded clock library, so
// the stamps of every stand-in and the test's own clock measure the same real time while the
// box's programs (and their waits) run on a fake, faster one.
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// A 32-bit board keeps the 32-bit call under the old number; its time_t here is 64 bits.
#ifdef SYS_clock_gettime64
constexpr long kClockGettimeCall = SYS_clock_gettime64;
#else
constexpr long kClockGettimeCall = SYS_clock_gettime;
#endif

constexpr std::size_t kPathSize = 512;
constexpr std::size_t kRecordSize = 1 << 16;

const char *base_name(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

bool append(char *record, std::size_t &used, const char *text, std::size_t length) {
  if (used + length > kRecordSize) return false;
  std::memcpy(record + used, text, length);
  used += length;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  static char record[kRecordSize];
  const char *name = base_name(argv[0]);
  timespec now;
  syscall(kClockGettimeCall, CLOCK_MONOTONIC, &now);
  long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  std::size_t used = 0;
  char head[128];
  int n =
      std::snprintf(head, sizeof head, "call %lld %d %d\n", ns, static_cast<int>(getpid()), argc);
  append(record, used, head, static_cast<std::size_t>(n));
  for (int i = 0; i < argc; i++) {
    std::size_t length = std::strlen(argv[i]);
    n = std::snprintf(head, sizeof head, "%zu ", length);
    if (!append(record, used, head, static_cast<std::size_t>(n)) ||
        !append(record, used, argv[i], length) || !append(record, used, "\n", 1)) {
      std::fprintf(stderr, "%s: record too long\n", name);
      return 125;
    }
  }
  char path[kPathSize];
  std::snprintf(path, sizeof path, "/rec/%s.rec", name);
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, record, used) != static_cast<ssize_t>(used)) {
    std::perror(path);
    return 125;
  }
  close(fd);

  std::snprintf(path, sizeof path, "/rec/%s.sh", name);
  if (access(path, R_OK) != 0) return 0;
  static char *script_argv[4096];
  int count = 0;
  script_argv[count++] = const_cast<char *>("sh");
  script_argv[count++] = path;
  for (int i = 1; i < argc && count < 4095; i++) script_argv[count++] = argv[i];
  script_argv[count] = nullptr;
  execv("/bin/sh", script_argv);
  std::perror("/bin/sh");
  return 127;
}
