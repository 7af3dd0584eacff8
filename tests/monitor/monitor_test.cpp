// monitor's decisions: the network script's first line, the pass counters, the free space.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "monitor_unit.h"

namespace {

// The return value and the address are expected separately, because a line can have the right form
// and still give an empty address, as "ifconfig wlan0 up" does.
struct LineCase {
  const char *what;
  std::string line;
  bool has_form;
  const char *config_ip;
};

// GoogleTest finds this by the argument's namespace, so it must stay in the same one as LineCase.
// Without it a failing row is printed as bytes.
void PrintTo(const LineCase &c, std::ostream *out) {
  *out << c.what;
}

class ConfigIpTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ConfigIpTest, ReadsTheAddressFromTheFirstLine) {
  const LineCase &c = GetParam();
  char config_ip[kAddressSize];
  std::memset(config_ip, 'x', sizeof config_ip);  // must come back emptied, whatever it held
  EXPECT_EQ(config_ip_from_line(c.line.c_str(), config_ip), c.has_form) << c.what;
  EXPECT_STREQ(config_ip, c.config_ip) << c.what;
}

// The address begins at column `column` (0-based) after "ifconfig wlan0" and blanks.
std::string address_at(std::size_t column, const char *address) {
  std::string head = "ifconfig wlan0";
  // The column must be at least 14, the length of the head. A smaller one would wrap the unsigned
  // subtraction into a huge count.
  return head + std::string(column - head.size(), ' ') + address + "\n";
}

// The third word is cut at its first character that is neither digit nor dot: "/24", a carriage
// return and "up" all end it. The last three rows probe the limit of 125 characters. A 9-character
// address at column 116 fills columns 116 to 124 and is whole, at column 120 five characters
// remain, and at column 125 there is no third word, so the form itself fails.
INSTANTIATE_TEST_SUITE_P(
    FirstLines, ConfigIpTest,
    ::testing::Values(
        LineCase{"netmask after the address", "ifconfig wlan0 192.168.1.10 netmask 255.255.255.0\n",
                 true, "192.168.1.10"},
        LineCase{"blanks and tabs", "  ifconfig\twlan0\t10.0.0.2\n", true, "10.0.0.2"},
        LineCase{"runs of separators", "ifconfig \t  wlan0 \t 10.0.0.2\n", true, "10.0.0.2"},
        LineCase{"CRLF", "ifconfig wlan0 10.0.0.2\r\n", true, "10.0.0.2"},
        LineCase{"no line end at the end of the file", "ifconfig wlan0 10.0.0.2", true, "10.0.0.2"},
        LineCase{"prefix length", "ifconfig wlan0 192.168.1.10/24\n", true, "192.168.1.10"},
        LineCase{"byte above 127 cuts", "ifconfig wlan0 10.0.0.2\xc2\xa0up\n", true, "10.0.0.2"},
        LineCase{"leading zeros are kept", "ifconfig wlan0 192.168.001.010\n", true,
                 "192.168.001.010"},
        LineCase{"third word cut to nothing", "ifconfig wlan0 up\n", true, ""},
        LineCase{"another interface", "ifconfig eth0 10.0.0.2\n", false, ""},
        LineCase{"interface name is case-sensitive", "ifconfig WLAN0 10.0.0.2\n", false, ""},
        LineCase{"an alias is another name", "ifconfig wlan0:1 10.0.0.2\n", false, ""},
        LineCase{"a path before ifconfig", "/sbin/ifconfig wlan0 10.0.0.2\n", false, ""},
        LineCase{"interpreter line first", "#!/bin/sh\nifconfig wlan0 10.0.0.2\n", false, ""},
        LineCase{"comment line first", "# wlan0\nifconfig wlan0 10.0.0.2\n", false, ""},
        LineCase{"only two words: line end glued to wlan0", "ifconfig wlan0\n", false, ""},
        LineCase{"blanks after wlan0 leave the line end as the third word", "ifconfig wlan0   \n",
                 true, ""},
        LineCase{"ifconfig and blanks at the end of the file", "ifconfig   ", false, ""},
        LineCase{"ifconfig alone on its line", "ifconfig\n", false, ""},
        LineCase{"empty file", "", false, ""},
        LineCase{"address ends at character 125", address_at(116, "10.0.0.25"), true, "10.0.0.25"},
        LineCase{"address cut at character 125", address_at(120, "10.0.0.25"), true, "10.0."},
        LineCase{"address past character 125", address_at(125, "10.0.0.25"), false, ""}));

TEST(CountPass, ChecksTheAddressEverySixthPassAndTicksEveryEleventh) {
  PassCounters counters;
  std::vector<int> checks, ticks;
  // 132 is twice 66, the first pass that is a multiple of both 6 and 11. Passes 66 and 132 must
  // therefore report both dues at once, and the second round shows that the counters start over
  // properly.
  for (int pass = 1; pass <= 132; ++pass) {
    PassDue due = count_pass(counters);
    if (due.address_check) checks.push_back(pass);
    if (due.disk_tick) ticks.push_back(pass);
  }
  std::vector<int> every_sixth, every_eleventh;
  for (int pass = 6; pass <= 132; pass += 6) every_sixth.push_back(pass);
  for (int pass = 11; pass <= 132; pass += 11) every_eleventh.push_back(pass);
  EXPECT_EQ(checks, every_sixth);
  EXPECT_EQ(ticks, every_eleventh);
}

TEST(FreeGib, CountsWholeGibAndCallsThreeOrLessLow) {
  constexpr std::uint64_t kGib = 1ULL << 30;
  // 4 GiB are 1048576 blocks of 4096 bytes, so one block less counts as 3 whole GiB and is low.
  // 2^32 blocks of 4096 bytes are 2^44 bytes or 16384 GiB. 2^50 such blocks are 2^32 GiB, which
  // must stop at INT_MAX instead of wrapping to a small or negative number that would look like a
  // full disk.
  struct {
    std::uint64_t blocks;
    std::uint64_t block_size;
    int gib;
    bool low;
  } cases[] = {
      {0, 4096, 0, true},
      {16384, 4096, 0, true},                // 64 MiB
      {4 * kGib / 4096 - 1, 4096, 3, true},  // one block short of 4 GiB
      {4 * kGib / 4096, 4096, 4, false},     // exactly 4 GiB
      {4 * kGib / 1024, 1024, 4, false},     // the block size counts, not the blocks
      {1ULL << 32, 4096, 16384, false},      // 16 TiB: past 32-bit byte counts
      {1ULL << 50, 4096, INT_MAX, false},    // more GiB than an int holds
  };
  for (const auto &c : cases) {
    int gib = free_gib(c.blocks, c.block_size);
    EXPECT_EQ(gib, c.gib) << c.blocks << " x " << c.block_size;
    // Judged on the computed figure, so the two functions are tested as a chain.
    EXPECT_EQ(disk_is_low(gib), c.low) << gib;
  }
}

}  // namespace
