// stick_sign: the integrator's key pair for signed sticks, and the signatures of a stick
// folder's files, for a box built with BOX_STICK_KEY. It judges a stick by stick_load's own
// rules (its unit and its signature gate), not by a copy of them.
//
//   stick_sign keypair PRIVATE_KEY PUBLIC_KEY   makes a key pair: the private key (64 bytes,
//                                               mode 0600) and the public key (32 bytes) that
//                                               BOX_STICK_KEY names; neither may exist yet
//   stick_sign sign PRIVATE_KEY STICK_DIR       writes NAME.sig beside every file of the stick
//                                               folder that stick_load would copy; names each
//                                               file that the box would pass by or could not
//                                               take signed, signs none of those, and then
//                                               ends with status 1
//   stick_sign verify PUBLIC_KEY STICK_DIR      tells of every file of the stick folder that
//                                               the box would take whether a box built with
//                                               that key copies it, in the words of its setup
//                                               log; status 1 when any is refused or passed by
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "paths.h"
#include "signature.h"
#include "stick_load_unit.h"
#include "write_all.h"

namespace {

constexpr std::size_t kPrivateKeySize = crypto_sign_SECRETKEYBYTES;
constexpr std::size_t kReadSize = 65536;
constexpr mode_t kPrivateKeyMode = 0600;
constexpr mode_t kPublicFileMode = 0644;

bool fail(const char *what, const char *object) {
  std::fprintf(stderr, "stick_sign: %s %s: %s\n", what, object, std::strerror(errno));
  return false;
}

template <std::size_t N>
bool join(char (&out)[N], const char *folder, const char *name) {
  int written = std::snprintf(out, N, "%s/%s", folder, name);
  if (written >= 0 && static_cast<std::size_t>(written) < N) return true;
  std::fprintf(stderr, "stick_sign: path too long: %s/%s\n", folder, name);
  return false;
}

// A new file only: an existing key is never overwritten.
bool write_new_file(const char *path, const unsigned char *data, std::size_t size, mode_t mode) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail("cannot create", path);
  // The umask must not widen nor narrow it: 0600 is what keeps the private key private.
  bool written = fchmod(fd, mode) == 0 &&
                 write_all(fd, reinterpret_cast<const char *>(data), size) && fsync(fd) == 0;
  if (close(fd) != 0) written = false;
  if (!written) {
    fail("cannot write", path);
    unlink(path);
  }
  return written;
}

// The source tree is published: a private key written there would end up in a commit.
bool inside_source_tree(const char *path) {
  char folder[PATH_MAX];
  int written = std::snprintf(folder, sizeof folder, "%s", path);
  if (written < 0 || static_cast<std::size_t>(written) >= sizeof folder) return true;
  char *slash = std::strrchr(folder, '/');
  if (slash == nullptr) {
    std::snprintf(folder, sizeof folder, ".");
  } else if (slash == folder) {
    folder[1] = '\0';
  } else {
    *slash = '\0';
  }
  char real_folder[PATH_MAX];
  char real_tree[PATH_MAX];
  if (realpath(folder, real_folder) == nullptr) return false;  // the create fails and says why
  if (realpath(BOX_SOURCE_DIR, real_tree) == nullptr) return false;
  std::size_t length = std::strlen(real_tree);
  return std::strncmp(real_folder, real_tree, length) == 0 &&
         (real_folder[length] == '\0' || real_folder[length] == '/');
}

int make_keypair(const char *private_path, const char *public_path) {
  if (inside_source_tree(private_path)) {
    std::fprintf(stderr,
                 "stick_sign: %s lies in the source tree %s: keep the private key "
                 "elsewhere\n",
                 private_path, BOX_SOURCE_DIR);
    return 1;
  }
  unsigned char public_key[kStickKeySize];
  unsigned char private_key[kPrivateKeySize];
  crypto_sign_keypair(public_key, private_key);
  bool made = write_new_file(private_path, private_key, sizeof private_key, kPrivateKeyMode);
  sodium_memzero(private_key, sizeof private_key);
  if (!made) return 1;
  if (!write_new_file(public_path, public_key, sizeof public_key, kPublicFileMode)) {
    unlink(private_path);
    return 1;
  }
  std::printf(
      "private key %s (keep it off the box and out of every tree)\n"
      "public key %s (build with -DBOX_STICK_KEY=%s)\n",
      private_path, public_path, public_path);
  return 0;
}

// A key file holds exactly the key's bytes; `what` names the kind in the message.
bool read_key(const char *path, unsigned char *key, std::size_t size, const char *what) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open", path);
  unsigned char extra;
  ssize_t got = read(fd, key, size);
  bool whole = got == static_cast<ssize_t>(size) && read(fd, &extra, 1) == 0;
  close(fd);
  if (!whole) std::fprintf(stderr, "stick_sign: %s is no %s key of %zu bytes\n", path, what, size);
  return whole;
}

bool read_private_key(const char *path, unsigned char (&key)[kPrivateKeySize]) {
  return read_key(path, key, sizeof key, "private");
}

// Writes `signature` as `path` through a temporary file of a short name of its own beside
// it, renamed into place, so an interrupted run leaves no cut signature (and a file name
// near the longest one a folder takes still gets its NAME.sig).
bool write_signature(const char *path, const unsigned char (&signature)[kSignatureSize]) {
  char temporary[PATH_MAX];
  const char *slash = std::strrchr(path, '/');
  int folder_length = slash != nullptr ? static_cast<int>(slash - path) + 1 : 0;
  int written =
      std::snprintf(temporary, sizeof temporary, "%.*s.stick_sign.XXXXXX", folder_length, path);
  if (written < 0 || static_cast<std::size_t>(written) >= sizeof temporary) {
    std::fprintf(stderr, "stick_sign: path too long: %s\n", path);
    return false;
  }
  int fd = mkostemp(temporary, O_CLOEXEC);
  if (fd < 0) return fail("cannot create a file beside", path);
  bool whole = fchmod(fd, kPublicFileMode) == 0 &&
               write_all(fd, reinterpret_cast<const char *>(signature), sizeof signature) &&
               fsync(fd) == 0;
  if (close(fd) != 0) whole = false;
  if (!whole || rename(temporary, path) != 0) {
    fail("cannot write", path);
    unlink(temporary);
    return false;
  }
  return true;
}

// Signs `file` for `installed_path` into `file`.sig.
bool sign_file(const char *file, const char *installed_path,
               const unsigned char (&key)[kPrivateKeySize]) {
  int in = open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return fail("cannot open", file);
  crypto_sign_state state;
  crypto_sign_init(&state);
  begin_signed_message(state, installed_path);
  static unsigned char buffer[kReadSize];
  bool read_whole = true;
  for (;;) {
    ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) read_whole = fail("cannot read", file);
    if (got <= 0) break;
    crypto_sign_update(&state, buffer, static_cast<std::size_t>(got));
  }
  close(in);
  if (!read_whole) return false;
  unsigned char signature[kSignatureSize];
  crypto_sign_final_create(&state, signature, nullptr, key);

  char signature_path[PATH_MAX];
  int written =
      std::snprintf(signature_path, sizeof signature_path, "%s%s", file, kSignatureSuffix);
  if (written < 0 || static_cast<std::size_t>(written) >= sizeof signature_path) {
    std::fprintf(stderr, "stick_sign: path too long: %s\n", file);
    return false;
  }
  if (!write_signature(signature_path, signature)) return false;
  std::printf("signed %s as %s\n", file, installed_path);
  return true;
}

// One run of sign or verify over a stick folder, and what it found.
struct StickRun {
  bool signing;
  unsigned char private_key[kPrivateKeySize];  // signing
  SignatureGate gate_state;                    // verifying
  StickGate gate;
  int signed_files;
  int copied;
  int refused;
  int passed_by;
  int failed;
};

// A file that the box would not take: named, never signed, and the run fails.
void pass_by(StickRun &run, const char *file, const char *why) {
  run.passed_by++;
  if (run.signing) {
    std::fprintf(stderr, "stick_sign: not signed, the box passes it by (%s): %s\n", why, file);
  } else {
    std::printf("passed by, %s: %s\n", why, file);
  }
}

void sign_taken(StickRun &run, const char *file, const char *name, const char *installed_path) {
  if (!is_regular_file(file)) {
    // The box lists a link or socket among the program files but never reads one.
    std::fprintf(stderr,
                 "stick_sign: not signed, no regular file, which the box never "
                 "copies: %s\n",
                 file);
    run.passed_by++;
  } else if (!signature_name_fits(name)) {
    std::fprintf(stderr,
                 "stick_sign: not signed, a name of %zu bytes leaves no room for its .sig in "
                 "a file name (at most %zu bytes), so a box with a key refuses it: %s\n",
                 std::strlen(name),
                 static_cast<std::size_t>(NAME_MAX) - (sizeof kSignatureSuffix - 1), file);
    run.passed_by++;
  } else if (sign_file(file, installed_path, run.private_key)) {
    run.signed_files++;
  } else {
    run.failed++;
  }
}

// The box's own verdict: its gate, then the file's bytes read whole through the check.
void verify_taken(StickRun &run, const char *file, const char *installed_path) {
  ContentCheck check{};
  const char *refusal = run.gate.admit(run.gate.state, file, installed_path, check);
  if (refusal == nullptr) refusal = refusal_of_whole_file(file, check);
  if (refusal != nullptr) {
    run.refused++;
    std::printf("not copied, %s: %s\n", refusal, file);
  } else {
    run.copied++;
    std::printf("copied: %s as %s\n", file, installed_path);
  }
}

void take(StickRun &run, const char *file, const char *name, const char *installed_path) {
  if (run.signing) {
    sign_taken(run, file, name, installed_path);
  } else {
    verify_taken(run, file, installed_path);
  }
}

bool take_program_file(void *state, const char *folder, const char *name) {
  StickRun &run = *static_cast<StickRun *>(state);
  char file[PATH_MAX];
  char installed[kPathSize];
  if (!join(file, folder, name) || !join(installed, kStagingDir, name)) {
    run.failed++;
    return false;
  }
  take(run, file, name, installed);
  return true;
}

void pass_by_program_file(void *state, const char *folder, const char *name, const char *why) {
  StickRun &run = *static_cast<StickRun *>(state);
  char file[PATH_MAX];
  if (join(file, folder, name)) pass_by(run, file, why);
}

// A folder of the stick that is there but that the box could not list and enter.
bool usable_folder(StickRun &run, const char *folder) {
  if (access(folder, F_OK) != 0) return false;
  if (stick_folder_usable(folder)) return true;
  pass_by(run, folder, "no read and search permission");
  return false;
}

// The files that stick_load would take, by its own rules: the two settings files of
// net_setup, and the program files of install, in the order its listing gives them.
void walk_stick(StickRun &run, const char *stick) {
  char folder[PATH_MAX];
  char file[PATH_MAX];
  if (join(folder, stick, "net_setup") && usable_folder(run, folder)) {
    for (const NetSetupFile *setting : {&kWpaSettingsFile, &kNetScriptFile}) {
      const char *why = nullptr;
      if (!join(file, folder, setting->name)) continue;
      if (takes_settings_file(file, why)) {
        take(run, file, setting->name, setting->installed_path);
      } else if (why != nullptr) {
        pass_by(run, file, why);
      }
    }
  }
  if (join(folder, stick, "install") && usable_folder(run, folder)) {
    bool limit_reached = false;
    walk_install_folder(folder, InstallWalk{&run, take_program_file, pass_by_program_file},
                        limit_reached);
  }
}

int sign_stick(const char *private_path, const char *stick) {
  static StickRun run{};
  run.signing = true;
  if (!read_private_key(private_path, run.private_key)) return 1;
  walk_stick(run, stick);
  sodium_memzero(run.private_key, sizeof run.private_key);
  std::printf("%d files signed in %s\n", run.signed_files, stick);
  return run.failed == 0 && run.passed_by == 0 ? 0 : 1;
}

bool read_public_key(const char *path, unsigned char (&key)[kStickKeySize]) {
  return read_key(path, key, sizeof key, "public");
}

int verify_stick(const char *public_path, const char *stick) {
  static StickRun run{};
  run.signing = false;
  run.gate = signature_gate(run.gate_state);
  if (!read_public_key(public_path, run.gate_state.key)) return 1;
  walk_stick(run, stick);
  std::printf("%d copied, %d refused, %d passed by in %s\n", run.copied, run.refused, run.passed_by,
              stick);
  return run.refused == 0 && run.passed_by == 0 && run.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (sodium_init() < 0) {
    std::fprintf(stderr, "stick_sign: libsodium failed to start\n");
    return 1;
  }
  if (argc == 4 && std::strcmp(argv[1], "keypair") == 0) return make_keypair(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "sign") == 0) return sign_stick(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "verify") == 0) return verify_stick(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: stick_sign keypair PRIVATE_KEY PUBLIC_KEY\n"
               "       stick_sign sign PRIVATE_KEY STICK_DIR\n"
               "       stick_sign verify PUBLIC_KEY STICK_DIR\n");
  return 2;
}
