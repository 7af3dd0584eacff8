// Fuzz target: main splitting the text of /ramfs/current_time into the date utility's words,
// read from a file that holds the input.
#include <unistd.h>

#include <cstring>

#include "fuzz_support.h"
#include "watcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static MemoryFile control("current_time");
  static char cur_cmd_buf[kControlTextSize];
  static char storage[kDateStorageSize];
  static const char *words[kMaxDateWords];
  control.hold(data, size);

  // As main reads the control file: a regular file, at most kDateTextSize bytes of it, then
  // the four-byte test.
  int file = -1;
  require(open_regular_file(control.path(), &file) == OpenResult::kOpened,
          "the control file opens");
  read_control_text(file, cur_cmd_buf);
  close(file);
  if (std::strncmp(cur_cmd_buf, "date", 4) != 0) return 0;

  const std::size_t count = split_date_words(cur_cmd_buf, storage, words);
  // main passes words 1 to count - 1 after "date" in an argument vector of kMaxDateWords + 1.
  require(count >= 1 && count <= kMaxDateWords, "the word count fits the argument vector");
  require(std::strncmp(words[0], "date", 4) == 0, "the first word begins with the four letters");
  const char *end_of_last = storage;
  for (std::size_t i = 0; i < count; i++) {
    require(words[i] >= end_of_last && words[i] < storage + sizeof storage,
            "words lie in storage, in order, apart");
    const void *zero = std::memchr(words[i], '\0', storage + sizeof storage - words[i]);
    require(zero != nullptr, "a word is terminated within storage");
    end_of_last = static_cast<const char *>(zero) + 1;
  }
  return 0;
}
