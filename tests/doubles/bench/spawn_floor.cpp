// The least a picture hand-off can cost: read inotify records of one directory and start a
// program for each entry moved in, with photo_worker's five arguments, and nothing else.
//   spawn_floor METHOD DIRECTORY PROGRAM
// METHOD is how the program is started, so the ways of starting it can be compared in the
// same bare loop:
//   spawn   posix_spawn (the caller waits until the child has exec'd)
//   vfork   vfork + execv (the same wait, by hand)
//   fork    fork + execv (the caller goes on while the child execs)
//   double  fork a child that forks the program and ends; the caller reaps that child
//   shell   posix_spawn "/bin/sh -c '... &'" and wait for the shell, as system() would
// Started children other than the shell and the double fork's middle child are reaped by the
// kernel (SIGCHLD ignored). Prints "ready" once the watch is in place.
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern char **environ;

namespace {

constexpr std::size_t kPathSize = 512;
constexpr std::size_t kEventBufferSize = 4096;

enum class Method { kSpawn, kVfork, kFork, kDouble, kShell, kUnknown };

Method method_named(const char *name) {
  if (std::strcmp(name, "spawn") == 0) return Method::kSpawn;
  if (std::strcmp(name, "vfork") == 0) return Method::kVfork;
  if (std::strcmp(name, "fork") == 0) return Method::kFork;
  if (std::strcmp(name, "double") == 0) return Method::kDouble;
  if (std::strcmp(name, "shell") == 0) return Method::kShell;
  return Method::kUnknown;
}

void wait_for(pid_t pid) {
  if (pid > 0) waitpid(pid, nullptr, 0);
}

void start(Method method, char *const argv[]) {
  pid_t pid = -1;
  switch (method) {
    case Method::kSpawn:
      posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ);
      break;
    case Method::kVfork:
      pid = vfork();
      if (pid == 0) {
        execv(argv[0], argv);
        _exit(127);
      }
      break;
    case Method::kFork:
      pid = fork();
      if (pid == 0) {
        execv(argv[0], argv);
        _exit(127);
      }
      break;
    case Method::kDouble:
      pid = fork();
      if (pid == 0) {
        if (fork() == 0) {
          execv(argv[0], argv);
          _exit(127);
        }
        _exit(0);
      }
      wait_for(pid);
      break;
    case Method::kShell: {
      char script[] = "\"$0\" \"$@\" &";
      char sh[] = "/bin/sh";
      char dash_c[] = "-c";
      char *shell_argv[] = {sh,      dash_c,  script,  argv[0], argv[1],
                            argv[2], argv[3], argv[4], argv[5], nullptr};
      posix_spawn(&pid, sh, nullptr, nullptr, shell_argv, environ);
      wait_for(pid);
      break;
    }
    case Method::kUnknown:
      break;
  }
}

}  // namespace

int main(int argc, char **argv) {
  const Method method = argc == 4 ? method_named(argv[1]) : Method::kUnknown;
  if (method == Method::kUnknown) {
    std::fprintf(stderr, "usage: %s spawn|vfork|fork|double|shell DIRECTORY PROGRAM\n", argv[0]);
    return 2;
  }
  const bool reaps_itself = method == Method::kDouble || method == Method::kShell;
  if (!reaps_itself) signal(SIGCHLD, SIG_IGN);
  const int notify = inotify_init1(IN_CLOEXEC);
  if (notify < 0 || inotify_add_watch(notify, argv[2], IN_MOVED_TO) < 0) {
    std::perror(argv[2]);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  alignas(inotify_event) static char events[kEventBufferSize];
  static char path[kPathSize];
  static char scale[] = "1/1";
  static char thumbnail[] = "/brivane2/bench/thumbnail";
  static char origin[] = "/brivane2/bench/origin";
  for (;;) {
    const ssize_t got = read(notify, events, sizeof events);
    if (got <= 0) continue;
    for (ssize_t offset = 0; offset < got;) {
      auto *event = reinterpret_cast<inotify_event *>(events + offset);
      offset += static_cast<ssize_t>(sizeof *event + event->len);
      if (event->len == 0) continue;
      std::snprintf(path, sizeof path, "%s/%s", argv[2], event->name);
      char *const worker_argv[] = {argv[3], scale, path, thumbnail, event->name, origin, nullptr};
      start(method, worker_argv);
    }
  }
}
