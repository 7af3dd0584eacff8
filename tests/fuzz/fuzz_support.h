// What the fuzz targets share: the input as a file, and the check of an invariant.
#pragma once
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Ends the run as a crash, so that libFuzzer keeps the input, when something the program
// relies on does not hold. The line goes where the sanitizers report, which stays open when
// the run closes the programs' own standard output and error.
inline void require(bool holds, const char *what) {
  if (holds) return;
  char line[256];
  std::snprintf(line, sizeof line, "invariant broken: %s", what);
  __sanitizer_report_error_summary(line);
  std::abort();
}

// The verdicts of the name checks, made here by hand rather than by the library calls the
// programs use: a name's length up to its zero byte, and its ending compared letter by letter
// with ASCII case folded.
inline std::size_t name_length(const char *name, std::size_t room) {
  std::size_t length = 0;
  while (length < room && name[length] != '\0') length++;
  return length;
}

inline char folded(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the `length` characters of `name` end in `ending` (lower case, 4 characters).
inline bool ends_in(const char *name, std::size_t length, const char (&ending)[5]) {
  if (length < 4) return false;
  for (std::size_t i = 0; i < 4; i++) {
    if (folded(name[length - 4 + i]) != ending[i]) return false;
  }
  return true;
}

// A file in memory, reached by path through /proc/self/fd: the code under test opens and
// reads it as it would the box's own file, and nothing of the fuzzer's input lands on a disk.
class MemoryFile {
 public:
  explicit MemoryFile(const char *name) : fd_(memfd_create(name, MFD_CLOEXEC)) {
    require(fd_ >= 0, "memfd_create gives a memory file");
    std::snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
  }
  MemoryFile(const MemoryFile &) = delete;
  MemoryFile &operator=(const MemoryFile &) = delete;

  // Replaces the whole content with `size` bytes of `data`.
  void hold(const std::uint8_t *data, std::size_t size) {
    require(ftruncate(fd_, 0) == 0, "the memory file empties");
    std::size_t done = 0;
    while (done < size) {
      const ssize_t written = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      require(written > 0, "the memory file takes the input");
      done += static_cast<std::size_t>(written);
    }
  }
  const char *path() const { return path_; }

 private:
  int fd_;
  char path_[32];
};
