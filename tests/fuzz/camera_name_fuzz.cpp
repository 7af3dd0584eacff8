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
  // The sanitizers are the check: the name's ending is read from its length.
  static_cast<void>(check_camera_name(path.name));
  return 0;
}
