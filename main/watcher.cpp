// Decisions of the picture watcher; main.cpp carries them out.
#include "watcher.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

// libjpeg's header wants FILE and size_t declared before it.
#include <jpeglib.h>

#include "log.h"

// main echoes every logged message as "log_out:%s"; its status file goes through log_out2.
const EchoForm kProgramEchoForm{/*log_out2_prefixed=*/true, /*log_out_echoes=*/false};

bool record_at(const char *buffer, std::size_t length, std::size_t offset, WatchRecord *record) {
  if (offset >= length || length - offset < kRecordHeadSize) return false;
  const char *head = buffer + offset;
  std::memcpy(&record->wd, head, 4);
  std::memcpy(&record->mask, head + 4, 4);
  std::memcpy(&record->name_length, head + 12, 4);
  if (record->name_length > length - offset - kRecordHeadSize) return false;
  if (record->name_length == 0) {
    record->name = "";
    return true;
  }
  record->name = head + kRecordHeadSize;
  // The kernel pads every name with zeros; a name without one is not a record of it.
  return std::memchr(record->name, '\0', record->name_length) != nullptr;
}

int watch_index_of(const WatchEntry (&watches)[kWatchCount], std::int32_t wd) {
  for (int i = 0; i < kWatchCount; i++) {
    if (watches[i].wd == wd) return i;
  }
  return -1;
}

RecordStep step_for(int index, std::uint32_t mask, const char *name, bool session_begun) {
  if (index < 0 || name[0] == '\0') return RecordStep::kNone;
  if (mask & IN_ISDIR) return index == kRootWatch ? RecordStep::kNewSession : RecordStep::kNone;
  if (index == kRamfsWatch) return RecordStep::kControlFile;
  if (index == kInboxWatch && session_begun) return RecordStep::kPicture;
  return RecordStep::kNone;
}

static bool is_word_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

std::size_t split_date_words(const char *text, char (&storage)[kDateStorageSize],
                             const char *(&words)[kMaxDateWords]) {
  std::size_t count = 0;
  std::size_t used = 0;
  const char *p = text;
  // Each character of the text lands in storage at most once, plus one zero per word, so a
  // text within kDateTextSize always fits; the bounds below only guard longer texts.
  while (count < kMaxDateWords && used < sizeof storage - 1) {
    while (is_word_separator(*p)) p++;
    if (*p == '\0') break;
    words[count++] = storage + used;
    while (*p != '\0' && !is_word_separator(*p) && used < sizeof storage - 1) {
      if (*p == '\'' || *p == '"') {
        const char quote = *p++;
        while (*p != '\0' && *p != quote && used < sizeof storage - 1) storage[used++] = *p++;
        if (*p == quote) p++;  // an unbalanced quote runs to the end of the text
      } else {
        storage[used++] = *p++;
      }
    }
    storage[used++] = '\0';
  }
  return count;
}

void read_control_text(int control, char (&text)[kControlTextSize]) {
  std::memset(text, 0, sizeof text);
  std::size_t got = 0;
  while (got < kDateTextSize) {
    const ssize_t n = read(control, text + got, kDateTextSize - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
}

const char *scale_for_width(int width) {
  if (width > 6500) return "1/4";
  if (width > 4500) return "1/3";
  if (width > 2500) return "1/2";
  return "1/1";
}

OpenResult open_regular_file(const char *path, int *descriptor) {
  // Opening is itself an act for a device (a tty would become main's controlling terminal,
  // a watchdog would start its timer) and for a FIFO (its writer goes on): the type is
  // looked at first, and what is no regular file is never opened. A socket cannot be
  // opened at all, as before.
  struct stat st;
  if (stat(path, &st) != 0 || S_ISSOCK(st.st_mode)) return OpenResult::kCannotOpen;
  if (!S_ISREG(st.st_mode)) return OpenResult::kNotRegular;
  // O_NONBLOCK and O_NOCTTY change nothing for a regular file; they hold should the entry
  // be swapped for a FIFO or a tty between the look and the open, which the fstat catches.
  const int opened = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (opened < 0) return OpenResult::kCannotOpen;
  if (fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(opened);
    return OpenResult::kNotRegular;
  }
  *descriptor = opened;
  return OpenResult::kOpened;
}

namespace {

// The picture's stdio buffer, given to each stream so that stdio neither allocates one nor
// asks the file system for a block size (a second fstat); the library reads 4 KiB at a time.
constexpr std::size_t kPictureBufferSize = 4096;
char picture_buffer[kPictureBufferSize];

struct RecoverableError {
  jpeg_error_mgr standard;  // first, so the library's pointer to it is a pointer to us
  std::jmp_buf back_to_reader;
};

// Prints the library's message as its standard manager would, then returns to the reader
// instead of ending the process.
[[noreturn]] void return_to_reader(j_common_ptr cinfo) {
  (*cinfo->err->output_message)(cinfo);
  std::longjmp(reinterpret_cast<RecoverableError *>(cinfo->err)->back_to_reader, 1);
}

}  // namespace

HeaderResult read_picture_size(const char *path, int *width, int *height) {
  int descriptor = -1;
  switch (open_regular_file(path, &descriptor)) {
    case OpenResult::kCannotOpen:
      return HeaderResult::kCannotOpen;
    case OpenResult::kNotRegular:
      return HeaderResult::kUnreadable;
    case OpenResult::kOpened:
      break;
  }
  FILE *const picture = fdopen(descriptor, "rb");
  if (picture == nullptr) {
    close(descriptor);
    return HeaderResult::kCannotOpen;
  }
  std::setvbuf(picture, picture_buffer, _IOFBF, sizeof picture_buffer);

  // Zeroed, so that an object whose creation failed has no memory manager to destroy.
  jpeg_decompress_struct cinfo{};
  RecoverableError error;
  cinfo.err = jpeg_std_error(&error.standard);
  error.standard.error_exit = return_to_reader;
  // Set before the first call that can fail: creating the object allocates, and a failed
  // allocation leaves through error_exit.
  if (setjmp(error.back_to_reader) != 0) {
    std::fclose(picture);
    jpeg_destroy_decompress(&cinfo);
    return HeaderResult::kUnreadable;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, picture);
  jpeg_read_header(&cinfo, TRUE);
  std::fclose(picture);
  *width = static_cast<int>(cinfo.image_width);
  *height = static_cast<int>(cinfo.image_height);
  jpeg_destroy_decompress(&cinfo);
  return HeaderResult::kRead;
}
