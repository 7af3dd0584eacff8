// Scriptable SNTP server on 127.0.0.1 port 123, for tests in a network namespace of their own.
//
//   sntp_server REQUESTS_FILE [PLAN...]
//
// Prints "ready" once it listens. Each datagram it receives is appended to REQUESTS_FILE as
// "<CLOCK_MONOTONIC ns> <length> <hex bytes>\n" and answered by the next PLAN word; once the
// words are used up it stays silent. A word is "silent" (no answer) or one or more datagrams
// joined by '+', each a comma-separated list of settings over a good reply:
//   tx=N        transmit-timestamp seconds (default: now, in NTP seconds)
//   leap=N version=N mode=N stratum=N   header fields (defaults 0, 4, 4, 2)
//   size=N      datagram length (default 48; bytes past 48 are zero)
//   from=port   sent from another port of 127.0.0.1
//   from=addr   sent from 127.0.0.2 port 123
//   after=MS    sent MS milliseconds after the request came (the server waits meanwhile)
//   good        no change (a plain good reply)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kPacketSize = 48;
constexpr std::size_t kMaxDatagram = 1024;
constexpr std::size_t kMaxDatagramsPerWord = 8;
constexpr unsigned long kUnixToNtp = 2208988800UL;
constexpr unsigned short kPort = 123;

enum class Source { kServer, kOtherPort, kOtherAddress };

struct Datagram {
  bool tx_given = false;
  unsigned long tx = 0;
  unsigned leap = 0, version = 4, mode = 4, stratum = 2;
  std::size_t size = kPacketSize;
  Source from = Source::kServer;
  unsigned long after_ms = 0;
};

struct Answer {
  Datagram datagrams[kMaxDatagramsPerWord];
  std::size_t count = 0;
};

[[noreturn]] void die(const char *what, const char *object) {
  std::fprintf(stderr, "sntp_server: %s %s: %s\n", what, object, std::strerror(errno));
  std::exit(2);
}

[[noreturn]] void bad_word(const char *word) {
  std::fprintf(stderr, "sntp_server: cannot read plan word \"%s\"\n", word);
  std::exit(2);
}

bool parse_setting(const char *setting, Datagram &d) {
  unsigned long value = 0;
  char name[16];
  if (std::strcmp(setting, "good") == 0) return true;
  if (std::strcmp(setting, "from=port") == 0) return d.from = Source::kOtherPort, true;
  if (std::strcmp(setting, "from=addr") == 0) return d.from = Source::kOtherAddress, true;
  if (std::sscanf(setting, "%15[a-z]=%lu", name, &value) != 2) return false;
  if (std::strcmp(name, "tx") == 0) return d.tx_given = true, d.tx = value, value <= 0xFFFFFFFFUL;
  if (std::strcmp(name, "leap") == 0) return d.leap = value, value <= 3;
  if (std::strcmp(name, "version") == 0) return d.version = value, value <= 7;
  if (std::strcmp(name, "mode") == 0) return d.mode = value, value <= 7;
  if (std::strcmp(name, "stratum") == 0) return d.stratum = value, value <= 255;
  if (std::strcmp(name, "size") == 0) return d.size = value, value <= kMaxDatagram;
  if (std::strcmp(name, "after") == 0) return d.after_ms = value, value <= 600000;
  return false;
}

Answer parse_word(const char *word) {
  Answer answer;
  if (std::strcmp(word, "silent") == 0) return answer;
  char copy[512];
  if (std::snprintf(copy, sizeof copy, "%s", word) >= static_cast<int>(sizeof copy)) bad_word(word);
  char *datagram_save = nullptr;
  for (char *part = strtok_r(copy, "+", &datagram_save); part != nullptr;
       part = strtok_r(nullptr, "+", &datagram_save)) {
    if (answer.count == kMaxDatagramsPerWord) bad_word(word);
    Datagram &d = answer.datagrams[answer.count++];
    char *setting_save = nullptr;
    for (char *setting = strtok_r(part, ",", &setting_save); setting != nullptr;
         setting = strtok_r(nullptr, ",", &setting_save)) {
      if (!parse_setting(setting, d)) bad_word(word);
    }
  }
  if (answer.count == 0) bad_word(word);
  return answer;
}

void put_be32(unsigned char *p, unsigned long v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

std::size_t build_reply(const Datagram &d, const unsigned char *request, std::size_t request_size,
                        unsigned char (&out)[kMaxDatagram]) {
  std::memset(out, 0, sizeof out);
  unsigned long now = static_cast<unsigned long>(time(nullptr)) + kUnixToNtp;
  unsigned long tx = (d.tx_given ? d.tx : now) & 0xFFFFFFFFUL;
  out[0] = static_cast<unsigned char>(d.leap << 6 | d.version << 3 | d.mode);
  out[1] = static_cast<unsigned char>(d.stratum);
  out[2] = request_size > 2 ? request[2] : 6;
  out[3] = 0xEC;                     // precision about a microsecond
  std::memcpy(out + 12, "TEST", 4);  // reference identifier
  put_be32(out + 16, tx - 1);        // reference timestamp
  if (request_size >= kPacketSize) std::memcpy(out + 24, request + 40, 8);  // originate
  put_be32(out + 32, tx);                                                   // receive timestamp
  put_be32(out + 40, tx);                                                   // transmit timestamp
  return d.size;
}

int bound_socket(const char *address, unsigned short port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) die("socket", address);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(port);
  inet_pton(AF_INET, address, &self.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0) die("bind", address);
  return fd;
}

void send_from(int server, Source from, const unsigned char *data, std::size_t size,
               const sockaddr_in &client) {
  int fd = server;
  if (from == Source::kOtherPort) fd = bound_socket("127.0.0.1", 0);
  if (from == Source::kOtherAddress) fd = bound_socket("127.0.0.2", kPort);
  if (sendto(fd, data, size, 0, reinterpret_cast<const sockaddr *>(&client), sizeof client) !=
      static_cast<ssize_t>(size)) {
    die("sendto", "client");
  }
  if (fd != server) close(fd);
}

// On the real monotonic clock: the server runs without the client's sped-up clock.
void wait_ms(unsigned long ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void record_request(const char *path, const unsigned char *data, std::size_t size) {
  char line[32 + 2 * kMaxDatagram];
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int used = std::snprintf(line, sizeof line, "%lld %zu ",
                           static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, size);
  for (std::size_t i = 0; i < size && i < kMaxDatagram; i++) {
    used += std::snprintf(line + used, sizeof line - used, "%02x", data[i]);
  }
  line[used++] = '\n';
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, line, used) != used) die("write", path);
  close(fd);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sntp_server REQUESTS_FILE [PLAN...]\n");
    return 2;
  }
  static Answer plan[256];
  int words = argc - 2;
  if (words > 256) bad_word("(too many words)");
  for (int i = 0; i < words; i++) plan[i] = parse_word(argv[i + 2]);

  int server = bound_socket("127.0.0.1", kPort);
  std::printf("ready\n");
  std::fflush(stdout);
  for (int next = 0;; next++) {
    unsigned char request[kMaxDatagram];
    sockaddr_in client{};
    socklen_t client_size = sizeof client;
    ssize_t got = recvfrom(server, request, sizeof request, 0,
                           reinterpret_cast<sockaddr *>(&client), &client_size);
    if (got < 0) die("recvfrom", "127.0.0.1:123");
    record_request(argv[1], request, static_cast<std::size_t>(got));
    if (next >= words) continue;
    for (std::size_t i = 0; i < plan[next].count; i++) {
      static unsigned char reply[kMaxDatagram];
      const Datagram &d = plan[next].datagrams[i];
      wait_ms(d.after_ms);
      std::size_t size = build_reply(d, request, static_cast<std::size_t>(got), reply);
      send_from(server, d.from, reply, size, client);
    }
  }
}
