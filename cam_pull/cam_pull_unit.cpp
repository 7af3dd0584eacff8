// Decisions of the camera tether: which camera files it takes, what it names them, and how
// long it waits for a busy camera.
#include "cam_pull_unit.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "log.h"

// Works on names, seconds and counters alone, without touching the camera: a name is judged by
// length and then by ending, a path is built from a second and a counter, and a busy answer
// becomes a pause. The one piece of changing state is the PictureClock, which the caller owns and
// passes in, so the counter goes on from whatever that clock held.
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
  // The length check above keeps this start inside the name: for "a1.jpg", 6 characters, the copy
  // starts at index 2.
  std::memcpy(extension, name + length - kExtensionLength, kExtensionLength);
  if (strcasecmp(extension, kJpegExtension) != 0) return NameVerdict::kNotJpeg;
  return NameVerdict::kFetch;
}

int next_picture_counter(PictureClock &clock, std::int64_t seconds) {
  // Three pictures in second 100 get 0, 1 and 2, and the next in 101 gets 0 again.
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

unsigned busy_pause_ms(int asks) {
  constexpr unsigned kPausesMs[] = {500, 1000, 2000, 4000};
  constexpr int kPauses = sizeof kPausesMs / sizeof kPausesMs[0];
  return asks >= 1 && asks <= kPauses ? kPausesMs[asks - 1] : 0;
}

bool announces_card(const char *event_text) {
  static constexpr char kStoreAdded[] = "PTP StoreAdded";
  return event_text != nullptr &&
         std::strncmp(event_text, kStoreAdded, sizeof kStoreAdded - 1) == 0;
}
