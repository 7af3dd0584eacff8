// Fuzz target: main walking the records of one read of its inotify descriptor, and what each
// record asks of it.
#include <sanitizer/asan_interface.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cstring>

#include "fuzz_support.h"
#include "paths.h"
#include "watcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // main's read buffer; whatever lies past what the read returned must never be looked at.
  alignas(inotify_event) static char event_buf[kEventBufferSize];
  const std::size_t length = std::min(size, sizeof event_buf);
  std::memcpy(event_buf, data, length);
  ASAN_POISON_MEMORY_REGION(event_buf + length, sizeof event_buf - length);

  // main's three watches, numbered as inotify numbers a fresh instance's watches.
  const WatchEntry watches[kWatchCount] = {{1, kPicInbox}, {2, kPictureRoot}, {3, kRamfs}};
  bool session_begun = false;
  WatchRecord record;
  for (std::size_t offset = 0; record_at(event_buf, length, offset, &record);) {
    const std::size_t next = next_record_offset(offset, record);
    require(next > offset && next <= length, "a record lies whole within the read");
    if (record.name_length > 0) {
      require(record.name == event_buf + offset + kRecordHeadSize, "the name follows the head");
      require(std::memchr(record.name, '\0', record.name_length) != nullptr,
              "a name is terminated within its record");
    }
    const RecordStep step =
        step_for(watch_index_of(watches, record.wd), record.mask, record.name, session_begun);
    if (step == RecordStep::kNewSession) session_begun = true;
    offset = next;
  }
  ASAN_UNPOISON_MEMORY_REGION(event_buf, sizeof event_buf);
  return 0;
}
