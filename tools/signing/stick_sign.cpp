// stick_sign: the integrator's key pair for signed sticks, and the signatures of a stick
// folder's files, for a box built with BOX_STICK_KEY.
//
//   stick_sign keypair PRIVATE_KEY PUBLIC_KEY   makes a key pair: the private key (64 bytes,
//                                               mode 0600) and the public key (32 bytes) that
//                                               BOX_STICK_KEY names; neither may exist yet
//   stick_sign sign PRIVATE_KEY STICK_DIR       writes NAME.sig beside every file of the stick
//                                               folder that stick_load would copy
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "paths.h"
#include "signature.h"
#include "stick_load_unit.h"

namespace {

constexpr std::size_t kPrivateKeySize = crypto_sign_SECRETKEYBYTES;
constexpr std::size_t kReadSize = 65536;
constexpr mode_t kPrivateKeyMode = 0600;
constexpr mode_t kPublicFileMode = 0644;

struct NetSetupFile {
  const char *name;
  const char *installed_path;
};
constexpr NetSetupFile kNetSetupFiles[] = {
    {"wpa_supplicant.conf", kWpaSupplicantConf},
    {"netconfig.brv", kNetScript},
};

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

bool write_all(int fd, const unsigned char *data, std::size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// A new file only: an existing key is never overwritten.
bool write_new_file(const char *path, const unsigned char *data, std::size_t size, mode_t mode) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail("cannot create", path);
  // The umask must not widen nor narrow it: 0600 is what keeps the private key private.
  bool written = fchmod(fd, mode) == 0 && write_all(fd, data, size) && fsync(fd) == 0;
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

bool read_private_key(const char *path, unsigned char (&key)[kPrivateKeySize]) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open", path);
  unsigned char extra;
  ssize_t got = read(fd, key, sizeof key);
  bool whole = got == static_cast<ssize_t>(sizeof key) && read(fd, &extra, 1) == 0;
  close(fd);
  if (!whole)
    std::fprintf(stderr, "stick_sign: %s is no private key of %zu bytes\n", path, sizeof key);
  return whole;
}

// Signs `file` for `installed_path` into `file`.sig, written beside it under a temporary
// name and renamed, so an interrupted run leaves no cut signature.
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
  char temporary[PATH_MAX];
  int written =
      std::snprintf(signature_path, sizeof signature_path, "%s%s", file, kSignatureSuffix);
  int temporary_written = std::snprintf(temporary, sizeof temporary, "%s.new", signature_path);
  if (written < 0 || temporary_written < 0 ||
      static_cast<std::size_t>(temporary_written) >= sizeof temporary) {
    std::fprintf(stderr, "stick_sign: path too long: %s\n", file);
    return false;
  }
  unlink(temporary);
  if (!write_new_file(temporary, signature, sizeof signature, kPublicFileMode)) return false;
  if (rename(temporary, signature_path) != 0) {
    unlink(temporary);
    return fail("cannot rename to", signature_path);
  }
  std::printf("signed %s as %s\n", file, installed_path);
  return true;
}

// The files that stick_load would copy, by its own rules: the two settings files of
// net_setup, and the program files of install.
int sign_stick(const char *private_path, const char *stick) {
  unsigned char key[kPrivateKeySize];
  if (!read_private_key(private_path, key)) return 1;
  bool all = true;
  int signed_files = 0;
  char folder[PATH_MAX];
  char file[PATH_MAX];
  if (join(folder, stick, "net_setup")) {
    for (const NetSetupFile &setting : kNetSetupFiles) {
      if (!join(file, folder, setting.name) || !is_regular_file(file)) continue;
      if (sign_file(file, setting.installed_path, key)) {
        signed_files++;
      } else {
        all = false;
      }
    }
  }
  if (join(folder, stick, "install")) {
    if (DIR *dir = opendir(folder)) {
      while (const dirent *entry = readdir(dir)) {
        char installed[kPathSize];
        if (!has_type_bit(entry->d_type) || !is_program_file_name(entry->d_name)) continue;
        if (!join(file, folder, entry->d_name) || !is_regular_file(file)) continue;
        if (join(installed, kStagingDir, entry->d_name) && sign_file(file, installed, key)) {
          signed_files++;
        } else {
          all = false;
        }
      }
      closedir(dir);
    }
  }
  sodium_memzero(key, sizeof key);
  std::printf("%d files signed in %s\n", signed_files, stick);
  return all ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (sodium_init() < 0) {
    std::fprintf(stderr, "stick_sign: libsodium failed to start\n");
    return 1;
  }
  if (argc == 4 && std::strcmp(argv[1], "keypair") == 0) return make_keypair(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "sign") == 0) return sign_stick(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: stick_sign keypair PRIVATE_KEY PUBLIC_KEY\n"
               "       stick_sign sign PRIVATE_KEY STICK_DIR\n");
  return 2;
}
