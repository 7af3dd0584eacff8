// Fuzz target: main reading a picture's JPEG header, from a file that holds the input.
#include "fuzz_support.h"
#include "watcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static MemoryFile picture("1700000000000.jpg");
  picture.hold(data, size);

  int width = 0;
  int height = 0;
  const HeaderResult result = read_picture_size(picture.path(), &width, &height);
  // The file is there every time: a picture that cannot be opened now has lost a descriptor
  // or stream to an earlier, broken one.
  require(result != HeaderResult::kCannotOpen, "every picture opens");
  if (result == HeaderResult::kRead) {
    // main logs the size and picks the scale by the width.
    require(width > 0 && height > 0, "a header read gives the picture's size");
    static_cast<void>(scale_for_width(width));
  }
  return 0;
}
