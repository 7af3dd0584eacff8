// Decisions of the picture watcher: the notification-record walk, what a record asks for,
// the date command's words, the picture's scale argument and its JPEG header.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kEventBufferSize = 1024;
// A record is the kernel's fixed head (wd, mask, cookie, name length) and the padded name.
inline constexpr std::size_t kRecordHeadSize = 16;

// The three watched directories; the index is the directory's role everywhere in main.
enum WatchIndex { kInboxWatch = 0, kRootWatch = 1, kRamfsWatch = 2, kWatchCount = 3 };

struct WatchRecord {
  std::int32_t wd;
  std::uint32_t mask;
  std::uint32_t name_length;  // the name field, with its terminating and padding zeros
  const char *name;           // always terminated; "" when the record carries no name
};

// Reads the record at `offset` of the `length` bytes that one read returned. False when no
// whole, well-formed record starts there, which ends the walk.
bool record_at(const char *buffer, std::size_t length, std::size_t offset, WatchRecord *record);

inline std::size_t next_record_offset(std::size_t offset, const WatchRecord &record) {
  return offset + kRecordHeadSize + record.name_length;
}

// One watched directory: its watch descriptor and its path (recorded, not consulted).
struct WatchEntry {
  std::int32_t wd;
  const char *path;
};

// The index whose watch descriptor matches, or -1 (the queue-overflow record's -1 matches none).
int watch_index_of(const WatchEntry (&watches)[kWatchCount], std::int32_t wd);

enum class RecordStep { kNone, kNewSession, kControlFile, kPicture };

// What one record asks of main. Records without a name (a watch the kernel removed, for
// instance) name no new entry and ask for nothing.
RecordStep step_for(int index, std::uint32_t mask, const char *name, bool session_begun);

// The date command's words: split at blanks, tabs and newlines; single and double quotes
// group characters and are removed; nothing else is special. Fills `words` with pointers into
// `storage` and returns their number.
inline constexpr std::size_t kDateTextSize = 510;
// The buffer that holds the control text read from /ramfs/current_time.
inline constexpr std::size_t kControlTextSize = 512;
static_assert(kControlTextSize > kDateTextSize, "room for the text and its terminating zero");
inline constexpr std::size_t kMaxDateWords = kDateTextSize / 2 + 1;
inline constexpr std::size_t kDateStorageSize = 2 * kDateTextSize + 2;
std::size_t split_date_words(const char *text, char (&storage)[kDateStorageSize],
                             const char *(&words)[kMaxDateWords]);

// Reads at most kDateTextSize bytes of the open control file into `text`, which it clears
// first, so the text is always terminated.
void read_control_text(int control, char (&text)[kControlTextSize]);

// "1/1" to "1/4" by picture width; only the width counts.
const char *scale_for_width(int width);

enum class OpenResult { kOpened, kCannotOpen, kNotRegular };

// Opens `path` for reading when it is a regular file, giving its descriptor (close-on-exec).
// A FIFO, device node or anything else that is no regular file is never opened
// (kNotRegular; a socket, which cannot be opened, is kCannotOpen). The type is looked at
// before the open and again on the open descriptor, against an entry swapped in between;
// the open neither blocks nor takes a controlling terminal.
OpenResult open_regular_file(const char *path, int *descriptor);

// kUnreadable: the entry is no regular file, or its header cannot be read.
enum class HeaderResult { kRead, kCannotOpen, kUnreadable };

// Reads only the JPEG header of the file at `path`, through libjpeg's standard error
// manager but with its fatal exit turned into a return: a broken picture must not end main.
// The library's own message still goes to standard error.
HeaderResult read_picture_size(const char *path, int *width, int *height);
