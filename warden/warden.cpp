// warden: starts every program of the start list and starts each again when it ends, until
// the upgrade flag is found.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "log.h"
#include "paths.h"
#include "start_list.h"
#include "wait.h"

namespace {

// Restarts come at most one per this many seconds over all programs.
constexpr unsigned kRestartPause = 3;

// Runs in the new process only: it logs its own start, then becomes the program.
[[noreturn]] void become_program(const char *path) {
  std::snprintf(log_buf, sizeof log_buf, "fork %s ok\n", path);
  log_out2(kStartupLog, log_buf, "a+");
  // The echo must leave stdio now: after the exec (or the _exit) nothing flushes it.
  std::fflush(stdout);
  execlp(path, path, static_cast<char *>(nullptr));
  // stderr is unbuffered, so this flushes nothing of the supervisor's; _exit runs none of
  // its exit handlers either.
  std::fprintf(stderr, "execlp %s: %s\n", path, std::strerror(errno));
  _exit(127);
}

void start_child(int index) {
  proc_entry &entry = m_proc_list[index];
  // Whatever stdio still holds would otherwise be written twice, once by the child.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    std::snprintf(log_buf, sizeof log_buf, "fork error\n");
    log_out2(kStartupLog, log_buf, "a+");
    return;
  }
  if (pid == 0) become_program(entry.path);
  entry.pid = pid;
  entry.started = 1;
}

// A failed wait gives -1, which no entry holds.
void check_restart(pid_t pid) {
  for (int i = 0; i < m_total_child; i++) {
    if (m_proc_list[i].pid != pid) continue;
    m_proc_list[i].pid = 0;
    start_child(i);
  }
}

}  // namespace

int main() {
  set_up_console();

  // A staged copy of this program is the upgrade's to install; a start only clears it.
  unlink(kStagedWarden);
  std::memset(m_proc_list, 0, sizeof m_proc_list);
  m_total_child = 0;
  get_check_config(kStartList);
  if (m_total_child == 0) {
    std::snprintf(log_buf, sizeof log_buf, "%s no entry\n", kStartList);
    log_out2(kStartupLog, log_buf, "a+");
    return 0;
  }
  // Every program, in list order, without pause.
  for (int i = 0; i < m_total_child; i++) {
    if (m_proc_list[i].path[0] != '\0') start_child(i);
  }
  for (;;) {
    // One ended process per turn, started again at once; the pause then keeps restarts
    // to one per kRestartPause seconds however often the programs end.
    check_restart(wait(nullptr));
    // The upgrade leaves the programs running without their supervisor.
    if (access(kUpgradeFlag, R_OK) == 0) return 0;
    wait_seconds(kRestartPause);
  }
}
