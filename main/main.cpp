// main: the picture watcher. Follows the current session, carries out the control files
// "current_time" and "upgrade_now", and hands every new picture to photo_worker.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "log.h"
#include "paths.h"
#include "watcher.h"

namespace {

// A line longer than one message buffer (a whole control text after "read=" or "exec ", a
// start line with long names) is formatted in one that holds the longest of them: the start
// line with every path as long as its buffer allows and a name at the file system's limit.
constexpr std::size_t kLongMessageSize = 2048;
static_assert(kLongMessageSize >=
                  (sizeof kPhotoWorker - 1) + 3 + 3 * (kPathSize - 1) + NAME_MAX + 6 + 1,
              "the start line: program, scale, three paths and a name, five blanks, newline");
static_assert(kLongMessageSize >= sizeof "read=\n" + kDateTextSize, "the whole control text");

const char *const monitored_files[kWatchCount] = {kPicInbox, kPictureRoot, kRamfs};

WatchEntry wd_array[kWatchCount];

char cur_session_dir[kPathSize] = "/brivane2/init/thumbnail";
char cur_session_org_dir[kPathSize] = "/brivane2/init/origin";
int m_session_begun = 0;  // set by the first new session directory, never cleared
char cur_cmd_buf[kControlTextSize];
char cur_gphoto_file[kPathSize];

alignas(inotify_event) char event_buf[kEventBufferSize];
char relative_origin[kPathSize];  // "<session>/origin", for /ramfs/last_mv_pic
char message_buf[kMessageSize];
char long_message_buf[kLongMessageSize];

// Appends one line to main_self.log, formatted in the message buffer, or, when it does not
// fit there, in the long one: no line is ever cut.
__attribute__((format(printf, 1, 2))) void log_main(const char *format, ...) {
  va_list args;
  va_list again;
  va_start(args, format);
  va_copy(again, args);
  const char *line = message_buf;
  if (std::vsnprintf(message_buf, sizeof message_buf, format, args) >=
      static_cast<int>(sizeof message_buf)) {
    std::vsnprintf(long_message_buf, sizeof long_message_buf, format, again);
    line = long_message_buf;
  }
  va_end(again);
  va_end(args);
  log_out2(kMainLog, line, "a+");
}

// photo_worker runs on after main; ended ones are reaped here so that none is left behind.
// system() blocks SIGCHLD while it waits, and so does the wait for the date utility, so this
// handler never takes a child that somebody is waiting for.
void reap_ended_children(int) {
  const int saved_errno = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved_errno;
}

void install_reaper() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = reap_ended_children;
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCHLD, &action, nullptr);
}

// Starts a program directly (no shell), each argument one word. vfork measured fastest: it
// copies nothing of main (a fork's copied page tables cost main a fault on every page it
// writes next) and maps no stack per start as posix_spawn does; main waits only until the
// child has exec'd. The child borrows main's memory until then, so it only sets its signal
// mask, execs and, failing that, _exits.
pid_t start_program(const char *file, const char *const argv[], const sigset_t *child_mask) {
  const pid_t pid = vfork();
  if (pid == 0) {
    if (child_mask != nullptr) sigprocmask(SIG_SETMASK, child_mask, nullptr);
    execvp(file, const_cast<char *const *>(argv));
    _exit(127);
  }
  return pid;
}

void run_date_utility(const char *text) {
  static char storage[kDateStorageSize];
  static const char *words[kMaxDateWords];
  static const char *argv[kMaxDateWords + 1];
  const std::size_t count = split_date_words(text, storage, words);
  argv[0] = "date";
  std::size_t argc = 1;
  for (std::size_t i = 1; i < count; i++) argv[argc++] = words[i];
  argv[argc] = nullptr;

  sigset_t chld;
  sigset_t old_mask;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &old_mask);
  const pid_t pid = start_program("date", argv, &old_mask);
  if (pid > 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

void new_session(const char *name) {
  m_session_begun = 1;
  cur_session_dir[0] = '\0';
  std::snprintf(cur_session_dir, sizeof cur_session_dir, "%s/%s/thumbnail", kPictureRoot, name);
  std::snprintf(cur_session_org_dir, sizeof cur_session_org_dir, "%s/%s/origin", kPictureRoot,
                name);
  std::snprintf(relative_origin, sizeof relative_origin, "%s/origin", name);
  std::printf("new session dir = %s\n", cur_session_dir);
  log_main("new session dir = %s\n", cur_session_dir);
  // The flag file opens monitor's disk checks; made readable and writable by all.
  char command[kPathSize];
  std::snprintf(command, sizeof command, "touch %s", kStartMonitorFlag);
  std::system(command);
  std::snprintf(command, sizeof command, "chmod 0777 %s", kStartMonitorFlag);
  std::system(command);
}

// A FIFO, device node or socket of that name is passed over like a missing file.
void read_current_time() {
  int control = -1;
  if (open_regular_file(kCurrentTimeFile, &control) != OpenResult::kOpened) return;
  read_control_text(control, cur_cmd_buf);
  log_main("read=%s\n", cur_cmd_buf);
  if (std::strncmp(cur_cmd_buf, "date", 4) == 0) {
    log_main("exec %s\n", cur_cmd_buf);
    run_date_utility(cur_cmd_buf);
  }
  close(control);
}

void control_file(const char *name) {
  std::printf("/ramfs created %s\n", name);
  if (std::strcmp(name, "current_time") == 0) {
    read_current_time();
  } else if (std::strcmp(name, "upgrade_now") == 0) {
    std::system("/ramfs/upgrade_now &");
    std::exit(255);
  }
}

void record_last_picture(const char *picture_name) {
  FILE *last = std::fopen(kLastPicFile, "w+e");
  if (last == nullptr) return;
  std::fprintf(last, "%s/%s", relative_origin, picture_name);
  std::fclose(last);
}

void hand_off_picture(const char *name) {
  cur_gphoto_file[0] = '\0';
  std::snprintf(cur_gphoto_file, sizeof cur_gphoto_file, "%s/%s", kPicInbox, name);
  log_main("new picture = %s\n", cur_gphoto_file);

  int width = 0;
  int height = 0;
  switch (read_picture_size(cur_gphoto_file, &width, &height)) {
    case HeaderResult::kCannotOpen:
      log_main("can not found %s\n", cur_gphoto_file);
      return;
    case HeaderResult::kUnreadable:
      // A cut-short download must not end the session: skip this picture only.
      log_main("bad jpg file %s\n", cur_gphoto_file);
      return;
    case HeaderResult::kRead:
      break;
  }
  log_main("jpg file width=%d, height=%d\n", width, height);

  const char *scale = scale_for_width(width);
  const char *const argv[] = {kPhotoWorker,        scale,  cur_gphoto_file, cur_session_dir, name,
                              cur_session_org_dir, nullptr};
  start_program(kPhotoWorker, argv, nullptr);
  log_main("%s %s %s %s %s %s\n", kPhotoWorker, scale, cur_gphoto_file, cur_session_dir, name,
           cur_session_org_dir);
  record_last_picture(name);
}

void handle_record(const WatchRecord &record) {
  const int index = watch_index_of(wd_array, record.wd);
  switch (step_for(index, record.mask, record.name, m_session_begun != 0)) {
    case RecordStep::kNewSession:
      new_session(record.name);
      break;
    case RecordStep::kControlFile:
      control_file(record.name);
      break;
    case RecordStep::kPicture:
      hand_off_picture(record.name);
      break;
    case RecordStep::kNone:
      break;
  }
}

void write_status(const char *code) {
  log_out2(kMainStatus, code, "w");
}

// Start-up steps 1 to 3: the default session, its markers, and a clean slate.
void prepare_files() {
  mkdir(kPicInbox, 0755);
  mkdir(kDefaultSession, 0755);
  mkdir(kDefaultOrigin, 0755);
  mkdir(kDefaultThumbnail, 0755);
  std::system("touch /brivane2/init/do_not_delete");
  std::system("touch /brivane2/init/origin/do_not_delete");
  std::system("touch /brivane2/init/thumbnail/do_not_delete");
  unlink(kStagedMain);
  unlink(kStagedPhotoWorker);
  unlink(kStartMonitorFlag);
  unlink(kMainStatus);
}

// Start-up steps 4 to 8; ends the process with 255 when a watch cannot be had.
int start_watching() {
  const int notify = inotify_init1(IN_CLOEXEC);
  if (notify < 0) {
    std::perror("inotify_init");
    write_status("201\n");
    std::exit(255);
  }
  std::printf("inotify_init ok\n");
  mkdir(kPictureRoot, 0755);
  for (int i = 0; i < kWatchCount; i++) {
    wd_array[i].path = monitored_files[i];
    const int wd = inotify_add_watch(notify, monitored_files[i], IN_CREATE | IN_MOVED_TO);
    if (wd < 0) {
      std::perror("inotify_add_watch");
      char status[8];
      std::snprintf(status, sizeof status, "%03d\n", 202 + i);
      write_status(status);
      std::exit(255);
    }
    wd_array[i].wd = wd;
  }
  std::printf("start notify dir\n");
  std::printf("cur seesion dir=%s\n", cur_session_dir);
  write_status("200\n");
  return notify;
}

}  // namespace

int main() {
  set_up_console();
  install_reaper();
  prepare_files();
  const int notify = start_watching();
  for (;;) {
    const ssize_t got = read(notify, event_buf, sizeof event_buf);
    if (got == 0) return 0;
    if (got < 0) continue;
    const std::size_t length = static_cast<std::size_t>(got);
    WatchRecord record;
    for (std::size_t offset = 0; record_at(event_buf, length, offset, &record);
         offset = next_record_offset(offset, record)) {
      handle_record(record);
    }
  }
}
