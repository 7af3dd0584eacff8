// Virtual camera: a libgphoto2 camera driver whose card is a directory and whose behaviour a
// test scripts through files, so that unmodified programs talk to the real library.
//
// The library's own detection offers this driver a disk port for every mount point (named in
// /etc/fstab or /etc/mtab) that holds a DCIM folder; the mount point is the card. The control
// folder is <card>/.vcam (hidden from the camera's listings):
//   events/<name>   queued events, taken in name order and removed as they are delivered;
//                   one line of tab-separated fields:
//                     file_added <folder> <name>     folder_added <folder> <name>
//                     capture_complete               unknown [<text>]
//                     type <number>                  fail <error code>  (the wait fails)
//   summary         the summary text (a default one when missing)
//   no_summary      present: the camera offers no summary
//   init_error      "<error code> <message>": opening fails, the driver reporting the message
//   cut/<name>      "<bytes> <error code>[ <message>]": a download of <name> stops after
//                   <bytes> bytes and fails with that code (and reports the message)
//   once/<name>     the same for the next download of <name> only (a cable pulled): removed
//                   when it strikes
//   record          appended by the driver, one tab-separated line per request:
//                     get <folder> <name> <bytes sent> <result>
//                     delete <folder> <name>         delete_all <folder>
#include <dirent.h>
#include <fcntl.h>
#include <gphoto2/gphoto2-library.h>
#include <gphoto2/gphoto2.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kPathSize = 2048;
constexpr std::size_t kEventSize = 4096;
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr char kModel[] = "Mass Storage Camera";
constexpr char kDiskPrefix[] = "disk:";

}  // namespace

struct _CameraPrivateLibrary {
  char card[kPathSize];
  char control[kPathSize];
  int events_watch;  // inotify on control/events, so a queued event is delivered at once
};

namespace {

using Private = CameraPrivateLibrary;

// Bounded formatting; a cut text is fine for a test double, so the result is only a hint.
__attribute__((format(printf, 3, 4))) bool format(char *out, std::size_t size, const char *form,
                                                  ...) {
  va_list args;
  va_start(args, form);
  int length = std::vsnprintf(out, size, form, args);
  va_end(args);
  return length >= 0 && static_cast<std::size_t>(length) < size;
}

// Reads a whole small control file into `text`; false when it does not exist.
bool read_control(const Private *pl, const char *name, char *text, std::size_t size) {
  char path[kPathSize];
  format(path, sizeof path, "%s/%s", pl->control, name);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t used = 0;
  ssize_t got;
  while (used + 1 < size && (got = read(fd, text + used, size - 1 - used)) > 0) {
    used += static_cast<std::size_t>(got);
  }
  text[used] = '\0';
  close(fd);
  return true;
}

bool control_exists(const Private *pl, const char *name) {
  char path[kPathSize];
  format(path, sizeof path, "%s/%s", pl->control, name);
  return access(path, F_OK) == 0;
}

void record(const Private *pl, const char *line) {
  char path[kPathSize];
  format(path, sizeof path, "%s/record", pl->control);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, std::strlen(line));
  (void)ignored;
  close(fd);
}

// The card path of a camera folder, or of a file in it when `name` is given.
void card_path(const Private *pl, const char *folder, const char *name, char *path,
               std::size_t size) {
  if (name == nullptr) {
    format(path, size, "%s%s", pl->card, folder);
  } else {
    format(path, size, "%s%s/%s", pl->card, folder, name);
  }
}

// Lists the card folder's visible entries that are folders (or not).
int list_entries(Private *pl, const char *folder, CameraList *list, bool folders) {
  char path[kPathSize];
  card_path(pl, folder, nullptr, path, sizeof path);
  DIR *dir = opendir(path);
  if (dir == nullptr) return GP_ERROR_DIRECTORY_NOT_FOUND;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char entry_path[kPathSize];
    format(entry_path, sizeof entry_path, "%s/%s", path, entry->d_name);
    struct stat st;
    if (stat(entry_path, &st) != 0) continue;
    if (S_ISDIR(st.st_mode) == folders) gp_list_append(list, entry->d_name, nullptr);
  }
  closedir(dir);
  return GP_OK;
}

int list_files(CameraFilesystem *, const char *folder, CameraList *list, void *data, GPContext *) {
  return list_entries(static_cast<Camera *>(data)->pl, folder, list, false);
}

int list_folders(CameraFilesystem *, const char *folder, CameraList *list, void *data,
                 GPContext *) {
  return list_entries(static_cast<Camera *>(data)->pl, folder, list, true);
}

// A file's modification time as the card keeps it, asked of the kernel directly: a fake clock
// preloaded into the host process (libfaketime shifts the times that stat reports) must not
// move the camera's own dates.
time_t card_time(const char *path) {
  struct statx st;
  if (syscall(SYS_statx, AT_FDCWD, path, AT_STATX_SYNC_AS_STAT, STATX_MTIME, &st) != 0) return 0;
  return static_cast<time_t>(st.stx_mtime.tv_sec);
}

int get_info(CameraFilesystem *, const char *folder, const char *name, CameraFileInfo *info,
             void *data, GPContext *) {
  char path[kPathSize];
  card_path(static_cast<Camera *>(data)->pl, folder, name, path, sizeof path);
  struct stat st;
  if (stat(path, &st) != 0) return GP_ERROR_FILE_NOT_FOUND;
  std::memset(info, 0, sizeof *info);
  info->file.fields = static_cast<CameraFileInfoFields>(
      GP_FILE_INFO_SIZE | GP_FILE_INFO_PERMISSIONS | GP_FILE_INFO_MTIME);
  info->file.size = static_cast<uint64_t>(st.st_size);
  info->file.permissions =
      static_cast<CameraFilePermissions>(GP_FILE_PERM_READ | GP_FILE_PERM_DELETE);
  info->file.mtime = card_time(path);
  return GP_OK;
}

// A scripted cut of this file's download: the bytes to send, the error, a message.
struct Cut {
  long long bytes = -1;  // -1: no cut
  int code = GP_OK;
  char message[512] = {};
};

Cut cut_for(const Private *pl, const char *name) {
  Cut cut;
  char control_name[kPathSize];
  format(control_name, sizeof control_name, "cut/%s", name);
  char text[1024];
  if (!read_control(pl, control_name, text, sizeof text)) {
    format(control_name, sizeof control_name, "once/%s", name);
    if (!read_control(pl, control_name, text, sizeof text)) return cut;
    char path[kPathSize];
    format(path, sizeof path, "%s/%s", pl->control, control_name);
    unlink(path);
  }
  int used = 0;
  if (std::sscanf(text, "%lld %d %n", &cut.bytes, &cut.code, &used) < 2) return Cut{};
  format(cut.message, sizeof cut.message, "%s", text + used);
  cut.message[std::strcspn(cut.message, "\n")] = '\0';
  return cut;
}

// Sends the card file in chunks, so the driver never holds the picture whole.
int send_file(int fd, CameraFile *file, const Cut &cut, long long &sent) {
  static char chunk[kChunkSize];
  for (;;) {
    std::size_t want = sizeof chunk;
    if (cut.bytes >= 0 && static_cast<long long>(want) > cut.bytes - sent) {
      want = static_cast<std::size_t>(cut.bytes - sent);
    }
    if (want == 0) return cut.code;
    ssize_t got = read(fd, chunk, want);
    if (got < 0) return GP_ERROR_IO_READ;
    if (got == 0) return cut.bytes >= 0 ? cut.code : GP_OK;
    int result = gp_file_append(file, chunk, static_cast<unsigned long>(got));
    if (result < GP_OK) return result;
    sent += got;
  }
}

int get_file(CameraFilesystem *, const char *folder, const char *name, CameraFileType type,
             CameraFile *file, void *data, GPContext *context) {
  Private *pl = static_cast<Camera *>(data)->pl;
  if (type != GP_FILE_TYPE_NORMAL) return GP_ERROR_NOT_SUPPORTED;
  char path[kPathSize];
  card_path(pl, folder, name, path, sizeof path);
  long long sent = 0;
  int result = GP_ERROR_FILE_NOT_FOUND;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    Cut cut = cut_for(pl, name);
    result = send_file(fd, file, cut, sent);
    close(fd);
    if (result < GP_OK && cut.message[0] != '\0') gp_context_error(context, "%s", cut.message);
  }
  char line[kPathSize + 256];
  format(line, sizeof line, "get\t%s\t%s\t%lld\t%d\n", folder, name, sent, result);
  record(pl, line);
  return result;
}

int delete_file(CameraFilesystem *, const char *folder, const char *name, void *data, GPContext *) {
  Private *pl = static_cast<Camera *>(data)->pl;
  char line[kPathSize + 64];
  format(line, sizeof line, "delete\t%s\t%s\n", folder, name);
  record(pl, line);
  char path[kPathSize];
  card_path(pl, folder, name, path, sizeof path);
  return unlink(path) == 0 ? GP_OK : GP_ERROR_FILE_NOT_FOUND;
}

int delete_all(CameraFilesystem *, const char *folder, void *data, GPContext *) {
  Private *pl = static_cast<Camera *>(data)->pl;
  char line[kPathSize + 64];
  format(line, sizeof line, "delete_all\t%s\n", folder);
  record(pl, line);
  return GP_OK;
}

int summary(Camera *camera, CameraText *text, GPContext *) {
  if (!read_control(camera->pl, "summary", text->text, sizeof text->text)) {
    format(text->text, sizeof text->text, "Manufacturer: vcam\nModel: Virtual Camera\nCard: %s\n",
           camera->pl->card);
  }
  return GP_OK;
}

long long monotonic_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Takes the first queued event (by name), removing it; false when none is queued.
bool take_event(const Private *pl, char *text, std::size_t size) {
  char events[kPathSize];
  format(events, sizeof events, "%s/events", pl->control);
  DIR *dir = opendir(events);
  if (dir == nullptr) return false;
  char first[256] = {};
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;  // "." "..", and files still being written
    if (first[0] == '\0' || std::strcmp(entry->d_name, first) < 0) {
      format(first, sizeof first, "%s", entry->d_name);
    }
  }
  closedir(dir);
  if (first[0] == '\0') return false;
  char name[kPathSize];
  format(name, sizeof name, "events/%s", first);
  bool taken = read_control(pl, name, text, size);
  format(events + std::strlen(events), sizeof events - std::strlen(events), "/%s", first);
  unlink(events);
  return taken;
}

CameraFilePath *new_path(const char *folder, const char *name) {
  auto *path = static_cast<CameraFilePath *>(std::calloc(1, sizeof(CameraFilePath)));
  if (path == nullptr) return nullptr;
  format(path->folder, sizeof path->folder, "%s", folder);
  format(path->name, sizeof path->name, "%s", name);
  return path;
}

// Splits "kind\tfirst\tsecond\n" in place; missing fields are empty.
void split_event(char *text, char **fields, int count) {
  text[std::strcspn(text, "\n")] = '\0';
  for (int i = 0; i < count; i++) {
    fields[i] = text;
    char *tab = std::strchr(text, '\t');
    if (tab == nullptr) {
      text += std::strlen(text);
    } else {
      *tab = '\0';
      text = tab + 1;
    }
  }
}

int deliver(Camera *camera, char *text, CameraEventType *type, void **data, GPContext *context) {
  char *field[3];
  split_event(text, field, 3);
  *type = GP_EVENT_UNKNOWN;
  *data = nullptr;
  if (std::strcmp(field[0], "file_added") == 0) {
    // The library serves only files it knows of: tell it of the new one first.
    char path[kPathSize];
    card_path(camera->pl, field[1], field[2], path, sizeof path);
    if (access(path, F_OK) == 0) gp_filesystem_append(camera->fs, field[1], field[2], context);
    *type = GP_EVENT_FILE_ADDED;
    *data = new_path(field[1], field[2]);
  } else if (std::strcmp(field[0], "folder_added") == 0) {
    *type = GP_EVENT_FOLDER_ADDED;
    *data = new_path(field[1], field[2]);
  } else if (std::strcmp(field[0], "capture_complete") == 0) {
    *type = GP_EVENT_CAPTURE_COMPLETE;
  } else if (std::strcmp(field[0], "unknown") == 0) {
    if (field[1][0] != '\0') *data = strdup(field[1]);
  } else if (std::strcmp(field[0], "type") == 0) {
    // Any number at all, as a camera may send, written without claiming it is an enumerator.
    const int number = std::atoi(field[1]);
    static_assert(sizeof number == sizeof *type);
    std::memcpy(type, &number, sizeof number);
  } else if (std::strcmp(field[0], "fail") == 0) {
    *type = GP_EVENT_TIMEOUT;
    return std::atoi(field[1]);
  }
  return GP_OK;
}

int wait_for_event(Camera *camera, int timeout, CameraEventType *type, void **data,
                   GPContext *context) {
  Private *pl = camera->pl;
  long long deadline = monotonic_ms() + timeout;
  for (;;) {
    char text[kEventSize];
    if (take_event(pl, text, sizeof text)) return deliver(camera, text, type, data, context);
    long long remaining = deadline - monotonic_ms();
    if (remaining <= 0) {
      *type = GP_EVENT_TIMEOUT;
      *data = nullptr;
      return GP_OK;
    }
    pollfd watch{pl->events_watch, POLLIN, 0};
    if (pl->events_watch < 0) remaining = remaining < 10 ? remaining : 10;
    if (poll(pl->events_watch < 0 ? nullptr : &watch, pl->events_watch < 0 ? 0 : 1,
             static_cast<int>(remaining)) > 0) {
      char drained[4096];
      ssize_t ignored = read(pl->events_watch, drained, sizeof drained);
      (void)ignored;
    }
  }
}

int camera_exit(Camera *camera, GPContext *) {
  if (camera->pl != nullptr) {
    if (camera->pl->events_watch >= 0) close(camera->pl->events_watch);
    std::free(camera->pl);
    camera->pl = nullptr;
  }
  return GP_OK;
}

// Fails the opening when the test asks for it: the code, then the library's error text.
int scripted_init_error(const Private *pl, GPContext *context) {
  char text[1024];
  if (!read_control(pl, "init_error", text, sizeof text)) return GP_OK;
  int used = 0;
  int code = GP_ERROR;
  std::sscanf(text, "%d %n", &code, &used);
  char *message = text + used;
  message[std::strcspn(message, "\n")] = '\0';
  if (message[0] != '\0') gp_context_error(context, "%s", message);
  return code;
}

CameraFilesystemFuncs filesystem_funcs() {
  CameraFilesystemFuncs funcs;
  std::memset(&funcs, 0, sizeof funcs);
  funcs.file_list_func = list_files;
  funcs.folder_list_func = list_folders;
  funcs.get_info_func = get_info;
  funcs.get_file_func = get_file;
  funcs.del_file_func = delete_file;
  funcs.delete_all_func = delete_all;
  return funcs;
}

}  // namespace

int camera_id(CameraText *id) {
  format(id->text, sizeof id->text, "vcam");
  return GP_OK;
}

int camera_abilities(CameraAbilitiesList *list) {
  CameraAbilities abilities;
  std::memset(&abilities, 0, sizeof abilities);
  format(abilities.model, sizeof abilities.model, "%s", kModel);
  abilities.status = GP_DRIVER_STATUS_PRODUCTION;
  abilities.port = GP_PORT_DISK;
  abilities.operations = GP_OPERATION_NONE;
  // Deletion is offered, as on a real card, so that a program that deletes would be seen.
  abilities.file_operations = GP_FILE_OPERATION_DELETE;
  abilities.folder_operations = GP_FOLDER_OPERATION_DELETE_ALL;
  abilities.device_type = GP_DEVICE_STILL_CAMERA;
  return gp_abilities_list_append(list, abilities);
}

int camera_init(Camera *camera, GPContext *context) {
  GPPortInfo info;
  char *port_path = nullptr;
  if (gp_port_get_info(camera->port, &info) < GP_OK ||
      gp_port_info_get_path(info, &port_path) < GP_OK || port_path == nullptr) {
    return GP_ERROR_UNKNOWN_PORT;
  }
  if (std::strncmp(port_path, kDiskPrefix, sizeof kDiskPrefix - 1) == 0) {
    port_path += sizeof kDiskPrefix - 1;
  }
  auto *pl = static_cast<Private *>(std::calloc(1, sizeof(Private)));
  if (pl == nullptr) return GP_ERROR_NO_MEMORY;
  format(pl->card, sizeof pl->card, "%s", port_path);
  format(pl->control, sizeof pl->control, "%s/.vcam", pl->card);
  int failed = scripted_init_error(pl, context);
  if (failed != GP_OK) {
    std::free(pl);
    return failed;
  }
  char events[kPathSize];
  format(events, sizeof events, "%s/events", pl->control);
  mkdir(pl->control, 0755);
  mkdir(events, 0755);
  pl->events_watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (pl->events_watch >= 0 &&
      inotify_add_watch(pl->events_watch, events, IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    close(pl->events_watch);
    pl->events_watch = -1;
  }
  camera->pl = pl;
  camera->functions->exit = camera_exit;
  camera->functions->wait_for_event = wait_for_event;
  if (!control_exists(pl, "no_summary")) camera->functions->summary = summary;
  static CameraFilesystemFuncs funcs = filesystem_funcs();
  return gp_filesystem_set_funcs(camera->fs, &funcs, camera);
}
