// LD_PRELOAD stand-in for rename(): while /rec/kill_at_move exists, the next rename into the
// inbox (/ramfs/pic_data/) ends the process by SIGKILL, as a kill from outside that lands
// there would. The flag file says where: "before" the rename or "after" it. The flag is
// removed first, so the run after the kill moves its pictures as usual.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr char kKillFlag[] = "/rec/kill_at_move";
constexpr char kInbox[] = "/ramfs/pic_data/";

enum class When { kNever, kBefore, kAfter };

When take_flag() {
  const int fd = open(kKillFlag, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return When::kNever;
  char word[16] = {};
  const ssize_t got = read(fd, word, sizeof word - 1);
  close(fd);
  unlink(kKillFlag);
  if (got <= 0) return When::kNever;
  return std::strncmp(word, "after", 5) == 0 ? When::kAfter : When::kBefore;
}

}  // namespace

extern "C" int rename(const char *from, const char *to) noexcept {
  using Rename = int (*)(const char *, const char *);
  static Rename library_own = nullptr;
  if (library_own == nullptr) library_own = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const When when = std::strncmp(to, kInbox, sizeof kInbox - 1) == 0 ? take_flag() : When::kNever;
  if (when == When::kBefore) raise(SIGKILL);
  const int renamed = library_own != nullptr ? library_own(from, to) : -1;
  if (when == When::kAfter) raise(SIGKILL);
  return renamed;
}
