// LD_PRELOAD stand-in for settimeofday: appends the value asked for to /rec/settimeofday.rec
// as "<seconds> <microseconds> <zone>\n" (zone "null" or "set") and leaves the clock alone,
// reporting success as a privileged call would. Built with the box's 64-bit time_t: on a
// 32-bit board the definition below is the C library's __settimeofday64, which the box calls;
// settimeofday_record32.cpp adds the old 32-bit settimeofday there.
#include "settimeofday_record.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>

void record_settimeofday(bool time_given, long long seconds, long long microseconds,
                         bool zone_given) {
  char line[128];
  int length = std::snprintf(line, sizeof line, "%lld %lld %s\n", time_given ? seconds : -1LL,
                             time_given ? microseconds : -1LL, zone_given ? "set" : "null");
  int fd = open("/rec/settimeofday.rec", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t written = write(fd, line, static_cast<std::size_t>(length));
    (void)written;
    close(fd);
  }
}

extern "C" int settimeofday(const struct timeval *tv, const struct timezone *tz) noexcept {
  record_settimeofday(tv != nullptr, tv ? static_cast<long long>(tv->tv_sec) : 0,
                      tv ? static_cast<long long>(tv->tv_usec) : 0, tz != nullptr);
  return 0;
}
