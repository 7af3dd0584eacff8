// Fuzz target: cam_pull judging the name of a file that the camera reports added.
#include <gphoto2/gphoto2-camera.h>

#include <algorithm>
#include <cstring>

#include "cam_pull_unit.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The library hands the name over in its fixed field, zero-terminated.
  CameraFilePath path;
  std::memset(&path, 0, sizeof path);
  std::memcpy(path.name, data, std::min(size, sizeof path.name - 1));
  const NameVerdict verdict = check_camera_name(path.name);

  // cam_pull downloads exactly the names of 6 characters or more that end in ".jpg" in any
  // case, and gives a short name status 103 before it looks at the ending.
  const std::size_t length = name_length(path.name, sizeof path.name);
  NameVerdict expected = NameVerdict::kNotJpeg;
  if (length <= 5) {
    expected = NameVerdict::kTooShort;
  } else if (ends_in(path.name, length, ".jpg")) {
    expected = NameVerdict::kFetch;
  }
  require(verdict == expected, "the verdict follows the name's length and ending");
  return 0;
}
