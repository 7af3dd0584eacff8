// The picture watcher's decisions: record walk, record steps, date words, scale, JPEG header.
#include "watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "jpeg_file.h"
#include "temp_dir.h"

namespace {

// --- record walk ------------------------------------------------------------------------

// Appends one record the way the kernel lays it out: the head, then the name padded with
// zeros to `padded` bytes (0: no name field at all).
void add_record(std::vector<char> &buffer, int wd, std::uint32_t mask, const std::string &name,
                std::uint32_t padded) {
  // The four 4-byte fields go to offsets 0, 4, 8 and 12 in the order wd, mask, cookie, name
  // length, as in struct inotify_event. The length stored is the padded one, since that is what a
  // reader must step over to reach the next record.
  char head[kRecordHeadSize] = {};
  std::uint32_t cookie = 0;
  std::memcpy(head, &wd, 4);
  std::memcpy(head + 4, &mask, 4);
  std::memcpy(head + 8, &cookie, 4);
  std::memcpy(head + 12, &padded, 4);
  buffer.insert(buffer.end(), head, head + sizeof head);
  std::vector<char> field(padded, '\0');
  // The copy writes no zero of its own; the name is terminated by what is left of the zeroed
  // field. A name as long as the field therefore stays unterminated, which one test below relies
  // on.
  name.copy(field.data(), std::min<std::size_t>(name.size(), padded));
  buffer.insert(buffer.end(), field.begin(), field.end());
}

// The name is a string of its own, so the results can be compared after the record that delivered
// them has been overwritten by the next one.
struct Walked {
  int wd;
  std::uint32_t mask;
  std::string name;
};

// The length is passed apart from the buffer so that a test can pretend a short read while the
// bytes behind it are still there.
std::vector<Walked> walk(const std::vector<char> &buffer, std::size_t length) {
  std::vector<Walked> seen;
  WatchRecord record;
  // The loop ends at the first record that record_at turns down, be it the end of the bytes or a
  // record that does not fit. The number of entries returned is thus the number of good records
  // before that point.
  for (std::size_t offset = 0; record_at(buffer.data(), length, offset, &record);
       offset = next_record_offset(offset, record)) {
    seen.push_back({record.wd, record.mask, record.name});
  }
  return seen;
}

TEST(RecordWalk, SeveralRecordsWithPaddedNamesInOneRead) {
  std::vector<char> buffer;
  // The name has 17 characters and needs 18 bytes with its zero, so a field of 16 is too small and
  // 32 is used. The next record begins at 16 + 32 = 48.
  add_record(buffer, 1, IN_MOVED_TO, "1700000000000.jpg", 32);
  add_record(buffer, 2, IN_CREATE | IN_ISDIR, "session one", 16);
  // An overflow record belongs to no watch and has no name field: its wd is -1 and it is the bare
  // 16-byte head. The walk must give an empty name for it and still find the record behind it.
  add_record(buffer, -1, IN_Q_OVERFLOW, "", 0);
  add_record(buffer, 3, IN_CREATE, "current_time", 16);
  std::vector<Walked> seen = walk(buffer, buffer.size());
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].name, "1700000000000.jpg");
  EXPECT_EQ(seen[1].name, "session one");
  EXPECT_EQ(seen[1].mask, IN_CREATE | IN_ISDIR);
  EXPECT_EQ(seen[2].wd, -1);
  EXPECT_EQ(seen[2].name, "");
  EXPECT_EQ(seen[3].wd, 3);
  EXPECT_EQ(seen[3].name, "current_time");
}

TEST(RecordWalk, StopsAtARecordThatDoesNotFitTheBytesRead) {
  std::vector<char> buffer;
  // Each of the two records takes 16 + 16 = 32 bytes, so the second begins at offset 32.
  add_record(buffer, 1, IN_CREATE, "a.jpg", 16);
  add_record(buffer, 1, IN_CREATE, "b.jpg", 16);
  // Cut inside the second record's name, then inside its head.
  EXPECT_EQ(walk(buffer, buffer.size() - 1).size(), 1u);
  // 42 bytes hold the first record and 10 of the 16 head bytes of the second. The name length at
  // offset 12 of that head lies past the end and must not be used.
  EXPECT_EQ(walk(buffer, 32 + 10).size(), 1u);
  EXPECT_EQ(walk(buffer, 0).size(), 0u);
}

TEST(RecordWalk, RejectsANameWithoutItsTerminatingZero) {
  std::vector<char> buffer;
  add_record(buffer, 1, IN_CREATE, "abcdefghijklmnop", 16);  // fills the field exactly
  // Used as a C string such a name would run on past its field, so the record is refused although
  // its 32 bytes fit the length.
  EXPECT_EQ(walk(buffer, buffer.size()).size(), 0u);
}

TEST(RecordWalk, FillsTheWholeEventBufferWithLongNames) {
  std::vector<char> buffer;
  const std::string long_name(255, 'x');
  // A record with a 255-character name takes 16 + 256 = 272 bytes. The loop adds records while a
  // whole one still fits.
  while (buffer.size() + kRecordHeadSize + 256 <= kEventBufferSize) {
    add_record(buffer, 1, IN_MOVED_TO, long_name, 256);
  }
  std::vector<Walked> seen = walk(buffer, buffer.size());
  // This pins the size of the event buffer as well: three records make 816 bytes and fit, a fourth
  // would need 1088. A change of kEventBufferSize beyond that range has to change this number.
  ASSERT_EQ(seen.size(), 3u);
  for (const Walked &w : seen) EXPECT_EQ(w.name, long_name);
}

TEST(WatchIndex, MatchesOnlyTheWatchedDescriptors) {
  // The descriptors are chosen to differ from the positions in the array, so a function that
  // handed back the descriptor instead of the index would fail. The order of the entries matters,
  // because the constants expected below follow it.
  const WatchEntry watches[kWatchCount] = {{4, "/ramfs/pic_data"}, {5, "/brivane2"}, {6, "/ramfs"}};
  EXPECT_EQ(watch_index_of(watches, 4), kInboxWatch);
  EXPECT_EQ(watch_index_of(watches, 5), kRootWatch);
  EXPECT_EQ(watch_index_of(watches, 6), kRamfsWatch);
  // The overflow record carries -1, so this lookup happens in practice and must find no entry.
  EXPECT_EQ(watch_index_of(watches, -1), -1);
  EXPECT_EQ(watch_index_of(watches, 7), -1);
}

// --- record steps -----------------------------------------------------------------------

struct StepCase {
  // The place of the watch as watch_index_of gives it, with -1 for a record of no known watch.
  int index;
  std::uint32_t mask;
  const char *name;
  // Whether a session had begun before this record arrived.
  bool session_begun;
  RecordStep step;
};

class RecordSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(RecordSteps, Table) {
  const StepCase &c = GetParam();
  // StepCase has no printer of its own, so a failing row would show up as raw bytes. The text
  // added here tells which row it was, except for the session flag.
  EXPECT_EQ(step_for(c.index, c.mask, c.name, c.session_begun), c.step)
      << "index " << c.index << " mask " << c.mask << " name '" << c.name << "'";
}

// The kernel sets IN_ISDIR beside the event's own bit, so the mask has to be tested bit by bit and
// not compared as a whole.
constexpr std::uint32_t kDir = IN_CREATE | IN_ISDIR;
// A new session is expected with the flag both false and true, so a second folder begins another
// one. The flag decides in the inbox alone: the same picture record gives kNone before a session
// and kPicture after it, while the control step comes either way.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordSteps,
    ::testing::Values(
        // A directory in the picture root begins a session, created or moved in.
        StepCase{kRootWatch, kDir, "s1", false, RecordStep::kNewSession},
        StepCase{kRootWatch, IN_MOVED_TO | IN_ISDIR, "s2", true, RecordStep::kNewSession},
        // A plain file there changes nothing.
        StepCase{kRootWatch, IN_CREATE, "file", true, RecordStep::kNone},
        // Pictures only once a session has begun.
        StepCase{kInboxWatch, IN_MOVED_TO, "p.jpg", false, RecordStep::kNone},
        StepCase{kInboxWatch, IN_MOVED_TO, "p.jpg", true, RecordStep::kPicture},
        StepCase{kInboxWatch, IN_CREATE, "p.jpg", true, RecordStep::kPicture},
        StepCase{kInboxWatch, kDir, "d", true, RecordStep::kNone},
        // Every plain entry of /ramfs gets the control step; directories nothing.
        StepCase{kRamfsWatch, IN_CREATE, "current_time", false, RecordStep::kControlFile},
        StepCase{kRamfsWatch, IN_CREATE, "1700000000000.jpg", true, RecordStep::kControlFile},
        StepCase{kRamfsWatch, kDir, "upgrade_now", true, RecordStep::kNone},
        // Records that name no new entry: the overflow record, a watch the kernel removed.
        StepCase{-1, IN_Q_OVERFLOW, "", true, RecordStep::kNone},
        StepCase{kInboxWatch, IN_IGNORED, "", true, RecordStep::kNone},
        StepCase{kRamfsWatch, IN_UNMOUNT, "", true, RecordStep::kNone}));

// --- date words -------------------------------------------------------------------------

struct WordsCase {
  const char *text;
  std::vector<std::string> words;
};

class DateWords : public ::testing::TestWithParam<WordsCase> {};

TEST_P(DateWords, Table) {
  // Both arrays start out unset. Only the first `count` pointers may be read, which is why the
  // vector below is built from that range.
  char storage[kDateStorageSize];
  const char *words[kMaxDateWords];
  std::size_t count = split_date_words(GetParam().text, storage, words);
  std::vector<std::string> got(words, words + count);
  EXPECT_EQ(got, GetParam().words) << "text: " << GetParam().text;
}

// Quotes group but do not separate: x"y z"w is the one word "xy zw", and '' is a word of no
// characters. An unclosed quote runs to the end of the text, the other kind of quote inside a
// quoted part is kept, and a backslash escapes nothing. The splitter does not judge the first
// word, so "datetime" comes back like any other.
INSTANTIATE_TEST_SUITE_P(
    Cases, DateWords,
    ::testing::Values(
        WordsCase{"date -s \"2026-12-18 10:00:00\"\n", {"date", "-s", "2026-12-18 10:00:00"}},
        WordsCase{"date\t-u  'a  b'\n\n", {"date", "-u", "a  b"}},
        WordsCase{"date -s 'unbalanced rest", {"date", "-s", "unbalanced rest"}},
        WordsCase{"date \"it's\" 'say \"hi\"'", {"date", "it's", "say \"hi\""}},
        WordsCase{"date x\"y z\"w ''", {"date", "xy zw", ""}},
        // Separators and shell characters are plain characters of words.
        WordsCase{"date; rm -rf / | cat > /x & $(id) `id` *",
                  {"date;", "rm", "-rf", "/", "|", "cat", ">", "/x", "&", "$(id)", "`id`", "*"}},
        WordsCase{"datetime 1 2", {"datetime", "1", "2"}}, WordsCase{"date\\ x", {"date\\", "x"}},
        WordsCase{"", {}}, WordsCase{" \t\n", {}}));

TEST(DateWords, LongestTextFitsWithEveryWord) {
  // 510 one-letter words cannot occur (blanks take half), but 255 of them with blanks can.
  std::string text;
  // A letter and a blank 255 times make 510 characters. One more one-letter word would need 511.
  for (int i = 0; i < 255; i++) text += "a ";
  ASSERT_EQ(text.size(), kDateTextSize);
  char storage[kDateStorageSize];
  const char *words[kMaxDateWords];
  EXPECT_EQ(split_date_words(text.c_str(), storage, words), 255u);
  // The other extreme is a single word: the opening quote is dropped and the remaining 509
  // characters form it, with no closing quote to end it.
  std::string quoted = "'" + std::string(kDateTextSize - 1, 'q');
  ASSERT_EQ(split_date_words(quoted.c_str(), storage, words), 1u);
  EXPECT_EQ(std::string(words[0]), std::string(kDateTextSize - 1, 'q'));
}

TEST(ControlText, TakesAtMostTheDateTextAndIsAlwaysTerminated) {
  TempDir dir;
  const std::string path = dir.path("current_time");
  // 9 + 700 + 1 = 710 characters, 200 more than the date text may have, so the read has to cut.
  const std::string text = "date -s '" + std::string(700, 'x') + "'";
  write_file(path, text);
  char buffer[kControlTextSize];
  // Filled with a visible character so that the zeros found later must have been written by
  // read_control_text.
  std::memset(buffer, '#', sizeof buffer);
  const int control = open(path.c_str(), O_RDONLY);
  ASSERT_GE(control, 0);
  read_control_text(control, buffer);
  close(control);
  EXPECT_EQ(std::string(buffer), text.substr(0, kDateTextSize));
  // Not just the first byte after the text but the whole rest of the buffer must be zero.
  for (std::size_t i = kDateTextSize; i < sizeof buffer; i++) EXPECT_EQ(buffer[i], '\0') << i;
}

// --- scale --------------------------------------------------------------------------------

TEST(Scale, BoundsAreInclusive) {
  // The widths come in pairs around each limit: 2500 is the last for 1/1 and 2501 the first for
  // 1/2. Above 6500 the scale stays at 1/4 however wide the picture is.
  const std::pair<int, const char *> cases[] = {{0, "1/1"},    {2500, "1/1"}, {2501, "1/2"},
                                                {4500, "1/2"}, {4501, "1/3"}, {6500, "1/3"},
                                                {6501, "1/4"}, {65500, "1/4"}};
  for (const auto &[width, scale] : cases) EXPECT_STREQ(scale_for_width(width), scale) << width;
}

// --- JPEG header ----------------------------------------------------------------------------

void write_jpeg(const std::string &path, int width, int height) {
  FILE *out = std::fopen(path.c_str(), "wb");
  // A failed ASSERT leaves just this helper, and the calling test goes on to fail at its own
  // checks. It also requires the helper to return void.
  ASSERT_NE(out, nullptr);
  write_test_jpeg(out, width, height);
  std::fclose(out);
}

class PictureHeader : public ::testing::Test {
 protected:
  TempDir dir;
  // No picture has a size of -1, so a test can tell that a failed read left both values alone.
  int width = -1;
  int height = -1;
};

TEST_F(PictureHeader, OnlyTheHeaderIsNeeded) {
  const std::string path = dir.path("p.jpg");
  // Width and height differ, so exchanging them would be noticed.
  write_jpeg(path, 2000, 8000);
  ASSERT_EQ(read_picture_size(path.c_str(), &width, &height), HeaderResult::kRead);
  EXPECT_EQ(width, 2000);
  EXPECT_EQ(height, 8000);

  // Cut the image data short: the header still reads.
  const std::string whole = read_file(path);
  const std::string cut = dir.path("cut.jpg");
  // The header lies before the image data, so the first half of the file still contains all of it.
  write_file(cut, whole.substr(0, whole.size() / 2));
  EXPECT_EQ(read_picture_size(cut.c_str(), &width, &height), HeaderResult::kRead);
}

TEST_F(PictureHeader, MissingFileCannotBeOpened) {
  EXPECT_EQ(read_picture_size(dir.path("gone.jpg").c_str(), &width, &height),
            HeaderResult::kCannotOpen);
  EXPECT_EQ(width, -1);
}

TEST_F(PictureHeader, BrokenPicturesAreUnreadableAndTheProcessGoesOn) {
  write_jpeg(dir.path("good.jpg"), 640, 480);
  const std::string whole = read_file(dir.path("good.jpg"));
  const std::pair<const char *, std::string> broken[] = {
      {"empty.jpg", ""},
      {"text.jpg", "this is not a picture\n"},
      {"head.jpg", whole.substr(0, 20)},  // cut before the frame header
  };
  for (const auto &[name, content] : broken) {
    write_file(dir.path(name), content);
    // A reader that ended the process on a bad picture would take the test binary with it, so
    // reaching the next name is part of the check.
    EXPECT_EQ(read_picture_size(dir.path(name).c_str(), &width, &height), HeaderResult::kUnreadable)
        << name;
  }
  // The reader is whole again afterwards.
  ASSERT_EQ(read_picture_size(dir.path("good.jpg").c_str(), &width, &height), HeaderResult::kRead);
  EXPECT_EQ(width, 640);
}

// Ends the test binary (SIGALRM) if the test has not returned within `seconds`.
struct Deadline {
  // SIGALRM ends a process that does not handle it. A process has one alarm, so a second Deadline
  // inside the first would replace it.
  explicit Deadline(unsigned seconds) { alarm(seconds); }
  // Cancels the alarm on each way out of the test, a failed ASSERT included; otherwise it would
  // strike a later test.
  ~Deadline() { alarm(0); }
};

// Entries of the inbox that are no picture file. The open must not wait for a FIFO's writer;
// whatever opens but is no regular file is refused before the library reads a byte of it.
TEST_F(PictureHeader, OnlyARegularFileIsRead) {
  const Deadline deadline(10);  // an open that waits for the FIFO's writer ends the test
  ASSERT_EQ(mkfifo(dir.path("fifo.jpg").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(dir.path("folder.jpg").c_str(), 0755), 0);
  // Opening follows the link to a device that delivers zeros without end, so the refusal must come
  // from the type of what was opened.
  ASSERT_EQ(symlink("/dev/zero", dir.path("device.jpg").c_str()), 0);
  const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir.path("socket.jpg");
  // Strictly less, so that a zero of the cleared address remains behind the path. A very long
  // temporary folder name fails here and not in bind.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

  const std::pair<const char *, HeaderResult> entries[] = {
      {"fifo.jpg", HeaderResult::kUnreadable},
      {"folder.jpg", HeaderResult::kUnreadable},
      {"device.jpg", HeaderResult::kUnreadable},
      {"socket.jpg", HeaderResult::kCannotOpen},  // a socket cannot even be opened
  };
  for (const auto &[name, result] : entries) {
    EXPECT_EQ(read_picture_size(dir.path(name).c_str(), &width, &height), result) << name;
    int descriptor = -1;
    EXPECT_NE(open_regular_file(dir.path(name).c_str(), &descriptor), OpenResult::kOpened) << name;
    // A refusal must leave no descriptor behind, as the caller would not know that there is one to
    // close.
    EXPECT_EQ(descriptor, -1) << name;
  }
  EXPECT_EQ(width, -1);
  close(listening);

  write_jpeg(dir.path("good.jpg"), 640, 480);
  int descriptor = -1;
  ASSERT_EQ(open_regular_file(dir.path("good.jpg").c_str(), &descriptor), OpenResult::kOpened);
  // The descriptor must not leak into programs that the process starts while it is open.
  EXPECT_TRUE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC);
  close(descriptor);
}

}  // namespace
