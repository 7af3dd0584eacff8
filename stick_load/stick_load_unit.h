// Which files of a USB stick the box takes, and how each is put in place.
#pragma once
#include <sys/types.h>

#include <cstddef>

#include "paths.h"

// The walk of the install folder stops once more than this many of its program files have
// been taken in (copied or refused), so one insertion handles at most kMaxInstallFiles + 1.
inline constexpr int kMaxInstallFiles = 30;

// The folder listing's type passes when it carries the bit of value 8: regular files, and
// also symbolic links and sockets; directories and unreported types (0) do not.
bool has_type_bit(unsigned char d_type);

// At least 6 characters, ending in ".brv" in any case of letters.
bool is_program_file_name(const char *name);

// A USB interface's name in sysfs ("1-1:1.0", "2-1.4:1.0"), as a driver's folder lists the
// interfaces bound to it beside its own files (bind, module, uevent ...).
bool is_usb_interface_name(const char *name);

// Where the kernel shows a USB storage device.
struct UsbStorageSigns {
  const char *scsi_proc;           // /proc/scsi: the kernel keeps SCSI entries in /proc
  const char *usb_storage_proc;    // the usb-storage driver's folder there
  const char *usb_storage_driver;  // the usb-storage driver's folder in sysfs
  const char *uas_driver;          // the uas driver's (USB 3 sticks), in sysfs
};

// Whether a USB storage device is in. A stick bound to usb-storage: where the kernel keeps
// SCSI entries in /proc the sign is its folder there passing access with X_OK; a kernel
// without them never makes it, and there the sign is an interface bound to the driver in
// sysfs. A stick bound to uas makes no folder in /proc on any kernel: an interface bound to
// that driver in sysfs is its sign on both.
bool usb_storage_present(const UsbStorageSigns &signs);

// A regular file itself, not a link to one: the only kind of entry the box copies from a
// stick. A FIFO would block the copy for ever, a device or socket reads nonsense, and a link
// brings in whatever it names.
bool is_regular_file(const char *path);

// The box's test of a stick's folder (net_setup, install): it may be listed and entered.
bool stick_folder_usable(const char *folder);

// The settings files of a stick's net_setup folder, and where each is installed.
struct NetSetupFile {
  const char *name;
  const char *installed_path;
};
inline constexpr NetSetupFile kWpaSettingsFile{"wpa_supplicant.conf", kWpaSupplicantConf};
inline constexpr NetSetupFile kNetScriptFile{"netconfig.brv", kNetScript};

// Whether the box takes the settings file at `path`: a regular file of its own that it may
// read and that carries the execute bit the stick's layout asks of it. When not, `why` names
// what it lacks, or is null when there is no entry at all.
bool takes_settings_file(const char *path, const char *&why);

// What a walk of a stick's install folder does with the entries that the listing gives.
struct InstallWalk {
  void *state;
  // A program file that the box takes in (to copy, or to refuse on its signature); each one
  // counts toward the limit. False leaves the entry alone and uncounted.
  bool (*take)(void *state, const char *folder, const char *name);
  // Null for the box itself, which stops at the limit. Else the walk goes on to the end and
  // tells of every entry named like a program file (ending in ".brv") that the box passes
  // by, and why; those past the limit too.
  void (*pass_by)(void *state, const char *folder, const char *name, const char *why);
};

// Hands the program files of `folder` to `walk` in the order the listing gives them; false
// when the folder cannot be opened. `limit_reached` tells whether the walk stopped after
// the (kMaxInstallFiles + 1)st file taken.
bool walk_install_folder(const char *folder, const InstallWalk &walk, bool &limit_reached);

// What a copy checks of the bytes it puts in place: `feed` sees every byte as it is read,
// `holds` is asked once every byte has been fed, and only then is the file flushed and
// renamed into place. `refusal` names what failed, for the log line of a refused file.
struct ContentCheck {
  void *state;
  void (*feed)(void *state, const unsigned char *data, std::size_t size);
  bool (*holds)(void *state);
  const char *refusal;
};

// The refusal of a file whose check could not see all of its bytes (a read error, the
// stick pulled, an entry changed under the copy): nothing tells it is genuine.
inline constexpr char kUncheckedRefusal[] = "file unreadable";

// What stands between a file of the stick and its place on the box, in a build that asks
// more of a file than the stick's layout does (a signature). `admit` returns null when the
// file `source` may go on to be copied as `installed_path`, with `check` filled in; else the
// reason for the log line of its refusal.
struct StickGate {
  void *state;
  const char *(*admit)(void *state, const char *source, const char *installed_path,
                       ContentCheck &check);
};

enum class CopyOutcome {
  kCopied,     // the destination holds the copy
  kFailed,     // nothing was put in place; a check, if any, held
  kRefused,    // the check saw every byte and does not hold
  kUnchecked,  // the check could not see every byte
};

// As copy_file_atomically, with `check` (may be null) asked before anything is flushed or
// renamed: a refused copy leaves nothing behind and has written nothing to the disk but what
// the page cache drops with its temporary file. With a check the source is read to its end
// also when the destination fails (no folder, a full disk), so that a forged file is told
// refused and never taken for a failed copy of a genuine one.
CopyOutcome copy_file_checked(const char *source, const char *destination, mode_t mode,
                              const ContentCheck *check);

// The words of the refusal line of a copy that ended kRefused or kUnchecked.
const char *refusal_of(CopyOutcome outcome, const ContentCheck &check);

// The verdict of `check` on the regular file `source` read whole, as a copy reads it, with
// nothing written: null when it holds, else the reason of the refusal. For a file that has
// no place to go, and for telling of a stick what the box would do with it.
const char *refusal_of_whole_file(const char *source, const ContentCheck &check);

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
// refuses is neither copied nor counted and gets a line of its own, but counts toward the
// limit of the walk.
int copy_install_folder(const char *folder, const char *staging_dir, const char *log_path,
                        const StickGate *gate = nullptr);

// Where a copy meant for `path` goes so that a link there keeps its place: the regular file
// at the end of the chain of links, or the name there that does not exist yet when its
// folder does. `path` itself when it is a regular file or missing. False, with `target` of
// no use, when `path` or the chain ends in anything else (a device, a FIFO, a socket, a
// folder, a name in a missing folder), is a loop, or a name does not fit: the copy then has
// nowhere to go.
bool resolve_settings_target(const char *path, char (&target)[kPathSize]);

// Removes the temporary files that a copy cut short (a power cut, a kill) left in
// `folder`, and returns how many. Only one stick_load runs, so at its start none is in use.
int remove_stale_temporaries(const char *folder);
