// Choice of program files from a stick's install folder, and their staging, on real files.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "stick_load_unit.h"
#include "temp_dir.h"

namespace {

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

mode_t mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Binary content that a text-only or short-read copy would damage.
std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; i++) data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return data;
}

bool bind_socket(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  close(fd);  // the socket's entry stays in the folder
  return bound;
}

TEST(ProgramFileName, SixCharactersEndingInBrvOfAnyCase) {
  const struct {
    const char *name;
    bool taken;
  } cases[] = {
      {"ab.brv", true},   {"AB.BRV", true},   {"ab.BrV", true},  {"main.brv", true},
      {"a.brv", false},   {".brv", false},    {"abcbrv", false}, {"ab.brv.bak", false},
      {"ab.brvx", false}, {"abc.bvr", false}, {"", false},
  };
  for (const auto &c : cases) EXPECT_EQ(is_program_file_name(c.name), c.taken) << c.name;
}

TEST(RegularFile, OnlyARegularFileOfItsOwnPasses) {
  TempDir dir;
  write_file(dir.path("file"), "settings", 0755);
  ASSERT_EQ(mkdir(dir.path("folder").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0755), 0);
  ASSERT_EQ(symlink(dir.path("file").c_str(), dir.path("link").c_str()), 0);
  ASSERT_TRUE(bind_socket(dir.path("socket")));
  const struct {
    const char *name;
    bool regular;
  } cases[] = {
      {"file", true},  {"folder", false}, {"fifo", false},
      {"link", false}, {"socket", false}, {"missing", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(is_regular_file(dir.path(c.name).c_str()), c.regular) << c.name;
}

TEST(UsbInterfaceName, OnlyAnInterfaceOfADevicePasses) {
  const struct {
    const char *name;
    bool interface;
  } cases[] = {
      {"1-1:1.0", true},  {"2-1.4.3:1.0", true}, {"10-2:2.1", true}, {"bind", false},
      {"unbind", false},  {"uevent", false},     {"module", false},  {"new_id", false},
      {"1-1", false},     {"usb1", false},       {"1-1:", false},    {"1-1:1", false},
      {"0-1:1.0", false}, {".", false},          {"", false},
  };
  for (const auto &c : cases) EXPECT_EQ(is_usb_interface_name(c.name), c.interface) << c.name;
}

// The two kernels: one with SCSI entries in /proc, whose usb-storage folder is the sign, and
// one without, whose sysfs driver folder lists the bound interfaces.
TEST(UsbStoragePresence, ProcWhereTheKernelHasItElseTheDriversBoundInterfaces) {
  const struct {
    const char *what;
    bool scsi_proc, usb_storage_proc, driver_loaded, bound_interface;
    bool present;
  } cases[] = {
      {"proc: a device", true, true, false, false, true},
      {"proc: none, though sysfs lists one", true, false, true, true, false},
      {"proc: a device, sysfs empty", true, true, true, false, true},
      {"sysfs: driver not loaded", false, false, false, false, false},
      {"sysfs: driver's own files only", false, false, true, false, false},
      {"sysfs: an interface bound", false, false, true, true, true},
  };
  for (const auto &c : cases) {
    TempDir dir;
    std::string proc = dir.path("scsi");
    std::string storage = proc + "/usb-storage";
    std::string driver = dir.path("usb-storage-driver");
    if (c.scsi_proc) {
      ASSERT_EQ(mkdir(proc.c_str(), 0755), 0);
    }
    if (c.usb_storage_proc) {
      ASSERT_EQ(mkdir(storage.c_str(), 0555), 0);
    }
    if (c.driver_loaded) {  // its folder, with the files of its own that sysfs gives it
      ASSERT_EQ(mkdir(driver.c_str(), 0755), 0);
      for (const char *name : {"bind", "unbind", "uevent", "new_id", "remove_id"})
        write_file(driver + "/" + name, "", 0200);
      ASSERT_EQ(symlink("../../../../module/usb_storage", (driver + "/module").c_str()), 0);
    }
    if (c.bound_interface) {
      ASSERT_EQ(symlink("../../../../devices/platform/ehci/usb1/1-1/1-1:1.0",
                        (driver + "/1-1:1.0").c_str()),
                0);
    }
    EXPECT_EQ(usb_storage_present(proc.c_str(), storage.c_str(), driver.c_str()), c.present)
        << c.what;
  }
}

// One entry in the stick's folder, and what the walk must do with it.
enum class Outcome { kCopied, kCountedNotCreated, kSkipped };
enum class Kind { kFile, kFolder, kLinkToFile, kLinkToFifo, kSocket, kFifo };

struct EntryCase {
  const char *name;
  Kind kind;
  Outcome outcome;
};

void PrintTo(const EntryCase &c, std::ostream *out) {
  *out << c.name;
}

class InstallFolderEntry : public ::testing::TestWithParam<EntryCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(stick.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(staging.c_str(), 0755), 0);
    write_file(dir.path("outside"), "not on the stick");
    ASSERT_EQ(mkfifo(dir.path("pipe").c_str(), 0644), 0);
  }
  void make_entry(const EntryCase &c) {
    std::string entry = stick + "/" + c.name;
    switch (c.kind) {
      case Kind::kFile:
        write_file(entry, std::string("program ") + c.name);
        break;
      case Kind::kFolder:
        ASSERT_EQ(mkdir(entry.c_str(), 0755), 0);
        break;
      case Kind::kLinkToFile:
        ASSERT_EQ(symlink(dir.path("outside").c_str(), entry.c_str()), 0);
        break;
      case Kind::kLinkToFifo:
        ASSERT_EQ(symlink(dir.path("pipe").c_str(), entry.c_str()), 0);
        break;
      case Kind::kSocket:
        ASSERT_TRUE(bind_socket(entry));
        break;
      case Kind::kFifo:
        ASSERT_EQ(mkfifo(entry.c_str(), 0644), 0);
        break;
    }
  }

  TempDir dir;
  std::string stick = dir.path("install");
  std::string staging = dir.path("staging");
  std::string log = dir.path("setup.log");
};

TEST_P(InstallFolderEntry, IsCopiedCountedOrSkipped) {
  const EntryCase &c = GetParam();
  make_entry(c);
  int count = copy_install_folder(stick.c_str(), staging.c_str(), log.c_str());

  std::string line = "copy " + stick + "/" + c.name + " to " + staging + "\n";
  switch (c.outcome) {
    case Outcome::kCopied:
      EXPECT_EQ(count, 1);
      EXPECT_EQ(read_file(log), line);
      EXPECT_EQ(list_dir(staging), std::vector<std::string>{c.name});
      EXPECT_EQ(read_file(staging + "/" + c.name), std::string("program ") + c.name);
      EXPECT_EQ(mode_of(staging + "/" + c.name), 0755u);
      break;
    case Outcome::kCountedNotCreated:
      // Counted and logged as a copy that failed, with nothing made under its name: a
      // followed link would have left a copy of its target (empty, for the FIFO).
      EXPECT_EQ(count, 1);
      EXPECT_EQ(read_file(log), line);
      EXPECT_EQ(list_dir(staging), std::vector<std::string>{});
      break;
    case Outcome::kSkipped:
      EXPECT_EQ(count, 0);
      EXPECT_EQ(read_file(log), "");
      EXPECT_EQ(list_dir(staging), std::vector<std::string>{});
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, InstallFolderEntry,
    ::testing::Values(EntryCase{"ab.brv", Kind::kFile, Outcome::kCopied},
                      EntryCase{"CD.BRV", Kind::kFile, Outcome::kCopied},
                      EntryCase{"ef.bRv", Kind::kFile, Outcome::kCopied},
                      EntryCase{"a.brv", Kind::kFile, Outcome::kSkipped},
                      EntryCase{"ab.brv.bak", Kind::kFile, Outcome::kSkipped},
                      EntryCase{"abcdef", Kind::kFile, Outcome::kSkipped},
                      EntryCase{"x.brv", Kind::kFolder, Outcome::kSkipped},
                      EntryCase{"sub.brv", Kind::kFolder, Outcome::kSkipped},
                      EntryCase{"fi.brv", Kind::kFifo, Outcome::kSkipped},
                      EntryCase{"ln.brv", Kind::kLinkToFile, Outcome::kCountedNotCreated},
                      EntryCase{"pipe.brv", Kind::kLinkToFifo, Outcome::kCountedNotCreated},
                      EntryCase{"so.brv", Kind::kSocket, Outcome::kCountedNotCreated}),
    [](const ::testing::TestParamInfo<EntryCase> &info) {
      std::string label = info.param.name;
      for (char &c : label) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return label;
    });

struct LimitCase {
  int files;
  int taken;
  bool too_many;
};

void PrintTo(const LimitCase &c, std::ostream *out) {
  *out << c.files << " files";
}

class InstallFolderLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(InstallFolderLimit, StopsRightAfterTheThirtyFirstFile) {
  const LimitCase &c = GetParam();
  TempDir dir;
  std::string stick = dir.path("install");
  std::string staging = dir.path("staging");
  std::string log = dir.path("setup.log");
  ASSERT_EQ(mkdir(stick.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(staging.c_str(), 0755), 0);
  for (int i = 0; i < c.files; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "p%02d.brv", i);
    write_file(stick + "/" + name, name);
  }

  EXPECT_EQ(copy_install_folder(stick.c_str(), staging.c_str(), log.c_str()), c.taken);

  std::vector<std::string> staged = list_dir(staging);
  EXPECT_EQ(static_cast<int>(staged.size()), c.taken);
  for (const std::string &name : staged) EXPECT_EQ(read_file(staging + "/" + name), name);
  EXPECT_EQ(static_cast<int>(list_dir(stick).size()), c.files);  // the stick keeps them all
  std::vector<std::string> lines = lines_of(read_file(log));
  ASSERT_EQ(static_cast<int>(lines.size()), c.taken + (c.too_many ? 1 : 0));
  for (int i = 0; i < c.taken; i++) EXPECT_EQ(lines[i].rfind("copy " + stick + "/p", 0), 0u);
  if (c.too_many) {
    EXPECT_EQ(lines.back(), ".brv file too much in /media/install");
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, InstallFolderLimit,
                         ::testing::Values(LimitCase{30, 30, false}, LimitCase{31, 31, true},
                                           LimitCase{35, 31, true}),
                         [](const ::testing::TestParamInfo<LimitCase> &info) {
                           return std::to_string(info.param.files) + "_files";
                         });

TEST(InstallFolder, UnopenableFolderTakesNothing) {
  TempDir dir;
  std::string log = dir.path("setup.log");
  EXPECT_EQ(copy_install_folder(dir.path("none").c_str(), dir.root().c_str(), log.c_str()), 0);
  EXPECT_EQ(list_dir(dir.root()), std::vector<std::string>{});
}

class AtomicCopy : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir(staging.c_str(), 0755), 0); }

  TempDir dir;
  std::string source = dir.path("source.brv");
  std::string staging = dir.path("staging");
  std::string destination = staging + "/main.brv";
};

TEST_F(AtomicCopy, CopiesEveryByteWithTheModeGivenAndLeavesNoTemporaryFile) {
  // Around the copy's buffer size, so a short or repeated block would show; the modes of a
  // program or script and of the wireless settings.
  for (mode_t mode : {0755u, 0600u}) {
    for (std::size_t size : {0u, 1u, 32767u, 32768u, 32769u, 100007u}) {
      char trace[64];
      std::snprintf(trace, sizeof trace, "%zu bytes, mode %o", size, static_cast<unsigned>(mode));
      SCOPED_TRACE(trace);
      std::string content = pattern(size);
      write_file(source, content, 0700);
      ASSERT_TRUE(copy_file_atomically(source.c_str(), destination.c_str(), mode));
      EXPECT_EQ(read_file(destination), content);
      EXPECT_EQ(mode_of(destination), mode);
      EXPECT_EQ(list_dir(staging), std::vector<std::string>{"main.brv"});
    }
  }
}

TEST_F(AtomicCopy, ReplacesAnExistingFileWithoutCuttingIt) {
  write_file(destination, "old program, longer than the new one", 0600);
  int old_reader = open(destination.c_str(), O_RDONLY);
  ASSERT_GE(old_reader, 0);
  write_file(source, "new program");

  ASSERT_TRUE(copy_file_atomically(source.c_str(), destination.c_str(), 0755));

  EXPECT_EQ(read_file(destination), "new program");
  EXPECT_EQ(mode_of(destination), 0755u);
  // The old file was replaced by a rename, not rewritten in place: whoever had it open
  // still reads it whole.
  char old_content[64] = {};
  EXPECT_GT(read(old_reader, old_content, sizeof old_content - 1), 0);
  EXPECT_STREQ(old_content, "old program, longer than the new one");
  close(old_reader);
  EXPECT_EQ(list_dir(staging), std::vector<std::string>{"main.brv"});
}

TEST_F(AtomicCopy, FailureLeavesNothingBehind) {
  write_file(dir.path("target"), "target");
  ASSERT_EQ(symlink(dir.path("target").c_str(), dir.path("link.brv").c_str()), 0);
  ASSERT_EQ(mkdir(dir.path("staging/taken.brv").c_str(), 0755), 0);
  write_file(source, "program");
  const struct {
    std::string source;
    std::string destination;
  } cases[] = {
      {dir.path("missing.brv"), destination},      // nothing to copy
      {dir.path("link.brv"), destination},         // a link is not followed
      {staging, destination},                      // a folder is not read
      {source, staging + "/taken.brv"},            // a folder holds the name
      {source, dir.path("no/such/dir/main.brv")},  // nowhere to write
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.destination);
    EXPECT_FALSE(copy_file_atomically(c.source.c_str(), c.destination.c_str(), 0755));
    EXPECT_EQ(list_dir(staging), std::vector<std::string>{"taken.brv"});
  }
  EXPECT_EQ(read_file(dir.path("target")), "target");
}

TEST(SettingsTarget, FollowsEveryLinkToTheFileItNames) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.path("etc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.path("data").c_str(), 0755), 0);
  write_file(dir.path("data/wpa.conf"), "settings");
  write_file(dir.path("etc/plain.conf"), "settings");
  ASSERT_EQ(symlink(dir.path("data/wpa.conf").c_str(), dir.path("etc/absolute").c_str()), 0);
  ASSERT_EQ(symlink("../data/wpa.conf", dir.path("etc/relative").c_str()), 0);
  ASSERT_EQ(symlink("relative", dir.path("etc/chain").c_str()), 0);
  ASSERT_EQ(symlink("../data/new.conf", dir.path("etc/dangling").c_str()), 0);
  const struct {
    const char *path;
    std::string target;
  } cases[] = {
      {"etc/plain.conf", dir.path("etc/plain.conf")},
      {"etc/missing.conf", dir.path("etc/missing.conf")},
      {"etc/absolute", dir.path("data/wpa.conf")},
      {"etc/relative", dir.path("etc/../data/wpa.conf")},
      {"etc/chain", dir.path("etc/../data/wpa.conf")},
      // Not there yet: made where the link names it, as the supplicant will read it.
      {"etc/dangling", dir.path("etc/../data/new.conf")},
  };
  for (const auto &c : cases) {
    char target[kPathSize] = {};
    EXPECT_TRUE(resolve_settings_target(dir.path(c.path).c_str(), target)) << c.path;
    EXPECT_EQ(std::string(target), c.target) << c.path;
  }
}

TEST(SettingsTarget, LoopOfLinksHasNoTarget) {
  TempDir dir;
  ASSERT_EQ(symlink("self", dir.path("self").c_str()), 0);
  ASSERT_EQ(symlink("b", dir.path("a").c_str()), 0);
  ASSERT_EQ(symlink("a", dir.path("b").c_str()), 0);
  for (const char *name : {"self", "a"}) {
    char target[kPathSize];
    EXPECT_FALSE(resolve_settings_target(dir.path(name).c_str(), target)) << name;
  }
  // A long chain that ends is no loop.
  write_file(dir.path("end"), "settings");
  std::string previous = "end";
  for (int i = 0; i < 39; i++) {
    std::string name = "hop" + std::to_string(i);
    ASSERT_EQ(symlink(previous.c_str(), dir.path(name).c_str()), 0);
    previous = name;
  }
  char target[kPathSize];
  ASSERT_TRUE(resolve_settings_target(dir.path(previous).c_str(), target));
  EXPECT_EQ(read_file(target), "settings");
}

TEST(StaleTemporaries, OnlyTheCopysOwnLeftoversGo) {
  TempDir dir;
  write_file(dir.path(".stick_load.Ab3xYz"), "cut copy");
  write_file(dir.path(".stick_load.q1w2e3"), "another");
  write_file(dir.path(".stick_load.short"), "not made by the copy");
  write_file(dir.path(".stick_load.toolong"), "not made by the copy");
  write_file(dir.path("stick_load.abcdef"), "no leading dot");
  write_file(dir.path("main.brv"), "a staged program");
  ASSERT_EQ(mkdir(dir.path(".stick_load.folder").c_str(), 0755), 0);
  ASSERT_EQ(symlink("main.brv", dir.path(".stick_load.link12").c_str()), 0);

  EXPECT_EQ(remove_stale_temporaries(dir.root().c_str()), 2);
  EXPECT_EQ(
      list_dir(dir.root()),
      (std::vector<std::string>{".stick_load.folder", ".stick_load.link12", ".stick_load.short",
                                ".stick_load.toolong", "main.brv", "stick_load.abcdef"}));
  EXPECT_EQ(read_file(dir.path("main.brv")), "a staged program");
  EXPECT_EQ(remove_stale_temporaries(dir.path("missing").c_str()), 0);
}

TEST_F(AtomicCopy, ReplacesTheFileALinkNamesAndKeepsTheLink) {
  std::string stored = dir.path("stored.conf");
  write_file(stored, "old settings", 0644);
  ASSERT_EQ(symlink(stored.c_str(), destination.c_str()), 0);
  write_file(source, "new settings");
  char target[kPathSize];
  ASSERT_TRUE(resolve_settings_target(destination.c_str(), target));
  ASSERT_TRUE(copy_file_atomically(source.c_str(), target, 0600));
  struct stat st;
  ASSERT_EQ(lstat(destination.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(destination), "new settings");
  EXPECT_EQ(mode_of(stored), 0600u);
  EXPECT_EQ(list_dir(staging), std::vector<std::string>{"main.brv"});
}

}  // namespace
