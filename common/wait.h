// Waits that keep their full length on the monotonic clock, whatever signals arrive.
#pragma once
#include <time.h>

// Every program catches SIGPIPE (console.h), and a caught signal ends a sleep early; these
// waits go on to their deadline instead. The deadline is on the monotonic clock, so setting
// the wall clock (clockset does) neither stretches nor cuts a wait.

// The monotonic clock's time `seconds` from now.
timespec deadline_after(unsigned seconds);
// The monotonic clock's time `milliseconds` from now.
timespec deadline_after_ms(unsigned milliseconds);
// Milliseconds from `time` to `deadline`, 0 once it has passed; rounded up, so a wait on the
// result never ends before the deadline.
int milliseconds_between(const timespec &time, const timespec &deadline);
// Milliseconds left until `deadline`, as milliseconds_between counts them from now.
int milliseconds_until(const timespec &deadline);
// Returns once `deadline` has passed.
void wait_until(const timespec &deadline);
// Returns after `seconds` seconds.
void wait_seconds(unsigned seconds);
// Returns after `milliseconds` milliseconds.
void wait_milliseconds(unsigned milliseconds);
