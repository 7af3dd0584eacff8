/*
 * Hands a buffer to write piece by piece, advancing past what each call took until nothing is
 * left.
 */
#include "write_all.h"

#include <unistd.h>

#include <cerrno>

bool write_all(int fd, const char *data, std::size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}
