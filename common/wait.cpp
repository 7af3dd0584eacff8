// Waits to a deadline on the monotonic clock, carried on after every caught signal.
#include "wait.h"

#include <cerrno>
#include <climits>

namespace {

constexpr long kNanoseconds = 1000000000L;

timespec now() {
  timespec time{};
  clock_gettime(CLOCK_MONOTONIC, &time);
  return time;
}

// A time equal to the deadline already counts as passed.
bool passed(const timespec &deadline, const timespec &time) {
  return time.tv_sec > deadline.tv_sec ||
         (time.tv_sec == deadline.tv_sec && time.tv_nsec >= deadline.tv_nsec);
}

}  // namespace

timespec deadline_after(unsigned seconds) {
  timespec deadline = now();
  deadline.tv_sec += static_cast<time_t>(seconds);
  return deadline;
}

timespec deadline_after_ms(unsigned milliseconds) {
  timespec deadline = now();
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  // Both parts are below one second, so one carry is enough: 1500 ms added to 10.7 s gives 11 s
  // and 1200000000 ns, which becomes 12.2 s.
  if (deadline.tv_nsec >= kNanoseconds) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= kNanoseconds;
  }
  return deadline;
}

int milliseconds_until(const timespec &deadline) {
  return milliseconds_between(now(), deadline);
}

int milliseconds_between(const timespec &time, const timespec &deadline) {
  if (passed(deadline, time)) return 0;
  long long left_ns = static_cast<long long>(deadline.tv_sec - time.tv_sec) * kNanoseconds +
                      (deadline.tv_nsec - time.tv_nsec);
  // Rounds up: 1 ns left gives 1 ms, 1000001 ns gives 2.
  long long left_ms = (left_ns + 999999) / 1000000;
  return left_ms > INT_MAX ? INT_MAX : static_cast<int>(left_ms);
}

void wait_until(const timespec &deadline) {
  for (;;) {
    // The error comes back as the result, not in errno. The deadline is absolute, so the call can
    // be repeated after a signal unchanged.
    int result = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
    if (result == 0) return;
    if (result == EINTR) continue;
    break;
  }
  // A clock_nanosleep that refuses the absolute form (some preloaded clock libraries do)
  // still gets its full wait, slept in relative steps to the same deadline.
  for (;;) {
    timespec time = now();
    if (passed(deadline, time)) return;
    timespec left{deadline.tv_sec - time.tv_sec, deadline.tv_nsec - time.tv_nsec};
    // Borrows a second, since nanosleep refuses negative nanoseconds: from 1.9 s to 3.2 s, 2 s and
    // -0.7 s become 1 s and 0.3 s.
    if (left.tv_nsec < 0) {
      left.tv_sec -= 1;
      left.tv_nsec += kNanoseconds;
    }
    // An early return needs no check, because the next pass reads the clock again and sleeps only
    // what remains.
    nanosleep(&left, nullptr);
  }
}

void wait_seconds(unsigned seconds) {
  wait_until(deadline_after(seconds));
}

void wait_milliseconds(unsigned milliseconds) {
  wait_until(deadline_after_ms(milliseconds));
}
