// Console set-up shared by every program.
#pragma once
#include <cstdio>

// Line-buffer standard output even into a file or a pipe, so whoever collects a daemon's
// output sees each line when it is printed and a killed daemon loses none.
inline void line_buffered_console() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
}
