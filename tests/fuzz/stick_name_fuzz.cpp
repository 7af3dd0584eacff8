// Fuzz target: stick_load choosing the program files of a stick's install folder by the
// listing's type and name; the input's first byte is the type, the rest the name.
#include <dirent.h>

#include <algorithm>
#include <cstring>

#include "fuzz_support.h"
#include "stick_load_unit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  // The listing hands each entry over with its name zero-terminated in the fixed field.
  dirent entry;
  std::memset(&entry, 0, sizeof entry);
  entry.d_type = data[0];
  std::memcpy(entry.d_name, data + 1, std::min(size - 1, sizeof entry.d_name - 1));
  // As the walk of the install folder decides on an entry.
  const bool taken = has_type_bit(entry.d_type) && is_program_file_name(entry.d_name);

  // Staged are the entries whose type has the bit of value 8 (regular file, link, socket)
  // and whose name has 6 characters or more and ends in ".brv" in any case.
  const std::size_t length = name_length(entry.d_name, sizeof entry.d_name);
  const bool expected =
      (entry.d_type & 8) != 0 && length >= 6 && ends_in(entry.d_name, length, ".brv");
  require(taken == expected, "an entry is staged by its type bit, name length and ending");
  return 0;
}
