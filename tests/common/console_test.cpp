// The console set-up every program makes first: a console that nobody reads any more.
#include "console.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The write to a pipe whose reader has ended fails instead of ending the process, and
// SIGPIPE is caught, not ignored: exec gives the programs started from here the default.
TEST(Console, AWriteThatNobodyReadsFailsAndTheProgramGoesOn) {
  set_up_console();
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  errno = 0;
  EXPECT_EQ(write(ends[1], "lost\n", 5), -1);
  EXPECT_EQ(errno, EPIPE);
  close(ends[1]);

  struct sigaction current;
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_NE(current.sa_handler, SIG_IGN);
  EXPECT_NE(current.sa_handler, SIG_DFL);
}

}  // namespace
