// cam_pull: the camera tether. Opens the first camera the library finds, waits for its events
// and moves every new JPEG, downloaded under a time-based name, into the picture inbox. A run
// that follows camera trouble first fetches what the camera took meanwhile (the catch-up).
#include <fcntl.h>
#include <gphoto2/gphoto2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam_pull_unit.h"
#include "catch_up.h"
#include "console.h"
#include "context.h"
#include "log.h"
#include "paths.h"
#include "wait.h"
#include "write_all.h"

namespace {

constexpr int kEventWaitMs = 1000;
// The counter of picture names keeps three digits, which age_purge relies on.
constexpr int kPicturesPerSecond = 1000;
// A card's folders lie a few levels down ("/store_00010001/DCIM/100CANON"): deeper ones are
// not listed.
constexpr int kFolderDepth = 8;

// Every append-log line of the loop is formatted here first.
char log_buf[kMessageSize];

// The catch-up's memory (the state file), this run's camera, one listing of the card and the
// folder the listing is in.
TetherState m_state;
// The names the run before this one gave last, whatever camera it had.
PictureClock m_names_before;
CameraIdentity m_camera;
CardScan m_scan;
char m_state_text[kStateTextSize];
char m_folder[kFolderSize];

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

// --- the state file -------------------------------------------------------------------------

// A run killed between keeping a picture as fetched and moving it into the inbox left the
// whole download under the state's last name: it is moved now, as that run would have.
void finish_killed_move(const TetherState &state) {
  if (state.names_second <= 0) return;
  char inbox_path[kPathSize] = {};
  char download_path[kPathSize] = {};
  if (!format_picture_path(inbox_path, sizeof inbox_path, kPicInbox, state.names_second,
                           state.names_counter) ||
      !format_picture_path(download_path, sizeof download_path, kRamfs, state.names_second,
                           state.names_counter)) {
    return;
  }
  struct stat found;
  if (lstat(download_path, &found) != 0 || !S_ISREG(found.st_mode)) return;
  if (lstat(inbox_path, &found) == 0) return;
  if (std::rename(download_path, inbox_path) == 0) {
    log_line("move %s to %s\n", download_path, inbox_path);
  }
}

// A state of another camera, or a file that does not parse, counts as none; the picture names
// go on all the same.
void load_state() {
  if (!read_state(kCamPullState, m_state)) return;
  finish_killed_move(m_state);
  m_names_before.previous_second = m_state.names_second;
  m_names_before.counter = m_state.names_counter;
  if (!same_names(m_state.camera, m_camera)) {
    std::memset(&m_state, 0, sizeof m_state);
    m_state.names_second = m_names_before.previous_second;
    m_state.names_counter = m_names_before.counter;
  }
}

// Written beside and renamed over the old file: a kill or a power cut leaves the old state or
// the new one, never a part. A state that cannot be written stays in memory for this run.
void save_state() {
  const std::size_t length = format_state(m_state, m_state_text, sizeof m_state_text);
  if (length == 0) return;
  const int fd = open(kCamPullStateNew, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(kCamPullStateNew);
    return;
  }
  bool written = write_all(fd, m_state_text, length) && fsync(fd) == 0;
  if (close(fd) != 0) written = false;
  if (!written || std::rename(kCamPullStateNew, kCamPullState) != 0) {
    std::perror(kCamPullStateNew);
    unlink(kCamPullStateNew);
  }
}

// --- downloads ------------------------------------------------------------------------------

// What the library knows of a camera file; a size or time it does not give is 0.
void describe(Camera *camera, GPContext *context, const char *folder, const char *name,
              PictureId &picture) {
  CameraFileInfo info;
  std::memset(&info, 0, sizeof info);
  const bool known = gp_camera_file_get_info(camera, folder, name, &info, context) == GP_OK;
  const bool sized = known && (info.file.fields & GP_FILE_INFO_SIZE) != 0;
  const bool timed = known && (info.file.fields & GP_FILE_INFO_MTIME) != 0;
  make_picture_id(picture, folder, name, sized ? info.file.size : 0,
                  timed ? static_cast<std::int64_t>(info.file.mtime) : 0);
}

// A camera still writing a new picture to its card answers busy: it is asked again after each
// pause of the back-off. A busy answer carries no picture, but the file starts afresh all the
// same, so it never holds two attempts.
int fetch_into(Camera *camera, GPContext *context, const char *folder, const char *name,
               CameraFile *file, int fd) {
  for (int asks = 1;; asks++) {
    const int fetched =
        gp_camera_file_get(camera, folder, name, GP_FILE_TYPE_NORMAL, file, context);
    const unsigned pause_ms = busy_pause_ms(asks);
    if (fetched != GP_ERROR_CAMERA_BUSY || pause_ms == 0) return fetched;
    wait_milliseconds(pause_ms);
    if (lseek(fd, 0, SEEK_SET) != 0 || ftruncate(fd, 0) != 0) return fetched;
  }
}

// Downloads straight into a new file in /ramfs, so the picture is never held in memory, and
// renames it into the inbox in one step, so main never sees a part of it. A download that
// failed or came short of the size the camera gives is removed instead: the loop ends, as at
// other camera trouble, and the next run's catch-up fetches the picture.
Turn download(Camera *camera, GPContext *context, const char *folder, const char *name,
              const PictureId &picture, PictureClock &clock) {
  const std::int64_t seconds = unix_seconds();
  char inbox_path[kPathSize] = {};
  char download_path[kPathSize] = {};
  // The names go on from the run before (kept in the state); a name still in the inbox is
  // passed over all the same (that run may have been killed before it kept its last name), so
  // no picture replaces another.
  for (int tries = 0; tries <= kPicturesPerSecond; tries++) {
    const int counter = next_picture_counter(clock, seconds);
    format_picture_path(inbox_path, sizeof inbox_path, kPicInbox, seconds, counter);
    format_picture_path(download_path, sizeof download_path, kRamfs, seconds, counter);
    struct stat taken;
    if (lstat(inbox_path, &taken) != 0) break;
  }

  unlink(download_path);
  const int fd = creat(download_path, 0644);
  if (fd < 0) {
    std::perror(download_path);
    return Turn::kEnd;
  }
  log_line("create %s \n", download_path);
  CameraFile *file = nullptr;
  // A descriptor the library cannot wrap is closed and counts as a failed download.
  int fetched = gp_file_new_from_fd(&file, fd);
  const bool wrapped = fetched == GP_OK;
  if (!wrapped) close(fd);
  std::printf("  Downloading %s...\n", name);
  if (wrapped) fetched = fetch_into(camera, context, folder, name, file, fd);
  struct stat st;
  const std::uint64_t got =
      wrapped && fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;

  if (fetched < GP_OK || got < picture.size) {
    unlink(download_path);
    if (fetched < GP_OK) {
      log_line("Download failed (%d): %s/%s; %s removed\n", fetched, folder, name, download_path);
    } else {
      log_line("Download short (%" PRIu64 " of %" PRIu64 " bytes): %s/%s; %s removed\n", got,
               picture.size, folder, name, download_path);
    }
    if (wrapped) gp_file_free(file);
    return Turn::kEnd;
  }
  // Kept as fetched before the move: a run killed between the two neither fetches the
  // picture again nor loses it (the next run moves it, finish_killed_move).
  note_fetched(m_state, m_camera, picture);
  m_state.names_second = clock.previous_second;
  m_state.names_counter = clock.counter;
  save_state();
  std::rename(download_path, inbox_path);
  log_line("move %s to %s\n", download_path, inbox_path);
  if (wrapped) gp_file_free(file);
  return Turn::kGoOn;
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
  PictureId picture;
  describe(camera, context, path.folder, path.name, picture);
  // A camera may announce one picture twice, or announce what the catch-up has just fetched.
  if (recently_fetched(m_state, picture)) {
    log_line("Already fetched: %s/%s\n", path.folder, path.name);
    return Turn::kGoOn;
  }
  return download(camera, context, path.folder, path.name, picture, clock);
}

// --- the catch-up ---------------------------------------------------------------------------

// Scoped list of the library.
class NameList {
 public:
  NameList() {
    if (gp_list_new(&list_) != GP_OK) list_ = nullptr;
  }
  ~NameList() {
    if (list_ != nullptr) gp_list_free(list_);
  }
  NameList(const NameList &) = delete;
  NameList &operator=(const NameList &) = delete;
  CameraList *get() const { return list_; }
  int count() const { return gp_list_count(list_); }
  const char *name(int i) const {
    const char *name = nullptr;
    return gp_list_get_name(list_, i, &name) == GP_OK ? name : nullptr;
  }

 private:
  CameraList *list_ = nullptr;
};

enum class Pass { kSurvey, kCollect };

// Lists the folder in m_folder (`length` bytes of it) and the folders below it into m_scan.
// The library reads each object's information once per run and keeps it, so a second
// listing costs the camera nothing.
int list_folder(Camera *camera, GPContext *context, Pass pass, std::size_t length, int depth) {
  NameList files;
  NameList folders;
  if (files.get() == nullptr || folders.get() == nullptr) return GP_ERROR_NO_MEMORY;
  int result = gp_camera_folder_list_files(camera, m_folder, files.get(), context);
  if (result < GP_OK) return result;
  for (int i = 0; i < files.count(); i++) {
    const char *name = files.name(i);
    if (name == nullptr) continue;
    // A file the loop would not take, or whose name the state cannot keep whole, is left to
    // the events.
    if (check_camera_name(name) != NameVerdict::kFetch || !fits_picture_id(m_folder, name)) {
      scan_entry(m_scan);
      continue;
    }
    PictureId picture;
    describe(camera, context, m_folder, name, picture);
    if (pass == Pass::kSurvey) {
      survey_picture(m_scan, m_state, picture);
    } else {
      collect_picture(m_scan, m_state, picture);
    }
  }
  result = gp_camera_folder_list_folders(camera, m_folder, folders.get(), context);
  if (result < GP_OK) return result;
  for (int i = 0; i < folders.count(); i++) {
    const char *name = folders.name(i);
    if (name == nullptr) continue;
    scan_entry(m_scan);
    const char *slash = m_folder[length - 1] == '/' ? "" : "/";
    const int added =
        std::snprintf(m_folder + length, sizeof m_folder - length, "%s%s", slash, name);
    if (depth < kFolderDepth && added > 0 &&
        static_cast<std::size_t>(added) < sizeof m_folder - length) {
      result =
          list_folder(camera, context, pass, length + static_cast<std::size_t>(added), depth + 1);
    }
    m_folder[length] = '\0';
    if (result < GP_OK) return result;
  }
  return GP_OK;
}

// A card that could not be listed is camera trouble too: the run ends and the next one lists
// again, unless that failed in each of the last runs.
Turn card_not_listed(int error) {
  log_line("catch-up: the card could not be listed (%d)\n", error);
  const TryVerdict verdict = listing_failed(m_state, m_camera);
  save_state();
  if (verdict == TryVerdict::kTry) return Turn::kEnd;
  log_line("catch-up: the card could not be listed %d times in a row; waiting for events\n",
           kCatchUpTries);
  return Turn::kGoOn;
}

// A camera not seen before (or that gives no name), or a card without the last picture
// fetched: nothing on it now is fetched, and what comes later is.
void anchor_anew(CatchUpStep step) {
  const bool empty_before = m_state.valid && m_state.anchor_kind == Anchor::kEmptyCard;
  anchor_on_card(m_state, m_camera, m_scan, step == CatchUpStep::kNewCamera);
  const char *what = step == CatchUpStep::kNewCamera ? "camera" : "card";
  if (step == CatchUpStep::kNewCard && empty_before) {
    log_line("catch-up: %d pictures on a card that held none; taken for another card\n",
             m_scan.pictures);
  }
  if (m_state.anchor_kind == Anchor::kPicture) {
    log_line("catch-up: %s new to the box, anchored at %s/%s\n", what, m_state.anchor.folder,
             m_state.anchor.name);
  } else {
    log_line("catch-up: %s new to the box, anchored on a card without pictures\n", what);
  }
  save_state();
}

int list_card(Camera *camera, GPContext *context, Pass pass) {
  std::snprintf(m_folder, sizeof m_folder, "/");
  return list_folder(camera, context, pass, 1, 0);
}

// No storage at all: no card in the camera. (The PTP driver names a storage all the same, and
// listing it fails.) Asked only of a card that could not be listed: a driver that keeps no
// storage information reports that as an error.
bool no_card(Camera *camera, GPContext *context) {
  CameraStorageInformation *storages = nullptr;
  int count = 0;
  const int result = gp_camera_get_storageinfo(camera, &storages, &count, context);
  std::free(storages);
  return result == GP_OK && count == 0;
}

// Fetches, in the order taken, the pictures the camera took after the last one fetched from
// it and that have not reached the inbox; the loop goes on after them. Run at the start and
// when a card is put in. Without a card the state stays as it is, for the card's return.
Turn catch_up(Camera *camera, GPContext *context, PictureClock &clock) {
  for (;;) {
    begin_scan(m_scan);
    int listed = list_card(camera, context, Pass::kSurvey);
    finish_survey(m_scan, m_state);
    if (listed >= GP_OK) listed = list_card(camera, context, Pass::kCollect);
    if (listed < GP_OK && no_card(camera, context)) return Turn::kGoOn;
    if (listed < GP_OK) return card_not_listed(listed);
    if (listing_worked(m_state)) save_state();
    const CatchUpStep step = next_catch_up_step(m_state, m_camera, m_scan);
    if (step == CatchUpStep::kNewCamera || step == CatchUpStep::kNewCard) anchor_anew(step);
    if (step == CatchUpStep::kUpToDate && caught_up(m_state, m_scan)) save_state();
    if (step != CatchUpStep::kFetch) return Turn::kGoOn;
    for (int i = 0; i < m_scan.batch_count; i++) {
      const PictureId &picture = batch_picture(m_scan, i);
      const TryVerdict verdict = try_picture(m_state, picture);
      save_state();
      if (verdict == TryVerdict::kGiveUp) {
        log_line("catch-up: %s/%s given up after %d tries\n", picture.folder, picture.name,
                 kCatchUpTries);
        continue;
      }
      log_line("catch-up: %s/%s was not fetched\n", picture.folder, picture.name);
      log_line("File added on the camera: %s/%s\n", picture.folder, picture.name);
      if (download(camera, context, picture.folder, picture.name, picture, clock) == Turn::kEnd) {
        return Turn::kEnd;
      }
    }
  }
}

// --- events ---------------------------------------------------------------------------------

Turn handle_event(Camera *camera, GPContext *context, unsigned type, void *data,
                  PictureClock &clock) {
  switch (type) {
    case GP_EVENT_UNKNOWN:
      if (data == nullptr) {
        std::puts("Unknown event.");
        return Turn::kGoOn;
      }
      std::printf("Unknown event: %s.\n", static_cast<const char *>(data));
      // A card put in may be the one taken out with pictures not fetched yet.
      if (announces_card(static_cast<const char *>(data))) return catch_up(camera, context, clock);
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

// Catches up, then waits for camera events a second at a time until the camera is gone, a
// file is refused, a download file cannot be made or a download fails.
void camera_tether(Camera *camera, GPContext *context) {
  PictureClock clock = m_names_before;
  if (catch_up(camera, context, clock) == Turn::kEnd) return;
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
    camera_identity_from_summary(summary.text, m_camera);
  }
  std::puts("start wait event, wait 10s");
  log_out(kCamPullStatus, "100\n");

  mkdir(kCamPullStateDir, 0755);
  load_state();
  camera_tether(camera, context);
  gp_camera_exit(camera, context);
  return 0;
}
