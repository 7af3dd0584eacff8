// Writes a real JPEG of a chosen size, for tests whose programs read the picture's header.
// Usage: make_jpeg <width> <height> <output file>
#include <cstdio>
#include <cstdlib>

#include "jpeg_file.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <width> <height> <output file>\n", argv[0]);
    return 2;
  }
  const int width = std::atoi(argv[1]);
  const int height = std::atoi(argv[2]);
  if (width <= 0 || height <= 0 || width > 65500 || height > 65500) {
    std::fprintf(stderr, "%s: bad size %sx%s\n", argv[0], argv[1], argv[2]);
    return 2;
  }
  FILE *out = std::fopen(argv[3], "wb");
  if (out == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  write_test_jpeg(out, width, height);
  return std::fclose(out) == 0 ? 0 : 1;
}
