// The waits every daemon makes: to a deadline on the monotonic clock, whatever signals come.
#include "wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <climits>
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

TEST(Wait, MillisecondsLeftCountFromNowAndEndAtZero) {
  const timespec now = monotonic_now();
  EXPECT_EQ(milliseconds_until(now), 0);
  const int left = milliseconds_until(deadline_after(20));
  EXPECT_GT(left, 19000);
  EXPECT_LE(left, 20000);
}

TEST(Wait, MillisecondsBetweenTwoTimesRoundUpSoAWaitNeverEndsEarly) {
  struct Case {
    timespec time, deadline;
    int milliseconds;
  };
  const Case cases[] = {
      {{7, 0}, {7, 1}, 1},                     // a nanosecond left is a whole millisecond
      {{7, 0}, {7, 1000000}, 1},               // exactly one
      {{7, 0}, {7, 1000001}, 2},               // just over one
      {{6, 999999999}, {7, 0}, 1},             // across a second
      {{6, 500000000}, {8, 250000000}, 1750},  // the nanoseconds borrow from the seconds
      {{7, 5}, {7, 5}, 0},                     // reached
      {{8, 0}, {7, 999999999}, 0},             // passed
      {{0, 0}, {3000000, 0}, INT_MAX},         // beyond an int's milliseconds
  };
  for (const Case &c : cases) {
    EXPECT_EQ(milliseconds_between(c.time, c.deadline), c.milliseconds)
        << c.time.tv_sec << "." << c.time.tv_nsec << " to " << c.deadline.tv_sec << "."
        << c.deadline.tv_nsec;
  }
}

TEST(Wait, MillisecondDeadlinesCarryIntoSecondsAndHoldThroughSignals) {
  // 1999 ms ahead makes a nanosecond field that must carry into the seconds.
  const timespec deadline = deadline_after_ms(1999);
  EXPECT_GE(deadline.tv_nsec, 0);
  EXPECT_LT(deadline.tv_nsec, 1000000000L);
  const int left = milliseconds_until(deadline);
  // A carry lost or made twice would be a second off; the room below is for a loaded
  // emulator between the two calls.
  EXPECT_GT(left, 1500);
  EXPECT_LE(left, 1999);

  SignalStream signals;
  const timespec after = plus_ms(monotonic_now(), 150);
  wait_milliseconds(150);
  EXPECT_TRUE(not_before(monotonic_now(), after));
}

}  // namespace
