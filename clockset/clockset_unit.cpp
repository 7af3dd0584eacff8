// SNTP request building and reply decoding for clockset.
#include "clockset_unit.h"

#include "log.h"

// clockset echoes each logged message bare.
const EchoForm kProgramEchoForm{/*log_out2_prefixed=*/false, /*log_out_echoes=*/false};

namespace {

constexpr std::size_t kOriginateSecondsOffset = 24;
constexpr std::size_t kTransmitSecondsOffset = 40;
constexpr unsigned char kClientRequestHeader = 0x1B;  // leap 0, version 3, mode 3
constexpr unsigned kServerMode = 4;
constexpr unsigned kLeapNotSynchronised = 3;
constexpr unsigned kHighestStratum = 15;

std::uint32_t read_be32(const unsigned char *bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
}

void write_be32(unsigned char *bytes, std::uint32_t value) {
  bytes[0] = static_cast<unsigned char>(value >> 24);
  bytes[1] = static_cast<unsigned char>(value >> 16);
  bytes[2] = static_cast<unsigned char>(value >> 8);
  bytes[3] = static_cast<unsigned char>(value);
}

// A zero or kiss-o'-death answer would otherwise set the clock to 2036, and every picture
// name and the age purge would follow it.
bool is_bad_reply(const unsigned char *reply) {
  unsigned leap = reply[0] >> 6;
  unsigned mode = reply[0] & 0x07u;
  unsigned stratum = reply[1];
  return mode != kServerMode || stratum == 0 || stratum > kHighestStratum ||
         leap == kLeapNotSynchronised || read_be32(reply + kTransmitSecondsOffset) == 0;
}

}  // namespace

std::uint32_t ntp_seconds(std::int64_t unix_seconds) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(unix_seconds) + kUnixToNtp);
}

void build_request(unsigned char (&packet)[kNtpPacketSize], std::uint32_t origin) {
  for (unsigned char &byte : packet) byte = 0;
  packet[0] = kClientRequestHeader;
  write_be32(packet + kOriginateSecondsOffset, origin);
}

ReplyDecision decode_reply(const unsigned char *datagram, long received) {
  if (received < static_cast<long>(kNtpPacketSize)) return {ReplyVerdict::kNot48Bytes, 0};
  if (is_bad_reply(datagram)) return {ReplyVerdict::kBadReply, 0};
  std::uint32_t unix_seconds = read_be32(datagram + kTransmitSecondsOffset) + kNtpToUnix;
  if (unix_seconds < kTimeFloor) unix_seconds = kTimeFloor;
  return {ReplyVerdict::kServerTime, static_cast<std::int64_t>(unix_seconds)};
}
