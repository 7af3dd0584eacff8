// The SNTP request that clockset sends and its decision on a reply: the server time or why
// the reply does not count.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kNtpPacketSize = 48;
// The reply is received into a zeroed buffer this large; only its first 48 bytes are read.
inline constexpr std::size_t kReceiveBufferSize = 4096;
inline constexpr std::uint16_t kNtpPort = 123;
// NTP seconds count from 1900 in 32 bits: Unix seconds plus this, modulo 2^32 ...
inline constexpr std::uint32_t kUnixToNtp = 2208988800u;
// ... and back: adding 2^32 - 2208988800 modulo 2^32 is subtracting 2208988800.
inline constexpr std::uint32_t kNtpToUnix = 2085978496u;
// No clock is set earlier than 2016-07-31 21:19:59 UTC, whatever the server says.
inline constexpr std::uint32_t kTimeFloor = 1469999999u;

// Unix seconds as 32-bit NTP seconds, modulo 2^32.
[[nodiscard]] std::uint32_t ntp_seconds(std::int64_t unix_seconds);

// The 48-byte client request: leap 0, version 3, mode 3, and `origin` (NTP seconds, the
// client's clock) big-endian as the originate-timestamp seconds; every other byte 0.
void build_request(unsigned char (&packet)[kNtpPacketSize], std::uint32_t origin);

enum class ReplyVerdict {
  kServerTime,  // the reply counts; `server_time` holds the time to set
  kNot48Bytes,  // the receive failed or gave fewer than 48 bytes
  kBadReply,    // 48 bytes that no synchronised server sends (see decode_reply)
};

struct ReplyDecision {
  ReplyVerdict verdict;
  // Unix seconds (0 unless the reply counts), 64-bit so that a reply after 2038-01-19 is
  // not taken for 1901.
  std::int64_t server_time;
};

// Decides on a received datagram whose full length is `received` (negative when the receive
// failed); only its first 48 bytes are read, so a longer one is taken on those. A reply is bad
// when its mode is not 4 (server), its stratum is 0 (kiss-o'-death) or above 15, its leap
// indicator is 3 (server not synchronised), or its transmit-timestamp seconds are 0.
// The transmit seconds convert to Unix seconds modulo 2^32, then rise to kTimeFloor.
[[nodiscard]] ReplyDecision decode_reply(const unsigned char *datagram, long received);
