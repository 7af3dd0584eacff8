// Choice of program files from a stick's install folder, and their staging, on real files.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "full_disk.h"
#include "stick_load_unit.h"
#include "temp_dir.h"

// Every regular file that this test binary flushes, by inode: the copy's own fsync calls
// end here (the executable's definition wins over the C library's), so a test can tell what
// a copy flushed to the disk and what it only held in the page cache.
std::vector<ino_t> g_flushed_files;

// Records the inode first, then makes the real flush by raw system call, because calling fsync by
// name here would call this function again. A folder's descriptor is flushed too but not recorded,
// so the list holds regular files alone. An inode is recorded even if the flush itself then fails.
extern "C" int fsync(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) g_flushed_files.push_back(st.st_ino);
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

// The newline that ends a text opens no further line: "a\nb\n" gives two lines and an empty text
// gives none. So the size of the result can be compared directly with the number of log entries
// expected.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives 0 when the path cannot be read, which matches neither 0755 nor 0600, so a missing file
// fails a mode comparison instead of passing it. stat follows links, so for a link this is the
// mode of the file at its end.
mode_t mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Binary content that a text-only or short-read copy would damage.
std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  // i * 131 alone would repeat every 256 bytes, and a block written twice or out of place would
  // then look right. The i / 7 term shifts the series: byte 0 is 0, while byte 32768, where i *
  // 131 is again 0 modulo 256, takes 4681 & 0xff = 73. The data also holds zero bytes, which a
  // copy by C strings would stop at.
  for (std::size_t i = 0; i < size; i++) data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return data;
}

// The path must fit into sun_path with its closing zero, since snprintf cuts a longer one and the
// entry would then appear under another name. If no socket can be made, bind gets -1, fails, and
// the caller sees false.
bool bind_socket(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  close(fd);  // the socket's entry stays in the folder
  return bound;
}

// Six characters is the least length, not the exact one: "main.brv" has eight and is taken,
// "a.brv" has five and is not. "abcbrv" is long enough but has no dot, and "ab.brv.bak" shows that
// the ending must stand at the very end.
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

// The link points at the regular file next to it and still must not pass, so the check has to look
// at the entry itself and not at what it leads to. A missing path is simply not regular.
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

// The accepted form is bus, dash, ports joined by dots, colon, then configuration, dot and
// interface. "1-1" is a whole device and "usb1" a root hub, so neither counts, and "1-1:1" stops
// before the interface number. "0-1:1.0" has the right shape but is refused for its bus number 0.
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
// one without, whose sysfs driver folder lists the bound interfaces. A stick bound to uas
// has no folder in /proc on either, and shows only in sysfs.
TEST(UsbStoragePresence, ProcWhereTheKernelHasItElseTheDriversBoundInterfaces) {
  // kNotLoaded means that the driver has no folder at all. kOwnFilesOnly gives it a folder with
  // the files that a driver has even when idle, and kBound adds the link of one interface to
  // these.
  enum Driver { kNotLoaded, kOwnFilesOnly, kBound };
  // The second row fixes which source wins: where the SCSI folder exists, a missing usb-storage
  // folder means no such stick, even though sysfs lists an interface. The fourth row shows that
  // uas is looked up in sysfs all the same. A row may set usb_storage_proc only together with
  // scsi_proc, as the one folder is made inside the other.
  const struct {
    const char *what;
    bool scsi_proc, usb_storage_proc;
    Driver usb_storage, uas;
    bool present;
  } cases[] = {
      {"proc: a device", true, true, kNotLoaded, kNotLoaded, true},
      {"proc: none, though usb-storage's sysfs lists one", true, false, kBound, kNotLoaded, false},
      {"proc: a device, sysfs empty", true, true, kOwnFilesOnly, kOwnFilesOnly, true},
      {"proc: none, a uas stick bound", true, false, kOwnFilesOnly, kBound, true},
      {"proc: none, uas loaded with nothing bound", true, false, kNotLoaded, kOwnFilesOnly, false},
      {"sysfs: no driver loaded", false, false, kNotLoaded, kNotLoaded, false},
      {"sysfs: the drivers' own files only", false, false, kOwnFilesOnly, kOwnFilesOnly, false},
      {"sysfs: an interface bound to usb-storage", false, false, kBound, kNotLoaded, true},
      {"sysfs: an interface bound to uas", false, false, kNotLoaded, kBound, true},
      {"sysfs: one bound to each", false, false, kBound, kBound, true},
  };
  for (const auto &c : cases) {
    TempDir dir;
    std::string proc = dir.path("scsi");
    std::string storage = proc + "/usb-storage";
    std::string usb_storage_driver = dir.path("usb-storage-driver");
    std::string uas_driver = dir.path("uas-driver");
    if (c.scsi_proc) {
      ASSERT_EQ(mkdir(proc.c_str(), 0755), 0);
    }
    if (c.usb_storage_proc) {
      ASSERT_EQ(mkdir(storage.c_str(), 0555), 0);
    }
    // Both drivers get their folder by the same steps. std::tuple turns the two module names,
    // which differ in length as arrays, into const char *, so that both elements have one type, as
    // the braced list needs.
    for (const auto &[driver, state, module] :
         {std::tuple{usb_storage_driver, c.usb_storage, "usb_storage"},
          std::tuple{uas_driver, c.uas, "uas"}}) {
      if (state == kNotLoaded) continue;
      // The driver's folder, with the files of its own that sysfs gives it.
      ASSERT_EQ(mkdir(driver.c_str(), 0755), 0);
      for (const char *name : {"bind", "unbind", "uevent", "new_id", "remove_id"})
        write_file(driver + "/" + name, "", 0200);
      // This entry is a link just like a bound interface, so a search that took any link for a
      // device would wrongly report one for kOwnFilesOnly. The target does not exist in the test's
      // folder; the name is what tells the two apart.
      ASSERT_EQ(symlink((std::string("../../../../module/") + module).c_str(),
                        (driver + "/module").c_str()),
                0);
      if (state == kBound) {
        ASSERT_EQ(symlink("../../../../devices/platform/xhci/usb2/2-1/2-1:1.0",
                          (driver + "/2-1:1.0").c_str()),
                  0);
      }
    }
    // The signs are bare pointers into the four strings above, which therefore have to live until
    // usb_storage_present has returned.
    UsbStorageSigns signs{proc.c_str(), storage.c_str(), usb_storage_driver.c_str(),
                          uas_driver.c_str()};
    EXPECT_EQ(usb_storage_present(signs), c.present) << c.what;
  }
}

// One entry in the stick's folder, and what the walk must do with it.
enum class Outcome { kCopied, kCountedNotCreated, kSkipped };
// The two link kinds differ in what following them would do: a link to a file would yield the
// content of that file, a link to a FIFO could block or yield an empty copy.
enum class Kind { kFile, kFolder, kLinkToFile, kLinkToFifo, kSocket, kFifo };

struct EntryCase {
  const char *name;
  Kind kind;
  Outcome outcome;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of EntryCase. Without
// it a failed case would be shown as the raw bytes of the struct.
void PrintTo(const EntryCase &c, std::ostream *out) {
  *out << c.name;
}

// Each case puts a single entry into a fresh install folder, so the count, the log and the staging
// folder can be compared exactly, with no other entry to blur them.
class InstallFolderEntry : public ::testing::TestWithParam<EntryCase> {
 protected:
  // The targets of the two links are made beside the install folder and not in it. Within it they
  // would be entries of their own, and a followed link could not be shown to have left the stick.
  void SetUp() override {
    ASSERT_EQ(mkdir(stick.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(staging.c_str(), 0755), 0);
    write_file(dir.path("outside"), "not on the stick");
    ASSERT_EQ(mkfifo(dir.path("pipe").c_str(), 0644), 0);
  }
  // Returns void because the ASSERT macros need it. A failed ASSERT leaves this function and marks
  // the test as failed, but does not by itself end the test body that called it.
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

  // dir has to be declared before the three paths, since members are initialised in the order of
  // declaration and each path is built from it. The log lies outside staging, so it does not show
  // up when staging is listed.
  TempDir dir;
  std::string stick = dir.path("install");
  std::string staging = dir.path("staging");
  std::string log = dir.path("setup.log");
};

TEST_P(InstallFolderEntry, IsCopiedCountedOrSkipped) {
  const EntryCase &c = GetParam();
  make_entry(c);
  int count = copy_install_folder(stick.c_str(), staging.c_str(), log.c_str());

  // The line is expected whole, up to its newline, and is the same for a copy that succeeds and
  // one that fails. The log alone therefore does not tell kCopied from kCountedNotCreated; the
  // listing of staging does.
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

// Folders and FIFOs are skipped by their type, before anything is logged: "sub.brv" and "fi.brv"
// have names that would pass. Links and sockets get through the walk and fail in the copy, so they
// are counted. "x.brv" fails on both grounds, being a folder and one character short.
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
      // A test name may hold letters, digits and underscores, so "ab.brv.bak" becomes
      // "ab_brv_bak". Names that differ just in punctuation would end up alike, and GoogleTest
      // refuses duplicates. The cast keeps isalnum defined for characters with a negative value.
      std::string label = info.param.name;
      for (char &c : label) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return label;
    });

// The file that breaks the limit is still taken and the walk stops after it: 30 files give 30
// copies and no message, while 31 and 35 files both give 31 copies and the message.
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
  // Every file holds its own name, so a staged file can be checked without knowing which ones the
  // walk picked; a folder's listing comes in no promised order. With i up to 34 the names run from
  // "p00.brv" to "p34.brv", all seven characters long.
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
  // Has to be an ASSERT: the loop below indexes lines up to taken, and back() on an empty vector
  // is undefined.
  ASSERT_EQ(static_cast<int>(lines.size()), c.taken + (c.too_many ? 1 : 0));
  for (int i = 0; i < c.taken; i++) EXPECT_EQ(lines[i].rfind("copy " + stick + "/p", 0), 0u);
  if (c.too_many) {
    // The message names /media/install as fixed text, although this test's install folder lies
    // elsewhere, so the expected line is not built from stick.
    EXPECT_EQ(lines.back(), ".brv file too much in /media/install");
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, InstallFolderLimit,
                         ::testing::Values(LimitCase{30, 30, false}, LimitCase{31, 31, true},
                                           LimitCase{35, 31, true}),
                         [](const ::testing::TestParamInfo<LimitCase> &info) {
                           return std::to_string(info.param.files) + "_files";
                         });

// A gate of the test's own in place of the signature: a file named "unsigned..." is refused
// before it is read, and the check of any other holds only for bytes beginning "genuine".
struct TestGate {
  // The bytes fed since the last admitted file, in order. The tests compare it with a source to
  // prove that the check saw the whole of it.
  std::string fed;
  int admitted = 0;

  // Returning a text refuses the file and leaves check untouched; nullptr admits it with check
  // filled in. Clearing fed here makes each file judged on its own bytes, as otherwise a forged
  // file read after a genuine one would still begin with "genuine". The slash in the search ties
  // "unsigned" to the start of a path component.
  static const char *admit(void *state, const char *source, const char *, ContentCheck &check) {
    TestGate &gate = *static_cast<TestGate *>(state);
    if (std::strstr(source, "/unsigned") != nullptr) return "no signature";
    gate.fed.clear();
    gate.admitted++;
    check = ContentCheck{state, feed, holds, "signature does not verify"};
    return nullptr;
  }
  // Blocks are appended and not judged one by one, so the verdict does not depend on where the
  // reader splits the content.
  static void feed(void *state, const unsigned char *data, std::size_t size) {
    static_cast<TestGate *>(state)->fed.append(reinterpret_cast<const char *>(data), size);
  }
  // rfind with position 0 looks at the very start and nowhere else, so "forged genuine" would
  // fail, and so does an empty file.
  static bool holds(void *state) {
    return static_cast<TestGate *>(state)->fed.rfind("genuine", 0) == 0;
  }
  // The result points back to this object, which must outlive it and stay where it is while a copy
  // uses the gate.
  StickGate gate() { return StickGate{this, admit}; }
};

// The sum of the three numbers decides whether the limit is passed, and their mix decides how many
// copies there are. what also serves as the test's name, so it must be unique and made of letters,
// digits and underscores.
struct RefusalLimitCase {
  const char *what;
  int unsigned_files, forged, genuine;
};

void PrintTo(const RefusalLimitCase &c, std::ostream *out) {
  *out << c.what;
}

class InstallFolderRefusals : public ::testing::TestWithParam<RefusalLimitCase> {};

// A stick of thousands of refused files must not write a line for each, nor stream each
// into the disk: refusals count toward the same limit as copies.
TEST_P(InstallFolderRefusals, CountTowardTheLimitOfOneInsertion) {
  const RefusalLimitCase &c = GetParam();
  TempDir dir;
  std::string stick = dir.path("install");
  std::string staging = dir.path("staging");
  std::string log = dir.path("setup.log");
  ASSERT_EQ(mkdir(stick.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(staging.c_str(), 0755), 0);
  // The unsigned files hold bytes that the content check would accept, so only the refusal by
  // admit keeps them out. The forged ones are the reverse: admit lets them in and their bytes
  // fail.
  const struct {
    const char *prefix;
    int count;
    const char *content;
  } kinds[] = {{"unsigned", c.unsigned_files, "genuine, unsigned"},
               {"forged", c.forged, "forged program"},
               {"genuine", c.genuine, "genuine program"}};
  int files = 0;
  for (const auto &kind : kinds) {
    for (int i = 0; i < kind.count; i++, files++) {
      write_file(stick + "/" + kind.prefix + std::to_string(i) + ".brv", kind.content);
    }
  }
  TestGate test_gate;
  StickGate gate = test_gate.gate();

  int copied = copy_install_folder(stick.c_str(), staging.c_str(), log.c_str(), &gate);

  // Files past the one that breaks the limit leave no line. The counts above put the limit at 30,
  // so 40 files give min(40, 31) = 31 lines and the closing message, 32 in all. The case of 15 +
  // 16 = 31 refused files also gives 32.
  const int handled = std::min(files, kMaxInstallFiles + 1);
  std::vector<std::string> lines = lines_of(read_file(log));
  ASSERT_EQ(static_cast<int>(lines.size()), handled + (files > kMaxInstallFiles ? 1 : 0));
  // Which of 20 forged and 20 genuine files come among the first 31 depends on the order of the
  // listing, so the number of copies cannot be fixed beforehand. It is counted from the log and
  // compared with the result.
  int copy_lines = 0;
  for (int i = 0; i < handled; i++) {
    const std::string &line = lines[i];
    bool copy = line.rfind("copy " + stick + "/genuine", 0) == 0;
    bool unsigned_refusal = line.rfind("not copied, no signature: " + stick + "/unsigned", 0) == 0;
    bool forged_refusal =
        line.rfind("not copied, signature does not verify: " + stick + "/forged", 0) == 0;
    EXPECT_TRUE(copy || unsigned_refusal || forged_refusal) << line;
    copy_lines += copy;
  }
  if (files > kMaxInstallFiles) {
    EXPECT_EQ(lines.back(), ".brv file too much in /media/install");
  }
  // A refusal uses up the limit but does not enter the return value, unlike a copy that was begun
  // and failed, which is counted. With refused files alone the result is therefore 0.
  EXPECT_EQ(copied, copy_lines);
  std::vector<std::string> staged = list_dir(staging);
  EXPECT_EQ(static_cast<int>(staged.size()), copied);  // nor any temporary file
  for (const std::string &name : staged) EXPECT_EQ(name.rfind("genuine", 0), 0u) << name;
}

// "thirty_genuine_one_forged" is the sharpest case: 30 copies alone would stay within the limit,
// and the single refusal, wherever the listing puts it, makes 31 and brings the message.
INSTANTIATE_TEST_SUITE_P(
    Sticks, InstallFolderRefusals,
    ::testing::Values(RefusalLimitCase{"forty_forged", 0, 40, 0},
                      RefusalLimitCase{"forty_unsigned", 40, 0, 0},
                      RefusalLimitCase{"thirty_one_refused", 15, 16, 0},
                      RefusalLimitCase{"twenty_forged_twenty_genuine", 0, 20, 20},
                      RefusalLimitCase{"thirty_genuine_one_forged", 0, 1, 30},
                      RefusalLimitCase{"forty_genuine", 0, 0, 40}),
    [](const ::testing::TestParamInfo<RefusalLimitCase> &info) { return info.param.what; });

// What the walk tells of each entry, for whoever judges a stick as the box would.
struct WalkSeen {
  std::vector<std::string> taken;
  std::vector<std::string> passed_by;  // "name: why"

  // Answers true for each entry and copies nothing, so the walk's own choice is what gets
  // recorded.
  static bool take(void *state, const char *, const char *name) {
    static_cast<WalkSeen *>(state)->taken.push_back(name);
    return true;
  }
  // The limit test cuts the name off again at the first colon, so the file names used with this
  // must contain none.
  static void pass_by(void *state, const char *, const char *name, const char *why) {
    static_cast<WalkSeen *>(state)->passed_by.push_back(std::string(name) + ": " + why);
  }
};

// Of the nine entries three are taken, four are passed by with a reason, and two are not mentioned
// at all: "notes.txt" and "main.brv.sig" do not end like a program file, so there is nothing to
// explain about them.
TEST(InstallWalk, TellsOfEveryEntryNamedLikeAProgramFileThatTheBoxPassesBy) {
  TempDir dir;
  std::string stick = dir.path("install");
  ASSERT_EQ(mkdir(stick.c_str(), 0755), 0);
  write_file(stick + "/main.brv", "program");
  write_file(stick + "/a.brv", "name too short");
  write_file(stick + "/.brv", "name too short");
  ASSERT_EQ(mkdir((stick + "/sub.brv").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((stick + "/fi.BRV").c_str(), 0644), 0);
  ASSERT_EQ(symlink("main.brv", (stick + "/ln.brv").c_str()), 0);
  ASSERT_TRUE(bind_socket(stick + "/so.brv"));
  write_file(stick + "/notes.txt", "no program");
  write_file(stick + "/main.brv.sig", std::string(64, 's'));

  WalkSeen seen;
  // Starts as the opposite of what is expected, so the test fails if the walk leaves it unset. The
  // limit test below starts its flags at false for the same reason.
  bool limit_reached = true;
  ASSERT_TRUE(walk_install_folder(
      stick.c_str(), InstallWalk{&seen, WalkSeen::take, WalkSeen::pass_by}, limit_reached));

  EXPECT_FALSE(limit_reached);
  // A folder lists its entries in no promised order, so both lists are sorted before they are
  // compared with fixed ones.
  std::sort(seen.taken.begin(), seen.taken.end());
  std::sort(seen.passed_by.begin(), seen.passed_by.end());
  // A link and a socket are taken as the box takes them: it logs and counts them, and
  // copies nothing.
  EXPECT_EQ(seen.taken, (std::vector<std::string>{"ln.brv", "main.brv", "so.brv"}));
  EXPECT_EQ(seen.passed_by, (std::vector<std::string>{".brv: name shorter than 6 characters",
                                                      "a.brv: name shorter than 6 characters",
                                                      "fi.BRV: a FIFO", "sub.brv: a folder"}));
}

TEST(InstallWalk, TellsOfTheFilesPastTheLimitWhereTheBoxStops) {
  TempDir dir;
  std::string stick = dir.path("install");
  ASSERT_EQ(mkdir(stick.c_str(), 0755), 0);
  // "p0.brv" to "p9.brv" are exactly six characters long, the shortest names accepted, so all 34
  // files count toward the limit.
  for (int i = 0; i < 34; i++) write_file(stick + "/p" + std::to_string(i) + ".brv", "program");

  WalkSeen judged;
  bool judged_limit = false;
  ASSERT_TRUE(walk_install_folder(
      stick.c_str(), InstallWalk{&judged, WalkSeen::take, WalkSeen::pass_by}, judged_limit));
  // Without a pass_by function the walk has nobody to tell and may stop at the limit, as the box
  // does. The first walk had one and so read on to the end.
  WalkSeen box;
  bool box_limit = false;
  ASSERT_TRUE(
      walk_install_folder(stick.c_str(), InstallWalk{&box, WalkSeen::take, nullptr}, box_limit));

  EXPECT_TRUE(judged_limit);
  EXPECT_TRUE(box_limit);
  // Both walks take the same first 31 of the listing; the one that tells goes on to name
  // the three that the box leaves on the stick.
  EXPECT_EQ(box.taken.size(), 31u);
  // Compared unsorted on purpose: nothing changes in the folder between the two walks, so both
  // should meet the entries in the same order and take the same ones.
  EXPECT_EQ(judged.taken, box.taken);
  ASSERT_EQ(judged.passed_by.size(), 3u);
  for (const std::string &passed : judged.passed_by) {
    EXPECT_NE(passed.find(": more than 31 program files"), std::string::npos) << passed;
    std::string name = passed.substr(0, passed.find(':'));
    EXPECT_EQ(std::count(box.taken.begin(), box.taken.end(), name), 0) << name;
  }
}

// The temporary folder serves as staging and also holds the log's path, so the empty listing shows
// two things at once: no file was staged and no log was begun.
TEST(InstallFolder, UnopenableFolderTakesNothing) {
  TempDir dir;
  std::string log = dir.path("setup.log");
  EXPECT_EQ(copy_install_folder(dir.path("none").c_str(), dir.root().c_str(), log.c_str()), 0);
  EXPECT_EQ(list_dir(dir.root()), std::vector<std::string>{});
}

// The source lies outside staging, so a listing of staging shows the finished copy and any
// temporary file left beside it, and nothing else.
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
    // 100007 bytes are three full blocks of 32768 and a rest of 1703, which covers the loop and
    // its short last read. Size 0 must still create the file. From the second round on the
    // destination already exists, so these rounds also test replacing it.
    for (std::size_t size : {0u, 1u, 32767u, 32768u, 32769u, 100007u}) {
      char trace[64];
      std::snprintf(trace, sizeof trace, "%zu bytes, mode %o", size, static_cast<unsigned>(mode));
      SCOPED_TRACE(trace);
      std::string content = pattern(size);
      // The source's mode 0700 is neither of the two modes asked for, so a copy that carried over
      // the mode of its source would be noticed.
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
  // The open descriptor keeps the old file's content alive after its name has gone to the new
  // file. A rewrite in place would change what is read through it.
  int old_reader = open(destination.c_str(), O_RDONLY);
  ASSERT_GE(old_reader, 0);
  write_file(source, "new program");

  ASSERT_TRUE(copy_file_atomically(source.c_str(), destination.c_str(), 0755));

  EXPECT_EQ(read_file(destination), "new program");
  EXPECT_EQ(mode_of(destination), 0755u);
  // The old file was replaced by a rename, not rewritten in place: whoever had it open
  // still reads it whole.
  char old_content[64] = {};
  // One byte of the zeroed buffer is held back, so the text stays terminated for the string
  // comparison below.
  EXPECT_GT(read(old_reader, old_content, sizeof old_content - 1), 0);
  EXPECT_STREQ(old_content, "old program, longer than the new one");
  close(old_reader);
  EXPECT_EQ(list_dir(staging), std::vector<std::string>{"main.brv"});
}

TEST_F(AtomicCopy, FailureLeavesNothingBehind) {
  write_file(dir.path("target"), "target");
  ASSERT_EQ(symlink(dir.path("target").c_str(), dir.path("link.brv").c_str()), 0);
  // A file cannot be renamed over a folder, so this name makes the copy fail at its destination.
  // It is also the one entry that staging may hold after each case; a temporary file would appear
  // next to it.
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
  // A relative link counts from the folder that holds it. "../data/wpa.conf" in etc thus gives
  // etc/../data/wpa.conf, and the expected text keeps the "..", as the path is joined and not
  // tidied up. "chain" goes to etc/relative first and ends at the same text.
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

// "self" leads back to itself at once, while "a" and "b" lead to each other, which a check for a
// link naming itself would miss. Both must end with false instead of running on.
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
  // Each link names the one made before it, so the last, "hop38", is 39 links away from the file
  // "end".
  for (int i = 0; i < 39; i++) {
    std::string name = "hop" + std::to_string(i);
    ASSERT_EQ(symlink(previous.c_str(), dir.path(name).c_str()), 0);
    previous = name;
  }
  char target[kPathSize];
  ASSERT_TRUE(resolve_settings_target(dir.path(previous).c_str(), target));
  EXPECT_EQ(read_file(target), "settings");
}

// A leftover is a regular file named ".stick_load." and exactly six more characters. "short" has
// five and "toolong" seven, so both stay. "folder" and "link12" have six, and stay because of
// their type.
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
  // The link among the entries points at this file, so its content shows that nothing was done
  // through the link.
  EXPECT_EQ(read_file(dir.path("main.brv")), "a staged program");
  EXPECT_EQ(remove_stale_temporaries(dir.path("missing").c_str()), 0);
}

TEST_F(AtomicCopy, ReplacesTheFileALinkNamesAndKeepsTheLink) {
  std::string stored = dir.path("stored.conf");
  write_file(stored, "old settings", 0644);
  ASSERT_EQ(symlink(stored.c_str(), destination.c_str()), 0);
  write_file(source, "new settings");
  char target[kPathSize];
  // The link has to be resolved before the copy. A rename onto the link's own path would put a
  // regular file in its place and leave stored.conf with the old settings.
  ASSERT_TRUE(resolve_settings_target(destination.c_str(), target));
  ASSERT_TRUE(copy_file_atomically(source.c_str(), target, 0600));
  struct stat st;
  // lstat looks at the link itself; stat would report the file behind it and could not tell
  // whether the link is still there.
  ASSERT_EQ(lstat(destination.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(destination), "new settings");
  EXPECT_EQ(mode_of(stored), 0600u);
  EXPECT_EQ(list_dir(staging), std::vector<std::string>{"main.brv"});
}

// kNoFolder leaves staging unmade, so the copy has nowhere to write. kFullDisk makes it but limits
// the space to less than the content needs.
enum class Place { kFolder, kNoFolder, kFullDisk };
enum class Check { kNone, kHolds, kFails };

// outcome is what the place and the check give together. Where both go wrong the refusal wins over
// the failed write, so a forged file is reported as refused even if it could not have been stored.
struct CheckedCopyCase {
  const char *what;
  Place place;
  Check check;
  CopyOutcome outcome;
};

void PrintTo(const CheckedCopyCase &c, std::ostream *out) {
  *out << c.what;
}

class CheckedCopy : public ::testing::TestWithParam<CheckedCopyCase> {};

// The check sees every byte whatever becomes of the copy, and nothing of a file that it
// refuses, or that fails, is flushed or left behind.
TEST_P(CheckedCopy, DecidesOnEveryByteAndFlushesOnlyWhatItPutsInPlace) {
  const CheckedCopyCase &c = GetParam();
  TempDir dir;
  std::string staging = dir.path("staging");
  std::string source = dir.path("main.brv");
  if (c.place != Place::kNoFolder) {
    ASSERT_EQ(mkdir(staging.c_str(), 0755), 0);
  }
  // Several buffers of the copy, and beyond the full disk's 64 KiB.
  const std::string content =
      (c.check == Check::kFails ? std::string("forged ") : std::string("genuine ")) +
      pattern(200003);
  // The content is 200011 bytes when genuine and 200010 when forged, which takes seven reads of
  // 32768 bytes, the last one partial. The full disk ends at 65536 bytes, so most of the file is
  // still unread when writing fails.
  write_file(source, content);
  std::string destination = staging + "/main.brv";
  TestGate test_gate;
  StickGate gate = test_gate.gate();
  ContentCheck check{};
  if (c.check != Check::kNone) {
    // The test calls admit itself, as copy_file_checked takes a ready check and not a gate. This
    // also empties fed, so what it holds later comes from this copy.
    ASSERT_EQ(gate.admit(gate.state, source.c_str(), destination.c_str(), check), nullptr);
  }
  // The list is shared by the whole test binary and keeps growing, so it is emptied right before
  // the copy to hold that copy's flushes alone.
  g_flushed_files.clear();

  CopyOutcome outcome;
  {
    // The braces bound the life of the limit to the copy itself. RLIM_INFINITY stands for no
    // limit, so the other places run through the same code.
    FullDisk full(c.place == Place::kFullDisk ? 64 << 10 : RLIM_INFINITY);
    outcome = copy_file_checked(source.c_str(), destination.c_str(), 0755,
                                c.check == Check::kNone ? nullptr : &check);
  }

  EXPECT_EQ(outcome, c.outcome);
  if (c.check != Check::kNone) {
    // Holds for failed copies too: after a write error the source must be read to its end, or the
    // check would decide on part of it.
    EXPECT_EQ(test_gate.fed, content);
  }
  if (outcome == CopyOutcome::kCopied) {
    EXPECT_EQ(read_file(destination), content);
    EXPECT_EQ(list_dir(staging), std::vector<std::string>{"main.brv"});
    struct stat st;
    ASSERT_EQ(stat(destination.c_str(), &st), 0);
    // A rename keeps the inode, so the flush of the temporary file is recorded under the number
    // that the finished file has. The exact comparison also demands that it happened once and that
    // no other regular file was flushed.
    EXPECT_EQ(g_flushed_files, std::vector<ino_t>{st.st_ino});
  } else {
    EXPECT_EQ(list_dir(staging), std::vector<std::string>{});
    EXPECT_EQ(g_flushed_files, std::vector<ino_t>{});
  }
}

// The "fails" rows give kRefused in each of the three places. The "holds" and "unchecked" rows
// follow the place instead: kCopied with a folder, kFailed without one or on a full disk.
INSTANTIATE_TEST_SUITE_P(
    Copies, CheckedCopy,
    ::testing::Values(
        CheckedCopyCase{"unchecked", Place::kFolder, Check::kNone, CopyOutcome::kCopied},
        CheckedCopyCase{"holds", Place::kFolder, Check::kHolds, CopyOutcome::kCopied},
        CheckedCopyCase{"fails", Place::kFolder, Check::kFails, CopyOutcome::kRefused},
        CheckedCopyCase{"unchecked_no_folder", Place::kNoFolder, Check::kNone,
                        CopyOutcome::kFailed},
        CheckedCopyCase{"holds_no_folder", Place::kNoFolder, Check::kHolds, CopyOutcome::kFailed},
        CheckedCopyCase{"fails_no_folder", Place::kNoFolder, Check::kFails, CopyOutcome::kRefused},
        CheckedCopyCase{"unchecked_full_disk", Place::kFullDisk, Check::kNone,
                        CopyOutcome::kFailed},
        CheckedCopyCase{"holds_full_disk", Place::kFullDisk, Check::kHolds, CopyOutcome::kFailed},
        CheckedCopyCase{"fails_full_disk", Place::kFullDisk, Check::kFails, CopyOutcome::kRefused}),
    [](const ::testing::TestParamInfo<CheckedCopyCase> &info) { return info.param.what; });

TEST(CheckedCopy, AnEntryThatCannotBeReadIsNeverTakenForChecked) {
  TempDir dir;
  write_file(dir.path("target"), "genuine program");
  ASSERT_EQ(symlink("target", dir.path("link.brv").c_str()), 0);
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so the test
  // would hang if the copy opened it that way.
  ASSERT_EQ(mkfifo(dir.path("fifo.brv").c_str(), 0644), 0);
  TestGate test_gate;
  // Filled in by hand without admit, so nothing empties fed between the calls below. It stays
  // empty through the loop, which proves that no byte of these entries reached the check.
  ContentCheck check{&test_gate, TestGate::feed, TestGate::holds, "signature does not verify"};
  for (const char *name : {"link.brv", "fifo.brv", "missing.brv"}) {
    std::string source = dir.path(name);
    EXPECT_EQ(copy_file_checked(source.c_str(), dir.path("copy").c_str(), 0755, &check),
              CopyOutcome::kUnchecked)
        << name;
    // Both ways of judging must agree: an entry that could not be read gets a refusal text of its
    // own, not nullptr, which would mean that the file holds, and not the text for a bad
    // signature.
    EXPECT_STREQ(refusal_of_whole_file(source.c_str(), check), kUncheckedRefusal) << name;
  }
  EXPECT_EQ(test_gate.fed, "");
  EXPECT_FALSE(std::ifstream(dir.path("copy")).good());

  // The verdict on a whole file, with nothing written: what a file with no place to go gets.
  write_file(dir.path("genuine.brv"), "genuine " + pattern(70000));
  write_file(dir.path("forged.brv"), "forged " + pattern(70000));
  EXPECT_EQ(refusal_of_whole_file(dir.path("genuine.brv").c_str(), check), nullptr);
  EXPECT_EQ(test_gate.fed, "genuine " + pattern(70000));
  // Needed because admit is not called here: the forged bytes would otherwise be added after the
  // genuine ones, and the check, which looks at the start, would hold.
  test_gate.fed.clear();
  EXPECT_STREQ(refusal_of_whole_file(dir.path("forged.brv").c_str(), check),
               "signature does not verify");
}

TEST(SettingsTarget, OnlyARegularFileOrANewNameInAFolderIsReplaced) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.path("etc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.path("data").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.path("data/folder").c_str(), 0755), 0);
  write_file(dir.path("data/file"), "settings");
  ASSERT_EQ(mkfifo(dir.path("data/fifo").c_str(), 0644), 0);
  ASSERT_TRUE(bind_socket(dir.path("data/socket")));
  ASSERT_EQ(mkfifo(dir.path("etc/fifo.conf").c_str(), 0644), 0);
  // The node of /dev/null, made here: where the test may not make devices, its case is left out.
  bool device = mknod(dir.path("data/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  const struct {
    const char *link;
    const char *names;
    bool replaced;
  } cases[] = {
      {"to-file", "../data/file", true},
      {"to-new-name", "../data/new.conf", true},
      {"to-fifo", "../data/fifo", false},
      {"to-socket", "../data/socket", false},
      {"to-folder", "../data/folder", false},
      {"to-device", "../data/null", false},
      {"into-missing-folder", "../nowhere/wpa_supplicant.conf", false},
      {"to-a-link-to-a-fifo", "to-fifo", false},
  };
  // The links are all made before the first is resolved, since one of them leads through another.
  // symlink does not look at its target, so names that do not exist are accepted.
  for (const auto &c : cases) {
    ASSERT_EQ(symlink(c.names, dir.path(std::string("etc/") + c.link).c_str()), 0);
  }
  // "to-new-name" and "into-missing-folder" both end at nothing. The first is accepted because its
  // folder exists and a file can be made there; the second has no folder to make it in. The last
  // row shows that the type is judged at the end of the whole chain.
  for (const auto &c : cases) {
    if (!device && std::strcmp(c.link, "to-device") == 0) continue;
    char target[kPathSize];
    EXPECT_EQ(resolve_settings_target(dir.path(std::string("etc/") + c.link).c_str(), target),
              c.replaced)
        << c.link;
  }
  // Not only at the end of a link: a FIFO in the settings' own place is no file to replace.
  char target[kPathSize];
  EXPECT_FALSE(resolve_settings_target(dir.path("etc/fifo.conf").c_str(), target));
  // The settings' own name in a missing folder is where the copy goes, and fails.
  EXPECT_TRUE(resolve_settings_target(dir.path("nowhere/wpa_supplicant.conf").c_str(), target));
  // Unlike a link into a missing folder, a plain path is handed back unchanged even if its folder
  // is missing, and the error is left to the copy.
  EXPECT_EQ(std::string(target), dir.path("nowhere/wpa_supplicant.conf"));
}

// The expected answer is taken from the kernel, by opening the same chain, so a path is resolved
// exactly when a program could open it. 39 and 40 links are followed, 41 and 42 are not.
TEST(SettingsTarget, FollowsAsManyLinksAsTheKernelAndNoMore) {
  for (int links : {1, 39, 40, 41, 42}) {
    TempDir dir;
    write_file(dir.path("end"), "settings");
    std::string previous = "end";
    for (int i = 0; i < links; i++) {
      std::string name = "hop" + std::to_string(i);
      ASSERT_EQ(symlink(previous.c_str(), dir.path(name).c_str()), 0);
      previous = name;
    }
    // "hop0" names "end" and each further link the one before, so opening the last one follows
    // exactly as many links as the case says.
    int fd = open(dir.path(previous).c_str(), O_RDONLY);
    bool kernel_follows = fd >= 0;
    if (fd >= 0) close(fd);
    EXPECT_EQ(kernel_follows, links <= 40) << links << " links: " << std::strerror(errno);

    char target[kPathSize];
    EXPECT_EQ(resolve_settings_target(dir.path(previous).c_str(), target), kernel_follows)
        << links << " links";
    if (kernel_follows) {
      // The link texts are bare names in one folder, so joining them step by step gives that
      // folder's "end" with no ".." in it.
      EXPECT_EQ(std::string(target), dir.path("end")) << links << " links";
    }
  }
}

}  // namespace
