// stick_load: watches for a USB stick and takes the wireless settings, the network script
// and new program files from it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "console.h"
#include "log.h"
#include "paths.h"
#include "stick_load_unit.h"

namespace {

constexpr unsigned kPollSeconds = 3;
constexpr unsigned kSettleSeconds = 2;
constexpr mode_t kStagingDirMode = 0755;
constexpr mode_t kNetScriptMode = 0755;
// The supplicant's settings hold the network's passphrase; the supplicant runs as root,
// so nobody else needs to read them.
constexpr mode_t kWpaSettingsMode = 0600;

constexpr char kStickNetSetup[] = "/media/net_setup";
constexpr char kStickWpaSettings[] = "/media/net_setup/wpa_supplicant.conf";
constexpr char kStickNetScript[] = "/media/net_setup/netconfig.brv";
constexpr char kStickInstall[] = "/media/install";

constexpr char kMountCommand[] = "mount /dev/sda1 /media";
constexpr char kUmountCommand[] = "umount /media";
constexpr char kSyncCommand[] = "sync";
constexpr char kCopyWpaCommand[] = "cp -f /media/net_setup/wpa_supplicant.conf /etc/wpa_supplicant";
constexpr char kCopyNetScriptCommand[] = "cp -f /media/net_setup/netconfig.brv  /home/work";

char log_buf[kMessageSize];

// Fixed command lines only; their outcome changes nothing that follows.
void run_fixed_command(const char *command) {
  int status = std::system(command);
  static_cast<void>(status);
}

// The same access test means two things: a folder that may be listed and entered, a file
// that may be read and carries the execute bit the stick's layout asks of it.
bool readable_and_searchable(const char *folder) {
  return access(folder, R_OK | X_OK) == 0;
}

bool readable_and_executable(const char *file) {
  return access(file, R_OK | X_OK) == 0;
}

bool usb_storage_present() {
  return access(kUsbStorageProc, X_OK) == 0;
}

void copy_net_setup(bool &copied) {
  if (readable_and_executable(kStickWpaSettings)) {
    run_fixed_command(kCopyWpaCommand);
    chmod(kWpaSupplicantConf, kWpaSettingsMode);
    copied = true;
    log_out2(kSetupLog, "cp -f /media/net_setup/wpa_supplicant.conf /etc/wpa_supplicant\n", "a+");
  }
  if (readable_and_executable(kStickNetScript)) {
    run_fixed_command(kCopyNetScriptCommand);
    chmod(kNetScript, kNetScriptMode);
    copied = true;
    log_out2(kSetupLog, "cp -f /media/net_setup/netconfig.brv /home/work/netconfig.brv\n", "a+");
  }
}

int copy_all_file(const char *path) {
  return copy_install_folder(path, kStagingDir, kSetupLog);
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
  sleep(kSettleSeconds);  // let the device settle
  if (access(kStickDevice, F_OK) != 0) {
    log_out2(kSetupLog, "/dev/sda1 not exist\n", "a+");
    return;
  }
  run_fixed_command(kMountCommand);
  std::puts("mount /dev/sda1 /media");

  if (readable_and_searchable(kStickNetSetup)) {
    copy_net_setup(copied);
  } else {
    std::puts("/media/net_setup not exist");
  }
  if (readable_and_searchable(kStickInstall)) {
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
  line_buffered_console();
  unlink(kStagedStickLoad);
  log_out2(kSetupLog, "stick_load started\n", "a+");
  bool inserted = false;
  bool copied = false;  // once set, stays set while the program runs

  for (;;) {
    if (!inserted && usb_storage_present()) {
      inserted = true;
      handle_insertion(copied);
    } else if (!usb_storage_present()) {
      if (inserted) std::puts("usb disk ejected");
      inserted = false;
    }
    if (access(kUpgradeFlag, R_OK) == 0) return 0;
    sleep(kPollSeconds);
  }
}
