// The recorder of settimeofday, shared by its entry points for each width of time_t.
#pragma once

// Appends "<seconds> <microseconds> <zone>\n" to /rec/settimeofday.rec; the library exports
// only the entry points.
__attribute__((visibility("hidden"))) void record_settimeofday(bool time_given,
                                                               long long seconds,
                                                               long long microseconds,
                                                               bool zone_given);
