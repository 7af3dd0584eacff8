// Detached signatures of a stick's files: the signed message, the signature file beside a
// file, and the gate through which stick_load lets only signed files in.
#pragma once
#include <sodium.h>

#include <cstddef>

#include "stick_load_unit.h"

inline constexpr std::size_t kStickKeySize = crypto_sign_PUBLICKEYBYTES;
inline constexpr std::size_t kSignatureSize = crypto_sign_BYTES;
// Names the layout of the signed message; a new layout gets a new tag, so that a signature
// made for one is never read as one for the other.
inline constexpr char kSignatureTag[] = "box-stick-signature-v1";
// The signature of a stick's file NAME lies beside it as NAME.sig: 64 bytes, nothing else.
inline constexpr char kSignatureSuffix[] = ".sig";

// Whether a file of the stick named `name` can have its NAME.sig beside it: the suffix must
// fit in a file name (NAME_MAX bytes), so names of more than 251 bytes cannot be signed.
bool signature_name_fits(const char *name);

// Starts the signed message of a file to be installed as `installed_path`: the tag, a zero
// byte, the installed path, a zero byte. The file's bytes follow, fed with
// crypto_sign_update; the whole is signed as Ed25519ph.
void begin_signed_message(crypto_sign_state &state, const char *installed_path);

enum class SignatureRead { kRead, kMissing, kNotRegular, kWrongSize, kUnreadable };

// Reads the signature file at `path` without following a link. kRead only for a regular
// file of exactly kSignatureSize bytes.
SignatureRead read_signature(const char *path, unsigned char (&signature)[kSignatureSize]);

// The words of the refusal line for a signature file that could not be read.
const char *signature_refusal(SignatureRead read);

// Takes a key written as 64 hexadecimal digits (as the build carries it).
bool parse_stick_key(const char *hex, unsigned char (&key)[kStickKeySize]);

// What the gate holds while one file is copied.
struct SignatureGate {
  unsigned char key[kStickKeySize];
  unsigned char signature[kSignatureSize];
  crypto_sign_state state;
  bool ready;  // libsodium initialised; without it every file is refused
};

// A gate that admits a file only when it is a regular file with a readable signature file
// beside it, and whose check holds only when that signature verifies with `gate.key` over
// the message above.
StickGate signature_gate(SignatureGate &gate);
