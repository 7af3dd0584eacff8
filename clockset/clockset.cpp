// clockset: sets the system clock, then the hardware clock, from an SNTP server once per run,
// trying every 20 seconds until one attempt succeeds.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "clockset_unit.h"
#include "console.h"
#include "log.h"
#include "paths.h"
#include "wait.h"

#ifndef NTP_SERVER_NAME
#error "NTP_SERVER_NAME names the SNTP server; the build sets it from NTP_SERVER"
#endif
static_assert(sizeof(time_t) >= 8,
              "the clock is set as a 64-bit count; 32-bit time_t ends in 2038");

unsigned char ntppack[kNtpPacketSize];
std::uint32_t firsttimestamp;
const char hostname_org[] = NTP_SERVER_NAME;
int sock_ntp = -1;
int m_time_update_ok = 0;
char log_buf[kMessageSize];

namespace {

constexpr std::size_t kAddressTextSize = 128;
constexpr unsigned kAttemptPeriodSeconds = 20;
constexpr unsigned kReceiveTimeoutSeconds = 20;
constexpr char kHwclockCommand[] = "hwclock -w";

// Looks the server up and leaves its dotted address in `address_text`.
bool look_up_server(char (&address_text)[kAddressTextSize]) {
  hostent *host = gethostbyname(hostname_org);
  if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list[0] == nullptr) {
    std::printf("gethostbyname error\n");
    return false;
  }
  in_addr address;
  std::memcpy(&address, host->h_addr_list[0], sizeof address);
  std::printf("%s ip address: %s , %08x\n", hostname_org, inet_ntoa(address), address.s_addr);
  std::memset(address_text, 0, sizeof address_text);
  std::snprintf(address_text, sizeof address_text, "%s", inet_ntoa(address));
  return true;
}

void close_server_socket() {
  close(sock_ntp);
  sock_ntp = -1;
}

// Opens sock_ntp connected to the server's port 123: the kernel then drops every datagram
// from another address or port, so no stray sender can set the clock.
bool open_server_socket(const char *address_text, sockaddr_in &server) {
  sock_ntp = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock_ntp == -1) {
    std::printf("ntp socket create error\n");
    return false;
  }
  std::memset(&server, 0, sizeof server);
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = inet_addr(address_text);
  server.sin_port = htons(kNtpPort);
  if (connect(sock_ntp, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0) {
    std::printf("connect %s: %s\n", address_text, std::strerror(errno));
    close_server_socket();
    return false;
  }
  return true;
}

// Waits until the socket has a datagram or an error for it, or the deadline has passed.
// A receive timeout of the socket (SO_RCVTIMEO) would end at the first caught signal, and a
// retried one would start its 20 seconds anew; the deadline keeps the wait at 20 seconds.
bool wait_readable(const timespec &deadline) {
  for (;;) {
    int left = milliseconds_until(deadline);
    if (left == 0) return false;
    pollfd watch{sock_ntp, POLLIN, 0};
    int ready = poll(&watch, 1, left);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Waits up to the receive timeout for one datagram and decides on it. MSG_TRUNC makes the
// receive report the datagram's full length, so a longer reply is told from a short one.
ReplyDecision receive_reply() {
  unsigned char reply[kReceiveBufferSize];
  std::memset(reply, 0, sizeof reply);
  timespec deadline = deadline_after(kReceiveTimeoutSeconds);
  ssize_t received = -1;
  // A datagram that poll saw may still be dropped (a bad checksum): then wait on.
  while (wait_readable(deadline)) {
    received =
        recvfrom(sock_ntp, reply, kNtpPacketSize, MSG_TRUNC | MSG_DONTWAIT, nullptr, nullptr);
    if (received >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
  }
  return decode_reply(reply, static_cast<long>(received));
}

// Sets the system clock, logs the time set and copies it into the hardware clock.
void set_clock(std::int64_t server_time) {
  time_t server = static_cast<time_t>(server_time);
  std::printf("net Time: %s", std::ctime(&server));
  long long off = static_cast<long long>(std::time(nullptr)) - server_time;
  std::printf("system time is %lld seconds off\n", off);
  std::memset(log_buf, 0, sizeof log_buf);
  std::snprintf(log_buf, sizeof log_buf, "settimeofday = %lld \n",
                static_cast<long long>(server_time));
  log_out2(kClocksetLog, log_buf, "a+");
  timeval now{server, 0};
  settimeofday(&now, nullptr);  // without the privilege the clock stays as it was
  int hwclock_status = std::system(kHwclockCommand);
  (void)hwclock_status;  // a board without a hardware clock still has its system clock set
}

}  // namespace

void NTP_Init() {
  firsttimestamp = ntp_seconds(static_cast<std::int64_t>(std::time(nullptr)));
  build_request(ntppack, firsttimestamp);
}

// One attempt; 0 when the clock was set, -1 when the next attempt has to try again.
int ntpupdate() {
  NTP_Init();
  char address_text[kAddressTextSize];
  if (!look_up_server(address_text)) return -1;
  sockaddr_in server;
  if (!open_server_socket(address_text, server)) return -1;
  if (sendto(sock_ntp, ntppack, sizeof ntppack, 0, reinterpret_cast<const sockaddr *>(&server),
             sizeof server) != static_cast<ssize_t>(sizeof ntppack)) {
    std::printf("sendto return not 48 byte\n");
    close_server_socket();
    return -1;
  }
  std::printf("send data to %s, wait recv...\n", address_text);
  ReplyDecision reply = receive_reply();
  close_server_socket();
  if (reply.verdict == ReplyVerdict::kNot48Bytes) {
    std::printf("recvfrom return not 48 byte\n");
    return -1;
  }
  if (reply.verdict == ReplyVerdict::kBadReply) {
    std::printf("bad ntp reply\n");
    return -1;
  }
  set_clock(reply.server_time);
  m_time_update_ok = 1;
  return 0;
}

void proc_ntp() {
  std::printf("get network time\n");
  ntpupdate();
}

int main() {
  set_up_console();
  long long start_time = static_cast<long long>(std::time(nullptr));
  unlink(kStagedClockset);  // a missing staged copy is the usual case

  std::memset(log_buf, 0, sizeof log_buf);
  std::snprintf(log_buf, sizeof log_buf, "start time=%lld\n", start_time);
  log_out2(kClocksetLog, log_buf, "a+");
  // No line end: the time set later continues this entry.
  log_out2(kClocksetLog, hostname_org, "a+");

  for (;;) {
    if (m_time_update_ok == 0) proc_ntp();
    wait_seconds(kAttemptPeriodSeconds);
  }
}
