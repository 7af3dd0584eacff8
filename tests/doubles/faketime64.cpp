// LD_PRELOAD stand-in for libfaketime on a board whose C library keeps a 32-bit time_t. The
// box is built with 64-bit times, so there it reads the clock through the C library's 64-bit
// entry points (__time64, __gettimeofday64, __clock_gettime64), which that board's
// libfaketime does not wrap. Nor can the board's libfaketime join a process tree of the host's
// programs: it shares its clock through a semaphore named in FAKETIME_SHARED, and it waits
// for ever on one that the host's libfaketime made (the 64-bit and the 32-bit C library lay a
// semaphore out differently). This library gives the board's programs the clock that
// libfaketime gives the other boards, for the FAKETIME forms the tests use:
//   "@YYYY-MM-DD hh:mm:ss[ xRATE]"           the clock starts at that local time
//   "+SECONDS[ xRATE]", "-SECONDS[ xRATE]"   the clock is that far off
// and from there runs RATE times as fast as the real one (1 unless given), sleep(),
// clock_nanosleep() and the time-outs of poll() and ppoll() as much shorter. The monotonic
// clock runs RATE times as fast too, from its real value at the program's start, so that a
// wait to a deadline on it ends when the fake clock says. As with libfaketime,
// FAKETIME_DONT_RESET=1 lets every program started below carry on the clock of the first instead of
// starting it again; FAKETIME64_START_NS may name that first moment (real nanoseconds since 1970),
// for a tree whose first program is a host one, which only the host's libfaketime follows. Only the
// wall and monotonic clocks are faked, and only through the 64-bit entry points: the board's own
// libraries read the old 32-bit ones, which could not hold the tests' 2040 anyway.
#include <dlfcn.h>
#include <poll.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#if __TIMESIZE != 32
#error "only a C library with a 32-bit time_t has separate 64-bit time functions"
#endif

namespace {

// The real moment (ns) the first program of the tree started its clock, as decimal text.
constexpr char kStartVariable[] = "FAKETIME64_START_NS";
constexpr std::int64_t kNanoseconds = 1000000000;

using ClockGettime = int (*)(clockid_t, struct timespec *);
using ClockNanosleep = int (*)(clockid_t, int, const struct timespec *, struct timespec *);
using Poll = int (*)(struct pollfd *, nfds_t, int);
// The 32-bit time_t's timespec, which the old entry points take.
struct Timespec32 {
  std::int32_t tv_sec;
  std::int32_t tv_nsec;
};
using Ppoll32 = int (*)(struct pollfd *, nfds_t, const Timespec32 *, const sigset_t *);

struct FakeClock {
  bool active = false;
  std::int64_t real_start = 0;       // ns
  std::int64_t fake_start = 0;       // ns
  std::int64_t monotonic_start = 0;  // real ns of the monotonic clock, where its fake starts
  double rate = 1.0;
};

// The C library's own clock; a library without it is no 32-bit board's of ours.
ClockGettime real_clock_gettime() {
  static ClockGettime real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "__clock_gettime64"));
  if (real == nullptr) {
    static const char kMissing[] = "faketime64: the C library has no __clock_gettime64\n";
    ssize_t ignored = write(STDERR_FILENO, kMissing, sizeof kMissing - 1);
    static_cast<void>(ignored);
    std::abort();
  }
  return real;
}

// Either is looked up when first needed; the C library of every board has them.
ClockNanosleep real_clock_nanosleep() {
  static ClockNanosleep real =
      reinterpret_cast<ClockNanosleep>(dlsym(RTLD_NEXT, "__clock_nanosleep_time64"));
  return real;
}

Poll real_poll() {
  static Poll real = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
  return real;
}

Ppoll32 real_ppoll32() {
  static Ppoll32 real = reinterpret_cast<Ppoll32>(dlsym(RTLD_NEXT, "ppoll"));
  return real;
}

std::int64_t real_now(clockid_t id = CLOCK_REALTIME) {
  struct timespec now {};
  real_clock_gettime()(id, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNanoseconds + now.tv_nsec;
}

struct timespec to_timespec(std::int64_t ns) {
  return {static_cast<time_t>(ns / kNanoseconds), static_cast<long>(ns % kNanoseconds)};
}

std::int64_t to_ns(const struct timespec &time) {
  return static_cast<std::int64_t>(time.tv_sec) * kNanoseconds + time.tv_nsec;
}

// The fake clock's start (ns) from the front of FAKETIME, or false for a form not covered.
bool parse_start(const char *text, std::int64_t real_start, std::int64_t *fake_start,
                 const char **rest) {
  if (text[0] == '@') {
    struct tm local {};
    int used = 0;
    if (std::sscanf(text + 1, "%d-%d-%d %d:%d:%d%n", &local.tm_year, &local.tm_mon, &local.tm_mday,
                    &local.tm_hour, &local.tm_min, &local.tm_sec, &used) != 6) {
      return false;
    }
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    *fake_start = static_cast<std::int64_t>(mktime(&local)) * kNanoseconds;
    *rest = text + 1 + used;
    return true;
  }
  if (text[0] == '+' || text[0] == '-') {
    char *end = nullptr;
    long long seconds = std::strtoll(text, &end, 10);
    *fake_start = real_start + static_cast<std::int64_t>(seconds) * kNanoseconds;
    *rest = end;
    return true;
  }
  return false;
}

FakeClock read_fake_clock() {
  FakeClock clock;
  const char *text = std::getenv("FAKETIME");
  if (text == nullptr) return clock;
  bool carry_on = std::getenv("FAKETIME_DONT_RESET") != nullptr;
  const char *inherited = carry_on ? std::getenv(kStartVariable) : nullptr;
  clock.real_start = inherited ? std::strtoll(inherited, nullptr, 10) : real_now();
  clock.monotonic_start = real_now(CLOCK_MONOTONIC);
  const char *rest = nullptr;
  if (!parse_start(text, clock.real_start, &clock.fake_start, &rest)) return clock;
  while (*rest == ' ') ++rest;
  if (*rest == 'x') clock.rate = std::strtod(rest + 1, nullptr);
  if (!(clock.rate > 0)) return clock;
  clock.active = true;
  if (carry_on && inherited == nullptr) {
    char start[32];
    std::snprintf(start, sizeof start, "%" PRId64, clock.real_start);
    setenv(kStartVariable, start, 0);
  }
  return clock;
}

const FakeClock &fake_clock() {
  static const FakeClock clock = read_fake_clock();
  return clock;
}

std::int64_t fake_now() {
  const FakeClock &clock = fake_clock();
  std::int64_t now = real_now();
  if (!clock.active) return now;
  return clock.fake_start + static_cast<std::int64_t>((now - clock.real_start) * clock.rate);
}

bool is_monotonic(clockid_t id) {
  return id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_COARSE;
}

std::int64_t fake_monotonic_now() {
  const FakeClock &clock = fake_clock();
  std::int64_t now = real_now(CLOCK_MONOTONIC);
  if (!clock.active) return now;
  return clock.monotonic_start +
         static_cast<std::int64_t>((now - clock.monotonic_start) * clock.rate);
}

std::int64_t real_length(std::int64_t fake_ns) {
  return static_cast<std::int64_t>(fake_ns / fake_clock().rate);
}

// The clock starts with the program, as libfaketime's does.
__attribute__((constructor)) void start_clock() {
  fake_clock();
}

}  // namespace

// Defined under the box's 64-bit time_t, these three are the C library's __clock_gettime64,
// __gettimeofday64 and __time64.
extern "C" int clock_gettime(clockid_t id, struct timespec *out) noexcept {
  if (is_monotonic(id)) {
    *out = to_timespec(fake_monotonic_now());
    return 0;
  }
  if (id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE) return real_clock_gettime()(id, out);
  *out = to_timespec(fake_now());
  return 0;
}

// The C library's __clock_nanosleep_time64. A relative wait is shortened by the rate; an
// absolute one waits until the fake clock reaches the deadline. Either ends early, with
// EINTR, when a caught signal arrives, as the real one does.
extern "C" int clock_nanosleep(clockid_t id, int flags, const struct timespec *request,
                               struct timespec *left) noexcept {
  bool faked = is_monotonic(id) || id == CLOCK_REALTIME;
  if (!fake_clock().active || !faked) return real_clock_nanosleep()(id, flags, request, left);
  if ((flags & TIMER_ABSTIME) == 0) {
    struct timespec wait = to_timespec(real_length(to_ns(*request)));
    int result = real_clock_nanosleep()(CLOCK_MONOTONIC, 0, &wait, left);
    if (result == EINTR && left != nullptr) {
      *left = to_timespec(static_cast<std::int64_t>(to_ns(*left) * fake_clock().rate));
    }
    return result;
  }
  for (;;) {
    std::int64_t now = is_monotonic(id) ? fake_monotonic_now() : fake_now();
    std::int64_t remaining = to_ns(*request) - now;
    if (remaining <= 0) return 0;
    // At least a nanosecond, so that rounding never turns the wait into a spin.
    std::int64_t real = real_length(remaining);
    struct timespec wait = to_timespec(real > 0 ? real : 1);
    int result = real_clock_nanosleep()(CLOCK_MONOTONIC, 0, &wait, nullptr);
    if (result != 0) return result;
  }
}

extern "C" int poll(struct pollfd *fds, nfds_t count, int timeout_ms) {
  if (fake_clock().active && timeout_ms > 0) {
    double real_ms = timeout_ms / fake_clock().rate;
    timeout_ms = real_ms < 1 ? 1 : static_cast<int>(real_ms + 0.999999);
  }
  return real_poll()(fds, count, timeout_ms);
}

// The C library's ppoll of 32-bit times, which the camera's USB stand-in waits in (it keeps
// the board libraries' 32-bit time_t): its time-out is shortened by the rate, to the
// nanosecond.
extern "C" int ppoll_time32(struct pollfd *fds, nfds_t count, const Timespec32 *timeout,
                            const sigset_t *mask) __asm__("ppoll");
extern "C" int ppoll_time32(struct pollfd *fds, nfds_t count, const Timespec32 *timeout,
                            const sigset_t *mask) {
  if (!fake_clock().active || timeout == nullptr) return real_ppoll32()(fds, count, timeout, mask);
  std::int64_t wanted = std::int64_t{timeout->tv_sec} * kNanoseconds + timeout->tv_nsec;
  std::int64_t real = real_length(wanted);
  if (wanted > 0 && real <= 0) real = 1;  // a wait that was asked for never turns into a spin
  Timespec32 wait{static_cast<std::int32_t>(real / kNanoseconds),
                  static_cast<std::int32_t>(real % kNanoseconds)};
  return real_ppoll32()(fds, count, &wait, mask);
}

extern "C" int gettimeofday(struct timeval *out, void *) noexcept {
  std::int64_t now = fake_now();
  out->tv_sec = static_cast<time_t>(now / kNanoseconds);
  out->tv_usec = static_cast<suseconds_t>(now % kNanoseconds / 1000);
  return 0;
}

extern "C" time_t time(time_t *out) noexcept {
  time_t now = static_cast<time_t>(fake_now() / kNanoseconds);
  if (out != nullptr) *out = now;
  return now;
}

// One entry point for either time_t; the box's daemons sleep only through it.
extern "C" unsigned int sleep(unsigned int seconds) {
  double rate = fake_clock().active ? fake_clock().rate : 1.0;
  auto real = static_cast<std::int64_t>(seconds * (kNanoseconds / rate));
  struct timespec wait = {static_cast<time_t>(real / kNanoseconds),
                          static_cast<long>(real % kNanoseconds)};
  struct timespec left {};
  if (nanosleep(&wait, &left) == 0 || errno != EINTR) return 0;
  double unslept = (static_cast<double>(left.tv_sec) + left.tv_nsec / 1e9) * rate;
  return static_cast<unsigned int>(unslept + 0.999999);
}
