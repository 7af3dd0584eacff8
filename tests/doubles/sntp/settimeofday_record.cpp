// LD_PRELOAD stand-in for settimeofday: appends the value asked for to /rec/settimeofday.rec
// as "<seconds> <microseconds> <zone>\n" (zone "null" or "set") and leaves the clock alone,
// reporting success as a privileged call would. Built with the box's 64-bit time_t, the
// definition below is, on a 32-bit board, the C library's __settimeofday64, which the box
// calls there.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>

extern "C" int settimeofday(const struct timeval *tv, const struct timezone *tz) noexcept {
  char line[128];
  int length = std::snprintf(line, sizeof line, "%lld %lld %s\n",
                             tv ? static_cast<long long>(tv->tv_sec) : -1LL,
                             tv ? static_cast<long long>(tv->tv_usec) : -1LL, tz ? "set" : "null");
  int fd = open("/rec/settimeofday.rec", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t written = write(fd, line, static_cast<std::size_t>(length));
    (void)written;
    close(fd);
  }
  return 0;
}
