// Choosing and staging the program files of a USB stick's install folder.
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
constexpr std::size_t kTemporaryRandomLength = 6;
// The kernel's own bound on the links of one path name; more means a loop.
constexpr int kMaxLinkHops = 40;

template <std::size_t N>
bool format_fits(int written, const char (&)[N]) {
  return written >= 0 && static_cast<std::size_t>(written) < N;
}

bool write_all(int out, const char *data, std::size_t length) {
  while (length > 0) {
    ssize_t written = write(out, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

bool copy_content(int in, int out, const ContentCheck *check) {
  char buffer[kCopyBufferSize];
  for (;;) {
    ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    // The check sees the very bytes that go into the temporary file.
    if (check != nullptr) {
      check->feed(check->state, reinterpret_cast<const unsigned char *>(buffer),
                  static_cast<std::size_t>(got));
    }
    if (!write_all(out, buffer, static_cast<std::size_t>(got))) return false;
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

void sync_folder_of(const char *path) {
  char folder[kPathSize];
  const char *slash = std::strrchr(path, '/');
  int length = slash == nullptr ? 1 : slash == path ? 1 : static_cast<int>(slash - path);
  const char *start = slash == nullptr ? "." : path;
  if (!format_fits(std::snprintf(folder, sizeof folder, "%.*s", length, start), folder)) return;
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  static_cast<void>(fsync(fd));
  close(fd);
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
  if (!temporary_name_beside(destination, temporary)) return CopyOutcome::kFailed;
  // Made with mode 0600: nobody else can read it before it has its final mode.
  int out = mkostemp(temporary, O_CLOEXEC);
  if (out < 0) return CopyOutcome::kFailed;
  // Flushed before the rename: a stick pulled or power lost mid-copy must never leave a
  // cut file under the name that the upgrade installs or monitor runs.
  bool written = copy_content(in, out, check) && fchmod(out, mode) == 0 && fsync(out) == 0;
  if (close(out) != 0) written = false;
  // Asked only once every byte is in the temporary file, and before it gets its name.
  if (written && check != nullptr && !check->holds(check->state)) {
    unlink(temporary);
    return CopyOutcome::kRefused;
  }
  if (written && rename(temporary, destination) == 0) {
    // The new name lives in the folder: flushed too, or a power cut may bring back the old
    // file (or none) although the copy was logged.
    sync_folder_of(destination);
    return CopyOutcome::kCopied;
  }
  unlink(temporary);
  return CopyOutcome::kFailed;
}

// One program file: copy, log, mode, whatever the copy's outcome, unless the gate refuses
// it. False when it was refused, or when a path does not fit its buffer, which names of at
// most NAME_MAX bytes under the box's folders never reach; a cut path would name some other
// file, so the entry is left alone then.
bool stage_entry(const char *folder, const char *name, const char *staging_dir,
                 const char *log_path, const StickGate *gate) {
  char source[kPathSize];
  char destination[kPathSize];
  char line[kLineSize];
  if (!format_fits(std::snprintf(source, sizeof source, "%s/%s", folder, name), source) ||
      !format_fits(std::snprintf(destination, sizeof destination, "%s/%s", staging_dir, name),
                   destination) ||
      !format_fits(std::snprintf(line, sizeof line, "copy %s to %s\n", source, staging_dir),
                   line)) {
    return false;
  }
  ContentCheck check{};
  if (gate != nullptr) {
    if (const char *reason = gate->admit(gate->state, source, destination, check)) {
      log_refusal(log_path, reason, source);
      return false;
    }
  }
  if (copy_file_checked(source, destination, kStagedMode, gate != nullptr ? &check : nullptr) ==
      CopyOutcome::kRefused) {
    log_refusal(log_path, check.refusal, source);
    return false;
  }
  log_out2(log_path, line, "a+");
  chmod(destination, kStagedMode);
  return true;
}

}  // namespace

bool has_type_bit(unsigned char d_type) {
  return (d_type & kTypeBit) != 0;
}

bool is_program_file_name(const char *name) {
  std::size_t length = std::strlen(name);
  return length >= kMinNameLength && strcasecmp(name + length - kSuffixLength, kProgramSuffix) == 0;
}

bool is_usb_interface_name(const char *name) {
  // bus-port[.port...]:configuration.interface
  const char *dash = std::strchr(name, '-');
  const char *colon = std::strchr(name, ':');
  return name[0] >= '1' && name[0] <= '9' && dash != nullptr && colon != nullptr && dash < colon &&
         colon[1] >= '0' && colon[1] <= '9' && std::strchr(colon, '.') != nullptr;
}

bool usb_storage_present(const char *scsi_proc, const char *usb_storage_proc,
                         const char *usb_storage_driver) {
  if (access(scsi_proc, F_OK) == 0) return access(usb_storage_proc, X_OK) == 0;
  DIR *driver = opendir(usb_storage_driver);
  if (driver == nullptr) return false;  // the driver is not loaded: nothing was ever plugged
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

bool is_regular_file(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

CopyOutcome copy_file_checked(const char *source, const char *destination, mode_t mode,
                              const ContentCheck *check) {
  // A link or socket passes the listing's type test; neither is followed nor opened, since
  // a link to a device or a FIFO would hang the copy or fill the disk.
  if (!is_regular_file(source)) return CopyOutcome::kFailed;
  int in = open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return CopyOutcome::kFailed;
  // Checked again on the open file, in case the entry was replaced after the lstat.
  struct stat st;
  CopyOutcome outcome = fstat(in, &st) == 0 && S_ISREG(st.st_mode)
                            ? copy_into_place(in, destination, mode, check)
                            : CopyOutcome::kFailed;
  close(in);
  return outcome;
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
    // Anything that is no link (a file, or nothing yet: a dangling link's file is made
    // where the link names it) is where the copy goes.
    if (lstat(target, &st) != 0 || !S_ISLNK(st.st_mode)) return true;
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
  DIR *dir = opendir(folder);
  if (dir == nullptr) return 0;
  int count = 0;
  while (const dirent *entry = readdir(dir)) {
    if (!has_type_bit(entry->d_type) || !is_program_file_name(entry->d_name)) continue;
    if (!stage_entry(folder, entry->d_name, staging_dir, log_path, gate)) continue;
    count++;
    if (count > kMaxInstallFiles) {
      log_out2(log_path, kTooManyFiles, "a+");
      break;
    }
  }
  closedir(dir);
  return count;
}
