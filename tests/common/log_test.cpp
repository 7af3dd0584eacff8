// The append-log and status writers against real files in a temporary directory.
#include "log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "temp_dir.h"

namespace {

// main, cam_pull, warden, stick_load
constexpr EchoForm kPrefixed{/*log_out2_prefixed=*/true, /*log_out_echoes=*/false};
// clockset
constexpr EchoForm kBare{/*log_out2_prefixed=*/false, /*log_out_echoes=*/false};
// monitor
constexpr EchoForm kMonitor{/*log_out2_prefixed=*/false, /*log_out_echoes=*/true};

// Returns -1 when stat fails. No real file has that size, so a test can use it to show that a path
// does not exist.
off_t file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// GoogleTest builds a new fixture for each test, so no log carries over from one to the next. The
// member dir must stay declared before log, whose initialiser calls dir.path.
class LogTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string log = dir.path("x.log");
};

// The "log_out:" prefix belongs to the echo on standard output and must not reach the file.
TEST_F(LogTest, MissingLogIsCreatedWithTheMessageOnly) {
  StdoutCapture out;
  log_out2_as(kPrefixed, log.c_str(), "first\n", "a+");
  EXPECT_EQ(out.text(), "log_out:first\n");
  EXPECT_EQ(read_file(log), "first\n");
}

// The writer adds no newline or separator of its own, so two calls can build up a single line.
TEST_F(LogTest, MessagesAreAppendedUnchanged) {
  log_out2_as(kBare, log.c_str(), "one", "a+");
  log_out2_as(kBare, log.c_str(), " two\n", "a+");
  EXPECT_EQ(read_file(log), "one two\n");
}

// The size is checked before the write and must exceed the cap for the log to be emptied. At
// exactly kLogCap the five bytes of "over\n" are still appended; the next call finds kLogCap + 5
// and starts afresh.
TEST_F(LogTest, LogOfExactlyTheCapGrowsByOneMessageAndIsEmptiedByTheNext) {
  ASSERT_EQ(truncate(log.c_str(), 0), -1);  // no file yet
  write_file(log, "");
  // Growing the file with truncate fills it with zero bytes, so no real text of that size has to
  // be written.
  ASSERT_EQ(truncate(log.c_str(), static_cast<off_t>(kLogCap)), 0);
  log_out2_as(kBare, log.c_str(), "over\n", "a+");
  EXPECT_EQ(file_size(log), static_cast<off_t>(kLogCap) + 5);
  EXPECT_EQ(read_file(log).substr(kLogCap), "over\n");

  log_out2_as(kBare, log.c_str(), "fresh\n", "a+");
  EXPECT_EQ(read_file(log), "fresh\n");
}

// Together with the test at exactly the cap, this pins the limit to one byte.
TEST_F(LogTest, LogOneByteOverTheCapIsEmptiedBeforeTheWrite) {
  write_file(log, "");
  ASSERT_EQ(truncate(log.c_str(), static_cast<off_t>(kLogCap) + 1), 0);
  log_out2_as(kBare, log.c_str(), "fresh\n", "a+");
  EXPECT_EQ(read_file(log), "fresh\n");
}

// With mode "w" the file holds just the latest message, however long the earlier content was.
TEST_F(LogTest, ModeWLeavesExactlyOneMessage) {
  write_file(log, "old content\nmore\n");
  log_out2_as(kPrefixed, log.c_str(), "200\n", "w");
  EXPECT_EQ(read_file(log), "200\n");
  log_out2_as(kPrefixed, log.c_str(), "201\n", "w");
  EXPECT_EQ(read_file(log), "201\n");
}

TEST_F(LogTest, ModeWCreatesAMissingFile) {
  log_out2_as(kPrefixed, log.c_str(), "200\n", "w");
  EXPECT_EQ(read_file(log), "200\n");
}

// Neither parent directory exists, so the file cannot be opened. Both writers must still echo, and
// log_out_as must not print its rewrite notice.
TEST_F(LogTest, UnwritableDirectoryOnlyEchoes) {
  std::string missing_dir_log = dir.path("no/such/dir.log");
  StdoutCapture out;
  log_out2_as(kPrefixed, missing_dir_log.c_str(), "lost\n", "a+");
  log_out_as(kMonitor, missing_dir_log.c_str(), "600\n");
  EXPECT_EQ(out.text(), "log_out:lost\nlog_out:600\n");
  // The writers must not create the missing directories either.
  EXPECT_EQ(file_size(dir.path("no")), -1);
}

// The kMonitor form gives a bare echo from log_out2_as, although log_out_as prefixes its echo for
// that same form.
TEST_F(LogTest, EchoFormsOfEveryProgram) {
  StdoutCapture out;
  log_out2_as(kPrefixed, log.c_str(), "a\n", "a+");
  log_out2_as(kBare, log.c_str(), "b\n", "a+");
  log_out2_as(kMonitor, log.c_str(), "c", "a+");
  EXPECT_EQ(out.text(), "log_out:a\nb\nc");
}

// A row with a null before must have rewritten set to true, because the branch for an untouched
// file compares its content with before.
struct StatusCase {
  const char *before;  // nullptr: no file
  const char *code;
  bool rewritten;
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second testing::Test
// base beside the one from LogTest.
class StatusTest : public LogTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTest, RewritesOnlyWhenTheFirstThreeCharactersDiffer) {
  const StatusCase &c = GetParam();
  if (c.before != nullptr) {
    write_file(log, c.before);
    // Back-date the file so that a rewrite would show in its modification time.
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, log.c_str(), old_times, 0), 0);
  }
  StdoutCapture out;
  log_out_as(kMonitor, log.c_str(), c.code);
  std::string expected_echo = std::string("log_out:") + c.code;
  // The notice follows the echo, and only when an existing file is replaced. For "601\n" and then
  // "600\n" the output is "log_out:600\nwrite freedisk\n"; a file that had to be created gives the
  // echo alone.
  if (c.rewritten && c.before != nullptr) expected_echo += "write freedisk\n";
  EXPECT_EQ(out.text(), expected_echo);
  if (c.rewritten) {
    EXPECT_EQ(read_file(log), c.code);
  } else {
    EXPECT_EQ(read_file(log), c.before);
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // Equal content would not reveal a rewrite with the same code, but the modification time would
    // have moved on from the back-dated second.
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  }
}

// The comparison stops after three characters of the first line: "6001" counts as 600 and is kept,
// while "60" and the "6" of "6\n00\n" are too short to match. The pair 100 and 102 differs only in
// the third character.
INSTANTIATE_TEST_SUITE_P(
    Codes, StatusTest,
    ::testing::Values(StatusCase{nullptr, "600\n", true},   // missing: created, no notice
                      StatusCase{"600\n", "600\n", false},  // same code
                      StatusCase{"600 and more\nlines\n", "600\n", false},
                      StatusCase{"6001\n", "600\n", false},  // longer first line
                      StatusCase{"601\n", "600\n", true},    // another code
                      StatusCase{"", "600\n", true},         // empty file
                      StatusCase{"60\n", "600\n", true},     // short first line
                      StatusCase{"6\n00\n", "600\n", true},  // only the first line counts
                      StatusCase{"100\n", "102\n", true}));

// The second call replaces an existing file, the case in which kMonitor prints the notice, so this
// shows that log_out_echoes set to false silences the notice as well as the echo.
TEST_F(LogTest, SilentStatusFormPrintsNothing) {
  StdoutCapture out;
  log_out_as(kPrefixed, log.c_str(), "100\n");
  log_out_as(kPrefixed, log.c_str(), "102\n");
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(read_file(log), "102\n");
}

}  // namespace
