// Fuzz target: clockset deciding on one received datagram, the input.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "clockset_unit.h"
#include "fuzz_support.h"

namespace {

ReplyDecision decide(const unsigned char *datagram, std::size_t size, long received) {
  // As clockset receives: a zeroed buffer, at most 48 bytes taken.
  unsigned char reply[kReceiveBufferSize];
  std::memset(reply, 0, sizeof reply);
  std::memcpy(reply, datagram, std::min(size, kNtpPacketSize));
  return decode_reply(reply, received);
}

bool same(const ReplyDecision &a, const ReplyDecision &b) {
  return a.verdict == b.verdict && a.server_time == b.server_time;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const ReplyDecision decision = decide(data, size, static_cast<long>(size));
  if (size < kNtpPacketSize) return 0;

  // A longer datagram counts on its first 48 bytes alone.
  require(same(decision, decide(data, size, static_cast<long>(kNtpPacketSize))),
          "bytes past the 48th change nothing");

  // Of the reply only the header byte, the stratum and the transmit seconds are read: the
  // server's other timestamps and its figures (poll, precision, delay, dispersion, reference,
  // transmit fraction) may be anything.
  unsigned char other[kNtpPacketSize];
  std::memcpy(other, data, sizeof other);
  for (std::size_t i = 2; i < sizeof other; i++) {
    if (i < 40 || i >= 44) other[i] = static_cast<unsigned char>(~other[i]);
  }
  require(same(decision, decide(other, sizeof other, static_cast<long>(kNtpPacketSize))),
          "only the header, the stratum and the transmit seconds decide");

  if (decision.verdict == ReplyVerdict::kServerTime) {
    // set_clock prints the time's ctime text and sets it as seconds since 1970: a time from
    // the floor to the end of the 32-bit era, which ctime can always write.
    require(decision.server_time >= kTimeFloor && decision.server_time <= 0xFFFFFFFFLL,
            "the time set lies between the floor and the end of the 32-bit seconds");
    const std::time_t server = static_cast<std::time_t>(decision.server_time);
    require(std::ctime(&server) != nullptr, "the time set has a ctime text");
  } else {
    require(decision.server_time == 0, "a reply that does not count gives no time");
  }
  return 0;
}
