// stick_load: watches for a USB stick and takes the wireless settings, the network script
// and new program files from it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "console.h"
#include "log.h"
#include "paths.h"
#include "stick_load_unit.h"
#include "wait.h"
#ifdef BOX_STICK_KEY_HEX
#include "signature.h"
#endif

namespace {

constexpr unsigned kPollSeconds = 3;
constexpr unsigned kSettleSeconds = 2;
constexpr mode_t kStagingDirMode = 0755;
constexpr mode_t kNetScriptMode = 0755;
// The supplicant's settings hold the network's passphrase; the supplicant runs as root,
// so nobody else needs to read them.
constexpr mode_t kWpaSettingsMode = 0600;

constexpr char kWpaSettingsDir[] = "/etc/wpa_supplicant";
constexpr char kStickNetSetup[] = "/media/net_setup";
constexpr char kStickWpaSettings[] = "/media/net_setup/wpa_supplicant.conf";
constexpr char kStickNetScript[] = "/media/net_setup/netconfig.brv";
constexpr char kStickInstall[] = "/media/install";

constexpr char kMountCommand[] = "mount /dev/sda1 /media";
constexpr char kUmountCommand[] = "umount /media";
constexpr char kSyncCommand[] = "sync";

// A settings file of the stick, where it goes, and the log line of its copy (the words of
// the copy command that it once was, which readers of the setup log know).
struct SettingsFile {
  const char *stick_path;
  const NetSetupFile &file;
  mode_t mode;
  const char *log_line;
  // The supplicant's settings are often a link from a read-only /etc into writable
  // storage: the copy goes to the file the link names, and the link stays.
  bool keeps_link;
};

constexpr SettingsFile kWpaSettings{
    kStickWpaSettings, kWpaSettingsFile, kWpaSettingsMode,
    "cp -f /media/net_setup/wpa_supplicant.conf /etc/wpa_supplicant\n", /*keeps_link=*/true};
constexpr SettingsFile kNetScriptSettings{
    kStickNetScript, kNetScriptFile, kNetScriptMode,
    "cp -f /media/net_setup/netconfig.brv /home/work/netconfig.brv\n", /*keeps_link=*/false};

char log_buf[kMessageSize];

#ifdef BOX_STICK_KEY_HEX
// Built with a stick key: every file is copied only with a signature made with it.
SignatureGate m_signature_gate;
StickGate m_stick_gate;

const StickGate *stick_gate() {
  static_assert(sizeof BOX_STICK_KEY_HEX == 2 * kStickKeySize + 1, "a stick key has 32 bytes");
  if (m_stick_gate.admit == nullptr) {
    m_stick_gate = signature_gate(m_signature_gate);
    if (!parse_stick_key(BOX_STICK_KEY_HEX, m_signature_gate.key)) m_signature_gate.ready = false;
  }
  return &m_stick_gate;
}
#else
const StickGate *stick_gate() {
  return nullptr;
}
#endif

// Fixed command lines only; their outcome changes nothing that follows.
void run_fixed_command(const char *command) {
  int status = std::system(command);
  static_cast<void>(status);
}

bool format_fits_path(const char *path, char (&copy)[kPathSize]) {
  int written = std::snprintf(copy, sizeof copy, "%s", path);
  return written >= 0 && static_cast<std::size_t>(written) < sizeof copy;
}

bool folder_of(const char *path, char (&folder)[kPathSize]) {
  const char *slash = std::strrchr(path, '/');
  if (slash == nullptr) return false;
  int length = slash == path ? 1 : static_cast<int>(slash - path);
  int written = std::snprintf(folder, sizeof folder, "%.*s", length, path);
  return written >= 0 && static_cast<std::size_t>(written) < sizeof folder;
}

bool stick_present() {
  return usb_storage_present({kScsiProc, kUsbStorageProc, kUsbStorageDriver, kUasDriver});
}

// The setup log's line for a settings file: its refusal, or the words of its copy.
void log_settings(const SettingsFile &settings, const char *refusal) {
  if (refusal != nullptr) {
    log_refusal(kSetupLog, refusal, settings.stick_path);
  } else {
    log_out2(kSetupLog, settings.log_line, "a+");
  }
}

// Copied whole, as the program files are staged: a stick pulled or power lost mid-copy
// leaves the old file, never a cut script that monitor would run as root, and the
// passphrase is never readable by all on its way. A failed copy is logged all the same.
// An entry of the stick that is no regular file of its own (a FIFO, a device, a link)
// counts as missing: nothing is copied, logged or counted for it.
void copy_settings_file(const SettingsFile &settings, bool &copied) {
  const char *why = nullptr;
  if (!takes_settings_file(settings.stick_path, why)) return;
  // Signed, where signatures are asked for, for the name it is installed under: the
  // settings' own path, also when that is a link.
  const StickGate *gate = stick_gate();
  ContentCheck check{};
  if (gate != nullptr) {
    if (const char *reason =
            gate->admit(gate->state, settings.stick_path, settings.file.installed_path, check)) {
      log_settings(settings, reason);
      return;
    }
  }
  char target[kPathSize];
  bool resolved = settings.keeps_link
                      ? resolve_settings_target(settings.file.installed_path, target)
                      : format_fits_path(settings.file.installed_path, target);
  if (!resolved) {
    // Nowhere to write (a loop of links, or a chain that ends in a device, a FIFO or a
    // folder, which a copy must never replace): a failed copy, logged as one, though nothing
    // counts as copied. A forged file is still told apart by its signature.
    log_settings(settings,
                 gate != nullptr ? refusal_of_whole_file(settings.stick_path, check) : nullptr);
    return;
  }
  CopyOutcome outcome = copy_file_checked(settings.stick_path, target, settings.mode,
                                          gate != nullptr ? &check : nullptr);
  if (outcome == CopyOutcome::kRefused || outcome == CopyOutcome::kUnchecked) {
    log_settings(settings, refusal_of(outcome, check));
    return;
  }
  chmod(target, settings.mode);
  copied = true;
  log_settings(settings, nullptr);
}

// The folders where a copy cut short by a power cut or a kill leaves its temporary file;
// none is in use when the program starts.
void remove_leftovers() {
  remove_stale_temporaries(kWpaSettingsDir);
  remove_stale_temporaries(kWorkDir);
  remove_stale_temporaries(kStagingDir);
  char target[kPathSize];
  char folder[kPathSize];
  if (resolve_settings_target(kWpaSupplicantConf, target) && folder_of(target, folder) &&
      std::strcmp(folder, kWpaSettingsDir) != 0) {
    remove_stale_temporaries(folder);
  }
}

void copy_net_setup(bool &copied) {
  copy_settings_file(kWpaSettings, copied);
  copy_settings_file(kNetScriptSettings, copied);
}

int copy_all_file(const char *path) {
  return copy_install_folder(path, kStagingDir, kSetupLog, stick_gate());
}

void log_copy_time() {
  std::time_t now = std::time(nullptr);
  // ctime's text ends in its own newline, so an empty line follows the entry.
  std::snprintf(log_buf, sizeof log_buf, "copy time is %s\n", std::ctime(&now));
  log_out2(kSetupLog, log_buf, "a+");
}

// One insertion, handled once until the stick has been taken out again.
void handle_insertion(bool &copied) {
  std::puts("usb disk inserted");
  wait_seconds(kSettleSeconds);  // let the device settle
  if (access(kStickDevice, F_OK) != 0) {
    log_out2(kSetupLog, "/dev/sda1 not exist\n", "a+");
    return;
  }
  run_fixed_command(kMountCommand);
  std::puts("mount /dev/sda1 /media");

  if (stick_folder_usable(kStickNetSetup)) {
    copy_net_setup(copied);
  } else {
    std::puts("/media/net_setup not exist");
  }
  if (stick_folder_usable(kStickInstall)) {
    mkdir(kStagingDir, kStagingDirMode);
    if (copy_all_file(kStickInstall) > 0) copied = true;
  } else {
    std::puts("/media/install not exist");
  }

  run_fixed_command(kUmountCommand);
  std::puts("umount /media");
  if (copied) {
    log_copy_time();
    run_fixed_command(kSyncCommand);
  }
}

}  // namespace

int main() {
  set_up_console();
  unlink(kStagedStickLoad);
  remove_leftovers();
  log_out2(kSetupLog, "stick_load started\n", "a+");
  bool inserted = false;
  bool copied = false;  // once set, stays set while the program runs

  for (;;) {
    if (!inserted && stick_present()) {
      inserted = true;
      handle_insertion(copied);
    } else if (!stick_present()) {
      if (inserted) std::puts("usb disk ejected");
      inserted = false;
    }
    if (access(kUpgradeFlag, R_OK) == 0) return 0;
    wait_seconds(kPollSeconds);
  }
}
