// LD_PRELOAD for the time server of the board tests' access point: a wall clock of its own,
// which a change of the board's clock (date -s, settimeofday) does not move. The board has one
// wall clock for all its network namespaces, so a server in the access point's namespace would
// otherwise serve whatever time a test has just set, and no test could tell whether clockset
// took the server's time. At load the library reads the wall clock once; from then on the wall
// clock is that reading plus the boot clock's time since, which runs on at the real rate
// and which no one can set. Every entry point through which a program reads the wall clock is
// wrapped: clock_gettime (CLOCK_REALTIME and its coarse form), gettimeofday and time.
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace {

constexpr std::int64_t kNanoseconds = 1000000000;

std::int64_t m_wall_at_load_ns = 0;
std::int64_t m_boot_at_load_ns = 0;

// The kernel's own clock, past the C library, whose clock_gettime this library replaces.
std::int64_t kernel_clock_ns(clockid_t clock) {
  timespec now{};
  syscall(SYS_clock_gettime, clock, &now);
  return std::int64_t{now.tv_sec} * kNanoseconds + now.tv_nsec;
}

__attribute__((constructor)) void read_wall_clock_at_load() {
  m_boot_at_load_ns = kernel_clock_ns(CLOCK_BOOTTIME);
  m_wall_at_load_ns = kernel_clock_ns(CLOCK_REALTIME);
}

std::int64_t server_wall_ns() {
  return m_wall_at_load_ns + (kernel_clock_ns(CLOCK_BOOTTIME) - m_boot_at_load_ns);
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec *out) noexcept {
  if (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE) {
    return static_cast<int>(syscall(SYS_clock_gettime, clock, out));
  }
  std::int64_t now = server_wall_ns();
  out->tv_sec = static_cast<time_t>(now / kNanoseconds);
  out->tv_nsec = static_cast<long>(now % kNanoseconds);
  return 0;
}

extern "C" int gettimeofday(struct timeval *out, void *) noexcept {
  std::int64_t now = server_wall_ns();
  out->tv_sec = static_cast<time_t>(now / kNanoseconds);
  out->tv_usec = static_cast<suseconds_t>(now % kNanoseconds / 1000);
  return 0;
}

extern "C" time_t time(time_t *out) noexcept {
  time_t now = static_cast<time_t>(server_wall_ns() / kNanoseconds);
  if (out != nullptr) *out = now;
  return now;
}
