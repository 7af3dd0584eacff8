// Decisions of monitor: the configured address, the pass counters and the free-space count.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Address and line buffers.
inline constexpr std::size_t kAddressSize = 128;
// Only this much of the network script's first line is looked at.
inline constexpr std::size_t kFirstLineLimit = 125;

// A pass comes every 3 seconds; a counter that passes its bound fires and starts again, so
// the address is checked on every 6th pass and the disk ticks on every 11th.
inline constexpr int kAddressCheckBound = 5;
inline constexpr int kDiskTickBound = 10;
// Whole GiB free at or below which the purge runs (less than 4 GiB).
inline constexpr int kLowDiskGib = 3;

// Fills `config_ip` (emptied first) with the address from the network script's first line
// when that line reads "ifconfig wlan0 <address>...", words parted by spaces or tabs. The
// address stops at the first character that is neither a digit nor "." and may be empty.
// False when the line has another form; `config_ip` is then empty.
[[nodiscard]] bool config_ip_from_line(const char *line, char (&config_ip)[kAddressSize]);

// Reads the first line of the open network script (at most kFirstLineLimit characters) and
// takes the address from it as config_ip_from_line does; false when there is no such line.
[[nodiscard]] bool config_ip_from_script(std::FILE *script, char (&config_ip)[kAddressSize]);

struct PassCounters {
  int address = 0;  // passes since the last address check
  int disk = 0;     // passes since the last disk tick
};

struct PassDue {
  bool address_check = false;
  bool disk_tick = false;
};

// Counts one pass and tells what is due on it.
[[nodiscard]] PassDue count_pass(PassCounters &counters);

// Whole GiB in `blocks_available` blocks of `block_size` bytes, remainder dropped.
[[nodiscard]] int free_gib(std::uint64_t blocks_available, std::uint64_t block_size);

[[nodiscard]] constexpr bool disk_is_low(int gib) {
  return gib <= kLowDiskGib;
}
