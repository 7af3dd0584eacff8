// Console set-up shared by every program.
#pragma once
#include <signal.h>

#include <cstdio>
#include <cstring>

inline void console_write_failed(int) {}

// Called first by every program's main.
//
// Line-buffers standard output even into a file or a pipe, so whoever collects a daemon's
// output sees each line when it is printed and a killed daemon loses none.
//
// A console that nobody reads any more (a pipe whose reader has ended) must not end the
// program: the write fails with EPIPE and the line is lost, while the logs and status files
// still get every message. SIGPIPE is caught by a handler that does nothing rather than
// ignored, because exec resets a caught signal to its default but keeps an ignored one
// ignored: every program the box starts begins with SIGPIPE at its default, as from a shell.
inline void set_up_console() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = console_write_failed;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}
