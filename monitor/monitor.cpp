// monitor: keeps wlan0 at the address that the network script sets and, once a session has
// begun, purges old pictures the first time the picture root runs low on space.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "log.h"
#include "monitor_unit.h"
#include "paths.h"
#include "wait.h"

namespace {

constexpr std::size_t kCommandSize = 512;
constexpr std::size_t kLocalIpTextSize = 50;
constexpr unsigned kPassSeconds = 3;
constexpr char kWirelessInterface[] = "wlan0";
// What GetDiskFreeSpace returns when the picture root cannot be measured.
constexpr int kDiskFreeUnknown = -1;

}  // namespace

char config_ip[kAddressSize];
int sock_get_ip = -1;
int m_delete_old_files = 0;
char log_buf[kMessageSize];

namespace {

// Runs a fixed command line through the shell and waits for it; how it went shows later
// (the address at the next check, the files left under the picture root).
void run_shell(const char *command) {
  std::fflush(nullptr);  // our lines before the child's
  int status = std::system(command);
  (void)status;
}

}  // namespace

void GetConfigIp() {
  std::memset(config_ip, 0, sizeof config_ip);
  FILE *script = std::fopen(kNetScript, "re");
  if (script == nullptr) return;
  if (config_ip_from_script(script, config_ip)) {
    std::snprintf(log_buf, sizeof log_buf, "config_ip is %s\n", config_ip);
    log_out2(kMonitorLog, log_buf, "a+");
  }
  std::fclose(script);
}

void GetLocalIp(char (&ip)[kAddressSize]) {
  ifreq request;
  std::memset(&request, 0, sizeof request);
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", kWirelessInterface);
  if (ioctl(sock_get_ip, SIOCGIFADDR, &request) < 0) {
    std::puts("SIOCGIFADDR failed");
    return;
  }
  sockaddr_in address;
  std::memcpy(&address, &request.ifr_addr, sizeof address);
  char text[kLocalIpTextSize] = {};
  if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) return;
  std::snprintf(ip, sizeof ip, "%s", text);
}

void proc_ip() {
  char local_ip[kAddressSize] = {};
  GetLocalIp(local_ip);
  std::printf("local ip: %s \n", local_ip);
  if (config_ip[0] == '\0') return;
  if (std::strcmp(config_ip, local_ip) == 0) {
    std::puts("ip check ok");
    return;
  }
  run_shell(kNetScript);
  log_out2(kMonitorLog, "run  netconfig.brv\n", "a+");
}

int GetDiskFreeSpace() {
  struct statfs fs;
  if (statfs(kPictureRoot, &fs) != 0) {
    std::fprintf(stderr, "statfs %s: %s\n", kPictureRoot, std::strerror(errno));
    return kDiskFreeUnknown;
  }
  return free_gib(static_cast<std::uint64_t>(fs.f_bavail), static_cast<std::uint64_t>(fs.f_bsize));
}

int proc_diskfreespace() {
  int free_space = GetDiskFreeSpace();
  // An unknown count is no reason to delete pictures: the next tick measures again.
  if (free_space == kDiskFreeUnknown) return kDiskFreeUnknown;
  std::printf("disk free %d GB\n", free_space);
  if (!disk_is_low(free_space)) return 0;

  log_out(kFreeDiskStatus, "601\n");
  log_out2(kMonitorLog, "delete old files\n", "a+");
  char command[kCommandSize] = {};
  std::snprintf(command, sizeof command, "find %s -mtime +7 -type f -exec %s {} \\;", kPictureRoot,
                kAgePurge);
  run_shell(command);
  std::snprintf(command, sizeof command, "find %s -type d -empty -exec rmdir -p {} \\;",
                kPictureRoot);
  run_shell(command);
  // Set even when find failed: the purge runs once per process life, never in a loop.
  m_delete_old_files = 1;
  return 1;
}

namespace {

// The gate opens on the first tick that finds the session flag; checks start one tick later.
void disk_tick(bool &gate_open) {
  if (!gate_open) {
    if (access(kStartMonitorFlag, R_OK) == 0) {
      std::printf("found %s\n", kStartMonitorFlag);
      gate_open = true;
    }
    return;
  }
  if (m_delete_old_files == 0) proc_diskfreespace();
}

}  // namespace

int main() {
  set_up_console();
  unlink(kStagedMonitor);  // a missing staged copy is the usual case
  GetConfigIp();
  log_out(kFreeDiskStatus, "600\n");
  // Close-on-exec: the network script and find have no use for it.
  sock_get_ip = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock_get_ip < 0) {
    std::puts("sock_get_ip create failed");
    return 1;
  }

  PassCounters counters;
  bool disk_gate_open = false;
  for (;;) {
    PassDue due = count_pass(counters);
    if (due.address_check && config_ip[0] != '\0') proc_ip();
    if (due.disk_tick) disk_tick(disk_gate_open);
    if (access(kUpgradeFlag, R_OK) == 0) return 0;
    wait_seconds(kPassSeconds);
  }
}
