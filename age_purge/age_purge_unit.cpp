// The age decision of age_purge, apart from printing and deleting.
#include "age_purge_unit.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

long long read_name_time(const char *text) {
  // strtoll follows the same decimal rules as scanf's "%d" but is defined for every input:
  // a number too large for 64 bits is clamped instead of being undefined.
  char *end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  return end == text ? 0 : value;
}

AgeVerdict age_verdict(const char *argument, long long now) {
  std::size_t length = std::strlen(argument);
  if (length < kMinArgumentLength || length > kMaxArgumentLength) return AgeVerdict::kBadLength;
  if (strcasecmp(argument + length - kExtensionLength, ".jpg") != 0) {
    return AgeVerdict::kNotPicture;
  }
  char name_time_text[kWorkBufferSize] = {};
  std::memcpy(name_time_text, argument, length - kCounterAndExtensionLength);
  if (read_name_time(name_time_text) >= age_limit(now)) return AgeVerdict::kYoung;
  return AgeVerdict::kOld;
}
