// Signed stick files: the signed message's layout, the signature file, and the verdict of
// the gate on real files, with keys made at test time.
#include "signature.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "full_disk.h"
#include "temp_dir.h"

namespace {

// Each object is a new random pair, so a second KeyPair serves as a stranger's key.
struct KeyPair {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char private_key[crypto_sign_SECRETKEYBYTES];
  KeyPair() {
    // sodium_init has to come before the other calls and returns 1 when it has already run, so
    // only a negative result is a failure. A constructor cannot use ASSERT, hence the abort.
    if (sodium_init() < 0 || crypto_sign_keypair(public_key, private_key) != 0) std::abort();
  }
};

// The documented message, built here byte by byte and signed in one piece: the layout the
// program feeds in parts must give the same message.
std::string signed_message(const std::string &installed_path, const std::string &content) {
  // The zeros are appended as single characters, because a zero inside a string literal would end
  // the conversion to std::string there.
  return std::string("box-stick-signature-v1") + '\0' + installed_path + '\0' + content;
}

std::string sign(const KeyPair &keys, const std::string &installed_path,
                 const std::string &content) {
  std::string message = signed_message(installed_path, content);
  crypto_sign_state state;
  crypto_sign_init(&state);
  crypto_sign_update(&state, reinterpret_cast<const unsigned char *>(message.data()),
                     message.size());
  unsigned char signature[crypto_sign_BYTES];
  // The length is not asked for, as a signature has a fixed size of crypto_sign_BYTES.
  crypto_sign_final_create(&state, signature, nullptr, keys.private_key);
  // Built with an explicit size, since a signature may contain zero bytes.
  return std::string(reinterpret_cast<const char *>(signature), sizeof signature);
}

// Binary content around the copy's buffer size.
std::string pattern(std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  // The values repeat after 256 bytes; seed 7 begins 7, 138, 13. Two seeds that differ by less
  // than 256 give different bytes at each position, so patterns of one length and different seeds
  // have nothing in common.
  for (std::size_t i = 0; i < size; i++) data[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return data;
}

TEST(SignedMessage, IsTagPathAndBytesFedInAnyParts) {
  KeyPair keys;
  const std::string path = "/home/work/install/main.brv";
  // The size is a multiple of neither 4096 nor 32768; with both, the last part has 1699 bytes.
  // Short last parts are thus covered, as are single bytes and the whole content at once.
  const std::string content = pattern(100003, 7);
  std::string signature = sign(keys, path, content);
  for (std::size_t part : {1u, 4096u, 32768u, 100003u}) {
    crypto_sign_state state;
    // Started anew for each part size, because the final step uses the state up.
    crypto_sign_init(&state);
    begin_signed_message(state, path.c_str());
    for (std::size_t at = 0; at < content.size(); at += part) {
      std::size_t size = std::min(part, content.size() - at);
      crypto_sign_update(&state, reinterpret_cast<const unsigned char *>(content.data() + at),
                         size);
    }
    EXPECT_EQ(
        crypto_sign_final_verify(&state, reinterpret_cast<const unsigned char *>(signature.data()),
                                 keys.public_key),
        0)
        << part;
  }
}

TEST(SignedMessage, NameAndBytesAreBoundApart) {
  // The zero byte after the path keeps a name from borrowing the start of the bytes.
  KeyPair keys;
  std::string signature = sign(keys, "/home/work/install/ab.brv", "xcontent");
  crypto_sign_state state;
  crypto_sign_init(&state);
  // Without the separating zero, both messages would end in "ab.brvxcontent" and the signature
  // made for one file would verify for the other.
  begin_signed_message(state, "/home/work/install/ab.brvx");
  crypto_sign_update(&state, reinterpret_cast<const unsigned char *>("content"), 7);
  EXPECT_NE(crypto_sign_final_verify(
                &state, reinterpret_cast<const unsigned char *>(signature.data()), keys.public_key),
            0);
}

std::vector<unsigned char> from_hex(const char *hex) {
  std::vector<unsigned char> bytes;
  // The first digit is tested before the second, so the loop does not read past the terminator. An
  // odd digit at the end is dropped.
  for (std::size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  return bytes;
}

// The standard's own example of Ed25519ph ("TEST abc" of RFC 8032, section 7.3): the
// signature that the box checks is that scheme with an empty context, so an integrator's
// tool that makes it is told by this very vector.
TEST(SignedMessage, IsEd25519phOfRfc8032WithAnEmptyContext) {
  std::vector<unsigned char> seed =
      from_hex("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42");
  std::vector<unsigned char> public_key =
      from_hex("ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf");
  std::vector<unsigned char> expected = from_hex(
      "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
      "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406");
  ASSERT_GE(sodium_init(), 0);
  unsigned char derived_public[crypto_sign_PUBLICKEYBYTES];
  unsigned char private_key[crypto_sign_SECRETKEYBYTES];
  // The vector gives seed and public key; deriving the latter from the former shows that both
  // belong together before anything is signed.
  ASSERT_EQ(crypto_sign_seed_keypair(derived_public, private_key, seed.data()), 0);
  EXPECT_EQ(std::vector<unsigned char>(derived_public, derived_public + sizeof derived_public),
            public_key);

  const unsigned char message[] = {'a', 'b', 'c'};
  crypto_sign_state state;
  crypto_sign_init(&state);
  // The message goes in bare, without begin_signed_message, since the standard's vector knows
  // neither tag nor path.
  crypto_sign_update(&state, message, sizeof message);
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_final_create(&state, signature, nullptr, private_key);
  EXPECT_EQ(std::vector<unsigned char>(signature, signature + sizeof signature), expected);

  // A plain Ed25519 signature of the same message is another signature, and the box's check
  // refuses it.
  unsigned char plain[crypto_sign_BYTES];
  // This call signs the message itself, whereas the multi-part calls sign its hash, marked as the
  // prehashed variant. The same key and message therefore give two signatures that do not stand in
  // for each other.
  crypto_sign_detached(plain, nullptr, message, sizeof message, private_key);
  crypto_sign_init(&state);
  crypto_sign_update(&state, message, sizeof message);
  EXPECT_NE(crypto_sign_final_verify(&state, plain, public_key.data()), 0);
}

TEST(SignatureName, FitsWithItsSuffixInAFileName) {
  EXPECT_TRUE(signature_name_fits("main.brv"));
  // 251 characters and the 4 of ".sig" make 255, the longest file name Linux file systems commonly
  // take. The next case, 252, would need 256.
  EXPECT_TRUE(signature_name_fits(std::string(247, 'p').append(".brv").c_str()));  // 251
  EXPECT_FALSE(signature_name_fits(std::string(248, 'p').append(".brv").c_str()));
  // A valid file name by itself, but with no room left for its signature's name.
  EXPECT_FALSE(signature_name_fits(std::string(251, 'p').append(".brv").c_str()));  // 255
}

TEST(StickKey, SixtyFourHexDigitsOnly) {
  unsigned char key[kStickKeySize];
  std::string hex;
  // Even places give "09" and odd ones "aF", 64 digits in all, so byte 0 is 0x09 and bytes 1 and
  // 31 are 0xaf. Digits of both cases are mixed on purpose.
  for (int i = 0; i < 32; i++) hex += i % 2 ? "aF" : "09";
  ASSERT_TRUE(parse_stick_key(hex.c_str(), key));
  EXPECT_EQ(key[0], 0x09);
  EXPECT_EQ(key[1], 0xaf);
  EXPECT_EQ(key[31], 0xaf);
  // 63 digits, 65 digits and none at all fail by length. The last two have the right length and
  // fail by one character, at the very start and at the very end.
  for (const std::string &bad :
       {hex.substr(1), hex + "0", std::string(), "g" + hex.substr(1), hex.substr(0, 63) + " "}) {
    EXPECT_FALSE(parse_stick_key(bad.c_str(), key)) << bad;
  }
}

TEST(SignatureFile, OnlyARegularFileOfSixtyFourBytes) {
  TempDir dir;
  write_file(dir.path("good.sig"), std::string(64, 's'));
  write_file(dir.path("short.sig"), std::string(63, 's'));
  write_file(dir.path("long.sig"), std::string(65, 's'));
  write_file(dir.path("empty.sig"), "");
  // The target is relative to the link's own folder and is a good signature file, so being a link
  // is the one reason to refuse it.
  ASSERT_EQ(symlink("good.sig", dir.path("link.sig").c_str()), 0);
  ASSERT_EQ(mkdir(dir.path("folder.sig").c_str(), 0755), 0);
  // Nobody writes to this FIFO. A plain blocking open would wait here for ever, so the test also
  // shows that the reader does not.
  ASSERT_EQ(mkfifo(dir.path("fifo.sig").c_str(), 0644), 0);
  const struct {
    const char *name;
    SignatureRead read;
  } cases[] = {
      {"good.sig", SignatureRead::kRead},       {"short.sig", SignatureRead::kWrongSize},
      {"long.sig", SignatureRead::kWrongSize},  {"empty.sig", SignatureRead::kWrongSize},
      {"link.sig", SignatureRead::kNotRegular}, {"folder.sig", SignatureRead::kNotRegular},
      {"fifo.sig", SignatureRead::kNotRegular}, {"missing.sig", SignatureRead::kMissing},
  };
  for (const auto &c : cases) {
    // Cleared first, so that an 's' in the last place proves that all 64 bytes were taken over.
    unsigned char signature[kSignatureSize] = {};
    EXPECT_EQ(read_signature(dir.path(c.name).c_str(), signature), c.read) << c.name;
    if (c.read == SignatureRead::kRead) {
      EXPECT_EQ(signature[63], 's');
    }
  }
}

// A stick's install folder with one program file and what lies beside it as its signature.
enum class Beside {
  kSigned,
  kNothing,
  kFlippedBit,
  kOtherFilesSignature,
  kSignedForOtherName,
  // The signature is genuine, but for the whole content, while the file on the stick lacks its
  // end.
  kCutFile,
  kOtherKey,
  kShort,
  kLong,
  kLinkToSignature,
};

struct VerdictCase {
  // Also used as the test's name, so it must be unique and consist of letters, digits and
  // underscores.
  const char *label;
  Beside beside;
  // The reason as it appears in the log between "not copied, " and the file's path.
  const char *refusal;  // null: copied
};

void PrintTo(const VerdictCase &c, std::ostream *out) {
  *out << c.label;
}

class SignedInstallFile : public ::testing::TestWithParam<VerdictCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(stick.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(staging.c_str(), 0755), 0);
    gate = signature_gate(gate_state);
    // The gate works on gate_state itself and not on a copy, so a key set after signature_gate
    // still counts. For the same reason gate_state must live as long as the gate is used.
    std::memcpy(gate_state.key, keys.public_key, sizeof gate_state.key);
  }

  // The members below build their paths from dir, stick and staging while the fixture is
  // constructed, in the order of declaration. Moving one above what it uses would read a string
  // that does not exist yet.
  TempDir dir;
  std::string stick = dir.path("install");
  std::string staging = dir.path("staging");
  std::string log = dir.path("setup.log");
  std::string file = stick + "/main.brv";
  // Both the target of the copy and the path inside the signed message: a signature holds for a
  // file at this place only.
  std::string installed = staging + "/main.brv";
  KeyPair keys;
  SignatureGate gate_state{};
  StickGate gate{};
};

TEST_P(SignedInstallFile, IsCopiedOnlyWithItsOwnValidSignature) {
  const VerdictCase &c = GetParam();
  const std::string content = pattern(70001, 3);  // several buffers of the copy
  // The cut file keeps the first 65536 of 70001 bytes, so the missing end shows only once the file
  // has been read through.
  write_file(file, c.beside == Beside::kCutFile ? content.substr(0, 65536) : content);
  std::string signature;
  switch (c.beside) {
    case Beside::kSigned:
    case Beside::kCutFile:
    case Beside::kLinkToSignature:
      signature = sign(keys, installed, content);
      break;
    case Beside::kNothing:
      break;
    case Beside::kFlippedBit:
      signature = sign(keys, installed, content);
      // Turns over a single bit of byte 17 and leaves the size right, so the refusal has to come
      // from verification.
      signature[17] = static_cast<char>(signature[17] ^ 0x10);
      break;
    case Beside::kOtherFilesSignature:
      // Same name and same length, but other bytes throughout.
      signature = sign(keys, installed, pattern(70001, 4));
      break;
    case Beside::kSignedForOtherName:
      // The content matches here and only the name differs, which shows that a signed program
      // cannot be passed off as another one.
      signature = sign(keys, staging + "/cam_pull.brv", content);
      break;
    case Beside::kOtherKey:
      signature = sign(KeyPair(), installed, content);
      break;
    case Beside::kShort:
      signature = sign(keys, installed, content).substr(0, 63);
      break;
    case Beside::kLong:
      // 65 bytes, as when a line end was added to the file. It is refused for its size although
      // the first 64 bytes would verify.
      signature = sign(keys, installed, content) + "\n";
      break;
  }
  if (c.beside == Beside::kLinkToSignature) {
    // The link leads to the genuine signature, so nothing but its being a link can cause the
    // refusal.
    write_file(dir.path("elsewhere.sig"), signature);
    ASSERT_EQ(symlink(dir.path("elsewhere.sig").c_str(), (file + ".sig").c_str()), 0);
  } else if (c.beside != Beside::kNothing) {
    write_file(file + ".sig", signature);
  }

  int count = copy_install_folder(stick.c_str(), staging.c_str(), log.c_str(), &gate);

  if (c.refusal == nullptr) {
    EXPECT_EQ(count, 1);
    // The log line names the source file but only the folder it goes to.
    EXPECT_EQ(read_file(log), "copy " + file + " to " + staging + "\n");
    EXPECT_EQ(list_dir(staging), std::vector<std::string>{"main.brv"});
    EXPECT_EQ(read_file(installed), content);
  } else {
    EXPECT_EQ(count, 0);
    EXPECT_EQ(read_file(log), std::string("not copied, ") + c.refusal + ": " + file + "\n");
    EXPECT_EQ(list_dir(staging), std::vector<std::string>{});  // no temporary file either
  }
}

// Three kinds of refusal come before any verification: no signature file, one of the wrong size
// and one that is no regular file. The other bad cases are well-formed and share one text, so the
// log does not tell a wrong key from a changed file.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, SignedInstallFile,
    ::testing::Values(
        VerdictCase{"signed", Beside::kSigned, nullptr},
        VerdictCase{"unsigned", Beside::kNothing, "no signature"},
        VerdictCase{"bad_signature", Beside::kFlippedBit, "signature does not verify"},
        VerdictCase{"signature_of_another_file", Beside::kOtherFilesSignature,
                    "signature does not verify"},
        VerdictCase{"signed_for_another_name", Beside::kSignedForOtherName,
                    "signature does not verify"},
        VerdictCase{"cut_file", Beside::kCutFile, "signature does not verify"},
        VerdictCase{"another_key", Beside::kOtherKey, "signature does not verify"},
        VerdictCase{"short_signature", Beside::kShort, "signature of wrong size"},
        VerdictCase{"long_signature", Beside::kLong, "signature of wrong size"},
        VerdictCase{"link_as_signature", Beside::kLinkToSignature, "signature is no regular file"}),
    [](const ::testing::TestParamInfo<VerdictCase> &info) { return info.param.label; });

TEST_F(SignedInstallFile, RefusedFileLeavesTheOldOneAndSignaturesAreNeverCopied) {
  write_file(installed, "old program", 0755);
  write_file(file, "new program");
  // Made with the right key for the right path but over other bytes, so this file is refused while
  // ab.brv beside it is copied.
  write_file(file + ".sig", sign(keys, installed, "another program"));
  write_file(stick + "/ab.brv", "signed program");
  write_file(stick + "/ab.brv.sig", sign(keys, staging + "/ab.brv", "signed program"));

  EXPECT_EQ(copy_install_folder(stick.c_str(), staging.c_str(), log.c_str(), &gate), 1);

  // The two .sig files stay on the stick: their names do not end in ".brv", so they are not taken
  // as programs.
  EXPECT_EQ(list_dir(staging), (std::vector<std::string>{"ab.brv", "main.brv"}));
  EXPECT_EQ(read_file(installed), "old program");
  EXPECT_EQ(read_file(staging + "/ab.brv"), "signed program");
  std::string text = read_file(log);
  // The lines are searched for one by one, because the order in which a folder lists its entries
  // is not fixed.
  EXPECT_NE(text.find("copy " + stick + "/ab.brv to " + staging + "\n"), std::string::npos);
  EXPECT_NE(text.find("not copied, signature does not verify: " + file + "\n"), std::string::npos);
}

TEST(SignatureGate, WithoutLibsodiumEveryFileIsRefused) {
  TempDir dir;
  write_file(dir.path("main.brv"), "program");
  // Of the right size, so that the signature's length cannot be the reason for the refusal.
  write_file(dir.path("main.brv.sig"), std::string(64, 's'));
  SignatureGate state{};
  StickGate gate = signature_gate(state);
  // Set after signature_gate, as if libsodium had not started. Nothing can be verified then, and
  // admit has to refuse instead of letting files through unchecked.
  state.ready = false;
  ContentCheck check{};
  EXPECT_NE(
      gate.admit(gate.state, dir.path("main.brv").c_str(), "/home/work/install/main.brv", check),
      nullptr);
}

// A copy that ends before its verdict (no staging folder, a full disk) still reads the file
// through the check: a forged file is refused, a signed one is a failed copy, logged and
// counted as any.
TEST_F(SignedInstallFile, ACopyThatFailsIsStillJudgedByItsSignature) {
  // Well over the 64 KiB allowed below, so the copy breaks off with much of the file unread, and
  // the check still needs the remaining bytes.
  const std::string genuine = pattern(200001, 5);
  write_file(file, genuine);
  write_file(file + ".sig", sign(keys, installed, genuine));
  write_file(stick + "/forged.brv", pattern(200001, 6));
  // The size is right, so the forged file gets past the reading of its signature and must be
  // caught by verification.
  write_file(stick + "/forged.brv.sig", std::string(64, '\0'));
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full disk" : "no staging folder");
    // Works only on an empty folder, which also shows that the round before left nothing in it.
    ASSERT_EQ(rmdir(staging.c_str()), 0);
    if (full) {
      ASSERT_EQ(mkdir(staging.c_str(), 0755), 0);
    }
    // Each round starts without a log, so the lines compared below are its own.
    unlink(log.c_str());
    int count;
    {
      // The limit holds for each file the process writes, the log included, which stays far below
      // 65536 bytes. The block ends it before the test writes anything else.
      FullDisk disk(full ? 64 << 10 : RLIM_INFINITY);
      count = copy_install_folder(stick.c_str(), staging.c_str(), log.c_str(), &gate);
    }
    // The one counted is the genuine file, although its copy failed; the forged one is not
    // counted.
    EXPECT_EQ(count, 1);
    std::vector<std::string> lines;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Sorted because the folder may list its two programs in either order.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "copy " + file + " to " + staging,
                         "not copied, signature does not verify: " + stick + "/forged.brv"}));
    if (full) {
      // The part written before the disk was full has to be gone again.
      EXPECT_EQ(list_dir(staging), std::vector<std::string>{});
    } else {
      // Put back for the next round, which begins by removing the folder.
      ASSERT_EQ(mkdir(staging.c_str(), 0755), 0);
    }
  }
}

TEST_F(SignedInstallFile, AnEntryThatIsNoRegularFileIsRefusedWhateverLiesBeside) {
  // Content and signature are right for this path, so the link itself is the one thing that can be
  // refused.
  write_file(dir.path("outside.brv"), "signed program");
  ASSERT_EQ(symlink(dir.path("outside.brv").c_str(), file.c_str()), 0);
  write_file(file + ".sig", sign(keys, installed, "signed program"));

  EXPECT_EQ(copy_install_folder(stick.c_str(), staging.c_str(), log.c_str(), &gate), 0);

  // The reason speaks of the file and not of its signature, unlike the case of a link in the
  // signature's place.
  EXPECT_EQ(read_file(log), "not copied, file is no regular file: " + file + "\n");
  EXPECT_EQ(list_dir(staging), std::vector<std::string>{});
}

}  // namespace
