// Which entries of a stick's install folder are program files, and how each is staged.
#pragma once
#include <sys/types.h>

#include <cstddef>

#include "paths.h"

// The walk stops once more than this many files have been copied, so one insertion
// stages at most kMaxInstallFiles + 1 of them.
inline constexpr int kMaxInstallFiles = 30;

// The folder listing's type passes when it carries the bit of value 8: regular files, and
// also symbolic links and sockets; directories and unreported types (0) do not.
bool has_type_bit(unsigned char d_type);

// At least 6 characters, ending in ".brv" in any case of letters.
bool is_program_file_name(const char *name);

// A USB interface's name in sysfs ("1-1:1.0", "2-1.4:1.0"), as a driver's folder lists the
// interfaces bound to it beside its own files (bind, module, uevent ...).
bool is_usb_interface_name(const char *name);

// Whether a USB storage device is in. Where the kernel keeps SCSI entries in /proc
// (`scsi_proc` exists) the sign is the driver's folder there, `usb_storage_proc`, passing
// access with X_OK; a kernel without them never makes either, and there the sign is an
// interface bound to the driver's sysfs folder `usb_storage_driver`.
bool usb_storage_present(const char *scsi_proc, const char *usb_storage_proc,
                         const char *usb_storage_driver);

// A regular file itself, not a link to one: the only kind of entry the box copies from a
// stick. A FIFO would block the copy for ever, a device or socket reads nonsense, and a link
// brings in whatever it names.
bool is_regular_file(const char *path);

// What a copy checks of the bytes it puts in place: `feed` sees every byte as it goes into
// the temporary file, `holds` is asked once at the end, and only then is the file renamed
// into place. `refusal` names what failed, for the log line of a refused file.
struct ContentCheck {
  void *state;
  void (*feed)(void *state, const unsigned char *data, std::size_t size);
  bool (*holds)(void *state);
  const char *refusal;
};

// What stands between a file of the stick and its place on the box, in a build that asks
// more of a file than the stick's layout does (a signature). `admit` returns null when the
// file `source` may go on to be copied as `installed_path`, with `check` filled in; else the
// reason for the log line of its refusal.
struct StickGate {
  void *state;
  const char *(*admit)(void *state, const char *source, const char *installed_path,
                       ContentCheck &check);
};

enum class CopyOutcome { kCopied, kFailed, kRefused };

// As copy_file_atomically, with `check` (may be null) asked before the rename: a copy
// whose check fails is kRefused and leaves nothing behind.
CopyOutcome copy_file_checked(const char *source, const char *destination, mode_t mode,
                              const ContentCheck *check);

// Logs the one line of a file that a gate refused: the reason and the file on the stick.
void log_refusal(const char *log_path, const char *reason, const char *source);

// Copies the regular file `source` to `destination` through a temporary file beside the
// destination, flushed, given `mode` and renamed into place, so the destination is either
// the old file or the whole new one, never readable with another mode. A source that is
// not a regular file is neither followed nor read. Returns whether the destination now
// holds the copy.
bool copy_file_atomically(const char *source, const char *destination, mode_t mode);

// Copies the program files of `folder` into `staging_dir`, logging one line per file to
// `log_path`, and returns how many it took (0 when the folder cannot be opened). A copy
// that fails still counts, is logged and has its mode set. With a `gate`, a file that it
// refuses is neither copied nor counted and gets a line of its own.
int copy_install_folder(const char *folder, const char *staging_dir, const char *log_path,
                        const StickGate *gate = nullptr);

// Where a copy meant for `path` goes so that a link there keeps its place: the file at the
// end of the chain of links, also one that does not exist yet. `path` itself when it is no
// link. False, with `target` of no use, for a loop or a name that does not fit.
bool resolve_settings_target(const char *path, char (&target)[kPathSize]);

// Removes the temporary files that a copy cut short (a power cut, a kill) left in
// `folder`, and returns how many. Only one stick_load runs, so at its start none is in use.
int remove_stale_temporaries(const char *folder);
