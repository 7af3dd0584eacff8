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
  if (result == HeaderResult::kRead) require(scale_for_width(width) != nullptr, "a scale");
  return 0;
}
