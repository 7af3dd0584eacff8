// The start-list reading against real list files and real programs in a temporary directory.
#include "start_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

void replace_all(std::string &text, const std::string &from, const std::string &to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A directory of programs to list, and the start-up log the reading writes to.
class StartListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(prog, "#!/bin/sh\n", 0755);
    write_file(other, "#!/bin/sh\n", 0755);
    write_file(plain, "not a program\n", 0644);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::memset(m_proc_list, 0, sizeof m_proc_list);
    m_total_child = 0;
  }

  // {x} and {y} are programs, {n} a file without execute permission, {d} a directory, {m}
  // a missing file, {rel} {x} without its leading slash and {reltail} its part from the
  // first slash on.
  std::string expand(std::string text) const {
    std::string rel = prog.substr(1);
    replace_all(text, "{reltail}", rel.substr(rel.find('/')));
    replace_all(text, "{rel}", rel);
    replace_all(text, "{x}", prog);
    replace_all(text, "{y}", other);
    replace_all(text, "{n}", plain);
    replace_all(text, "{d}", sub);
    replace_all(text, "{m}", dir.path("gone"));
    return text;
  }

  void read_list(const std::string &content) {
    write_file(list, content, 0644);
    read_start_list(list.c_str(), log.c_str());
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> paths;
    for (int i = 0; i < m_total_child; i++) paths.push_back(m_proc_list[i].path);
    return paths;
  }

  TempDir dir;
  std::string prog = dir.path("prog");
  std::string other = dir.path("other");
  std::string plain = dir.path("plain");
  std::string sub = dir.path("sub");
  std::string list = dir.path("startconfig.brv");
  std::string log = dir.path("startup.log");
};

struct ListCase {
  const char *name;
  const char *content;
  std::vector<std::string> entries;  // empty: the list is refused
  const char *log;
};

class StartListCases : public StartListTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(StartListCases, GivesTheEntriesAndLogLines) {
  const ListCase &c = GetParam();
  read_list(expand(c.content));
  std::vector<std::string> expected;
  for (const std::string &entry : c.entries) expected.push_back(expand(entry));
  EXPECT_EQ(entries(), expected);
  EXPECT_EQ(read_file(log), expand(c.log));
  // The reading writes paths only; starting is the supervisor's.
  for (const proc_entry &entry : m_proc_list) {
    EXPECT_EQ(entry.pid, 0);
    EXPECT_EQ(entry.started, 0);
  }
}

const ListCase kListCases[] = {
    {"FinalNewline", "{x}\n{y}\n", {"{x}", "{y}"}, "check [{x}]\ncheck [{y}]\n"},
    {"NoFinalNewline", "{x}\n{y}", {"{x}", "{y}"}, "check [{x}]\ncheck [{y}]\n"},
    {"CarriageReturns", "{x}\r\n{y}\r\n", {"{x}", "{y}"}, "check [{x}]\ncheck [{y}]\n"},
    {"BlanksAndArgumentsDropped",
     "  {x} -v\n\t{y}\targ\n",
     {"{x}", "{y}"},
     "check [{x}]\ncheck [{y}]\n"},
    {"LettersBeforePathSkipped", "run{x}\n", {"{x}"}, "check [{x}]\n"},
    {"HashLineIsNoComment", "# {x} first\n", {"{x}"}, "check [{x}]\n"},
    {"RelativePathTakenFromFirstSlash", ".{x}\n", {"{x}"}, "check [{x}]\n"},
    {"RelativePathTailMissing", "{rel}\n", {}, "check [{reltail}]\nfile not exist : {rel}\n\n"},
    {"DirectoryPassesTheTest", "{d}\n", {"{d}"}, "check [{d}]\n"},
    {"NotExecutableRefusesAll",
     "{x}\n{n}\n{y}\n",
     {},
     "check [{x}]\ncheck [{n}]\nfile not exist : {n}\n\n"},
    {"MissingRefusesAll", "{x}\n{m}\n", {}, "check [{x}]\ncheck [{m}]\nfile not exist : {m}\n\n"},
    {"BadLineKeepsItsCarriageReturn", "{m}\r\n", {}, "check [{m}]\nfile not exist : {m}\r\n\n"},
    {"LineWithoutSlash", "{x}\nprog\n", {}, "check [{x}]\ncheck []\nfile not exist : prog\n\n"},
    {"EmptyFile", "", {}, ""},
    {"TrailingEmptyLine", "{x}\n\n", {}, "check [{x}]\ncheck []\nfile not exist : \n\n"},
};

INSTANTIATE_TEST_SUITE_P(Lists, StartListCases, ::testing::ValuesIn(kListCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A line of `chars` characters before its line end, naming {x} followed by an argument.
std::string line_of(const std::string &path, std::size_t chars) {
  std::string line = path + " ";
  line.append(chars - line.size(), 'a');
  return line;
}

struct LengthCase {
  std::size_t chars;
  const char *line_end;
  bool accepted;
};

class LineLengths : public StartListTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(LineLengths, CountTheLineEndAgainstTheLimit) {
  const LengthCase &c = GetParam();
  ASSERT_LT(prog.size() + 8, c.chars) << "temporary directory too deep for the case";
  std::string line = line_of(prog, c.chars) + c.line_end;
  // The good line before is checked first; the line after a refused one is never read.
  read_list(other + "\n" + line + prog + "\n");
  if (c.accepted) {
    EXPECT_EQ(entries(), (std::vector<std::string>{other, prog, prog}));
    EXPECT_EQ(read_file(log),
              "check [" + other + "]\ncheck [" + prog + "]\ncheck [" + prog + "]\n");
  } else {
    EXPECT_EQ(m_total_child, 0);
    EXPECT_EQ(read_file(log),
              "check [" + other + "]\nline too long : " + line.substr(0, kLineLimit) + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, LineLengths,
                         ::testing::Values(LengthCase{248, "\n", true},
                                           LengthCase{249, "\n", false},
                                           LengthCase{247, "\r\n", true},
                                           LengthCase{248, "\r\n", false},
                                           LengthCase{300, "\n", false}),
                         [](const auto &info) {
                           return std::to_string(info.param.chars) +
                                  (info.param.line_end[0] == '\r' ? "PlusCrLf" : "PlusLf");
                         });

TEST_F(StartListTest, LastLineWithoutLineEndMayHold249Characters) {
  read_list(line_of(prog, 249));
  EXPECT_EQ(entries(), std::vector<std::string>{prog});
  read_list(line_of(prog, 250));
  EXPECT_EQ(m_total_child, 0);
}

// strlen stops at a zero byte, so a line that holds one hides its real length, and a long
// one's hidden rest would be read as a line of its own. Such a line is refused as a line too
// long, logged up to the zero byte; after the good line before it has been checked.
TEST_F(StartListTest, LineHoldingAZeroByteRefusesTheList) {
  const std::string zero(1, '\0');
  // Fills the first read (kLineSize - 1 bytes) so that the next one begins at {y}.
  const std::string letters(kLineSize - 1 - prog.size() - 1, 'a');
  ASSERT_LT(prog.size() + 16, kLineLimit) << "temporary directory too deep for the case";
  const struct {
    const char *name;
    std::string line;
    std::string logged;
  } cases[] = {
      {"RestReadAsASecondProgram", prog + zero + letters + other + "\n", prog},
      {"BlankInPlaceOfTheZero", prog + " " + letters + other + "\n",
       (prog + " " + letters).substr(0, kLineLimit)},
      {"ShortLine", prog + zero + "x\n", prog},
      {"LastLineWithoutLineEnd", prog + zero, prog},
      {"AtTheStart", zero + prog + "\n", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(log.c_str());
    m_total_child = 0;
    read_list(other + "\n" + c.line);
    EXPECT_EQ(m_total_child, 0);
    EXPECT_EQ(read_file(log), "check [" + other + "]\nline too long : " + c.logged + "\n");
  }
}

std::string lines_of(const std::string &path, int count) {
  std::string text;
  for (int i = 0; i < count; i++) text += path + "\n";
  return text;
}

TEST_F(StartListTest, TableHoldsExactly128Lines) {
  read_list(lines_of(prog, kMaxEntries));
  EXPECT_EQ(m_total_child, kMaxEntries);
  EXPECT_STREQ(m_proc_list[kMaxEntries - 1].path, prog.c_str());
}

// The sanitizer build also catches any write past the table here.
TEST_F(StartListTest, The129thLineRefusesTheList) {
  read_list(lines_of(prog, kMaxEntries) + other + "\n");
  EXPECT_EQ(m_total_child, 0);
  std::string checks;
  for (int i = 0; i < kMaxEntries; i++) checks += "check [" + prog + "]\n";
  EXPECT_EQ(read_file(log), checks + "too many lines : " + list + "\n");
}

TEST_F(StartListTest, ListThatCannotBeOpenedIsReportedOnStdoutOnly) {
  StdoutCapture out;
  read_start_list(list.c_str(), log.c_str());
  EXPECT_EQ(out.text(), list + " can not open");
  EXPECT_EQ(m_total_child, 0);
  EXPECT_EQ(access(log.c_str(), F_OK), -1);
}

TEST_F(StartListTest, MessagesAreEchoedWithTheirPrefix) {
  StdoutCapture out;
  read_list(prog + "\n" + plain + "\n");
  EXPECT_EQ(out.text(), "log_out:check [" + prog + "]\nlog_out:check [" + plain +
                            "]\nlog_out:file not exist : " + plain + "\n\n");
}

// Reading a directory fails without ever reaching an end of file.
TEST_F(StartListTest, ReadErrorEndsTheReadingAndRefusesTheList) {
  alarm(10);  // a reading that tried again without end would hang here
  read_start_list(sub.c_str(), log.c_str());
  alarm(0);
  EXPECT_EQ(m_total_child, 0);
  EXPECT_EQ(access(log.c_str(), F_OK), -1);
}

}  // namespace
