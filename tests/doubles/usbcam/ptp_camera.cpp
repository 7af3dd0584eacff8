// The PTP camera behind the USB stand-in: a responder of the Picture Transfer Protocol
// (ISO 15740) over the still image class's bulk pipes, with events on its interrupt pipe.
//
// Containers: a little-endian header of length (4 bytes), type (2: 1 command, 2 data,
// 3 response, 4 event), code (2) and transaction id (4), then the parameters or the data.
// A command comes on bulk-out; its data phase, if any, and its response go out on bulk-in,
// each phase ending in a short packet (a zero-length one when it fills whole packets).
//
// The camera is scripted through the control folder /usbcam of the device root:
//   store/           the card: every folder and file (except names beginning with ".") is an
//                    object of the one storage, 0x00010001; objects get their handles when a
//                    session opens, by name order, and new ones when an event names them
//   events/<name>    queued events, sent in name order on the interrupt pipe while a session
//                    is open, and removed as they go; one line each (a file of several lines
//                    sends them back to back):
//                      object_added <path in store>     capture_complete
//                      event <code> [<parameter>...]    (numbers in C notation)
//                      object_added_gone <path>         ObjectAdded, and the object leaves
//                                                       the card as the event goes out
//                      store_removed                    StoreRemoved: the card is taken out
//                      store_added <storage id>         StoreAdded: a card is put in; what
//                                                       store/ holds is on it, new handles
//   storage          the card's storage id (0x00010001 when missing; 0: no card), written at
//                    a card swap, so that it outlives the host process as the card does
//   busy             "<times> [<operation>...]", "<seconds>s [<operation>...]" or "forever
//                    [<operation>...]": after its ObjectAdded, an object is answered DeviceBusy
//                    by GetObjectInfo, GetObject and GetPartialObject (or only the operations
//                    named) that many times each before they serve it, or for that many
//                    seconds from the first ask (a camera writing a large picture to a slow
//                    card); "forever": they never do, as long as this host process lasts (a
//                    host that comes later finds the camera done, as a camera busy for a while)
//   short/<name>     "<bytes>": a data phase of that file ends a read with a short packet
//                    after that many bytes of the file, and the rest follows; "<bytes> end":
//                    the phase ends there, short of the length its header gives
//   header_apart     "data" and/or "response": that container's 12-byte header goes out in a
//                    packet of its own (a short one), the rest after it
//   zlp              "omit": a phase of whole packets ends without its zero-length packet
//   storm            "<events per second> <seconds>": DevicePropChanged (battery level) at
//                    that rate for that long on the host's wall clock (which libfaketime may
//                    speed up), from the first event read after it appears; the camera queues
//                    at most 64 and drops what does not fit; the storm's property reads and
//                    events are counted in the log (at every tenth and at its end, when the
//                    file is removed) instead of listed
//   cut/<name>       "<bytes>": a transfer of that file's data stalls the bulk-in pipe after
//                    that many bytes of the file (the transaction is cancelled); every time
//   unplug/<name>    "<bytes>": the camera is unplugged after that many bytes of the file;
//                    the script is removed when it strikes
//   unplugged        present: the camera is not on the bus (made by an unplug above too)
//   slow             "<milliseconds>": every phase the camera sends waits that long first
//   rate             "<bytes per second>" of the bulk-in pipe, 0 for no cap; 35000000 (the
//                    practical rate of USB 2.0 high speed) when missing
//   serial           the serial number the camera gives (kSerialNumber when missing): another
//                    camera of the same model
//   session          the open session's id: a session outlives the host process that opened
//                    it, as on a real camera, until it is closed, the camera is reset or
//                    unplugged
//   log              appended: one line for every operation, class request and event
// The bus side (each new enumeration gives the camera the next bus address, from 5 on):
//   sleep            "<idle seconds> <off|mute|charge> [<charging seconds>]": after that long
//                    without a command or an event sent, the camera falls asleep: "off"
//                    leaves the bus; "mute" stays on it, lets every bulk transfer time out
//                    and still reports queued events on its interrupt pipe; "charge" leaves
//                    the bus and, woken, comes back first in charging mode (no still image
//                    interface) for that many seconds (5 when not given) or until woken again,
//                    then anew with it. Events queued meanwhile go out once a session is open
//   asleep           made by the camera while it sleeps: how ("off", "mute", "charge ...",
//                    "charging ...")
//   wake             present: the camera wakes (and removes it); the only way to wake it
//   unplug_as        "<error|timeout> <milliseconds>": a camera pulled out (unplugged, or an
//                    unplug/ script) stays listed that long, or until this file is removed;
//                    meanwhile it can be opened and every transfer fails ("error") or hangs
//                    until its time-out or the end of that moment ("timeout")
//   control/<req>    "<req>" is a control request number ("0x66") or "any": "stall" stalls
//                    it; "<milliseconds>" delays its answer, and past the caller's time-out
//                    the request times out unanswered (libusb_stand_in.cpp)
//   bus              the camera's address and whether it is on the bus, kept for later hosts
//   owed             the phases the camera has still to send, rewritten as they go out: a
//                    host killed mid-transfer leaves the camera there, and the next host reads
//                    the old transfer's tail and its response (with the old transaction id)
//                    before any answer of its own; a reset (Device Reset) or an unplug drops it
#include "ptp_camera.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace usbcam {
namespace {

constexpr char kControl[] = "/usbcam";
constexpr char kStore[] = "/usbcam/store";
constexpr char kEvents[] = "/usbcam/events";
constexpr char kUnplugged[] = "/usbcam/unplugged";
constexpr char kSlow[] = "/usbcam/slow";
constexpr char kRate[] = "/usbcam/rate";
constexpr char kSerial[] = "/usbcam/serial";
constexpr char kSession[] = "/usbcam/session";
constexpr char kLog[] = "/usbcam/log";
constexpr char kStorage[] = "/usbcam/storage";
constexpr char kBusy[] = "/usbcam/busy";
constexpr char kHeaderApart[] = "/usbcam/header_apart";
constexpr char kZeroLengthPacket[] = "/usbcam/zlp";
constexpr char kStorm[] = "/usbcam/storm";
constexpr char kSleep[] = "/usbcam/sleep";
constexpr char kAsleep[] = "/usbcam/asleep";
constexpr char kWake[] = "/usbcam/wake";
constexpr char kUnplugAs[] = "/usbcam/unplug_as";
constexpr char kBus[] = "/usbcam/bus";
constexpr char kOwed[] = "/usbcam/owed";
constexpr std::int64_t kDefaultRate = 35000000;

constexpr std::size_t kPathSize = 1024;
constexpr std::size_t kNameSize = 256;
constexpr std::size_t kLineSize = 1024;
constexpr std::size_t kHeaderSize = 12;
constexpr int kMaxParams = 5;
// A card of 5,000 pictures in a few folders, swapped once.
constexpr int kMaxObjects = 12288;
constexpr int kMaxPhases = 8;
// A data phase built in memory: the largest is the list of every object handle.
constexpr std::size_t kDatasetSize = kHeaderSize + 4 + 4 * kMaxObjects;
constexpr std::size_t kEventContainerSize = kHeaderSize + 4 * 3;

constexpr std::uint32_t kStorageId = 0x00010001;
constexpr std::uint32_t kAllStorages = 0xFFFFFFFF;
constexpr std::uint32_t kRootParent = 0xFFFFFFFF;

enum ContainerType : std::uint16_t { kCommand = 1, kData = 2, kResponse = 3, kEvent = 4 };

enum Response : std::uint16_t {
  kOk = 0x2001,
  kGeneralError = 0x2002,
  kSessionNotOpen = 0x2003,
  kOperationNotSupported = 0x2005,
  kParameterNotSupported = 0x2006,
  kInvalidStorageId = 0x2008,
  kInvalidObjectHandle = 0x2009,
  kDevicePropNotSupported = 0x200A,
  kInvalidParentObject = 0x201A,
  kInvalidParameter = 0x201D,
  kSessionAlreadyOpen = 0x201E,
  kTransactionCancelled = 0x201F,
  kDeviceBusy = 0x2019,
};

enum Operation : std::uint16_t {
  kGetDeviceInfo = 0x1001,
  kOpenSession = 0x1002,
  kCloseSession = 0x1003,
  kGetStorageIds = 0x1004,
  kGetStorageInfo = 0x1005,
  kGetNumObjects = 0x1006,
  kGetObjectHandles = 0x1007,
  kGetObjectInfo = 0x1008,
  kGetObject = 0x1009,
  kDeleteObject = 0x100B,
  kGetDevicePropDesc = 0x1014,
  kGetDevicePropValue = 0x1015,
  kGetPartialObject = 0x101B,
};

enum EventCode : std::uint16_t {
  kObjectAdded = 0x4002,
  kStoreAdded = 0x4004,
  kStoreRemoved = 0x4005,
  kDevicePropChanged = 0x4006,
  kCaptureComplete = 0x400D,
};

enum Format : std::uint16_t {
  kFormatUndefined = 0x3000,
  kFormatAssociation = 0x3001,
  kFormatExifJpeg = 0x3801,
  kFormatTiff = 0x380D,
};

constexpr std::uint16_t kBatteryLevel = 0x5001;
constexpr unsigned kBatteryPercent = 80;

const std::uint16_t kOperations[] = {
    kGetDeviceInfo,     kOpenSession,        kCloseSession,    kGetStorageIds, kGetStorageInfo,
    kGetNumObjects,     kGetObjectHandles,   kGetObjectInfo,   kGetObject,     kDeleteObject,
    kGetDevicePropDesc, kGetDevicePropValue, kGetPartialObject};
const std::uint16_t kEventsSupported[] = {kObjectAdded, kCaptureComplete};
const std::uint16_t kProperties[] = {kBatteryLevel};
const std::uint16_t kCaptureFormats[] = {kFormatExifJpeg};
const std::uint16_t kImageFormats[] = {kFormatExifJpeg, kFormatTiff, kFormatUndefined,
                                       kFormatAssociation};

struct Name {
  std::uint16_t code;
  const char *text;
};

const Name kNames[] = {
    {0x1001, "GetDeviceInfo"},
    {0x1002, "OpenSession"},
    {0x1003, "CloseSession"},
    {0x1004, "GetStorageIDs"},
    {0x1005, "GetStorageInfo"},
    {0x1006, "GetNumObjects"},
    {0x1007, "GetObjectHandles"},
    {0x1008, "GetObjectInfo"},
    {0x1009, "GetObject"},
    {0x100A, "GetThumb"},
    {0x100B, "DeleteObject"},
    {0x100C, "SendObjectInfo"},
    {0x100D, "SendObject"},
    {0x100E, "InitiateCapture"},
    {0x100F, "FormatStore"},
    {0x1010, "ResetDevice"},
    {0x1011, "SelfTest"},
    {0x1012, "SetObjectProtection"},
    {0x1013, "PowerDown"},
    {0x1014, "GetDevicePropDesc"},
    {0x1015, "GetDevicePropValue"},
    {0x1016, "SetDevicePropValue"},
    {0x1017, "ResetDevicePropValue"},
    {0x1018, "TerminateOpenCapture"},
    {0x1019, "MoveObject"},
    {0x101A, "CopyObject"},
    {0x101B, "GetPartialObject"},
    {0x101C, "InitiateOpenCapture"},
    {0x2001, "OK"},
    {0x2002, "GeneralError"},
    {0x2003, "SessionNotOpen"},
    {0x2005, "OperationNotSupported"},
    {0x2006, "ParameterNotSupported"},
    {0x2008, "InvalidStorageID"},
    {0x2009, "InvalidObjectHandle"},
    {0x200A, "DevicePropNotSupported"},
    {0x201A, "InvalidParentObject"},
    {0x201D, "InvalidParameter"},
    {0x201E, "SessionAlreadyOpen"},
    {0x201F, "TransactionCancelled"},
    {0x2019, "DeviceBusy"},
    {0x4001, "CancelTransaction"},
    {0x4002, "ObjectAdded"},
    {0x4003, "ObjectRemoved"},
    {0x4004, "StoreAdded"},
    {0x4005, "StoreRemoved"},
    {0x4006, "DevicePropChanged"},
    {0x4007, "ObjectInfoChanged"},
    {0x4008, "DeviceInfoChanged"},
    {0x4009, "RequestObjectTransfer"},
    {0x400A, "StoreFull"},
    {0x400B, "DeviceReset"},
    {0x400C, "StorageInfoChanged"},
    {0x400D, "CaptureComplete"},
    {0x400E, "UnreportedStatus"},
};

const char *name_of(std::uint16_t code) {
  for (const Name &name : kNames) {
    if (name.code == code) return name.text;
  }
  return "unknown";
}

// --- little-endian fields, byte by byte: PTP's fields are not aligned --------------------

std::uint16_t le16(const unsigned char *p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t le32(const unsigned char *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_le(unsigned char *p, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; i++) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Writes a dataset; what does not fit is dropped and marks the writer full.
class Writer {
 public:
  Writer(unsigned char *out, std::size_t size) : out_(out), size_(size) {}

  void u8(unsigned value) { put(value, 1); }
  void u16(unsigned value) { put(value, 2); }
  void u32(std::uint32_t value) { put(value, 4); }
  void u64(std::uint64_t value) { put(value, 8); }

  // A PTP string: a count of UTF-16 units with the terminating zero, then the units; the
  // empty string is a single zero count. At most 255 units.
  void string(const char *utf8) {
    std::uint16_t units[255];
    std::size_t count = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(utf8);
    while (*p != 0 && count + 1 < sizeof units / sizeof units[0]) {
      units[count++] = next_unit(p);
    }
    if (count == 0) {
      u8(0);
      return;
    }
    u8(static_cast<unsigned>(count + 1));
    for (std::size_t i = 0; i < count; i++) u16(units[i]);
    u16(0);
  }

  void u16_array(const std::uint16_t *values, std::size_t count) {
    u32(static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; i++) u16(values[i]);
  }

  std::size_t used() const { return used_; }

 private:
  // One UTF-16 unit from UTF-8 (characters beyond the basic plane become "?").
  static std::uint16_t next_unit(const unsigned char *&p) {
    unsigned c = *p++;
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    unsigned value = more == 0 ? c : c & (0x3F >> more);
    for (int i = 0; i < more && (*p & 0xC0) == 0x80; i++) value = value << 6 | (*p++ & 0x3F);
    return value > 0xFFFF ? '?' : static_cast<std::uint16_t>(value);
  }

  void put(std::uint64_t value, int bytes) {
    if (used_ + static_cast<std::size_t>(bytes) > size_) {
      used_ = size_;
      return;
    }
    put_le(out_ + used_, value, bytes);
    used_ += static_cast<std::size_t>(bytes);
  }

  unsigned char *out_;
  std::size_t size_;
  std::size_t used_ = 0;
};

// --- the control folder ----------------------------------------------------------------

__attribute__((format(printf, 3, 4))) void format(char *out, std::size_t size, const char *form,
                                                  ...) {
  va_list args;
  va_start(args, form);
  std::vsnprintf(out, size, form, args);
  va_end(args);
}

bool exists(const char *path) {
  return access(path, F_OK) == 0;
}

// Reads a small control file; false when it does not exist.
bool read_text(const char *path, char *text, std::size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got = read(fd, text, size - 1);
  close(fd);
  text[got > 0 ? got : 0] = '\0';
  return true;
}

// The number a control file holds, or `missing` when there is none.
std::int64_t read_number(const char *path, std::int64_t missing) {
  char text[64];
  if (!read_text(path, text, sizeof text)) return missing;
  return std::strtoll(text, nullptr, 0);
}

void write_text(const char *path, const char *text) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, text, std::strlen(text));
  (void)ignored;
  close(fd);
}

__attribute__((format(printf, 1, 2))) void log_line(const char *form, ...) {
  char line[kLineSize];
  va_list args;
  va_start(args, form);
  int length = std::vsnprintf(line, sizeof line - 1, form, args);
  va_end(args);
  if (length < 0) return;
  std::size_t end = static_cast<std::size_t>(length) < sizeof line - 1
                        ? static_cast<std::size_t>(length)
                        : sizeof line - 2;
  line[end] = '\n';
  int fd = open(kLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, end + 1);
  (void)ignored;
  close(fd);
}

// --- the camera's state ------------------------------------------------------------------

struct Object {
  std::uint32_t parent;  // handle of the folder, 0 at the top of the store
  bool folder;
  bool gone;                      // deleted by the host
  int busy_left[3];               // DeviceBusy answers still owed, by kBusyOperations; -1: for good
  std::int64_t busy_ns[3];        // or DeviceBusy for this long from the first ask
  std::int64_t busy_until_ns[3];  // that ask's time plus busy_ns; 0 until it comes
  char name[kNameSize];
};

enum class Strike { kNone, kCut, kUnplug };

// One phase the camera sends on bulk-in: a container built in memory, optionally followed
// by a part of an object's file, read as it goes out.
struct Phase {
  unsigned char head[kDatasetSize];
  std::size_t head_length;
  int file;  // -1: none
  std::uint64_t file_offset;
  std::uint64_t file_length;
  std::uint64_t total;
  std::uint64_t sent;
  std::int64_t ready_ns;
  std::uint64_t strike_at;  // phase offset where a scripted cut or unplug strikes
  Strike strike;
  char object_name[kNameSize];
  // Where reads end early (see "packets of a phase"): short packets at these phase offsets,
  // the phase cut short at `ends_at` (its header still giving the whole length), and no
  // zero-length packet after whole packets.
  std::uint64_t breaks[2];
  int break_count;
  std::uint64_t segment_start;
  bool omit_zero_length_packet;
  char file_path[kPathSize];  // where the file part is read from, kept for a later host
};

// The head read of bulk-in, once planned: how much it gets, and when.
struct Plan {
  bool active;
  std::uint64_t bytes;
  std::int64_t start_ns;
  std::int64_t finish_ns;
  bool ends_phase;            // the read ends the phase, or the part of it up to segment_end
  std::uint64_t segment_end;  // where the short packet that ends this part of the phase falls
  bool strikes;
  bool overflow;
};

enum class Sleep { kAwake, kOff, kMute, kCharge, kCharging };

// The camera as the bus sees it: its address, a pull under way, its sleep.
struct Bus {
  std::uint8_t address;
  bool leaving;  // pulled out, still listed
  bool leaving_times_out;
  std::int64_t leaving_until_ns;
  std::int64_t idle_since_ns;
  Sleep asleep;
  std::int64_t charging_until_ns;
  // The "sleep" script.
  Sleep sleep_how;
  std::int64_t sleep_after_ns;
  std::int64_t charging_ns;
};

struct Camera {
  bool started;
  bool unplugged;
  unsigned generation;
  int notices;
  bool notices_unanswered;  // taken by a look at the control entries, before a wait did
  bool in_round;            // the host looks at its transfers: the folder was looked at first
  bool session_open;
  std::uint32_t session_id;
  Object objects[kMaxObjects];  // handle = index + 1
  int object_count;
  Phase phases[kMaxPhases];
  int first_phase;
  int phase_count;
  Plan plan;
  std::int64_t bus_free_ns;
  std::uint64_t stray_bytes;  // the rest of a data container nobody asked for
  bool halted_in;
  bool halted_out;
  std::int64_t rate;
  std::int64_t slow_ns;
  std::uint32_t storage_id;  // 0 while the card is out
  Bus bus;
};

Camera cam;

// Which of the control folder's own entries that the bus depends on exist. They are looked at
// again only after a notice that the folder changed: every libusb call asks whether the
// camera is plugged, and a look each time made thousands of path walks a second in an event
// storm. Without notices they are looked at every time.
struct ControlEntries {
  bool known;
  bool wake;
  bool unplugged;
  bool store;
  bool unplug_as;
};

ControlEntries control_entries_seen;

// Reads every notice queued; true when there was one.
bool take_notices() {
  char drained[4096];
  bool any = false;
  while (cam.notices >= 0 && read(cam.notices, drained, sizeof drained) > 0) any = true;
  return any;
}

bool exists(const char *path);

// Takes the notices queued since the last look; the entries are looked at again after any.
void take_changes() {
  if (take_notices()) {
    // Taken here, they still end the host's next wait at once, as they would have.
    cam.notices_unanswered = true;
    control_entries_seen.known = false;
  }
}

const ControlEntries &control_entries() {
  ControlEntries &seen = control_entries_seen;
  if (!cam.in_round) take_changes();
  if (cam.notices < 0 || !seen.known) {
    seen =
        ControlEntries{true, exists(kWake), exists(kUnplugged), exists(kStore), exists(kUnplugAs)};
  }
  return seen;
}

// After the camera itself adds or removes one of them.
void forget_control_entries() {
  control_entries_seen.known = false;
}

std::int64_t duration_ns(std::uint64_t bytes) {
  if (cam.rate <= 0) return 0;
  return static_cast<std::int64_t>(bytes * 1000000000ULL / static_cast<std::uint64_t>(cam.rate));
}

// --- objects -----------------------------------------------------------------------------

Object *object_of(std::uint32_t handle) {
  if (handle == 0 || handle > static_cast<std::uint32_t>(cam.object_count)) return nullptr;
  if (cam.storage_id == 0) return nullptr;  // the card is out
  Object *object = &cam.objects[handle - 1];
  return object->gone ? nullptr : object;
}

std::uint32_t add_object(std::uint32_t parent, const char *name, bool folder) {
  if (cam.object_count >= kMaxObjects) return 0;
  Object &object = cam.objects[cam.object_count++];
  object.parent = parent;
  object.folder = folder;
  object.gone = false;
  for (int &left : object.busy_left) left = 0;
  for (int i = 0; i < 3; i++) object.busy_ns[i] = object.busy_until_ns[i] = 0;
  format(object.name, sizeof object.name, "%s", name);
  return static_cast<std::uint32_t>(cam.object_count);
}

std::uint32_t child_named(std::uint32_t parent, const char *name, std::size_t length) {
  for (int i = 0; i < cam.object_count; i++) {
    const Object &object = cam.objects[i];
    if (!object.gone && object.parent == parent && std::strlen(object.name) == length &&
        std::strncmp(object.name, name, length) == 0) {
      return static_cast<std::uint32_t>(i + 1);
    }
  }
  return 0;
}

// The object's path in the store ("DCIM/100CANON/IMG_0001.JPG").
void relative_path(std::uint32_t handle, char *out, std::size_t size) {
  const Object *object = object_of(handle);
  if (object == nullptr) {
    out[0] = '\0';
    return;
  }
  if (object->parent == 0) {
    format(out, size, "%s", object->name);
    return;
  }
  char parent[kPathSize];
  relative_path(object->parent, parent, sizeof parent);
  format(out, size, "%s/%s", parent, object->name);
}

void store_path(std::uint32_t handle, char *out, std::size_t size) {
  char relative[kPathSize];
  relative_path(handle, relative, sizeof relative);
  format(out, size, "%s/%s", kStore, relative);
}

int visible(const dirent *entry) {
  return entry->d_name[0] != '.';
}

void scan_folder(const char *path, std::uint32_t parent) {
  dirent **entries = nullptr;
  int count = scandir(path, &entries, visible, alphasort);
  for (int i = 0; i < count; i++) {
    char child[kPathSize];
    format(child, sizeof child, "%s/%s", path, entries[i]->d_name);
    struct stat st;
    if (stat(child, &st) == 0) {
      bool folder = S_ISDIR(st.st_mode);
      std::uint32_t handle = add_object(parent, entries[i]->d_name, folder);
      if (folder && handle != 0) scan_folder(child, handle);
    }
    std::free(entries[i]);
  }
  std::free(entries);
}

// The handle of a path in the store, giving new objects handles on the way.
std::uint32_t find_or_add(const char *relative) {
  std::uint32_t parent = 0;
  char path[kPathSize];
  format(path, sizeof path, "%s", kStore);
  for (const char *part = relative + std::strspn(relative, "/"); *part != '\0';) {
    const std::size_t length = std::strcspn(part, "/");
    const std::size_t used = std::strlen(path);
    struct stat st;
    if (used + 1 + length >= sizeof path || length >= kNameSize) return 0;
    format(path + used, sizeof path - used, "/%.*s", static_cast<int>(length), part);
    if (stat(path, &st) != 0) return 0;
    std::uint32_t handle = child_named(parent, part, length);
    if (handle == 0) handle = add_object(parent, path + used + 1, S_ISDIR(st.st_mode));
    if (handle == 0) return 0;
    parent = handle;
    part += length;
    part += std::strspn(part, "/");
  }
  return parent;
}

// --- sessions, resets, the bus -----------------------------------------------------------

void save_owed();
void restore_owed(std::int64_t now);

void drop_phases() {
  for (int i = 0; i < cam.phase_count; i++) {
    Phase &phase = cam.phases[(cam.first_phase + i) % kMaxPhases];
    if (phase.file >= 0) close(phase.file);
  }
  cam.first_phase = 0;
  cam.phase_count = 0;
  cam.plan.active = false;
  cam.stray_bytes = 0;
  save_owed();
}

void close_session() {
  cam.session_open = false;
  unlink(kSession);
}

// --- plugging and sleeping: what the bus sees --------------------------------------------
// The address and whether the camera was last seen on the bus are kept in "bus", its sleep
// in "asleep": a cam_pull started later finds the camera as the last one left it.

const char *sleep_name(Sleep how) {
  switch (how) {
    case Sleep::kOff:
      return "off";
    case Sleep::kMute:
      return "mute";
    case Sleep::kCharge:
      return "charge";
    case Sleep::kCharging:
      return "charging";
    default:
      return "awake";
  }
}

Sleep sleep_named(const char *name) {
  const Sleep kinds[] = {Sleep::kOff, Sleep::kMute, Sleep::kCharge, Sleep::kCharging};
  for (Sleep how : kinds) {
    if (std::strncmp(name, sleep_name(how), std::strlen(sleep_name(how))) == 0 &&
        (name[std::strlen(sleep_name(how))] == '\0' ||
         std::strchr(" \t\n", name[std::strlen(sleep_name(how))]) != nullptr)) {
      return how;
    }
  }
  return Sleep::kAwake;
}

void unplug_now();

void save_bus() {
  char text[96];
  format(text, sizeof text, "address %u attached %d leaving_until %lld\n", cam.bus.address,
         cam.unplugged ? 0 : 1,
         static_cast<long long>(cam.bus.leaving ? cam.bus.leaving_until_ns : 0));
  write_text(kBus, text);
}

// "sleep": "<idle seconds> <off|mute|charge> [<seconds in charging mode>]".
void read_sleep_script() {
  char text[96];
  Bus &bus = cam.bus;
  bus.sleep_how = Sleep::kAwake;
  if (!read_text(kSleep, text, sizeof text)) return;  // a camera asleep keeps its charging time
  char *rest = nullptr;
  double seconds = std::strtod(text, &rest);
  rest += std::strspn(rest, " \t");
  bus.sleep_how = sleep_named(rest);
  if (bus.sleep_how == Sleep::kCharging) bus.sleep_how = Sleep::kAwake;
  bus.sleep_after_ns = static_cast<std::int64_t>(seconds * 1e9);
  rest += std::strcspn(rest, " \t\n");
  double charging = std::strtod(rest, nullptr);
  if (bus.asleep != Sleep::kCharge) {
    bus.charging_ns = static_cast<std::int64_t>((charging > 0 ? charging : 5) * 1e9);
  }
}

void read_bus(std::int64_t now) {
  char text[96];
  Bus &bus = cam.bus;
  bus.address = kDeviceAddress;
  bus.idle_since_ns = now;
  if (read_text(kBus, text, sizeof text)) {
    unsigned address = 0;
    int attached = 1;
    long long leaving_until = 0;
    if (std::sscanf(text, "address %u attached %d leaving_until %lld", &address, &attached,
                    &leaving_until) == 3) {
      bus.address = static_cast<std::uint8_t>(address);
      cam.unplugged = attached == 0;
      bus.leaving = attached != 0 && leaving_until > now;
      bus.leaving_until_ns = leaving_until;
      // An earlier process saw the pull; the moment it stays listed is over.
      if (attached != 0 && leaving_until != 0 && leaving_until <= now) unplug_now();
    }
  }
  // "off", "mute", "charge <ns in charging mode>" or "charging <ns when it ends>".
  if (read_text(kAsleep, text, sizeof text)) {
    bus.asleep = sleep_named(text);
    const char *number = text + std::strcspn(text, " \t\n");
    if (bus.asleep == Sleep::kCharging) bus.charging_until_ns = std::strtoll(number, nullptr, 0);
    if (bus.asleep == Sleep::kCharge) bus.charging_ns = std::strtoll(number, nullptr, 0);
  }
  read_sleep_script();
}

void unplug_now() {
  cam.unplugged = true;
  cam.bus.leaving = false;
  cam.generation++;
  drop_phases();
  close_session();
  cam.halted_in = cam.halted_out = false;
  save_bus();
}

// The camera is pulled out: gone at once, or, as "unplug_as" says, still listed for a
// moment in which its transfers fail or hang ("<error|timeout> <milliseconds>").
void begin_unplug(std::int64_t now, bool as_scripted) {
  char text[64];
  if (!as_scripted || !read_text(kUnplugAs, text, sizeof text)) {
    unplug_now();
    return;
  }
  char *rest = text + std::strcspn(text, " \t");
  Bus &bus = cam.bus;
  bus.leaving = true;
  bus.leaving_times_out = std::strncmp(text, "timeout", 7) == 0;
  bus.leaving_until_ns = now + static_cast<std::int64_t>(std::strtod(rest, nullptr) * 1e6);
  log_line("pulled out: still listed for %lld ms, its transfers %s",
           static_cast<long long>((bus.leaving_until_ns - now) / 1000000),
           bus.leaving_times_out ? "time out" : "fail");
  save_bus();
}

void fall_asleep(Sleep how) {
  cam.bus.asleep = how;
  char text[64];
  format(text, sizeof text, "%s %lld\n", sleep_name(how),
         static_cast<long long>(cam.bus.charging_ns));
  write_text(kAsleep, text);
  log_line("asleep (%s) after %.1f idle seconds", sleep_name(how),
           static_cast<double>(cam.bus.sleep_after_ns) / 1e9);
}

void wake_up(std::int64_t now) {
  unlink(kWake);
  forget_control_entries();
  Bus &bus = cam.bus;
  bus.idle_since_ns = now;
  if (bus.asleep == Sleep::kAwake) return;
  if (bus.asleep == Sleep::kCharging) {  // a second wake ends charging mode at once
    bus.charging_until_ns = now;
    return;
  }
  if (bus.asleep == Sleep::kCharge) {
    bus.asleep = Sleep::kCharging;
    bus.charging_until_ns = now + bus.charging_ns;
    char text[64];
    format(text, sizeof text, "charging %lld\n", static_cast<long long>(bus.charging_until_ns));
    write_text(kAsleep, text);
    log_line("woken in charging mode: no still image interface for %.1f seconds",
             static_cast<double>(bus.charging_ns) / 1e9);
    return;
  }
  log_line("woken (%s)", sleep_name(bus.asleep));
  bus.asleep = Sleep::kAwake;
  unlink(kAsleep);
}

// Sleep and wake, looked at whenever the host touches the camera.
void tick_bus(std::int64_t now) {
  Bus &bus = cam.bus;
  if (control_entries().wake) wake_up(now);
  if (bus.asleep == Sleep::kCharging && now >= bus.charging_until_ns) {
    bus.asleep = Sleep::kAwake;
    unlink(kAsleep);
    bus.idle_since_ns = now;
    log_line("charging mode over: the camera comes back with its still image interface");
    if (!cam.unplugged) unplug_now();  // a new enumeration, at a new address
  }
  if (bus.asleep == Sleep::kAwake && bus.sleep_how != Sleep::kAwake && !cam.unplugged &&
      !bus.leaving && now - bus.idle_since_ns >= bus.sleep_after_ns) {
    fall_asleep(bus.sleep_how);
  }
}

bool asleep_off_the_bus() {
  return cam.bus.asleep == Sleep::kOff || cam.bus.asleep == Sleep::kCharge;
}

void note_activity(std::int64_t now) {
  cam.bus.idle_since_ns = now;
}

void start() {
  if (cam.started) return;
  cam.started = true;
  cam.generation = 1;
  cam.notices = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (cam.notices >= 0 &&
      (inotify_add_watch(cam.notices, kControl,
                         IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) < 0 ||
       inotify_add_watch(cam.notices, kEvents, IN_MOVED_TO | IN_CLOSE_WRITE) < 0)) {
    close(cam.notices);
    cam.notices = -1;
  }
  // A session left open by an earlier host process is still open on the camera.
  std::int64_t session = read_number(kSession, 0);
  cam.storage_id = static_cast<std::uint32_t>(read_number(kStorage, kStorageId));
  cam.session_open = session != 0;
  cam.session_id = static_cast<std::uint32_t>(session);
  if (cam.session_open) scan_folder(kStore, 0);
  const std::int64_t now = monotonic_ns();
  read_bus(now);
  restore_owed(now);
}

// --- phases out ---------------------------------------------------------------------------

Phase *new_phase(std::int64_t now) {
  if (cam.phase_count == kMaxPhases) return nullptr;
  Phase &phase = cam.phases[(cam.first_phase + cam.phase_count) % kMaxPhases];
  phase.head_length = kHeaderSize;
  phase.file = -1;
  phase.file_offset = phase.file_length = 0;
  phase.sent = 0;
  phase.ready_ns = now + cam.slow_ns;
  phase.strike = Strike::kNone;
  phase.strike_at = 0;
  phase.object_name[0] = '\0';
  phase.break_count = 0;
  phase.segment_start = 0;
  phase.omit_zero_length_packet = false;
  phase.file_path[0] = '\0';
  return &phase;
}

void queue_phase(Phase &phase, ContainerType type, std::uint16_t code, std::uint32_t tid) {
  phase.total = phase.head_length + phase.file_length;
  // A container longer than the length field can say gives 0xFFFFFFFF there.
  put_le(phase.head, phase.total > 0xFFFFFFFFULL ? 0xFFFFFFFFULL : phase.total, 4);
  put_le(phase.head + 4, type, 2);
  put_le(phase.head + 6, code, 2);
  put_le(phase.head + 8, tid, 4);
  cam.phase_count++;
  save_owed();
}

Phase *head_phase() {
  return cam.phase_count == 0 ? nullptr : &cam.phases[cam.first_phase];
}

void pop_phase() {
  Phase &phase = cam.phases[cam.first_phase];
  if (phase.file >= 0) close(phase.file);
  cam.first_phase = (cam.first_phase + 1) % kMaxPhases;
  cam.phase_count--;
  save_owed();
}

// --- what the camera still owes a host that went away ----------------------------------
// A host process killed in the middle of a transfer leaves the camera in that transfer's
// data phase: what it has not sent yet ("owed", rewritten as the phases go out) is what the
// next host reads first, before any answer to its own commands.

char owed_text[kMaxPhases * (2 * kDatasetSize + 2 * kPathSize + 128)];
char owed_last[sizeof owed_text];  // what the file holds, as this process last wrote it
std::size_t owed_written;
int owed_fd = -1;

void save_owed() {
  std::size_t used = 0;
  const std::size_t size = sizeof owed_text;
  used += static_cast<std::size_t>(std::snprintf(owed_text, size, "%d\n", cam.phase_count));
  for (int i = 0; i < cam.phase_count && used < size; i++) {
    const Phase &phase = cam.phases[(cam.first_phase + i) % kMaxPhases];
    used += static_cast<std::size_t>(std::snprintf(
        owed_text + used, size - used, "%" PRIu64 " %" PRIu64 " %zu %" PRIu64 " %" PRIu64 "\n",
        phase.total, phase.sent, phase.head_length, phase.file_offset, phase.file_length));
    for (std::size_t at = 0; at < phase.head_length && used + 3 < size; at++) {
      used += static_cast<std::size_t>(
          std::snprintf(owed_text + used, size - used, "%02x", phase.head[at]));
    }
    if (used < size) {
      used += static_cast<std::size_t>(std::snprintf(owed_text + used, size - used, "\n%s\n%s\n",
                                                     phase.file_path, phase.object_name));
    }
  }
  if (used >= size) used = size - 1;
  // Rewritten in place on a descriptor kept open, and only when it changed: a truncation to
  // nothing at every packet made the file system write the file out each time. The count on
  // its first line says how much a reader takes, so a longer old text behind it for a moment
  // does no harm.
  if (used == owed_written && std::memcmp(owed_text, owed_last, used) == 0) return;
  if (owed_fd < 0) owed_fd = open(kOwed, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (owed_fd < 0) return;
  if (pwrite(owed_fd, owed_text, used, 0) != static_cast<ssize_t>(used) ||
      ftruncate(owed_fd, static_cast<off_t>(used)) != 0) {
    owed_written = 0;
    return;
  }
  std::memcpy(owed_last, owed_text, used);
  owed_written = used;
}

// One line of the owed text, or null at its end.
char *owed_line(char *&at) {
  if (*at == '\0') return nullptr;
  char *line = at;
  at += std::strcspn(at, "\n");
  if (*at == '\n') *at++ = '\0';
  return line;
}

void restore_owed(std::int64_t now) {
  int fd = open(kOwed, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t got = read(fd, owed_text, sizeof owed_text - 1);
  close(fd);
  owed_text[got > 0 ? got : 0] = '\0';
  char *at = owed_text;
  char *line = owed_line(at);
  int count = line == nullptr ? 0 : std::atoi(line);
  for (int i = 0; i < count; i++) {
    char *numbers = owed_line(at);
    char *head = owed_line(at);
    char *file_path = owed_line(at);
    char *object_name = owed_line(at);
    Phase *phase = object_name == nullptr ? nullptr : new_phase(now);
    if (phase == nullptr) break;
    if (std::sscanf(numbers, "%" SCNu64 " %" SCNu64 " %zu %" SCNu64 " %" SCNu64, &phase->total,
                    &phase->sent, &phase->head_length, &phase->file_offset,
                    &phase->file_length) != 5 ||
        phase->head_length > sizeof phase->head) {
      break;
    }
    for (std::size_t b = 0; b < phase->head_length && head[2 * b] != '\0'; b++) {
      unsigned value = 0;
      std::sscanf(head + 2 * b, "%2x", &value);
      phase->head[b] = static_cast<unsigned char>(value);
    }
    format(phase->file_path, sizeof phase->file_path, "%s", file_path);
    format(phase->object_name, sizeof phase->object_name, "%s", object_name);
    if (phase->file_path[0] != '\0') phase->file = open(phase->file_path, O_RDONLY | O_CLOEXEC);
    if (i == 0) {
      log_line("owed from an earlier host: tid %" PRIu32 ", %" PRIu64 " of %" PRIu64
               " bytes of its %s phase still to send",
               le32(phase->head + 8), phase->total - phase->sent, phase->total,
               le16(phase->head + 4) == kData ? "data" : "response");
    }
    cam.phase_count++;
  }
}

// --- operations ---------------------------------------------------------------------------

struct Command {
  std::uint16_t code;
  std::uint32_t tid;
  std::uint32_t params[kMaxParams];
  int count;
};

struct Reply {
  std::uint16_t code;
  std::uint32_t params[kMaxParams];
  int count;
};

// The data phase an operation sends, if any: a dataset, or a part of an object's file.
struct DataOut {
  Phase *phase = nullptr;
  std::size_t dataset_used = 0;
};

Reply reply(std::uint16_t code) {
  return Reply{code, {}, 0};
}

Reply reply_with(std::uint16_t code, std::uint32_t param) {
  return Reply{code, {param}, 1};
}

template <typename Build>
Reply dataset(DataOut &out, std::int64_t now, Build build) {
  out.phase = new_phase(now);
  if (out.phase == nullptr) return reply(kGeneralError);
  Writer writer(out.phase->head + kHeaderSize, sizeof out.phase->head - kHeaderSize);
  build(writer);
  out.phase->head_length = kHeaderSize + writer.used();
  return reply(kOk);
}

std::uint32_t param(const Command &command, int index) {
  return index < command.count ? command.params[index] : 0;
}

Reply device_info(DataOut &out, std::int64_t now) {
  char serial[64];
  if (!read_text(kSerial, serial, sizeof serial))
    format(serial, sizeof serial, "%s", kSerialNumber);
  serial[std::strcspn(serial, "\n")] = '\0';
  return dataset(out, now, [&serial](Writer &w) {
    w.u16(100);  // PTP 1.00
    w.u32(0);    // no vendor extension
    w.u16(0);
    w.string("");
    w.u16(0);  // standard mode
    w.u16_array(kOperations, sizeof kOperations / sizeof kOperations[0]);
    w.u16_array(kEventsSupported, sizeof kEventsSupported / sizeof kEventsSupported[0]);
    w.u16_array(kProperties, sizeof kProperties / sizeof kProperties[0]);
    w.u16_array(kCaptureFormats, sizeof kCaptureFormats / sizeof kCaptureFormats[0]);
    w.u16_array(kImageFormats, sizeof kImageFormats / sizeof kImageFormats[0]);
    w.string(kManufacturer);
    w.string(kModel);
    w.string(kDeviceVersion);
    w.string(serial);
  });
}

Reply open_session(const Command &command) {
  std::uint32_t id = param(command, 0);
  if (id == 0) return reply(kInvalidParameter);
  if (cam.session_open) return reply_with(kSessionAlreadyOpen, cam.session_id);
  cam.session_open = true;
  cam.session_id = id;
  char text[32];
  format(text, sizeof text, "%" PRIu32 "\n", id);
  write_text(kSession, text);
  cam.object_count = 0;
  scan_folder(kStore, 0);
  return reply(kOk);
}

Reply storage_info(const Command &command, DataOut &out, std::int64_t now) {
  if (cam.storage_id == 0 || param(command, 0) != cam.storage_id) return reply(kInvalidStorageId);
  return dataset(out, now, [](Writer &w) {
    w.u16(0x0004);  // removable RAM (a memory card)
    w.u16(0x0003);  // DCF file system
    w.u16(0x0000);  // read and write
    w.u64(32ULL << 30);
    w.u64(16ULL << 30);
    w.u32(0xFFFFFFFF);  // free space in images: not given
    w.string("SD card");
    w.string("BOX_CARD");
  });
}

std::uint16_t format_of(const Object &object) {
  if (object.folder) return kFormatAssociation;
  const char *dot = std::strrchr(object.name, '.');
  if (dot == nullptr) return kFormatUndefined;
  if (strcasecmp(dot, ".jpg") == 0 || strcasecmp(dot, ".jpeg") == 0) return kFormatExifJpeg;
  if (strcasecmp(dot, ".tif") == 0 || strcasecmp(dot, ".tiff") == 0) return kFormatTiff;
  return kFormatUndefined;
}

// Does the object pass the storage, format and folder filters of GetObjectHandles?
bool selected(std::uint32_t handle, const Command &command) {
  const Object *object = object_of(handle);
  if (object == nullptr) return false;
  std::uint32_t format_code = param(command, 1);
  if (format_code != 0 && format_code != format_of(*object)) return false;
  std::uint32_t folder = param(command, 2);
  if (folder == kRootParent) return object->parent == 0;
  return folder == 0 || object->parent == folder;
}

// The storage and folder of a GetNumObjects or GetObjectHandles, checked.
std::uint16_t check_selection(const Command &command) {
  std::uint32_t storage = param(command, 0);
  if ((storage != cam.storage_id || storage == 0) && storage != kAllStorages) {
    return kInvalidStorageId;
  }
  std::uint32_t folder = param(command, 2);
  if (folder != 0 && folder != kRootParent) {
    const Object *object = object_of(folder);
    if (object == nullptr) return kInvalidObjectHandle;
    if (!object->folder) return kInvalidParentObject;
  }
  return kOk;
}

Reply object_handles(const Command &command, DataOut &out, std::int64_t now) {
  std::uint16_t checked = check_selection(command);
  if (checked != kOk) return reply(checked);
  return dataset(out, now, [&command](Writer &w) {
    std::uint32_t count = 0;
    for (int i = 1; i <= cam.object_count; i++)
      count += selected(static_cast<std::uint32_t>(i), command);
    w.u32(count);
    for (int i = 1; i <= cam.object_count; i++) {
      if (selected(static_cast<std::uint32_t>(i), command)) w.u32(static_cast<std::uint32_t>(i));
    }
  });
}

Reply num_objects(const Command &command) {
  std::uint16_t checked = check_selection(command);
  if (checked != kOk) return reply(checked);
  std::uint32_t count = 0;
  for (int i = 1; i <= cam.object_count; i++)
    count += selected(static_cast<std::uint32_t>(i), command);
  return reply_with(kOk, count);
}

// A file's modification time as the card keeps it, asked of the kernel directly: a fake clock
// preloaded into the host process (libfaketime shifts the times that stat reports) must not
// move the camera's own dates.
std::int64_t card_time(const char *path) {
  struct statx st;
  if (syscall(SYS_statx, AT_FDCWD, path, AT_STATX_SYNC_AS_STAT, STATX_MTIME, &st) != 0) return 0;
  return st.stx_mtime.tv_sec;
}

void date_text(std::int64_t seconds, char *out, std::size_t size) {
  time_t when = static_cast<time_t>(seconds);
  struct tm parts;
  if (gmtime_r(&when, &parts) == nullptr) {
    out[0] = '\0';
    return;
  }
  strftime(out, size, "%Y%m%dT%H%M%S", &parts);
}

Reply object_info(const Command &command, DataOut &out, std::int64_t now) {
  std::uint32_t handle = param(command, 0);
  const Object *object = object_of(handle);
  char path[kPathSize];
  store_path(handle, path, sizeof path);
  struct stat st;
  if (object == nullptr || stat(path, &st) != 0) return reply(kInvalidObjectHandle);
  const std::int64_t taken = card_time(path);
  return dataset(out, now, [object, &st, taken](Writer &w) {
    std::uint64_t size = object->folder ? 0 : static_cast<std::uint64_t>(st.st_size);
    char date[32];
    date_text(taken, date, sizeof date);
    w.u32(cam.storage_id);
    w.u16(format_of(*object));
    w.u16(0);  // no protection
    w.u32(size > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<std::uint32_t>(size));
    w.u16(0);  // no thumbnail
    w.u32(0);
    w.u32(0);
    w.u32(0);
    w.u32(0);  // image width, height and depth: not given
    w.u32(0);
    w.u32(0);
    w.u32(object->parent);
    w.u16(object->folder ? 0x0001 : 0x0000);  // a generic folder
    w.u32(0);
    w.u32(0);
    w.string(object->name);
    w.string(date);
    w.string(date);
    w.string("");
  });
}

// Where a scripted cut or unplug of this object strikes: the object byte, or -1.
std::int64_t scripted_strike(const char *kind, const char *name) {
  char path[kPathSize];
  format(path, sizeof path, "%s/%s/%s", kControl, kind, name);
  return read_number(path, -1);
}

Reply object_data(const Command &command, DataOut &out, std::int64_t now, bool partial) {
  std::uint32_t handle = param(command, 0);
  const Object *object = object_of(handle);
  if (object == nullptr || object->folder) return reply(kInvalidObjectHandle);
  char path[kPathSize];
  store_path(handle, path, sizeof path);
  int file = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (file < 0 || fstat(file, &st) != 0) {
    if (file >= 0) close(file);
    return reply(kInvalidObjectHandle);
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t offset = partial ? param(command, 1) : 0;
  if (offset > size) {
    close(file);
    return reply(kInvalidParameter);
  }
  std::uint64_t length = size - offset;
  if (partial && length > param(command, 2)) length = param(command, 2);
  out.phase = new_phase(now);
  if (out.phase == nullptr) {
    close(file);
    return reply(kGeneralError);
  }
  Phase &phase = *out.phase;
  phase.file = file;
  format(phase.file_path, sizeof phase.file_path, "%s", path);
  phase.file_offset = offset;
  phase.file_length = length;
  format(phase.object_name, sizeof phase.object_name, "%s", object->name);
  const std::int64_t strikes[] = {scripted_strike("cut", object->name),
                                  scripted_strike("unplug", object->name)};
  for (int kind = 0; kind < 2; kind++) {
    std::int64_t at = strikes[kind];
    if (at < 0 || static_cast<std::uint64_t>(at) < offset ||
        static_cast<std::uint64_t>(at) >= offset + length) {
      continue;
    }
    std::uint64_t phase_at = kHeaderSize + static_cast<std::uint64_t>(at) - offset;
    if (phase.strike == Strike::kNone || phase_at < phase.strike_at) {
      phase.strike = kind == 0 ? Strike::kCut : Strike::kUnplug;
      phase.strike_at = phase_at;
    }
  }
  return partial ? reply_with(kOk, static_cast<std::uint32_t>(length)) : reply(kOk);
}

Reply delete_object(const Command &command) {
  std::uint32_t handle = param(command, 0);
  if (handle == 0xFFFFFFFF) return reply(kParameterNotSupported);
  Object *object = object_of(handle);
  if (object == nullptr) return reply(kInvalidObjectHandle);
  char path[kPathSize];
  store_path(handle, path, sizeof path);
  if ((object->folder ? rmdir(path) : unlink(path)) != 0) return reply(kGeneralError);
  object->gone = true;
  return reply(kOk);
}

Reply property(const Command &command, DataOut &out, std::int64_t now, bool description) {
  if (param(command, 0) != kBatteryLevel) return reply(kDevicePropNotSupported);
  return dataset(out, now, [description](Writer &w) {
    if (description) {
      w.u16(kBatteryLevel);
      w.u16(0x0002);  // UINT8
      w.u8(0);        // read only
      w.u8(100);      // factory default
    }
    w.u8(kBatteryPercent);
    if (description) {
      w.u8(0x01);  // a range: 0 to 100 in steps of 1
      w.u8(0);
      w.u8(100);
      w.u8(1);
    }
  });
}

// --- misbehaviours of real cameras: busy, card swaps, odd packets, event storms ------------

std::size_t next_event(unsigned char *out);

// Whether a small control file holds `word` among its words.
bool control_names(const char *path, const char *word) {
  char text[256];
  if (!read_text(path, text, sizeof text)) return false;
  const std::size_t length = std::strlen(word);
  for (char *at = text; (at = std::strstr(at, word)) != nullptr; at += length) {
    const bool starts = at == text || std::strchr(" \t\n", at[-1]) != nullptr;
    if (starts && std::strchr(" \t\n", at[length]) != nullptr) return true;
  }
  return false;
}

// A camera still writing a new picture to its card answers DeviceBusy to what reads it.
constexpr std::uint16_t kBusyOperations[] = {kGetObjectInfo, kGetObject, kGetPartialObject};
constexpr const char *kBusyOperationNames[] = {"GetObjectInfo", "GetObject", "GetPartialObject"};

void make_busy(std::uint32_t handle) {
  char text[256];
  Object *object = object_of(handle);
  if (object == nullptr || !read_text(kBusy, text, sizeof text)) return;
  const bool for_good = std::strncmp(text, "forever", 7) == 0;
  char *unit = nullptr;
  const double number = for_good ? 0 : std::strtod(text, &unit);
  const bool timed = !for_good && unit != nullptr && *unit == 's';
  const int times = for_good ? -1 : timed ? 0 : static_cast<int>(number);
  const std::int64_t busy_ns = timed ? static_cast<std::int64_t>(number * 1e9) : 0;
  bool any_named = false;
  for (const char *name : kBusyOperationNames) any_named = any_named || control_names(kBusy, name);
  for (int i = 0; i < 3; i++) {
    if (!any_named || control_names(kBusy, kBusyOperationNames[i])) {
      object->busy_left[i] = times;
      object->busy_ns[i] = busy_ns;
      object->busy_until_ns[i] = 0;
    }
  }
}

bool still_busy(const Command &command) {
  for (int i = 0; i < 3; i++) {
    if (command.code != kBusyOperations[i]) continue;
    Object *object = object_of(param(command, 0));
    if (object == nullptr) return false;
    if (object->busy_ns[i] > 0) {
      const std::int64_t now = monotonic_ns();
      if (object->busy_until_ns[i] == 0) object->busy_until_ns[i] = now + object->busy_ns[i];
      return now < object->busy_until_ns[i];
    }
    if (object->busy_left[i] == 0) return false;
    if (object->busy_left[i] > 0) object->busy_left[i]--;
    return true;
  }
  return false;
}

// The object leaves the card as its ObjectAdded goes out: whoever asks for it is too late.
void lose_object(std::uint32_t handle) {
  char path[kPathSize];
  store_path(handle, path, sizeof path);
  unlink(path);
  cam.objects[handle - 1].gone = true;
  log_line("object %s is gone from the card", path + sizeof kStore);
}

void write_storage_id() {
  char text[32];
  format(text, sizeof text, "0x%08" PRIx32 "\n", cam.storage_id);
  write_text(kStorage, text);
}

// The card is taken out: every object goes with it. Returns the storage id it had.
std::uint32_t remove_card() {
  const std::uint32_t removed = cam.storage_id;
  for (int i = 0; i < cam.object_count; i++) cam.objects[i].gone = true;
  cam.storage_id = 0;
  write_storage_id();
  return removed;
}

// A card is put in under storage id `id`; what the store holds now is on it, under new handles.
std::uint32_t insert_card(std::uint32_t id) {
  cam.storage_id = id != 0 ? id : kStorageId;
  write_storage_id();
  scan_folder(kStore, 0);
  return cam.storage_id;
}

// --- packets of a phase: where a read ends before the phase does ---------------------------

void add_break(Phase &phase, std::uint64_t at) {
  if (at == 0 || at >= phase.total || phase.break_count == 2) return;
  int i = phase.break_count++;
  for (; i > 0 && phase.breaks[i - 1] > at; i--) phase.breaks[i] = phase.breaks[i - 1];
  phase.breaks[i] = at;
}

std::uint64_t segment_end_of(const Phase &phase) {
  for (int i = 0; i < phase.break_count; i++) {
    if (phase.breaks[i] > phase.segment_start && phase.breaks[i] < phase.total) {
      return phase.breaks[i];
    }
  }
  return phase.total;
}

void end_segment(Phase &phase, std::uint64_t end) {
  if (end >= phase.total) {
    pop_phase();
  } else {
    phase.segment_start = end;
  }
}

// A data phase as the camera really sends it: the container's header in a packet of its
// own, a short packet within the object, the object ended early, no zero-length packet.
void shape_data_phase(Phase &phase) {
  if (control_names(kHeaderApart, "data")) add_break(phase, kHeaderSize);
  phase.omit_zero_length_packet = control_names(kZeroLengthPacket, "omit");
  if (phase.object_name[0] == '\0') return;
  char path[kPathSize];
  format(path, sizeof path, "%s/short/%s", kControl, phase.object_name);
  const std::int64_t at = read_number(path, -1);
  if (at < 0 || static_cast<std::uint64_t>(at) < phase.file_offset ||
      static_cast<std::uint64_t>(at) >= phase.file_offset + phase.file_length) {
    return;
  }
  const std::uint64_t phase_at = kHeaderSize + static_cast<std::uint64_t>(at) - phase.file_offset;
  if (control_names(path, "end")) {
    phase.total = phase_at;
    log_line("data phase of %s ends after %" PRId64 " bytes of it, short of its length",
             phase.object_name, at);
  } else {
    add_break(phase, phase_at);
    log_line("data phase of %s: a short packet after %" PRId64 " bytes of it", phase.object_name,
             at);
  }
}

void shape_response_phase(Phase &phase) {
  if (control_names(kHeaderApart, "response")) add_break(phase, kHeaderSize);
}

// --- an event storm on the host's clock ------------------------------------------------------

// The camera's own event queue: a storm the host does not keep up with loses its oldest.
constexpr std::uint64_t kStormQueue = 64;
constexpr std::uint32_t kStormProperty = kBatteryLevel;

struct Storm {
  bool running;
  double per_second;
  double seconds;
  std::int64_t start_ns;  // the host's wall clock, which libfaketime may speed up
  std::uint64_t made;     // events the storm has made so far
  std::uint64_t queued;   // of those, waiting on the camera
  std::uint64_t ahead;    // of those, queued before the next event of events/
  bool queued_event_seen;
  std::uint64_t sent;
  std::uint64_t dropped;
  std::uint64_t property_reads;
  int reported_tenths;
};

Storm storm;

std::int64_t wall_clock_ns() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void report_storm(const char *what) {
  log_line("storm %s: %" PRIu64 " DevicePropChanged sent, %" PRIu64 " dropped, %" PRIu64
           " property reads",
           what, storm.sent, storm.dropped, storm.property_reads);
}

// Brings the storm up to the host's clock: starts it when its script appears, queues the
// events that fell due, and ends it once its time is over and its queue is empty.
void advance_storm(std::int64_t wall_ns) {
  if (!storm.running) {
    char text[64];
    if (!read_text(kStorm, text, sizeof text)) return;
    char *end = nullptr;
    storm = Storm{};
    storm.per_second = std::strtod(text, &end);
    storm.seconds = std::strtod(end, nullptr);
    if (!(storm.per_second > 0) || !(storm.seconds > 0)) return;
    storm.running = true;
    storm.start_ns = wall_ns;
    log_line("storm begins: %g DevicePropChanged a second for %g s", storm.per_second,
             storm.seconds);
  }
  const double elapsed = static_cast<double>(wall_ns - storm.start_ns) / 1e9;
  const double lasting = elapsed < storm.seconds ? elapsed : storm.seconds;
  const auto due = static_cast<std::uint64_t>(lasting * storm.per_second);
  if (due > storm.made) {
    storm.queued += due - storm.made;
    storm.made = due;
  }
  if (storm.queued > kStormQueue) {
    storm.dropped += storm.queued - kStormQueue;
    storm.queued = kStormQueue;
    if (storm.ahead > storm.queued) storm.ahead = storm.queued;
  }
  const int tenths = static_cast<int>(lasting * 10 / storm.seconds);
  if (tenths > storm.reported_tenths && tenths < 10) {
    storm.reported_tenths = tenths;
    char what[32];
    format(what, sizeof what, "at %d0%%", tenths);
    report_storm(what);
  }
  if (elapsed >= storm.seconds && storm.queued == 0) {
    storm.running = false;
    unlink(kStorm);
    report_storm("over");
  }
}

bool storm_counts(const Command &command) {
  if (!storm.running ||
      (command.code != kGetDevicePropDesc && command.code != kGetDevicePropValue)) {
    return false;
  }
  storm.property_reads++;
  return true;
}

std::size_t storm_event(unsigned char *out) {
  storm.queued--;
  storm.sent++;
  put_le(out, kHeaderSize + 4, 4);
  put_le(out + 4, kEvent, 2);
  put_le(out + 6, kDevicePropChanged, 2);
  put_le(out + 8, 0, 4);
  put_le(out + kHeaderSize, kStormProperty, 4);
  return kHeaderSize + 4;
}

bool event_queued() {
  dirent **entries = nullptr;
  int count = scandir(kEvents, &entries, visible, alphasort);
  for (int i = 0; i < count; i++) std::free(entries[i]);
  std::free(entries);
  return count > 0;
}

// The next event for the interrupt pipe: a storm's, in the order the camera made them, or
// one of events/. `wake_ns` learns when the storm's next event falls due.
std::size_t next_camera_event(unsigned char *out, std::int64_t now_ns, std::int64_t *wake_ns) {
  const std::int64_t wall_ns = wall_clock_ns();
  advance_storm(wall_ns);
  if (!storm.running) return next_event(out);
  if (!storm.queued_event_seen && event_queued()) {
    storm.queued_event_seen = true;
    storm.ahead = storm.queued;
  }
  if (storm.ahead > 0) {
    storm.ahead--;
    return storm_event(out);
  }
  if (storm.queued_event_seen) {
    storm.queued_event_seen = false;
    std::size_t size = next_event(out);
    if (size > 0) return size;
  }
  if (storm.queued > 0) return storm_event(out);
  const double next_s = static_cast<double>(storm.made + 1) / storm.per_second;
  const auto due_ns = storm.start_ns + static_cast<std::int64_t>(next_s * 1e9);
  *wake_ns = now_ns + (due_ns > wall_ns ? due_ns - wall_ns : 0);
  return 0;
}

Reply operation(const Command &command, DataOut &out, std::int64_t now) {
  if (command.code == kGetDeviceInfo) return device_info(out, now);
  if (command.code == kOpenSession) return open_session(command);
  bool known = false;
  for (std::uint16_t code : kOperations) known = known || code == command.code;
  if (!known) return reply(kOperationNotSupported);
  if (!cam.session_open) return reply(kSessionNotOpen);
  if (still_busy(command)) return reply(kDeviceBusy);
  switch (command.code) {
    case kCloseSession:
      close_session();
      return reply(kOk);
    case kGetStorageIds:
      return dataset(out, now, [](Writer &w) {
        w.u32(cam.storage_id == 0 ? 0 : 1);
        if (cam.storage_id != 0) w.u32(cam.storage_id);
      });
    case kGetStorageInfo:
      return storage_info(command, out, now);
    case kGetNumObjects:
      return num_objects(command);
    case kGetObjectHandles:
      return object_handles(command, out, now);
    case kGetObjectInfo:
      return object_info(command, out, now);
    case kGetObject:
      return object_data(command, out, now, false);
    case kGetPartialObject:
      return object_data(command, out, now, true);
    case kDeleteObject:
      return delete_object(command);
    case kGetDevicePropDesc:
      return property(command, out, now, true);
    case kGetDevicePropValue:
      return property(command, out, now, false);
    default:
      return reply(kOperationNotSupported);
  }
}

void log_operation(const Command &command, const Reply &answer, const DataOut &out) {
  char params[96] = "";
  std::size_t used = 0;
  for (int i = 0; i < command.count && used < sizeof params; i++) {
    used += static_cast<std::size_t>(
        std::snprintf(params + used, sizeof params - used, " 0x%08" PRIx32, command.params[i]));
  }
  char data[kNameSize + 48] = "";
  if (out.phase != nullptr) {
    format(data, sizeof data, ", data %" PRIu64 " bytes%s%s",
           out.phase->head_length - kHeaderSize + out.phase->file_length,
           out.phase->object_name[0] != '\0' ? " of " : "", out.phase->object_name);
  }
  log_line("[tid %" PRIu32 "] 0x%04x %s%s -> 0x%04x %s%s", command.tid, command.code,
           name_of(command.code), params, answer.code, name_of(answer.code), data);
}

void run_command(const Command &command, std::int64_t now) {
  cam.rate = read_number(kRate, kDefaultRate);
  cam.slow_ns = read_number(kSlow, 0) * 1000000;
  note_activity(now);
  DataOut out;
  Reply answer = operation(command, out, now);
  if (answer.code != kOk && out.phase != nullptr) {
    if (out.phase->file >= 0) close(out.phase->file);
    out.phase = nullptr;
  }
  if (!storm_counts(command)) log_operation(command, answer, out);
  if (out.phase != nullptr) {
    queue_phase(*out.phase, kData, command.code, command.tid);
    shape_data_phase(*out.phase);
  }
  Phase *response = new_phase(now);
  if (response == nullptr) return;
  for (int i = 0; i < answer.count; i++) {
    put_le(response->head + response->head_length, answer.params[i], 4);
    response->head_length += 4;
  }
  queue_phase(*response, kResponse, answer.code, command.tid);
  shape_response_phase(*response);
}

// --- events -------------------------------------------------------------------------------

// Makes the event container of one queued line; 0 when the line gives no event.
std::size_t event_container(char *line, unsigned char *out) {
  line[std::strcspn(line, "\n")] = '\0';
  char *rest = line + std::strcspn(line, " \t");
  if (*rest != '\0') *rest++ = '\0';
  rest += std::strspn(rest, " \t");
  std::uint16_t code = 0;
  std::uint32_t params[3];
  int count = 0;
  const bool gone = std::strcmp(line, "object_added_gone") == 0;
  if (gone || std::strcmp(line, "object_added") == 0) {
    params[0] = find_or_add(rest);
    if (params[0] == 0) {
      log_line("event %s %s: no such object in the store", line, rest);
      return 0;
    }
    // A vanished object is announced all the same; a present one may be scripted busy.
    if (gone) {
      lose_object(params[0]);
    } else {
      make_busy(params[0]);
    }
    code = kObjectAdded;
    count = 1;
  } else if (std::strcmp(line, "store_removed") == 0) {
    code = kStoreRemoved;
    params[count++] = remove_card();
  } else if (std::strcmp(line, "store_added") == 0) {
    code = kStoreAdded;
    params[count++] = insert_card(static_cast<std::uint32_t>(std::strtoul(rest, nullptr, 0)));
  } else if (std::strcmp(line, "capture_complete") == 0) {
    code = kCaptureComplete;
    params[count++] = 0;  // no capture was asked for by the host
  } else if (std::strcmp(line, "event") == 0) {
    char *end = nullptr;
    code = static_cast<std::uint16_t>(std::strtoul(rest, &end, 0));
    while (count < 3 && end != nullptr && *end != '\0') {
      char *next = nullptr;
      params[count] = static_cast<std::uint32_t>(std::strtoul(end, &next, 0));
      if (next == end) break;
      count++;
      end = next;
    }
  } else {
    log_line("event %s: not an event this camera knows", line);
    return 0;
  }
  std::size_t length = kHeaderSize + 4 * static_cast<std::size_t>(count);
  put_le(out, length, 4);
  put_le(out + 4, kEvent, 2);
  put_le(out + 6, code, 2);
  put_le(out + 8, 0, 4);
  char text[64] = "";
  for (int i = 0; i < count; i++) {
    put_le(out + kHeaderSize + 4 * i, params[i], 4);
    std::size_t used = std::strlen(text);
    format(text + used, sizeof text - used, " 0x%08" PRIx32, params[i]);
  }
  log_line("event 0x%04x %s%s", code, name_of(code), text);
  return length;
}

// A file of several lines sends them back to back: the first now, the rest stay queued.
bool keep_later_lines(const char *path, char *line) {
  char *end = std::strchr(line, '\n');
  if (end == nullptr || end[1 + std::strspn(end + 1, " \t\n")] == '\0') return false;
  write_text(path, end + 1);
  end[1] = '\0';
  return true;
}

// Takes the first queued event (by name) that gives a container.
std::size_t next_event(unsigned char *out) {
  for (;;) {
    dirent **entries = nullptr;
    int count = scandir(kEvents, &entries, visible, alphasort);
    if (count <= 0) {
      std::free(entries);
      return 0;
    }
    char path[kPathSize];
    format(path, sizeof path, "%s/%s", kEvents, entries[0]->d_name);
    for (int i = 0; i < count; i++) std::free(entries[i]);
    std::free(entries);
    char line[kLineSize];
    bool read = read_text(path, line, sizeof line);
    if (!read || !keep_later_lines(path, line)) unlink(path);
    if (!read) continue;
    std::size_t length = event_container(line, out);
    if (length > 0) return length;
  }
}

InResult done(libusb_transfer_status status, int actual) {
  return InResult{true, status, actual, 0};
}

InResult waiting(std::int64_t now, std::int64_t deadline, std::int64_t until) {
  if (now >= deadline) return done(LIBUSB_TRANSFER_TIMED_OUT, 0);
  return InResult{false, LIBUSB_TRANSFER_COMPLETED, 0, until < deadline ? until : deadline};
}

// --- bulk-in --------------------------------------------------------------------------------

// How much one read of `length` bytes takes from the head phase: whole packets, ending at
// the short packet (or the zero-length one) that ends the phase or a part of it (see
// shape_data_phase), or at a scripted strike.
void plan_read(const Phase &phase, int length, std::int64_t now) {
  Plan &plan = cam.plan;
  plan.segment_end = segment_end_of(phase);
  std::uint64_t remaining = plan.segment_end - phase.sent;
  std::uint64_t room = static_cast<std::uint64_t>(length);
  const bool zero_length_packet_owed =
      !phase.omit_zero_length_packet &&
      (plan.segment_end - phase.segment_start) % kBulkPacketSize == 0;
  plan.overflow = false;
  if (room > remaining || (room == remaining && !zero_length_packet_owed) || remaining == 0) {
    plan.bytes = remaining;
    plan.ends_phase = true;
  } else {
    plan.bytes = room - room % kBulkPacketSize;
    plan.ends_phase = false;
    if (plan.bytes < room) {  // the next packet does not fit in what is left of the buffer
      plan.bytes = room;
      plan.overflow = true;
    }
  }
  // A strike where this read would end anyway waits for the next read.
  plan.strikes = phase.strike != Strike::kNone && phase.strike_at >= phase.sent &&
                 (phase.strike_at < phase.sent + plan.bytes || phase.strike_at == phase.sent);
  if (plan.strikes) {
    plan.bytes = phase.strike_at - phase.sent;
    plan.ends_phase = false;
    plan.overflow = false;
  }
  std::int64_t start_ns = now;
  if (phase.ready_ns > start_ns) start_ns = phase.ready_ns;
  if (cam.bus_free_ns > start_ns) start_ns = cam.bus_free_ns;
  plan.start_ns = start_ns;
  plan.finish_ns = start_ns + duration_ns(plan.bytes);
  plan.active = true;
}

// Copies `bytes` of the phase from where it stands: the container, then the file.
void copy_out(Phase &phase, unsigned char *buffer, std::uint64_t bytes) {
  std::uint64_t done_bytes = 0;
  while (done_bytes < bytes && phase.sent + done_bytes < phase.head_length) {
    buffer[done_bytes] = phase.head[phase.sent + done_bytes];
    done_bytes++;
  }
  while (done_bytes < bytes) {
    std::uint64_t at = phase.file_offset + phase.sent + done_bytes - phase.head_length;
    ssize_t got =
        pread(phase.file, buffer + done_bytes, bytes - done_bytes, static_cast<off_t>(at));
    if (got <= 0) {  // the file shrank on the card: the rest reads as zeros
      std::memset(buffer + done_bytes, 0, bytes - done_bytes);
      break;
    }
    done_bytes += static_cast<std::uint64_t>(got);
  }
  phase.sent += bytes;
}

void strike(Phase &phase) {
  std::uint64_t object_bytes = phase.file_offset + phase.sent - kHeaderSize;
  if (phase.strike == Strike::kCut) {
    log_line("bulk-in stalled after %" PRIu64 " bytes of %s: the transaction is cancelled",
             object_bytes, phase.object_name);
    drop_phases();
    cam.halted_in = true;
    return;
  }
  log_line("unplugged after %" PRIu64 " bytes of %s", object_bytes, phase.object_name);
  char script[kPathSize];
  format(script, sizeof script, "%s/unplug/%s", kControl, phase.object_name);
  unlink(script);
  write_text(kUnplugged, "");
  forget_control_entries();
  begin_unplug(monotonic_ns(), true);
}

InResult finish_read(Phase &phase, unsigned char *buffer, std::uint64_t bytes,
                     libusb_transfer_status status) {
  copy_out(phase, buffer, bytes);
  cam.plan.active = false;
  save_owed();
  return done(status, static_cast<int>(bytes));
}

}  // namespace

std::int64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool camera_plugged() {
  start();
  const std::int64_t now = monotonic_ns();
  tick_bus(now);
  const bool pulled = control_entries().unplugged || !control_entries().store;
  const bool gone = pulled || asleep_off_the_bus();
  if (gone && !cam.unplugged && !cam.bus.leaving) begin_unplug(now, pulled);
  // The moment ends at its time, or when the script is taken away.
  if (cam.bus.leaving &&
      (!gone || now >= cam.bus.leaving_until_ns || !control_entries().unplug_as)) {
    unplug_now();
  }
  if (!gone && cam.unplugged) {  // a new device on the bus
    cam.unplugged = false;
    cam.bus.address = static_cast<std::uint8_t>(cam.bus.address % 127 + 1);
    cam.bus.idle_since_ns = now;
    log_line("on the bus at address %u%s", cam.bus.address,
             cam.bus.asleep == Sleep::kCharging ? ", charging" : "");
    save_bus();
  }
  return !cam.unplugged;
}

std::uint8_t camera_address() {
  start();
  return cam.bus.address;
}

bool camera_leaving() {
  return camera_plugged() && cam.bus.leaving;
}

bool camera_leaving_times_out() {
  return cam.bus.leaving_times_out;
}

std::int64_t camera_leaving_until_ns() {
  return cam.bus.leaving_until_ns;
}

bool camera_mute() {
  return camera_plugged() && cam.bus.asleep == Sleep::kMute;
}

bool camera_charging() {
  return camera_plugged() && cam.bus.asleep == Sleep::kCharging;
}

void camera_note(const char *text) {
  log_line("%s", text);
}

unsigned camera_generation() {
  start();
  return cam.generation;
}

int camera_notice_fd() {
  start();
  return cam.notices;
}

void camera_begin_round() {
  start();
  take_changes();
  cam.in_round = true;
}

void camera_end_round() {
  cam.in_round = false;
}

bool camera_notices_unanswered() {
  return cam.notices_unanswered;
}

void camera_drain_notices() {
  take_notices();
  control_entries_seen.known = false;
  cam.notices_unanswered = false;
  read_sleep_script();
}

InResult camera_bulk_in(unsigned char *buffer, int length, std::int64_t now,
                        std::int64_t deadline) {
  if (!camera_plugged()) return done(LIBUSB_TRANSFER_NO_DEVICE, 0);
  if (cam.halted_in) return done(LIBUSB_TRANSFER_STALL, 0);
  Phase *phase = head_phase();
  if (phase == nullptr) return waiting(now, deadline, kForever);
  if (!cam.plan.active) plan_read(*phase, length, now);
  const Plan plan = cam.plan;
  if (now >= plan.finish_ns) {
    cam.bus_free_ns = plan.finish_ns;
    if (plan.strikes) {
      const Strike kind = phase->strike;
      if (kind == Strike::kUnplug && exists(kUnplugAs)) {
        // Pulled out as a bus does it: the read fails, or hangs until its time-out.
        strike(*phase);
        if (cam.bus.leaving_times_out) {
          cam.plan.active = false;
          return waiting(now, deadline, kForever);
        }
        return finish_read(*phase, buffer, plan.bytes, LIBUSB_TRANSFER_ERROR);
      }
      InResult result =
          finish_read(*phase, buffer, plan.bytes,
                      kind == Strike::kCut ? LIBUSB_TRANSFER_STALL : LIBUSB_TRANSFER_NO_DEVICE);
      strike(*phase);
      return result;
    }
    InResult result =
        finish_read(*phase, buffer, plan.bytes,
                    plan.overflow ? LIBUSB_TRANSFER_OVERFLOW : LIBUSB_TRANSFER_COMPLETED);
    if (plan.ends_phase) end_segment(*phase, plan.segment_end);
    return result;
  }
  if (now >= deadline) {
    // Timed out on the way: what crossed the bus by then is the host's.
    std::uint64_t crossed = 0;
    if (deadline > plan.start_ns && cam.rate > 0) {
      crossed = static_cast<std::uint64_t>(deadline - plan.start_ns) *
                static_cast<std::uint64_t>(cam.rate) / 1000000000ULL;
      crossed -= crossed % kBulkPacketSize;
      if (crossed > plan.bytes) crossed = plan.bytes;
    }
    cam.bus_free_ns = deadline;
    return finish_read(*phase, buffer, crossed, LIBUSB_TRANSFER_TIMED_OUT);
  }
  return InResult{false, LIBUSB_TRANSFER_COMPLETED, 0,
                  plan.finish_ns < deadline ? plan.finish_ns : deadline};
}

void camera_bulk_in_abandoned() {
  cam.plan.active = false;
}

InResult camera_interrupt_in(unsigned char *buffer, int length, std::int64_t now,
                             std::int64_t deadline) {
  if (!camera_plugged()) return done(LIBUSB_TRANSFER_NO_DEVICE, 0);
  std::int64_t storm_wake_ns = kForever;
  if (cam.session_open) {
    unsigned char event[kEventContainerSize];
    std::size_t size = next_camera_event(event, now, &storm_wake_ns);
    if (size > 0) {
      std::size_t fits =
          size < static_cast<std::size_t>(length) ? size : static_cast<std::size_t>(length);
      std::memcpy(buffer, event, fits);
      note_activity(now);
      return done(fits < size ? LIBUSB_TRANSFER_OVERFLOW : LIBUSB_TRANSFER_COMPLETED,
                  static_cast<int>(fits));
    }
  }
  return waiting(now, deadline, storm_wake_ns);
}

libusb_transfer_status camera_bulk_out(const unsigned char *data, int length) {
  if (!camera_plugged()) return LIBUSB_TRANSFER_NO_DEVICE;
  if (cam.halted_out) return LIBUSB_TRANSFER_STALL;
  std::uint64_t bytes = static_cast<std::uint64_t>(length);
  if (cam.stray_bytes > 0) {
    cam.stray_bytes -= bytes < cam.stray_bytes ? bytes : cam.stray_bytes;
    return LIBUSB_TRANSFER_COMPLETED;
  }
  if (bytes < kHeaderSize) {
    log_line("bulk-out: %d bytes, not a container", length);
    return LIBUSB_TRANSFER_COMPLETED;
  }
  std::uint32_t container_length = le32(data);
  std::uint16_t type = le16(data + 4);
  Command command{le16(data + 6), le32(data + 8), {}, 0};
  if (type == kCommand) {
    std::uint64_t end = container_length < bytes ? container_length : bytes;
    for (std::uint64_t at = kHeaderSize; at + 4 <= end && command.count < kMaxParams; at += 4) {
      command.params[command.count++] = le32(data + at);
    }
    run_command(command, monotonic_ns());
  } else {
    // This camera takes no data from the host: the operations that send some are refused
    // at their command, and their data is let go.
    log_line("[tid %" PRIu32 "] container of type %u for 0x%04x %s: dropped", command.tid, type,
             command.code, name_of(command.code));
    if (container_length > bytes) cam.stray_bytes = container_length - bytes;
  }
  return LIBUSB_TRANSFER_COMPLETED;
}

bool camera_halted(unsigned char endpoint) {
  if (endpoint == kBulkIn) return cam.halted_in;
  if (endpoint == kBulkOut) return cam.halted_out;
  return false;
}

void camera_clear_halt(unsigned char endpoint) {
  if (endpoint == kBulkIn) cam.halted_in = false;
  if (endpoint == kBulkOut) cam.halted_out = false;
  cam.plan.active = false;
}

void camera_reset() {
  start();
  log_line("device reset");
  drop_phases();
  close_session();
  cam.halted_in = cam.halted_out = false;
}

int camera_class_request(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                         std::uint16_t index, unsigned char *data, std::uint16_t length) {
  (void)value;
  (void)index;
  constexpr std::uint8_t kCancel = 0x64;
  constexpr std::uint8_t kDeviceReset = 0x66;
  constexpr std::uint8_t kGetDeviceStatus = 0x67;
  const bool to_host = (request_type & LIBUSB_ENDPOINT_IN) != 0;
  if (!to_host && request == kCancel && length >= 6) {
    log_line("class request Cancel (transaction %" PRIu32 ")", le32(data + 2));
    drop_phases();
    return 0;
  }
  if (!to_host && request == kDeviceReset) {
    log_line("class request Device Reset");
    camera_reset();
    return 0;
  }
  if (to_host && request == kGetDeviceStatus) {
    unsigned char status[12];
    std::size_t size = 4;
    std::uint16_t code = kOk;
    if (cam.halted_in) {
      code = kTransactionCancelled;
      put_le(status + size, kBulkIn, 4);
      size += 4;
    }
    if (cam.halted_out) {
      code = kTransactionCancelled;
      put_le(status + size, kBulkOut, 4);
      size += 4;
    }
    put_le(status, size, 2);
    put_le(status + 2, code, 2);
    std::size_t given = size < length ? size : length;
    std::memcpy(data, status, given);
    log_line("class request Get Device Status -> 0x%04x %s", code, name_of(code));
    return static_cast<int>(given);
  }
  log_line("class request 0x%02x (type 0x%02x): stalled", request, request_type);
  return LIBUSB_ERROR_PIPE;
}

}  // namespace usbcam
