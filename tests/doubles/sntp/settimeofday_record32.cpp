// The old settimeofday of a 32-bit board's C library, with its 32-bit time_t (this source is
// built without _TIME_BITS=64), for programs built without 64-bit times. Where time_t is
// 64 bits anyway there is only one settimeofday, in settimeofday_record.cpp.
#include <sys/time.h>

#include "settimeofday_record.h"

#if __TIMESIZE == 32
extern "C" int settimeofday(const struct timeval *tv, const struct timezone *tz) noexcept {
  record_settimeofday(tv != nullptr, tv ? static_cast<long long>(tv->tv_sec) : 0,
                      tv ? static_cast<long long>(tv->tv_usec) : 0, tz != nullptr);
  return 0;
}
#endif
