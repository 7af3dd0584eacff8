// Fuzz target: main reading a picture's JPEG header, from a file that holds the input.
#include <cstring>

#include "fuzz_support.h"
#include "watcher.h"

namespace {

// Whether the input holds a start-of-frame segment (the markers 0xC0 to 0xCF but for 0xC4,
// 0xC8 and 0xCC) that gives this size: the header's size is the picture's own, read from it.
bool has_frame_of_size(const std::uint8_t *data, std::size_t size, int width, int height) {
  for (std::size_t i = 0; i + 9 <= size; i++) {
    const std::uint8_t marker = data[i + 1];
    if (data[i] != 0xFF || (marker & 0xF0) != 0xC0) continue;
    if (marker == 0xC4 || marker == 0xC8 || marker == 0xCC) continue;
    const int frame_height = data[i + 5] << 8 | data[i + 6];
    const int frame_width = data[i + 7] << 8 | data[i + 8];
    if (frame_width == width && frame_height == height) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static MemoryFile picture("1700000000000.jpg");
  picture.hold(data, size);

  int width = 0;
  int height = 0;
  const HeaderResult result = read_picture_size(picture.path(), &width, &height);
  // The file is there every time: a picture that cannot be opened now has lost a descriptor
  // or stream to an earlier, broken one.
  require(result != HeaderResult::kCannotOpen, "every picture opens");

  // The reader keeps nothing of one picture for the next (its stdio buffer is shared, a
  // broken header leaves through a jump): the same picture read again gives the same.
  int again_width = 0;
  int again_height = 0;
  require(read_picture_size(picture.path(), &again_width, &again_height) == result,
          "a picture read again gives the same result");
  if (result != HeaderResult::kRead) return 0;
  require(again_width == width && again_height == height,
          "a picture read again gives the same size");

  // main logs the size and hands the scale picked by the width to photo_worker.
  require(has_frame_of_size(data, size, width, height), "the size is the picture's frame's");
  const char *scale = scale_for_width(width);
  require(std::strcmp(scale, "1/1") == 0 || std::strcmp(scale, "1/2") == 0 ||
              std::strcmp(scale, "1/3") == 0 || std::strcmp(scale, "1/4") == 0,
          "the scale is one that photo_worker takes");
  return 0;
}
