// Decisions of the camera tether: which camera files it takes, what it names them, and how
// long it waits for a busy camera.
#pragma once
#include <cstddef>
#include <cstdint>

// What becomes of a file that the camera reports added, judged by its name alone.
enum class NameVerdict {
  kFetch,     // at least 6 characters, ending in ".jpg" in any case
  kTooShort,  // 5 characters or fewer: status 103
  kNotJpeg,   // any other ending: status 102
};
[[nodiscard]] NameVerdict check_camera_name(const char *name);

// The clock in whole Unix seconds, 64 bits wide on every board.
[[nodiscard]] std::int64_t unix_seconds();

// The per-second counter of picture names, alive for one run of the event loop.
struct PictureClock {
  std::int64_t previous_second = 0;  // 0: no picture yet
  int counter = 0;
};

// The counter for a picture named at `seconds`: one more than the last within the same
// second, 0 in a new one. Only accepted pictures call this, so only they advance it.
[[nodiscard]] int next_picture_counter(PictureClock &clock, std::int64_t seconds);

// Formats "<directory>/<seconds><counter, at least 3 digits>.jpg" into `path`; false when it
// did not fit. Seconds are 64-bit so names stay right after 2038.
bool format_picture_path(char *path, std::size_t size, const char *directory, std::int64_t seconds,
                         int counter);

// The pause before the next ask of a download that the camera answered busy, after `asks`
// asks: 0.5, 1, 2 and 4 seconds, then 0 once the asks are spent (five within 7.5 seconds). A
// camera still writing a large picture to a slow card stays busy for seconds.
[[nodiscard]] unsigned busy_pause_ms(int asks);

// Whether the text of an event that the library has no type for tells of a card put in (the
// PTP driver's "PTP StoreAdded, Param1 00020001.").
[[nodiscard]] bool announces_card(const char *event_text);
