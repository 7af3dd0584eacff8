// The age decision of age_purge: which argument names a picture old enough to delete.
#pragma once
#include <cstddef>

// Pictures whose name time lies more than this many seconds back are deleted.
inline constexpr long long kAgeLimitSeconds = 604800;
// Arguments outside these lengths (bytes, both included) are left alone.
inline constexpr std::size_t kMinArgumentLength = 8;
inline constexpr std::size_t kMaxArgumentLength = 510;
// A picture name ends in a three-digit counter and ".jpg"; the name time stands before them.
inline constexpr std::size_t kExtensionLength = 4;
inline constexpr std::size_t kCounterAndExtensionLength = 7;
// The work buffer that holds the texts cut from the argument.
inline constexpr std::size_t kWorkBufferSize = 512;

// Where the decision on one argument stopped.
enum class AgeVerdict {
  kBadLength,   // shorter than 8 or longer than 510 bytes
  kNotPicture,  // the last four characters are not ".jpg" in any case
  kYoung,       // a picture whose name time is at or after the limit: kept
  kOld,         // a picture whose name time is before the limit: deleted
};

// Reads the name time at the very start of `text` the way the C library reads a decimal
// number (leading white space and a sign accepted); 0 when no number stands there. Times are
// 64-bit so that the decision keeps working past 2038.
[[nodiscard]] long long read_name_time(const char *text);

// The limit time for the current time `now`: a name time below it is old.
[[nodiscard]] constexpr long long age_limit(long long now) {
  return now - kAgeLimitSeconds;
}

// Decides on one argument at the current time `now` (seconds since the epoch).
[[nodiscard]] AgeVerdict age_verdict(const char *argument, long long now);
