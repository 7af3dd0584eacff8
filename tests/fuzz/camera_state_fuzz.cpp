// Fuzz target: cam_pull reading its catch-up state file, and the camera's summary that it takes
// the camera's name from (the same bytes, each the way cam_pull gets it).
#include <algorithm>
#include <cstring>

#include "catch_up.h"
#include "fuzz_support.h"

namespace {

// A field of the state or the camera's name: terminated within its room, no control character
// (each is a word of a line of the state file).
bool clean_field(const char *field, std::size_t room) {
  const std::size_t length = name_length(field, room);
  if (length == room) return false;
  for (std::size_t i = 0; i < length; i++) {
    const auto c = static_cast<unsigned char>(field[i]);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool clean_picture(const PictureId &picture) {
  return clean_field(picture.folder, sizeof picture.folder) &&
         clean_field(picture.name, sizeof picture.name);
}

void check_state(const TetherState &state) {
  require(state.recent_count >= 0 && state.recent_count <= kRecentPictures,
          "the ring holds at most its size");
  require(state.trying == Trying::kNothing || (state.tries >= 1 && state.tries <= kCatchUpTries),
          "tries are counted from 1 to the limit");
  require(clean_field(state.camera.maker, kCameraFieldSize) &&
              clean_field(state.camera.model, kCameraFieldSize) &&
              clean_field(state.camera.serial, kCameraFieldSize),
          "the camera's name fields are whole words");
  bool pictures_clean = clean_picture(state.anchor) && clean_picture(state.newest) &&
                        clean_picture(state.trying_picture);
  for (int i = 0; i < state.recent_count; i++) pictures_clean &= clean_picture(state.recent[i]);
  require(pictures_clean, "every picture's folder and name are whole words");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static MemoryFile file("campull_state");
  file.hold(data, size);
  static TetherState state;
  if (read_state(file.path(), state)) {
    require(state.valid, "a state read is valid");
    check_state(state);
    // What cam_pull writes back reads back as the same state, and writes the same text.
    static char written[kStateTextSize];
    static char again[kStateTextSize];
    static TetherState reread;
    const std::size_t length = format_state(state, written, sizeof written);
    require(length > 0, "a state read fits its file when written back");
    require(parse_state(written, length, reread), "a state written back parses");
    require(format_state(reread, again, sizeof again) == length &&
                std::memcmp(written, again, length) == 0,
            "a state written back reads back the same");
  } else {
    require(!state.valid, "a file that does not parse is no state");
  }

  // The library hands the summary over in its 32 KiB record, zero-terminated.
  static char summary[32 * 1024];
  const std::size_t taken = std::min(size, sizeof summary - 1);
  std::memcpy(summary, data, taken);
  summary[taken] = '\0';
  CameraIdentity camera;
  const bool named = camera_identity_from_summary(summary, camera);
  require(clean_field(camera.maker, kCameraFieldSize) &&
              clean_field(camera.model, kCameraFieldSize) &&
              clean_field(camera.serial, kCameraFieldSize),
          "the camera's name fields are whole words");
  require(named == (camera.maker[0] != '\0' || camera.model[0] != '\0' || camera.serial[0] != '\0'),
          "a camera is named when a field is");
  return 0;
}
