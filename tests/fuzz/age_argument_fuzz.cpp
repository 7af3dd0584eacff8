// Fuzz target: age_purge deciding on its one argument at a fixed current time.
#include <cstring>
#include <memory>

#include "age_purge_unit.h"
#include "fuzz_support.h"

namespace {
constexpr long long kNow = 1700000000;  // 2023-11-14 22:13:20 UTC
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // An argument is a zero-terminated text of exactly its own length, as exec hands it over.
  const std::size_t length = strnlen(reinterpret_cast<const char *>(data), size);
  std::unique_ptr<char[]> argument(new char[length + 1]);
  std::memcpy(argument.get(), data, length);
  argument[length] = '\0';

  const AgeVerdict verdict = age_verdict(argument.get(), kNow);
  // age_purge then prints the last four characters and all but the last seven.
  require(verdict == AgeVerdict::kBadLength ||
              (length >= kMinArgumentLength && length <= kMaxArgumentLength),
          "an argument examined further is long enough to cut");
  return 0;
}
