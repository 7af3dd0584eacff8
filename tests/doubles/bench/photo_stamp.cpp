// Stand-in for photo_worker that notes when it ran: it reads CLOCK_MONOTONIC first thing, then
// appends one line to /rec/photo_stamp.rec in a single write (so concurrent runs never mix):
//   "<monotonic ns> <pid> <picture size or -1> <picture tag or -> <picture name>\n"
// Called as photo_worker is: SCALE PICTURE THUMBNAIL_DIR NAME ORIGIN_DIR. The tag is the text
// after "picture-id=" in the picture's first bytes (a JPEG comment the test puts there), so a
// picture can be told apart even when a later one has taken over its name.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr char kRecord[] = "/rec/photo_stamp.rec";
constexpr char kTagKey[] = "picture-id=";
constexpr std::size_t kHeadSize = 256;
constexpr std::size_t kTagSize = 32;
constexpr std::size_t kLineSize = 1024;

// Reads the picture's size and tag; -1 and "-" when it cannot be read or has no tag.
void look_at(const char *path, long long *size, char *tag) {
  *size = -1;
  std::snprintf(tag, kTagSize, "-");
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0) *size = static_cast<long long>(st.st_size);
  char head[kHeadSize + 1] = {};
  const ssize_t got = pread(fd, head, kHeadSize, 0);
  close(fd);
  if (got <= 0) return;
  const void *key = memmem(head, static_cast<std::size_t>(got), kTagKey, sizeof kTagKey - 1);
  if (key == nullptr) return;
  const char *value = static_cast<const char *>(key) + sizeof kTagKey - 1;
  const std::size_t left = static_cast<std::size_t>(head + got - value);
  std::size_t length = 0;
  while (length < left && length + 1 < kTagSize && value[length] > ' ' && value[length] < 127) {
    length++;
  }
  if (length > 0) std::snprintf(tag, kTagSize, "%.*s", static_cast<int>(length), value);
}

}  // namespace

int main(int argc, char **argv) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  long long size = -1;
  char tag[kTagSize];
  look_at(argc > 2 ? argv[2] : "", &size, tag);
  char line[kLineSize];
  const int length = std::snprintf(line, sizeof line, "%lld %d %lld %s %s\n", ns,
                                   static_cast<int>(getpid()), size, tag, argc > 4 ? argv[4] : "-");
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof line) return 125;
  const int fd = open(kRecord, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, line, static_cast<std::size_t>(length)) != length) {
    std::perror(kRecord);
    return 125;
  }
  close(fd);
  return 0;
}
