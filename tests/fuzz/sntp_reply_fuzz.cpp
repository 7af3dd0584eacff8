// Fuzz target: clockset deciding on one received datagram, the input.
#include <algorithm>
#include <cstring>

#include "clockset_unit.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // As clockset receives: a zeroed buffer, at most 48 bytes taken, the datagram's full length
  // reported.
  unsigned char reply[kReceiveBufferSize];
  std::memset(reply, 0, sizeof reply);
  std::memcpy(reply, data, std::min(size, kNtpPacketSize));
  const ReplyDecision decision = decode_reply(reply, static_cast<long>(size));

  // The clock is set only from a whole reply: a datagram of at least 48 bytes.
  if (decision.verdict == ReplyVerdict::kServerTime) {
    require(size >= kNtpPacketSize, "a time is taken only from a datagram of 48 bytes or more");
  }
  return 0;
}
