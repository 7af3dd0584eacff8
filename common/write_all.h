// A write of a whole buffer to a descriptor.
#pragma once
#include <cstddef>

// Writes all `length` bytes, going on after short writes and caught signals; false at the
// first error (errno tells it) or a write that wrote nothing.
bool write_all(int fd, const char *data, std::size_t length);
