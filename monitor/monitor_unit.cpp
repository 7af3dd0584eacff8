// Decisions of monitor, apart from the socket, the shell and the file system.
#include "monitor_unit.h"

#include <climits>
#include <cstring>
#include <string_view>

#include "log.h"

// monitor prints what it logs unchanged, and its status writes as "log_out:%s".
const EchoForm kProgramEchoForm{/*log_out2_prefixed=*/false, /*log_out_echoes=*/true};

namespace {

bool is_separator(char c) {
  return c == ' ' || c == '\t';
}

// The next word from `pos` on; empty when only separators are left. The line end is no
// separator, so it stays glued to the last word.
std::string_view next_word(std::string_view line, std::size_t &pos) {
  while (pos < line.size() && is_separator(line[pos])) ++pos;
  std::size_t start = pos;
  while (pos < line.size() && !is_separator(line[pos])) ++pos;
  return line.substr(start, pos - start);
}

bool is_address_char(char c) {
  unsigned char byte = static_cast<unsigned char>(c);
  return byte == '.' || (byte >= '0' && byte <= '9');
}

}  // namespace

bool config_ip_from_line(const char *line, char (&config_ip)[kAddressSize]) {
  std::memset(config_ip, 0, sizeof config_ip);
  std::string_view text(line, strnlen(line, kFirstLineLimit));
  std::size_t line_end = text.find('\n');
  if (line_end != std::string_view::npos) text = text.substr(0, line_end + 1);

  std::size_t pos = 0;
  if (next_word(text, pos) != "ifconfig") return false;
  if (next_word(text, pos) != "wlan0") return false;
  std::string_view address = next_word(text, pos);
  if (address.empty()) return false;

  std::size_t cut = 0;
  while (cut < address.size() && is_address_char(address[cut])) ++cut;
  std::memcpy(config_ip, address.data(), cut);  // cut <= kFirstLineLimit < kAddressSize
  return true;
}

bool config_ip_from_script(std::FILE *script, char (&config_ip)[kAddressSize]) {
  std::memset(config_ip, 0, sizeof config_ip);
  char first_line[kAddressSize] = {};
  return std::fgets(first_line, static_cast<int>(kFirstLineLimit + 1), script) != nullptr &&
         config_ip_from_line(first_line, config_ip);
}

PassDue count_pass(PassCounters &counters) {
  PassDue due;
  ++counters.address;
  ++counters.disk;
  if (counters.address > kAddressCheckBound) {
    due.address_check = true;
    counters.address = 0;
  }
  if (counters.disk > kDiskTickBound) {
    due.disk_tick = true;
    counters.disk = 0;
  }
  return due;
}

int free_gib(std::uint64_t blocks_available, std::uint64_t block_size) {
  std::uint64_t gib = (blocks_available * block_size) >> 30;
  return gib > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(gib);
}
