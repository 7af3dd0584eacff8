// Decisions of the camera tether: which camera files it takes and what it names them.
#include "cam_pull_unit.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "log.h"

const EchoForm kProgramEchoForm{/*log_out2_prefixed=*/true, /*log_out_echoes=*/false};

namespace {
constexpr std::size_t kShortestName = 6;
constexpr char kJpegExtension[] = ".jpg";
constexpr std::size_t kExtensionLength = sizeof kJpegExtension - 1;
}  // namespace

static_assert(sizeof(std::time_t) >= 8, "picture names need 64-bit seconds");

std::int64_t unix_seconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

NameVerdict check_camera_name(const char *name) {
  const std::size_t length = std::strlen(name);
  if (length < kShortestName) return NameVerdict::kTooShort;
  char extension[kExtensionLength + 1] = {};
  std::memcpy(extension, name + length - kExtensionLength, kExtensionLength);
  if (strcasecmp(extension, kJpegExtension) != 0) return NameVerdict::kNotJpeg;
  return NameVerdict::kFetch;
}

int next_picture_counter(PictureClock &clock, std::int64_t seconds) {
  clock.counter = seconds == clock.previous_second ? clock.counter + 1 : 0;
  clock.previous_second = seconds;
  return clock.counter;
}

bool format_picture_path(char *path, std::size_t size, const char *directory, std::int64_t seconds,
                         int counter) {
  int length = std::snprintf(path, size, "%s/%lld%03d.jpg", directory,
                             static_cast<long long>(seconds), counter);
  return length >= 0 && static_cast<std::size_t>(length) < size;
}
