// age_purge: deletes the one ".jpg" picture named by its argument when the time at the start
// of the argument lies more than seven days back.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "age_purge_unit.h"
#include "console.h"
#include "paths.h"

namespace {

// The console shows what was cut from the argument, as the lines that a person checks
// against the decision.
void print_cut_texts(const char *argument, AgeVerdict verdict) {
  if (verdict == AgeVerdict::kBadLength) return;
  std::size_t length = std::strlen(argument);
  std::printf("temp_buf = %s\n", argument + length - kExtensionLength);
  if (verdict == AgeVerdict::kNotPicture) return;
  std::printf("temp_buf = %.*s\n", static_cast<int>(length - kCounterAndExtensionLength), argument);
}

}  // namespace

static_assert(sizeof(std::time_t) >= 8, "the age limit needs 64-bit seconds past 2038");

int main(int argc, char **argv) {
  set_up_console();
  long long now = static_cast<long long>(std::time(nullptr));
  unlink(kStagedAgePurge);  // a missing staged copy is the usual case
  std::printf("now_time = %lld\n", now);
  if (argc != 2) return 0;

  const char *argument = argv[1];
  std::printf("argv[1] = %s\n", argument);
  AgeVerdict verdict = age_verdict(argument, now);
  print_cut_texts(argument, verdict);
  if (verdict != AgeVerdict::kOld) return 0;

  std::printf("unlink %s\n", argument);
  unlink(argument);  // a file already gone, or a directory, simply stays as it is
  return 0;
}
