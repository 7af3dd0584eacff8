// The SNTP request bytes and the decision on a reply.
#include "clockset_unit.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Byte 0 is 0x1B, in bits 00 011 011: leap 0, version 3, mode 3 (client). The seconds go into
// bytes 24 to 27 with the highest byte first.
TEST(BuildRequest, ClientHeaderAndOriginateSecondsBigEndianRestZero) {
  unsigned char packet[kNtpPacketSize];
  // Filling with 0xAA first means a byte that build_request fails to write shows up in the
  // comparison, even where zero is expected.
  std::memset(packet, 0xAA, sizeof packet);
  build_request(packet, 0xE8F1A2B3u);
  unsigned char expected[kNtpPacketSize] = {};
  expected[0] = 0x1B;
  expected[24] = 0xE8;
  expected[25] = 0xF1;
  expected[26] = 0xA2;
  expected[27] = 0xB3;
  EXPECT_EQ(0, std::memcmp(packet, expected, sizeof packet));
}

// The offset from the Unix epoch to the NTP epoch is 2208988800 seconds, so 1700000000 becomes
// 3908988800.
TEST(NtpSeconds, AddsTheEpochOffsetModulo2To32) {
  EXPECT_EQ(ntp_seconds(0), 2208988800u);
  EXPECT_EQ(ntp_seconds(1700000000), 3908988800u);
  // 2036-02-07 06:28:16 UTC is NTP second 2^32: the count starts again at 0.
  EXPECT_EQ(ntp_seconds(2085978496), 0u);
  // The sum is 4417977600, and taking off 2^32 (4294967296) leaves 123010304. The argument itself
  // is already past the signed 32-bit range.
  EXPECT_EQ(ntp_seconds(2208988800LL), 123010304u);  // 2040-01-01
}

// One row pairs the parts of a reply that vary with the decision expected from decode_reply. The
// length is kept apart from the bytes, so a short or failed receive can be tried with otherwise
// good contents. Rows that expect a verdict other than kServerTime also expect a server_time of 0.
struct ReplyCase {
  const char *what;
  unsigned char header;  // leap, version, mode
  unsigned char stratum;
  std::uint32_t transmit_seconds;
  long length;  // the datagram's length as received
  ReplyVerdict verdict;
  std::int64_t server_time;
};

// The top two bits are leap, the next three version and the last three mode, so 0x24 is 00 100
// 100. The same split reads 0xE4 as 11 100 100, which is leap 3.
constexpr unsigned char kGood = 0x24;  // leap 0, version 4, mode 4
constexpr long kFull = 48;

// Seconds below the epoch offset count as past the 2036 wrap: 1 + 4294967296 - 2208988800 =
// 2085978497. From the offset upwards it is simply subtracted, and a result under 1469999999 is
// raised to that floor, so 3678988798 gives 1469999998 and then 1469999999. Zero transmit seconds
// are rejected instead of being taken as the wrap instant.
const ReplyCase kReplyCases[] = {
    {"ordinary reply", kGood, 2, 3908988800u, kFull, ReplyVerdict::kServerTime, 1700000000},
    {"version 3 server", 0x1C, 1, 3908988800u, kFull, ReplyVerdict::kServerTime, 1700000000},
    {"leap second announced", 0x64, 2, 3908988800u, kFull, ReplyVerdict::kServerTime, 1700000000},
    {"stratum 15", kGood, 15, 3908988800u, kFull, ReplyVerdict::kServerTime, 1700000000},
    {"one second below the floor", kGood, 2, 3678988798u, kFull, ReplyVerdict::kServerTime,
     1469999999},
    {"at the floor", kGood, 2, 3678988799u, kFull, ReplyVerdict::kServerTime, 1469999999},
    {"above the floor", kGood, 2, 3678988800u, kFull, ReplyVerdict::kServerTime, 1470000000},
    {"just above the epoch offset: 1970, floored", kGood, 2, 2208988801u, kFull,
     ReplyVerdict::kServerTime, 1469999999},
    {"far below the epoch offset: wraps to 2036", kGood, 2, 1u, kFull, ReplyVerdict::kServerTime,
     2085978497},
    {"largest seconds", kGood, 2, 0xFFFFFFFFu, kFull, ReplyVerdict::kServerTime, 2085978495},
    {"2040 reply stays positive", kGood, 2, 123010304u, kFull, ReplyVerdict::kServerTime,
     2208988800LL},
    {"60-byte datagram read on its first 48", kGood, 2, 3908988800u, 60, ReplyVerdict::kServerTime,
     1700000000},
    {"47-byte datagram", kGood, 2, 3908988800u, 47, ReplyVerdict::kNot48Bytes, 0},
    {"empty datagram", kGood, 2, 3908988800u, 0, ReplyVerdict::kNot48Bytes, 0},
    {"failed receive", kGood, 2, 3908988800u, -1, ReplyVerdict::kNot48Bytes, 0},
    {"client mode", 0x23, 2, 3908988800u, kFull, ReplyVerdict::kBadReply, 0},
    {"symmetric passive mode", 0x22, 2, 3908988800u, kFull, ReplyVerdict::kBadReply, 0},
    {"broadcast mode", 0x25, 2, 3908988800u, kFull, ReplyVerdict::kBadReply, 0},
    {"kiss-o'-death stratum 0", kGood, 0, 3908988800u, kFull, ReplyVerdict::kBadReply, 0},
    {"stratum 16", kGood, 16, 3908988800u, kFull, ReplyVerdict::kBadReply, 0},
    {"stratum 255", kGood, 255, 3908988800u, kFull, ReplyVerdict::kBadReply, 0},
    {"not synchronised (leap 3)", 0xE4, 2, 3908988800u, kFull, ReplyVerdict::kBadReply, 0},
    {"zero transmit seconds", kGood, 2, 0u, kFull, ReplyVerdict::kBadReply, 0},
};

// GoogleTest finds this overload through the argument's type and prints the description instead of
// a dump of the struct's bytes.
void PrintTo(const ReplyCase &c, std::ostream *out) {
  *out << c.what;
}

class DecodeReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(DecodeReply, Decides) {
  const ReplyCase &c = GetParam();
  // A datagram as the receive buffer holds it: bytes past the 48 that count are filled so
  // that reading any of them would show.
  std::vector<unsigned char> datagram(64, 0x5A);
  // Only the first 48 bytes are cleared; bytes 48 to 63 keep 0x5A.
  for (std::size_t i = 0; i < kNtpPacketSize; i++) datagram[i] = 0;
  datagram[0] = c.header;
  datagram[1] = c.stratum;
  // The casts keep the low eight bits of each shift, giving big-endian order: 3908988800 is stored
  // as E8 FE 6F 80.
  datagram[40] = static_cast<unsigned char>(c.transmit_seconds >> 24);
  datagram[41] = static_cast<unsigned char>(c.transmit_seconds >> 16);
  datagram[42] = static_cast<unsigned char>(c.transmit_seconds >> 8);
  datagram[43] = static_cast<unsigned char>(c.transmit_seconds);
  // The fraction and the other timestamps are not read.
  datagram[44] = 0xFF;
  datagram[32] = 0x12;

  // The buffer holds 64 bytes whatever the row says, so for lengths 47, 0 and -1 the rejection has
  // to come from the length argument alone.
  ReplyDecision decision = decode_reply(datagram.data(), c.length);
  EXPECT_EQ(decision.verdict, c.verdict) << c.what;
  EXPECT_EQ(decision.server_time, c.server_time) << c.what;
}

// Each case is named after its description, so a failure names the reply.
std::string case_name(const testing::TestParamInfo<ReplyCase> &info) {
  // GoogleTest accepts only letters, digits and underscores here and needs unique names, so two
  // descriptions that differ just in punctuation would clash. A run of other characters becomes
  // one underscore, and none is put at the start: "not synchronised (leap 3)" becomes
  // not_synchronised_leap_3.
  std::string name;
  for (const char *p = info.param.what; *p != '\0'; p++) {
    // The cast matters because isalnum is undefined for negative values other than EOF, which a
    // signed char can hold.
    bool keep = std::isalnum(static_cast<unsigned char>(*p));
    if (keep)
      name += *p;
    else if (!name.empty() && name.back() != '_')
      name += '_';
  }
  // A description ending in punctuation, such as a closing bracket, leaves one underscore to drop.
  if (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

INSTANTIATE_TEST_SUITE_P(Replies, DecodeReply, testing::ValuesIn(kReplyCases), case_name);

}  // namespace
