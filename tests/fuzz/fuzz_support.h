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
