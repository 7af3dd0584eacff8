// cam_pull: the camera tether. Opens the first camera the library finds, waits for its events
// and moves every new JPEG, downloaded under a time-based name, into the picture inbox.
#include <fcntl.h>
#include <gphoto2/gphoto2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam_pull_unit.h"
#include "console.h"
#include "context.h"
#include "log.h"
#include "paths.h"

namespace {

constexpr int kEventWaitMs = 1000;
// A camera still writing a new picture to its card answers busy: it is asked once more,
// after this pause, before the download counts as failed.
constexpr unsigned kBusyRetryPauseSeconds = 1;

// Every append-log line of the loop is formatted here first.
char log_buf[kMessageSize];

enum class Turn { kGoOn, kEnd };

// Clears log_buf, formats into it (a line too long is cut) and appends it to the log.
__attribute__((format(printf, 1, 2))) void log_line(const char *format, ...) {
  std::memset(log_buf, 0, sizeof log_buf);
  va_list args;
  va_start(args, format);
  std::vsnprintf(log_buf, sizeof log_buf, format, args);
  va_end(args);
  log_out2(kCamPullLog, log_buf, "a+");
}

// One download, and one more after a pause when the camera was busy. A busy answer carries
// no picture, but the file starts afresh all the same, so it never holds two attempts.
int fetch_into(Camera *camera, GPContext *context, const CameraFilePath &path, CameraFile *file,
               int fd) {
  const int fetched =
      gp_camera_file_get(camera, path.folder, path.name, GP_FILE_TYPE_NORMAL, file, context);
  if (fetched != GP_ERROR_CAMERA_BUSY) return fetched;
  sleep(kBusyRetryPauseSeconds);
  if (lseek(fd, 0, SEEK_SET) != 0 || ftruncate(fd, 0) != 0) return fetched;
  return gp_camera_file_get(camera, path.folder, path.name, GP_FILE_TYPE_NORMAL, file, context);
}

// Downloads straight into the open file, so the picture is never held in memory. A
// descriptor the library cannot wrap is closed and counts as a failed download.
void download(Camera *camera, GPContext *context, const CameraFilePath &path, int fd,
              const char *download_path, const char *inbox_path) {
  CameraFile *file = nullptr;
  const bool wrapped = gp_file_new_from_fd(&file, fd) == GP_OK;
  if (!wrapped) close(fd);
  std::printf("  Downloading %s...\n", path.name);
  if (wrapped) {
    fetch_into(camera, context, path, file, fd);
  }
  // Whole or not, the file goes to the inbox in one rename, so main never sees a part of it.
  std::rename(download_path, inbox_path);
  log_line("move %s to %s\n", download_path, inbox_path);
  if (wrapped) gp_file_free(file);
}

Turn take_picture(Camera *camera, GPContext *context, const CameraFilePath &path,
                  PictureClock &clock) {
  log_line("File added on the camera: %s/%s\n", path.folder, path.name);
  switch (check_camera_name(path.name)) {
    case NameVerdict::kTooShort:
      std::puts("file name too short");
      log_out(kCamPullStatus, "103\n");
      return Turn::kEnd;
    case NameVerdict::kNotJpeg:
      std::puts("file format not jpg");
      log_out(kCamPullStatus, "102\n");
      return Turn::kEnd;
    case NameVerdict::kFetch:
      break;
  }
  const std::int64_t seconds = unix_seconds();
  const int counter = next_picture_counter(clock, seconds);
  char inbox_path[kPathSize] = {};
  char download_path[kPathSize] = {};
  format_picture_path(inbox_path, sizeof inbox_path, kPicInbox, seconds, counter);
  format_picture_path(download_path, sizeof download_path, kRamfs, seconds, counter);

  unlink(download_path);
  const int fd = creat(download_path, 0644);
  if (fd < 0) {
    std::perror(download_path);
    return Turn::kEnd;
  }
  log_line("create %s \n", download_path);
  download(camera, context, path, fd, download_path, inbox_path);
  return Turn::kGoOn;
}

Turn handle_event(Camera *camera, GPContext *context, unsigned type, void *data,
                  PictureClock &clock) {
  switch (type) {
    case GP_EVENT_UNKNOWN:
      if (data != nullptr) {
        std::printf("Unknown event: %s.\n", static_cast<const char *>(data));
      } else {
        std::puts("Unknown event.");
      }
      return Turn::kGoOn;
    case GP_EVENT_TIMEOUT:
      std::puts("Timeout.");
      return Turn::kGoOn;
    case GP_EVENT_FILE_ADDED:
      return take_picture(camera, context, *static_cast<const CameraFilePath *>(data), clock);
    case GP_EVENT_FOLDER_ADDED: {
      const auto *path = static_cast<const CameraFilePath *>(data);
      std::printf("Folder added on camera: %s / %s\n", path->folder, path->name);
      return Turn::kGoOn;
    }
    case GP_EVENT_CAPTURE_COMPLETE:
      std::puts("Capture Complete.");
      return Turn::kGoOn;
    default:
      std::printf("Type %d?\n", static_cast<int>(type));
      return Turn::kGoOn;
  }
}

}  // namespace

// Waits for camera events a second at a time until the camera is gone, a file is refused or
// a download file cannot be made.
void camera_tether(Camera *camera, GPContext *context) {
  PictureClock clock;
  for (;;) {
    CameraEventType type_slot = GP_EVENT_UNKNOWN;
    void *data = nullptr;
    const int waited = gp_camera_wait_for_event(camera, kEventWaitMs, &type_slot, &data, context);
    // A camera may report a type this library version has no name for: read it as a plain
    // number rather than as an enumerator it may not be.
    unsigned type = 0;
    static_assert(sizeof type == sizeof type_slot);
    std::memcpy(&type, &type_slot, sizeof type);
    const Turn turn =
        waited == GP_OK ? handle_event(camera, context, type, data, clock) : Turn::kEnd;
    std::free(data);  // the event's data is ours once the wait hands it over
    if (turn == Turn::kEnd) return;
  }
}

int main() {
  set_up_console();
  // The context and the camera live as long as the process, which ends with them: held in
  // static storage they stay owned to the end, so a leak check at exit finds nothing of ours.
  static GPContext *context = sample_create_context();
  unlink(kStagedCamPull);
  mkdir(kPicInbox, 0755);
  if (chdir(kPicInbox) != 0) {
    // Going on regardless: the directory logged next shows where the process really is.
  }
  char directory[kPathSize] = {};
  if (getcwd(directory, sizeof directory) == nullptr) directory[0] = '\0';
  log_out2(kCamPullLog, directory, "a+");  // no line end: the summary follows on this line

  static Camera *camera = nullptr;
  const int created = gp_camera_new(&camera);
  if (created != GP_OK) {
    std::printf("  Retval: %d\n", created);
    return 1;
  }
  std::puts("Camera init");
  const int retval = gp_camera_init(camera, context);
  if (retval != GP_OK) {
    std::printf("  Retval: %d\n", retval);
    return 1;
  }
  static CameraText summary;
  if (gp_camera_get_summary(camera, &summary, context) == GP_OK) {
    std::printf("%s\n", summary.text);
    log_out2(kCamPullLog, summary.text, "a+");
  }
  std::puts("start wait event, wait 10s");
  log_out(kCamPullStatus, "100\n");

  camera_tether(camera, context);
  gp_camera_exit(camera, context);
  return 0;
}
