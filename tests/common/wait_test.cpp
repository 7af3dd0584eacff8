// The waits every daemon makes: to a deadline on the monotonic clock, whatever signals come.
#include "wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <cstring>

#include "console.h"

namespace {

timespec monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

timespec plus_ms(timespec time, long ms) {
  time.tv_nsec += ms * 1000000L;
  time.tv_sec += time.tv_nsec / 1000000000L;
  time.tv_nsec %= 1000000000L;
  return time;
}

bool not_before(const timespec &time, const timespec &deadline) {
  return time.tv_sec > deadline.tv_sec ||
         (time.tv_sec == deadline.tv_sec && time.tv_nsec >= deadline.tv_nsec);
}

// SIGPIPE as the programs catch it, raised every millisecond by an interval timer.
class SignalStream {
 public:
  SignalStream() {
    set_up_console();
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = raise_pipe;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &previous_);
    itimerval every_ms{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every_ms, nullptr);
  }
  ~SignalStream() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
  }
  static void raise_pipe(int) { raise(SIGPIPE); }

 private:
  struct sigaction previous_;
};

TEST(Wait, ReachesItsDeadlineThroughAStreamOfCaughtSignals) {
  SignalStream signals;
  const timespec deadline = plus_ms(monotonic_now(), 200);
  wait_until(deadline);
  EXPECT_TRUE(not_before(monotonic_now(), deadline));
}

TEST(Wait, MillisecondsLeftRoundUpAndEndAtZero) {
  const timespec now = monotonic_now();
  EXPECT_EQ(milliseconds_until(now), 0);
  const int left = milliseconds_until(deadline_after(20));
  EXPECT_GT(left, 19000);
  EXPECT_LE(left, 20000);
  // A wait on the rounded figure never ends before the deadline.
  const timespec soon = plus_ms(monotonic_now(), 1);
  EXPECT_GE(milliseconds_until(soon), 1);
}

TEST(Wait, MillisecondDeadlinesCarryIntoSecondsAndHoldThroughSignals) {
  // 1999 ms ahead makes a nanosecond field that must carry into the seconds.
  const timespec deadline = deadline_after_ms(1999);
  EXPECT_GE(deadline.tv_nsec, 0);
  EXPECT_LT(deadline.tv_nsec, 1000000000L);
  const int left = milliseconds_until(deadline);
  EXPECT_GT(left, 1900);
  EXPECT_LE(left, 1999);

  SignalStream signals;
  const timespec after = plus_ms(monotonic_now(), 150);
  wait_milliseconds(150);
  EXPECT_TRUE(not_before(monotonic_now(), after));
}

}  // namespace
