// Fuzz target: stick_load reading a stick's signature file and checking a program file with
// it, the input being the signature file's bytes. Only a file of exactly 64 bytes is read as
// a signature, and only the one signature made with the key over the file's message verifies.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "signature.h"

namespace {

constexpr char kContent[] = "a program file of the stick\n";
constexpr char kInstalledPath[] = "/home/work/install/main.brv";

struct Fixture {
  std::string folder;
  std::string source;
  std::string signature_path;
  int signature_fd;
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char good[crypto_sign_BYTES];

  Fixture() {
    require(sodium_init() >= 0, "libsodium starts");
    // A fixed key, so that the seed corpus can hold the one good signature.
    unsigned char seed[crypto_sign_SEEDBYTES];
    std::memset(seed, 0x42, sizeof seed);
    unsigned char private_key[crypto_sign_SECRETKEYBYTES];
    require(crypto_sign_seed_keypair(public_key, private_key, seed) == 0, "a key pair is made");
    crypto_sign_state state;
    crypto_sign_init(&state);
    begin_signed_message(state, kInstalledPath);
    crypto_sign_update(&state, reinterpret_cast<const unsigned char *>(kContent),
                       sizeof kContent - 1);
    crypto_sign_final_create(&state, good, nullptr, private_key);

    // A folder of the run's own: the signature must be a regular file of its own, which a
    // memory file reached through /proc/self/fd (a link) is not.
    const char *base = std::getenv("TMPDIR");
    folder = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
             "/stick_signature_fuzz.XXXXXX";
    require(mkdtemp(&folder[0]) != nullptr, "a folder for the stick's files");
    source = folder + "/main.brv";
    signature_path = source + kSignatureSuffix;
    int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    require(fd >= 0 && write(fd, kContent, sizeof kContent - 1) ==
                           static_cast<ssize_t>(sizeof kContent - 1),
            "the stick's file takes its content");
    close(fd);
    signature_fd = open(signature_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    require(signature_fd >= 0, "the signature file opens");
  }

  // Run when libFuzzer ends the process: nothing of the run stays in memory.
  ~Fixture() {
    close(signature_fd);
    unlink(signature_path.c_str());
    unlink(source.c_str());
    rmdir(folder.c_str());
  }
  Fixture(const Fixture &) = delete;
  Fixture &operator=(const Fixture &) = delete;

  // Rewritten in place and cut to its new size, never emptied and written anew: on ext4 a
  // file emptied and closed has its data forced to the disk, which slowed each run twentyfold.
  void put_signature(const std::uint8_t *data, std::size_t size) const {
    require(size == 0 || pwrite(signature_fd, data, size, 0) == static_cast<ssize_t>(size),
            "the signature file takes the input");
    require(ftruncate(signature_fd, static_cast<off_t>(size)) == 0,
            "the signature file takes the input's size");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static Fixture fixture;
  fixture.put_signature(data, size);

  SignatureGate state{};
  StickGate gate = signature_gate(state);
  std::memcpy(state.key, fixture.public_key, sizeof state.key);
  ContentCheck check{};
  const char *refusal = gate.admit(gate.state, fixture.source.c_str(), kInstalledPath, check);
  require((refusal == nullptr) == (size == kSignatureSize),
          "a signature file is read exactly when it holds 64 bytes");
  if (refusal != nullptr) return 0;
  check.feed(check.state, reinterpret_cast<const unsigned char *>(kContent), sizeof kContent - 1);
  bool good = std::memcmp(data, fixture.good, kSignatureSize) == 0;
  require(check.holds(check.state) == good, "only the signature made with the key verifies");
  return 0;
}
