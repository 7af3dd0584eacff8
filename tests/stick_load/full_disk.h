// A full disk for the copy tests: writes past a size fail as on a disk with no room left.
#pragma once
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>

// Writes past `bytes` fail (EFBIG, the signal that would end the process ignored) until the
// guard ends; no limit for RLIM_INFINITY.
class FullDisk {
 public:
  explicit FullDisk(rlim_t bytes) : active_(bytes != RLIM_INFINITY) {
    if (!active_) return;
    getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::abort();
  }
  ~FullDisk() {
    if (!active_) return;
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, saved_handler_);
  }
  FullDisk(const FullDisk &) = delete;
  FullDisk &operator=(const FullDisk &) = delete;

 private:
  bool active_;
  rlimit saved_{};
  sighandler_t saved_handler_ = SIG_DFL;
};
