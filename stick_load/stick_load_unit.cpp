// Which files of a USB stick the box takes, and how each is copied into place.
#include "stick_load_unit.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "paths.h"
#include "write_all.h"

// stick_load prints what it logs as "log_out:%s"; it keeps no status file.
const EchoForm kProgramEchoForm{/*log_out2_prefixed=*/true, /*log_out_echoes=*/false};

namespace {

constexpr std::size_t kLineSize = 512;
constexpr std::size_t kCopyBufferSize = 32768;
constexpr std::size_t kMinNameLength = 6;
constexpr char kProgramSuffix[] = ".brv";
constexpr std::size_t kSuffixLength = sizeof kProgramSuffix - 1;
constexpr unsigned char kTypeBit = 8;
constexpr mode_t kStagedMode = 0755;
constexpr char kTooManyFiles[] = ".brv file too much in /media/install\n";
constexpr char kTemporaryPrefix[] = ".stick_load.";
constexpr char kNoRegularFile[] = "no regular file";
constexpr char kNotReadableAndExecutable[] = "no read and execute permission";
constexpr char kNameTooShort[] = "name shorter than 6 characters";
constexpr char kPastTheLimit[] = "more than 31 program files";
constexpr std::size_t kTemporaryRandomLength = 6;
// The kernel's own bound on the links of one path name; more means a loop.
constexpr int kMaxLinkHops = 40;

template <std::size_t N>
bool format_fits(int written, const char (&)[N]) {
  return written >= 0 && static_cast<std::size_t>(written) < N;
}

// How far a copy got: the source read to its end, and every byte of it written.
struct Streamed {
  bool read_whole;
  bool written;
};

// Reads `in` to its end into `out` (none when -1), `check` seeing every byte read. Without a
// check the read stops at the first failed write; with one it goes on, since its verdict
// needs every byte.
Streamed stream_through(int in, int out, const ContentCheck *check) {
  char buffer[kCopyBufferSize];
  Streamed streamed{false, out >= 0};
  for (;;) {
    ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return streamed;
    if (got == 0) {
      streamed.read_whole = true;
      return streamed;
    }
    // The check sees the very bytes that go into the temporary file.
    if (check != nullptr) {
      check->feed(check->state, reinterpret_cast<const unsigned char *>(buffer),
                  static_cast<std::size_t>(got));
    }
    if (streamed.written) {
      streamed.written = write_all(out, buffer, static_cast<std::size_t>(got));
    }
    if (!streamed.written && check == nullptr) return streamed;
  }
}

// The temporary file lies in the destination's own directory, so the rename that puts it
// in place never crosses a file system.
bool temporary_name_beside(const char *destination, char (&name)[kPathSize]) {
  const char *slash = std::strrchr(destination, '/');
  int directory_length = slash != nullptr ? static_cast<int>(slash - destination) : 0;
  int written = std::snprintf(name, sizeof name, "%.*s%s.stick_load.XXXXXX", directory_length,
                              destination, slash != nullptr ? "/" : "");
  return format_fits(written, name);
}

// The folder that holds `path`: "." for a bare name, "/" for a name at the root.
bool folder_of(const char *path, char (&folder)[kPathSize]) {
  const char *slash = std::strrchr(path, '/');
  int length = slash == nullptr ? 1 : slash == path ? 1 : static_cast<int>(slash - path);
  const char *start = slash == nullptr ? "." : path;
  return format_fits(std::snprintf(folder, sizeof folder, "%.*s", length, start), folder);
}

void sync_folder_of(const char *path) {
  char folder[kPathSize];
  if (!folder_of(path, folder)) return;
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  static_cast<void>(fsync(fd));
  close(fd);
}

bool folder_exists(const char *path) {
  char folder[kPathSize];
  struct stat st;
  return folder_of(path, folder) && stat(folder, &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether `name` is one of the temporary files that copy_into_place makes: the prefix and
// exactly the six characters that mkostemp puts in place of XXXXXX.
bool is_temporary_name(const char *name) {
  constexpr std::size_t kPrefixLength = sizeof kTemporaryPrefix - 1;
  return std::strncmp(name, kTemporaryPrefix, kPrefixLength) == 0 &&
         std::strlen(name) == kPrefixLength + kTemporaryRandomLength;
}

// Follows one link at `path`: what it names, relative to the link's own folder.
bool named_by_link(const char *path, char (&named)[kPathSize]) {
  char text[kPathSize];
  ssize_t length = readlink(path, text, sizeof text);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) return false;
  text[length] = '\0';
  if (text[0] == '/') return format_fits(std::snprintf(named, sizeof named, "%s", text), named);
  const char *slash = std::strrchr(path, '/');
  int folder_length = slash != nullptr ? static_cast<int>(slash - path) + 1 : 0;
  return format_fits(std::snprintf(named, sizeof named, "%.*s%s", folder_length, path, text),
                     named);
}

CopyOutcome copy_into_place(int in, const char *destination, mode_t mode,
                            const ContentCheck *check) {
  char temporary[kPathSize];
  // Made with mode 0600: nobody else can read it before it has its final mode. A copy that
  // cannot make it still reads the file through its check.
  int out = temporary_name_beside(destination, temporary) ? mkostemp(temporary, O_CLOEXEC) : -1;
  if (out < 0 && check == nullptr) return CopyOutcome::kFailed;
  Streamed streamed = stream_through(in, out, check);
  CopyOutcome outcome = CopyOutcome::kFailed;
  if (check != nullptr && !streamed.read_whole) outcome = CopyOutcome::kUnchecked;
  // Asked once every byte is in the temporary file, and before anything of it is flushed:
  // a refused file costs the disk nothing but the page cache it held.
  if (check != nullptr && streamed.read_whole && !check->holds(check->state)) {
    outcome = CopyOutcome::kRefused;
  }
  // Flushed before the rename: a stick pulled or power lost mid-copy must never leave a
  // cut file under the name that the upgrade installs or monitor runs.
  bool placed = out >= 0 && outcome == CopyOutcome::kFailed && streamed.read_whole &&
                streamed.written && fchmod(out, mode) == 0 && fsync(out) == 0;
  if (out >= 0 && close(out) != 0) placed = false;
  if (placed && rename(temporary, destination) == 0) {
    // The new name lives in the folder: flushed too, or a power cut may bring back the old
    // file (or none) although the copy was logged.
    sync_folder_of(destination);
    return CopyOutcome::kCopied;
  }
  if (out >= 0) unlink(temporary);
  return outcome;
}

// Opens `source` for a copy: a regular file of its own, never followed through a link.
int open_regular_file(const char *source) {
  // A link or socket passes the listing's type test; neither is followed nor opened, since
  // a link to a device or a FIFO would hang the copy or fill the disk.
  if (!is_regular_file(source)) return -1;
  int in = open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return -1;
  // Checked again on the open file, in case the entry was replaced after the lstat.
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return -1;
  }
  return in;
}

// What the box's walk of an install folder stages into, and how many it copied.
struct Staging {
  const char *staging_dir;
  const char *log_path;
  const StickGate *gate;
  int copied;
};

// One program file: copy, log, mode, whatever the copy's outcome, unless the gate refuses
// it. False when a path does not fit its buffer, which names of at most NAME_MAX bytes under
// the box's folders never reach; a cut path would name some other file, so the entry is
// left alone then.
bool stage_entry(void *state, const char *folder, const char *name) {
  Staging &staging = *static_cast<Staging *>(state);
  char source[kPathSize];
  char destination[kPathSize];
  char line[kLineSize];
  if (!format_fits(std::snprintf(source, sizeof source, "%s/%s", folder, name), source) ||
      !format_fits(
          std::snprintf(destination, sizeof destination, "%s/%s", staging.staging_dir, name),
          destination) ||
      !format_fits(std::snprintf(line, sizeof line, "copy %s to %s\n", source, staging.staging_dir),
                   line)) {
    return false;
  }
  ContentCheck check{};
  const StickGate *gate = staging.gate;
  if (gate != nullptr) {
    if (const char *reason = gate->admit(gate->state, source, destination, check)) {
      log_refusal(staging.log_path, reason, source);
      return true;
    }
  }
  CopyOutcome outcome =
      copy_file_checked(source, destination, kStagedMode, gate != nullptr ? &check : nullptr);
  if (outcome == CopyOutcome::kRefused || outcome == CopyOutcome::kUnchecked) {
    log_refusal(staging.log_path, refusal_of(outcome, check), source);
    return true;
  }
  log_out2(staging.log_path, line, "a+");
  chmod(destination, kStagedMode);
  staging.copied++;
  return true;
}

// Why the box's walk passes by an entry that the listing gives, or null when it takes it.
const char *passed_by_because(unsigned char d_type, const char *name) {
  if (!has_type_bit(d_type)) {
    switch (d_type) {
      case DT_DIR:
        return "a folder";
      case DT_FIFO:
        return "a FIFO";
      case DT_CHR:
      case DT_BLK:
        return "a device";
      default:
        return "of a type the listing does not tell";
    }
  }
  return is_program_file_name(name) ? nullptr : kNameTooShort;
}

bool ends_in_program_suffix(const char *name) {
  std::size_t length = std::strlen(name);
  return length >= kSuffixLength && strcasecmp(name + length - kSuffixLength, kProgramSuffix) == 0;
}

// Whether the sysfs folder of a USB driver lists an interface bound to it; a driver that is
// not loaded has no folder, and nothing was ever plugged for it.
bool driver_has_bound_interface(const char *driver_folder) {
  DIR *driver = opendir(driver_folder);
  if (driver == nullptr) return false;
  bool bound = false;
  while (const dirent *entry = readdir(driver)) {
    if (is_usb_interface_name(entry->d_name)) {
      bound = true;
      break;
    }
  }
  closedir(driver);
  return bound;
}

}  // namespace

bool has_type_bit(unsigned char d_type) {
  return (d_type & kTypeBit) != 0;
}

bool is_program_file_name(const char *name) {
  return std::strlen(name) >= kMinNameLength && ends_in_program_suffix(name);
}

bool is_usb_interface_name(const char *name) {
  // bus-port[.port...]:configuration.interface
  const char *dash = std::strchr(name, '-');
  const char *colon = std::strchr(name, ':');
  return name[0] >= '1' && name[0] <= '9' && dash != nullptr && colon != nullptr && dash < colon &&
         colon[1] >= '0' && colon[1] <= '9' && std::strchr(colon, '.') != nullptr;
}

bool usb_storage_present(const UsbStorageSigns &signs) {
  bool usb_storage = access(signs.scsi_proc, F_OK) == 0
                         ? access(signs.usb_storage_proc, X_OK) == 0
                         : driver_has_bound_interface(signs.usb_storage_driver);
  return usb_storage || driver_has_bound_interface(signs.uas_driver);
}

bool is_regular_file(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool stick_folder_usable(const char *folder) {
  return access(folder, R_OK | X_OK) == 0;
}

bool takes_settings_file(const char *path, const char *&why) {
  why = nullptr;
  struct stat st;
  if (lstat(path, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    why = kNoRegularFile;
  } else if (access(path, R_OK | X_OK) != 0) {
    why = kNotReadableAndExecutable;
  }
  return why == nullptr;
}

bool walk_install_folder(const char *folder, const InstallWalk &walk, bool &limit_reached) {
  limit_reached = false;
  DIR *dir = opendir(folder);
  if (dir == nullptr) return false;
  int taken = 0;
  while (const dirent *entry = readdir(dir)) {
    const char *why = passed_by_because(entry->d_type, entry->d_name);
    if (why == nullptr && limit_reached) why = kPastTheLimit;
    if (why != nullptr) {
      if (walk.pass_by != nullptr && ends_in_program_suffix(entry->d_name)) {
        walk.pass_by(walk.state, folder, entry->d_name, why);
      }
      continue;
    }
    if (!walk.take(walk.state, folder, entry->d_name)) continue;
    if (++taken > kMaxInstallFiles) {
      limit_reached = true;
      if (walk.pass_by == nullptr) break;
    }
  }
  closedir(dir);
  return true;
}

CopyOutcome copy_file_checked(const char *source, const char *destination, mode_t mode,
                              const ContentCheck *check) {
  int in = open_regular_file(source);
  if (in < 0) return check != nullptr ? CopyOutcome::kUnchecked : CopyOutcome::kFailed;
  CopyOutcome outcome = copy_into_place(in, destination, mode, check);
  close(in);
  return outcome;
}

const char *refusal_of(CopyOutcome outcome, const ContentCheck &check) {
  return outcome == CopyOutcome::kRefused ? check.refusal : kUncheckedRefusal;
}

const char *refusal_of_whole_file(const char *source, const ContentCheck &check) {
  int in = open_regular_file(source);
  if (in < 0) return kUncheckedRefusal;
  Streamed streamed = stream_through(in, -1, &check);
  close(in);
  if (!streamed.read_whole) return kUncheckedRefusal;
  return check.holds(check.state) ? nullptr : check.refusal;
}

bool copy_file_atomically(const char *source, const char *destination, mode_t mode) {
  return copy_file_checked(source, destination, mode, nullptr) == CopyOutcome::kCopied;
}

void log_refusal(const char *log_path, const char *reason, const char *source) {
  char line[kLineSize];
  // A stick's path (at most NAME_MAX bytes under /media) always fits; a cut one would not be
  // the file's name.
  if (!format_fits(std::snprintf(line, sizeof line, "not copied, %s: %s\n", reason, source),
                   line)) {
    return;
  }
  log_out2(log_path, line, "a+");
}

bool resolve_settings_target(const char *path, char (&target)[kPathSize]) {
  if (!format_fits(std::snprintf(target, sizeof target, "%s", path), target)) return false;
  for (int hops = 0;; hops++) {
    struct stat st;
    // A missing name is made there: the settings' own one (where a missing folder fails the
    // copy as any other failure), or a dangling link's, provided the folder it names is there.
    if (lstat(target, &st) != 0) return errno == ENOENT && (hops == 0 || folder_exists(target));
    // Only a regular file is replaced: the rename would put a file in place of a device,
    // a FIFO or a socket (a link to /dev/null is the usual way to blank the settings).
    if (!S_ISLNK(st.st_mode)) return S_ISREG(st.st_mode);
    if (hops == kMaxLinkHops) return false;
    char named[kPathSize];
    if (!named_by_link(target, named)) return false;
    std::memcpy(target, named, sizeof target);
  }
}

int remove_stale_temporaries(const char *folder) {
  DIR *dir = opendir(folder);
  if (dir == nullptr) return 0;
  int removed = 0;
  while (const dirent *entry = readdir(dir)) {
    if (!is_temporary_name(entry->d_name)) continue;
    char path[kPathSize];
    if (!format_fits(std::snprintf(path, sizeof path, "%s/%s", folder, entry->d_name), path))
      continue;
    // Only the regular files that a copy left: a folder or link of that name is not ours.
    if (is_regular_file(path) && unlink(path) == 0) removed++;
  }
  closedir(dir);
  return removed;
}

int copy_install_folder(const char *folder, const char *staging_dir, const char *log_path,
                        const StickGate *gate) {
  Staging staging{staging_dir, log_path, gate, 0};
  bool limit_reached = false;
  if (!walk_install_folder(folder, InstallWalk{&staging, stage_entry, nullptr}, limit_reached)) {
    return 0;
  }
  if (limit_reached) log_out2(log_path, kTooManyFiles, "a+");
  return staging.copied;
}
