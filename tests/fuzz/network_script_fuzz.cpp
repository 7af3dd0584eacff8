// Fuzz target: monitor taking the configured address from the network script's first line,
// read from a file that holds the input.
#include <cstdio>
#include <cstring>

#include "fuzz_support.h"
#include "monitor_unit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static MemoryFile script("netconfig.brv");
  static char config_ip[kAddressSize];
  script.hold(data, size);

  // As GetConfigIp reads the script.
  std::memset(config_ip, 0, sizeof config_ip);
  FILE *file = std::fopen(script.path(), "re");
  require(file != nullptr, "the script opens");
  const bool configured = config_ip_from_script(file, config_ip);
  std::fclose(file);

  // monitor compares config_ip as text with the dotted address of wlan0 and logs it.
  const std::size_t length = strnlen(config_ip, sizeof config_ip);
  require(length < sizeof config_ip, "config_ip is terminated");
  require(configured || length == 0, "a line of another form leaves config_ip empty");
  require(std::strspn(config_ip, "0123456789.") == length, "config_ip holds digits and dots");
  return 0;
}
