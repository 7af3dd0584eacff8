// Detached Ed25519ph signatures of a stick's files, checked while the file is copied.
#include "signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "paths.h"

namespace {

constexpr char kNotVerified[] = "signature does not verify";
constexpr char kFileNotRegular[] = "file is no regular file";

void feed_signed_bytes(void *state, const unsigned char *data, std::size_t size) {
  crypto_sign_update(&static_cast<SignatureGate *>(state)->state, data, size);
}

// Finalising uses up the running hash state, so this gives one verdict per file, after the last
// byte was fed; admit_signed starts the state afresh for the next file.
bool signature_holds(void *state) {
  SignatureGate &gate = *static_cast<SignatureGate *>(state);
  return crypto_sign_final_verify(&gate.state, gate.signature, gate.key) == 0;
}

// Returns the refusal's words, or null once `check` is filled in and the hash already holds the
// message's prefix. `check` points into the one shared gate, so a file's copy must end before the
// next file is admitted. Since the installed path is hashed, a signature made for one name does
// not verify under another.
const char *admit_signed(void *state, const char *source, const char *installed_path,
                         ContentCheck &check) {
  SignatureGate &gate = *static_cast<SignatureGate *>(state);
  if (!gate.ready) return "no signature check (libsodium failed to start)";
  // A link or socket that the listing passes is never read, so nothing of it can be
  // checked: refused before its signature is looked at.
  if (!is_regular_file(source)) return kFileNotRegular;
  char signature_path[kPathSize];
  int written =
      std::snprintf(signature_path, sizeof signature_path, "%s%s", source, kSignatureSuffix);
  // A cut path would name some other file, so it counts as unreadable instead of being opened.
  if (written < 0 || static_cast<std::size_t>(written) >= sizeof signature_path) {
    return signature_refusal(SignatureRead::kUnreadable);
  }
  SignatureRead read = read_signature(signature_path, gate.signature);
  if (read != SignatureRead::kRead) return signature_refusal(read);
  crypto_sign_init(&gate.state);
  begin_signed_message(gate.state, installed_path);
  check = ContentCheck{&gate, feed_signed_bytes, signature_holds, kNotVerified};
  return nullptr;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void begin_signed_message(crypto_sign_state &state, const char *installed_path) {
  // Both with their terminating zero: the path ends where the file's bytes begin.
  crypto_sign_update(&state, reinterpret_cast<const unsigned char *>(kSignatureTag),
                     sizeof kSignatureTag);
  crypto_sign_update(&state, reinterpret_cast<const unsigned char *>(installed_path),
                     std::strlen(installed_path) + 1);
}

// `signature` is written only on kRead; any other result leaves it as it was.
SignatureRead read_signature(const char *path, unsigned char (&signature)[kSignatureSize]) {
  struct stat st;
  if (lstat(path, &st) != 0) {
    return errno == ENOENT ? SignatureRead::kMissing : SignatureRead::kUnreadable;
  }
  if (!S_ISREG(st.st_mode)) return SignatureRead::kNotRegular;
  // O_NOFOLLOW fails on a link swapped in since the lstat, and O_NONBLOCK keeps a swapped-in FIFO
  // from hanging the open.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return SignatureRead::kUnreadable;
  // One byte more than a signature: a longer file shows even when it grew after an fstat.
  unsigned char buffer[kSignatureSize + 1];
  std::size_t total = 0;
  SignatureRead result = SignatureRead::kRead;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) result = SignatureRead::kNotRegular;
  // Reads may come up short, so it loops until end of file or a full buffer: a 64-byte file ends
  // with total 64, while a longer one stops at 65 and becomes kWrongSize.
  while (result == SignatureRead::kRead && total < sizeof buffer) {
    ssize_t got = read(fd, buffer + total, sizeof buffer - total);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) result = SignatureRead::kUnreadable;
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
  close(fd);
  if (result == SignatureRead::kRead && total != kSignatureSize) result = SignatureRead::kWrongSize;
  if (result == SignatureRead::kRead) std::memcpy(signature, buffer, kSignatureSize);
  return result;
}

const char *signature_refusal(SignatureRead read) {
  switch (read) {
    case SignatureRead::kRead:
      return "signature read";
    case SignatureRead::kMissing:
      return "no signature";
    case SignatureRead::kNotRegular:
      return "signature is no regular file";
    case SignatureRead::kWrongSize:
      return "signature of wrong size";
    case SignatureRead::kUnreadable:
      break;
  }
  return "signature unreadable";
}

// The length test comes first, so 2 * i + 1 stays inside the text. Each pair gives one byte, high
// digit first: "a3" is 10 * 16 + 3 = 163. A bad digit returns false with `key` partly overwritten,
// so the caller must not use it then.
bool parse_stick_key(const char *hex, unsigned char (&key)[kStickKeySize]) {
  if (std::strlen(hex) != 2 * kStickKeySize) return false;
  for (std::size_t i = 0; i < kStickKeySize; i++) {
    int high = hex_digit(hex[2 * i]);
    int low = hex_digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    key[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

bool signature_name_fits(const char *name) {
  // sizeof counts the suffix's terminating zero, hence the minus one: 251 + 4 = 255 fits, 252 + 4
  // does not.
  return std::strlen(name) + sizeof kSignatureSuffix - 1 <= NAME_MAX;
}

// The result keeps a pointer to `gate`, which must outlive it. The key is not set here: the caller
// fills `gate.key` before the first file is admitted.
StickGate signature_gate(SignatureGate &gate) {
  // sodium_init returns 1 when the library was already initialised, so only a negative value is a
  // failure.
  gate.ready = sodium_init() >= 0;
  return StickGate{&gate, admit_signed};
}
