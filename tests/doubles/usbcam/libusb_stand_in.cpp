// A stand-in for libusb-1.0 with one device on its bus: the PTP camera of ptp_camera.cpp.
// It is bound over the system's libusb-1.0.so.0 inside a device root, so that an unmodified
// program and libgphoto2's own USB port driver talk to the camera as to a real one. It
// offers the calls that port driver makes, with libusb's documented results: transfers
// complete only inside event handling (the synchronous calls handle events until theirs is
// done), time out after their timeout, and fail with "no device" once the camera is
// unplugged. With the file /usbcam/trace present, every transfer, its completion and the
// other calls of note are appended to it with their times: what the driver does, step by step.
#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ptp_camera.h"

using usbcam::InResult;
using usbcam::kForever;

namespace {

// Bounds both a context's queue and the list of finished transfers in one round of
// handle_events_until(), so a round can retire everything in flight without overrunning that list.
// With 64 in flight, submit() answers the next one with LIBUSB_ERROR_NO_MEM.
constexpr int kMaxInFlight = 64;
constexpr std::int64_t kHandleEventsBlockNs = 60LL * 1000000000;  // libusb_handle_events
// Without change notices from the control folder, a wait looks again this often.
constexpr std::int64_t kPollNs = 10LL * 1000000;

// One submitted transfer with what submit() worked out for it. Just the pointer is kept, so the
// caller's transfer must stay valid until its callback has been called. Both times are points on
// the usbcam::monotonic_ns() clock, not spans.
struct InFlight {
  libusb_transfer *transfer;
  // kForever when the transfer's timeout is 0, which libusb defines as no time-out.
  std::int64_t deadline_ns;
  bool cancelled;
  std::int64_t answer_ns;  // a control request: when the device answers it (see control/)
  // Set when the control script said "stall"; progress() then ends the request as stalled without
  // asking the camera.
  bool stalls;
};

}  // namespace

// Entries 0 to count - 1 are in use, without gaps: removal shifts the later ones down, which keeps
// the order that decides which IN read is served first. All zero bytes make a valid empty context,
// so calloc in libusb_init() and the static storage of default_context need no further set-up.
struct libusb_context {
  InFlight in_flight[kMaxInFlight];  // in the order submitted
  int count;
};

// Made afresh by each libusb_get_device_list() call that finds the camera, so two lists give
// different pointers for the same camera. It holds a plain pointer to its context, which must
// therefore outlive it.
struct libusb_device {
  libusb_context *context;
  // One for the list that made the device plus one for each open handle; unref() frees the device
  // when the last is given back.
  int references;
  unsigned generation;  // the camera's plug-in this device was listed in
  std::uint8_t address;
};

// Holds one reference on its device, so the device list may be freed while the handle is still
// open.
struct libusb_device_handle {
  libusb_device *device;
  bool claimed;
  // Starts at kConfigurationValue in libusb_open(); 0 means unconfigured, after
  // libusb_set_configuration() was given -1.
  int configuration;
};

namespace {

// Stands for the context of callers that pass null. It has static storage, so libusb_exit() must
// not free it.
libusb_context default_context;

// Appends one line with the monotonic time in seconds in front. The format attribute lets the
// compiler check the arguments against the form, as it does for printf.
__attribute__((format(printf, 1, 2))) void trace(const char *form, ...) {
  static int traced = -1;
  // Looked up at the first call and remembered for the life of the process: a trace file created
  // after that has no effect.
  if (traced < 0) traced = access("/usbcam/trace", F_OK) == 0;
  if (!traced) return;
  char line[512];
  int used =
      std::snprintf(line, sizeof line, "%.6f ", static_cast<double>(usbcam::monotonic_ns()) / 1e9);
  va_list args;
  va_start(args, form);
  // The size passed is one less than the room left, and a text that is too long is cut. The
  // terminating null is then replaced by the newline, so a line always ends in one.
  std::vsnprintf(line + used, sizeof line - static_cast<std::size_t>(used) - 1, form, args);
  va_end(args);
  std::size_t length = std::strlen(line);
  line[length] = '\n';
  // Without O_CREAT, a trace file removed during the run is not brought back; its lines are
  // dropped. The file is opened anew for each line, and O_APPEND puts each write at the end.
  int fd = open("/usbcam/trace", O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, length + 1);
  (void)ignored;
  close(fd);
}

libusb_context *context_or_default(libusb_context *context) {
  return context != nullptr ? context : &default_context;
}

// A device listed or opened before an unplug stays gone, as on a real bus.
bool present(const libusb_device *device) {
  // The generation is compared as well as the plug state. A device listed in generation 1 stays
  // absent when the camera comes back as generation 2, and the caller has to list the bus again to
  // reach it.
  return usbcam::camera_plugged() && device->generation == usbcam::camera_generation();
}

bool present(const libusb_device_handle *handle) {
  return present(handle->device);
}

void unref(libusb_device *device) {
  // Accepts null. After the last reference is gone the pointer must not be used again, so
  // libusb_close() reads nothing from the device after this call.
  if (device != nullptr && --device->references == 0) std::free(device);
}

bool is_endpoint(unsigned char endpoint) {
  if (usbcam::camera_charging()) return false;  // no still image interface, no pipes
  return endpoint == usbcam::kBulkIn || endpoint == usbcam::kBulkOut ||
         endpoint == usbcam::kInterruptIn;
}

// --- descriptors ---------------------------------------------------------------------------

constexpr std::uint8_t kConfigurationValue = 1;
constexpr std::uint8_t kStillImageClass = LIBUSB_CLASS_IMAGE;
constexpr std::uint8_t kStillImageSubclass = 1;
constexpr std::uint8_t kPtpProtocol = 1;
constexpr std::uint8_t kInterruptInterval = 4;
// The descriptor counts in steps of 2 mA, hence 50 for 100.
constexpr std::uint8_t kMaxPower = 50;  // 100 mA
constexpr std::uint16_t kEnglish = 0x0409;
// 9 + 9 + 3 * 7 = 39 bytes, the largest configuration handed out; libusb_get_config_descriptor()
// sizes its buffer by it. The charging form is shorter, at 18 bytes.
constexpr std::size_t kConfigTotalLength =
    LIBUSB_DT_CONFIG_SIZE + LIBUSB_DT_INTERFACE_SIZE + 3 * LIBUSB_DT_ENDPOINT_SIZE;

struct EndpointShape {
  unsigned char address;
  std::uint8_t attributes;
  std::uint16_t packet_size;
  std::uint8_t interval;
};

// The one table behind both the endpoint descriptors and libusb_get_max_packet_size(). An endpoint
// added here also needs kConfigTotalLength raised, which has its 3 written out, and is_endpoint()
// extended.
const EndpointShape kEndpoints[] = {
    {usbcam::kBulkIn, LIBUSB_TRANSFER_TYPE_BULK, usbcam::kBulkPacketSize, 0},
    {usbcam::kBulkOut, LIBUSB_TRANSFER_TYPE_BULK, usbcam::kBulkPacketSize, 0},
    {usbcam::kInterruptIn, LIBUSB_TRANSFER_TYPE_INTERRUPT, usbcam::kInterruptPacketSize,
     kInterruptInterval},
};

constexpr int kEndpointCount = sizeof kEndpoints / sizeof kEndpoints[0];

// Writes the low byte first, as USB sends its 16-bit fields: 0x0409 becomes 09 04. setup_field()
// is the reverse.
void put16(unsigned char *p, unsigned value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
}

std::size_t device_descriptor_bytes(unsigned char *out) {
  // The four zeros from offset 8 are placeholders for the vendor and product numbers put in below.
  // The 1, 2, 3 near the end are string numbers, answered by string_descriptor_bytes() in the
  // order manufacturer, model, serial number.
  const unsigned char bytes[LIBUSB_DT_DEVICE_SIZE] = {LIBUSB_DT_DEVICE_SIZE,
                                                      LIBUSB_DT_DEVICE,
                                                      0x00,
                                                      0x02,
                                                      0,
                                                      0,
                                                      0,
                                                      64,
                                                      0,
                                                      0,
                                                      0,
                                                      0,
                                                      0x00,
                                                      0x01,
                                                      1,
                                                      2,
                                                      3,
                                                      1};
  std::memcpy(out, bytes, sizeof bytes);
  put16(out + 8, usbcam::kVendorId);
  put16(out + 10, usbcam::kProductId);
  return sizeof bytes;
}

// In charging mode the camera offers one vendor-specific interface without endpoints and no
// still image interface.
std::size_t config_descriptor_bytes(unsigned char *out) {
  // Asked at each call, so the descriptor follows the camera's mode at that moment and not the
  // mode it had when the device was listed.
  const bool charging = usbcam::camera_charging();
  const unsigned char head[] = {LIBUSB_DT_CONFIG_SIZE,
                                LIBUSB_DT_CONFIG,
                                0,
                                0,
                                1,
                                kConfigurationValue,
                                0,
                                0xC0,
                                kMaxPower,
                                LIBUSB_DT_INTERFACE_SIZE,
                                LIBUSB_DT_INTERFACE,
                                usbcam::kInterfaceNumber,
                                0,
                                kEndpointCount,
                                kStillImageClass,
                                kStillImageSubclass,
                                kPtpProtocol,
                                0};
  // The configuration and interface headers are copied as one block. Their total length stays 0 in
  // the table, since it differs between the two modes and is written afterwards.
  std::memcpy(out, head, sizeof head);
  put16(out + 2, kConfigTotalLength);
  std::size_t used = sizeof head;
  if (charging) {
    // Patches the interface header already copied: no endpoints, a vendor-specific class, and
    // subclass and protocol 0. The total length becomes 18, which matches the bytes returned, so a
    // reader that walks the descriptor does not look for endpoints.
    unsigned char *setting = out + LIBUSB_DT_CONFIG_SIZE;
    setting[4] = 0;
    setting[5] = LIBUSB_CLASS_VENDOR_SPEC;
    setting[6] = setting[7] = 0;
    put16(out + 2, static_cast<unsigned>(used));
    return used;
  }
  for (const EndpointShape &endpoint : kEndpoints) {
    unsigned char *p = out + used;
    p[0] = LIBUSB_DT_ENDPOINT_SIZE;
    p[1] = LIBUSB_DT_ENDPOINT;
    p[2] = endpoint.address;
    p[3] = endpoint.attributes;
    put16(p + 4, endpoint.packet_size);
    p[6] = endpoint.interval;
    used += LIBUSB_DT_ENDPOINT_SIZE;
  }
  return used;
}

// String descriptor 0 lists the languages; 1 to 3 are the names the device descriptor
// points at. Any other (the operating-system descriptor 0xEE among them) is stalled.
std::size_t string_descriptor_bytes(unsigned index, unsigned char *out, std::size_t size) {
  if (index == 0) {
    out[0] = 4;
    out[1] = LIBUSB_DT_STRING;
    put16(out + 2, kEnglish);
    return 4;
  }
  const char *const texts[] = {usbcam::kManufacturer, usbcam::kModel, usbcam::kSerialNumber};
  // Returning 0 makes control_request() answer with a stall. Index 3 is the last valid one,
  // because the texts are numbered from 1.
  if (index > sizeof texts / sizeof texts[0]) return 0;
  const char *text = texts[index - 1];
  std::size_t used = 2;
  // Each character takes two bytes, its code and a zero high byte, which is right for ASCII texts.
  // The length must fit in the single byte out[0], so a text is cut after 126 characters: 2 + 2 *
  // 126 = 254.
  for (; *text != '\0' && used + 2 <= size && used + 2 <= 255; text++, used += 2) {
    put16(out + used, static_cast<unsigned char>(*text));
  }
  out[0] = static_cast<unsigned char>(used);
  out[1] = LIBUSB_DT_STRING;
  return used;
}

// --- control requests ----------------------------------------------------------------------

// Answers a request on the control pipe: the bytes of its data stage, or a libusb error.
int control_request(libusb_device_handle *handle, std::uint8_t request_type, std::uint8_t request,
                    std::uint16_t value, std::uint16_t index, unsigned char *data,
                    std::uint16_t length) {
  if (!present(handle)) return LIBUSB_ERROR_NO_DEVICE;
  // Bits 5 and 6 of the request type give its kind, the low five bits its recipient. 0xA1, for
  // example, is a class request (0x20) to an interface (1), and goes on to the camera if the index
  // names its interface; 0x82 is a standard request to an endpoint.
  const unsigned type = request_type & (0x03 << 5);
  const unsigned recipient = request_type & 0x1F;
  if (type == LIBUSB_REQUEST_TYPE_CLASS && recipient == LIBUSB_RECIPIENT_INTERFACE &&
      index == usbcam::kInterfaceNumber) {
    return usbcam::camera_class_request(request_type, request, value, index, data, length);
  }
  if (type != LIBUSB_REQUEST_TYPE_STANDARD) return LIBUSB_ERROR_PIPE;
  unsigned char reply[256];
  std::size_t size = 0;
  switch (request) {
    case LIBUSB_REQUEST_GET_DESCRIPTOR:
      // The high byte of the value is the descriptor type and the low byte its index: 0x0302 asks
      // for string 2, the model. A type or index not covered here leaves size at 0 and so ends as
      // a stall.
      if (value >> 8 == LIBUSB_DT_DEVICE) size = device_descriptor_bytes(reply);
      if (value >> 8 == LIBUSB_DT_CONFIG && (value & 0xFF) == 0) {
        size = config_descriptor_bytes(reply);
      }
      if (value >> 8 == LIBUSB_DT_STRING) {
        size = string_descriptor_bytes(value & 0xFF, reply, sizeof reply);
      }
      if (size == 0) return LIBUSB_ERROR_PIPE;
      break;
    case LIBUSB_REQUEST_GET_STATUS:
      size = 2;
      // An endpoint reports whether it is halted. The device's answer of 1 and the interface's 0
      // are fixed.
      put16(reply, recipient == LIBUSB_RECIPIENT_ENDPOINT
                       ? usbcam::camera_halted(static_cast<unsigned char>(index))
                   : recipient == LIBUSB_RECIPIENT_DEVICE ? 1
                                                          : 0);  // self powered
      break;
    case LIBUSB_REQUEST_GET_CONFIGURATION:
      size = 1;
      reply[0] = static_cast<unsigned char>(handle->configuration);
      break;
    case LIBUSB_REQUEST_CLEAR_FEATURE:
      // Feature 0 of an endpoint is its halt condition, the one feature that can be cleared here.
      // In charging mode is_endpoint() turns down every address, so the request stalls.
      if (recipient != LIBUSB_RECIPIENT_ENDPOINT || value != 0 ||
          !is_endpoint(static_cast<unsigned char>(index))) {
        return LIBUSB_ERROR_PIPE;
      }
      usbcam::camera_clear_halt(static_cast<unsigned char>(index));
      return 0;
    case LIBUSB_REQUEST_SET_CONFIGURATION:
    case LIBUSB_REQUEST_SET_INTERFACE:
      return 0;
    default:
      return LIBUSB_ERROR_PIPE;
  }
  // A reply longer than asked for is cut and not an error. Hosts rely on this: they read the first
  // 9 bytes of the configuration, take the total length (39) from them, and then ask again for the
  // whole.
  std::size_t given = size < length ? size : length;
  std::memcpy(data, reply, given);
  return static_cast<int>(given);
}

// --- control requests as scripted, a pull under way, a sleeping camera ---------------------
// control/<request> ("0x67", the request number in hex, or "any"): "stall" stalls that
// request; a number of milliseconds delays its answer, and a delay past the caller's time-out
// ends the request as timed out, unanswered.

constexpr std::int64_t kStalls = -1;

// Returns kStalls, a delay in nanoseconds, or 0 for an immediate answer. It is read from the
// folder for each request, so a test can change the script while the program runs.
std::int64_t control_script(std::uint8_t request) {
  char path[64];
  // The file for this one request comes first and wins over "any". It does so even when it is
  // empty, as that reads as a delay of 0 and ends the search.
  const char *names[2] = {path, "/usbcam/control/any"};
  std::snprintf(path, sizeof path, "/usbcam/control/0x%02x", request);
  for (const char *name : names) {
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[32];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    text[got > 0 ? got : 0] = '\0';
    if (std::strncmp(text, "stall", 5) == 0) return kStalls;
    // Milliseconds to nanoseconds, with fractions allowed: "2.5" gives 2500000. Text that is not a
    // number gives 0, so the request is answered at once.
    return static_cast<std::int64_t>(std::strtod(text, nullptr) * 1e6);
  }
  return 0;
}

void note_control(const char *how, std::uint8_t request_type, std::uint8_t request) {
  char line[96];
  std::snprintf(line, sizeof line, "control request 0x%02x (type 0x%02x): %s", request,
                request_type, how);
  usbcam::camera_note(line);
  trace("%s", line);
}

void sleep_ns(std::int64_t span) {
  // Callers pass differences of two times, which can be zero or negative when the moment has
  // already passed.
  if (span <= 0) return;
  timespec pause{static_cast<time_t>(span / 1000000000), static_cast<long>(span % 1000000000)};
  // When a signal interrupts the sleep, nanosleep() leaves the remaining time in pause, so the
  // loop sleeps just the rest and not the whole span again.
  while (nanosleep(&pause, &pause) != 0) {
  }
}

InResult not_yet(std::int64_t wake_ns) {
  // The status and the count are fillers: handle_events_until() reads just wake_ns while done is
  // false.
  return InResult{false, LIBUSB_TRANSFER_COMPLETED, 0, wake_ns};
}

// A transfer while the camera is pulled out but still listed: it fails at once, or hangs
// until its time-out (or until the device is gone).
InResult leaving_transfer(const InFlight &slot, std::int64_t now, bool head_bulk_in) {
  if (!usbcam::camera_leaving_times_out()) return InResult{true, LIBUSB_TRANSFER_ERROR, 0, 0};
  if (now >= slot.deadline_ns) {
    // The camera is told for the read at the head of the queue alone. Reads waiting behind it were
    // never being served, so their end means nothing to the camera.
    if (head_bulk_in) usbcam::camera_bulk_in_abandoned();
    return InResult{true, LIBUSB_TRANSFER_TIMED_OUT, 0, 0};
  }
  // Looks again at whichever comes first. With the device gone in 3 s and a deadline in 5 s, the
  // next look is in 3 s; with a deadline in 1 s it is then, and the transfer times out.
  const std::int64_t gone = usbcam::camera_leaving_until_ns();
  return not_yet(gone < slot.deadline_ns ? gone : slot.deadline_ns);
}

// A bulk transfer to a camera asleep on the bus: nothing moves until its time-out.
InResult mute_transfer(const InFlight &slot, std::int64_t now, bool head_bulk_in) {
  if (now < slot.deadline_ns) return not_yet(slot.deadline_ns);
  if (head_bulk_in) usbcam::camera_bulk_in_abandoned();
  return InResult{true, LIBUSB_TRANSFER_TIMED_OUT, 0, 0};
}

// --- transfers and events ------------------------------------------------------------------

std::uint16_t setup_field(const unsigned char *setup, int at) {
  // Reads a low-byte-first 16-bit field, so 34 12 gives 0x1234. In a setup packet the value is at
  // 2, the index at 4 and the length at 6. The descriptor calls below use it for their fields too.
  return static_cast<std::uint16_t>(setup[at] | setup[at + 1] << 8);
}

InResult complete(libusb_transfer_status status, int actual) {
  return InResult{true, status, actual, 0};
}

// One look at a transfer in flight. Of several reads on one IN endpoint only the first is
// served; the others wait behind it, as their timeouts allow.
InResult progress(InFlight &slot, std::int64_t now, bool &bulk_in_taken, bool &interrupt_taken) {
  libusb_transfer *transfer = slot.transfer;
  // True for the first bulk IN read in the queue this round. The flag is set before any early
  // return, so a head read that ends now still keeps its place for the round, and the read behind
  // it is served in the next one at the earliest.
  const bool head_bulk_in = transfer->endpoint == usbcam::kBulkIn && !bulk_in_taken;
  if (transfer->endpoint == usbcam::kBulkIn) bulk_in_taken = true;
  // Comes before the checks on the device, so a cancelled transfer is reported as cancelled even
  // if the camera has been unplugged since.
  if (slot.cancelled) {
    if (head_bulk_in) usbcam::camera_bulk_in_abandoned();
    return complete(LIBUSB_TRANSFER_CANCELLED, 0);
  }
  if (!present(transfer->dev_handle)) return complete(LIBUSB_TRANSFER_NO_DEVICE, 0);
  if (usbcam::camera_leaving()) return leaving_transfer(slot, now, head_bulk_in);
  // Applies to bulk transfers alone; control and interrupt transfers to a mute camera carry on to
  // the steps below.
  if (transfer->type == LIBUSB_TRANSFER_TYPE_BULK && usbcam::camera_mute()) {
    return mute_transfer(slot, now, head_bulk_in);
  }
  if (transfer->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
    if (slot.stalls) return complete(LIBUSB_TRANSFER_STALL, 0);
    // Delayed by the script: the request waits for the answer or the deadline, whichever is first.
    // With a delay of 500 ms and a time-out of 100 ms, the look at 100 ms ends it as timed out and
    // the camera never sees the request.
    if (now < slot.answer_ns) {
      if (now >= slot.deadline_ns) return complete(LIBUSB_TRANSFER_TIMED_OUT, 0);
      return not_yet(slot.answer_ns < slot.deadline_ns ? slot.answer_ns : slot.deadline_ns);
    }
    unsigned char *setup = transfer->buffer;
    // The first 8 bytes of the buffer are the setup packet and the data stage follows them.
    // submit() has made sure that those 8 bytes are there. The result counts the data stage alone,
    // as libusb defines actual_length for control transfers.
    int result = control_request(transfer->dev_handle, setup[0], setup[1], setup_field(setup, 2),
                                 setup_field(setup, 4), setup + LIBUSB_CONTROL_SETUP_SIZE,
                                 setup_field(setup, 6));
    if (result >= 0) return complete(LIBUSB_TRANSFER_COMPLETED, result);
    return complete(
        result == LIBUSB_ERROR_NO_DEVICE ? LIBUSB_TRANSFER_NO_DEVICE : LIBUSB_TRANSFER_STALL, 0);
  }
  if (transfer->endpoint == usbcam::kBulkOut) {
    libusb_transfer_status status = usbcam::camera_bulk_out(transfer->buffer, transfer->length);
    return complete(status, status == LIBUSB_TRANSFER_COMPLETED ? transfer->length : 0);
  }
  if (head_bulk_in) {
    return usbcam::camera_bulk_in(transfer->buffer, transfer->length, now, slot.deadline_ns);
  }
  if (transfer->endpoint == usbcam::kInterruptIn && !interrupt_taken) {
    interrupt_taken = true;
    return usbcam::camera_interrupt_in(transfer->buffer, transfer->length, now, slot.deadline_ns);
  }
  // Reached by reads queued behind another on the same endpoint. They do nothing but wait for
  // their own deadline, until a later round finds them at the head.
  if (now >= slot.deadline_ns) return complete(LIBUSB_TRANSFER_TIMED_OUT, 0);
  return InResult{false, LIBUSB_TRANSFER_COMPLETED, 0, slot.deadline_ns};
}

// Sleeps until `wake_ns`, or until the control folder changes.
void wait_until(std::int64_t now, std::int64_t wake_ns) {
  // Goes straight back for another look without sleeping, so that a pending notice is not slept
  // through.
  if (usbcam::camera_notices_unanswered()) {
    usbcam::camera_drain_notices();
    return;
  }
  const int notices = usbcam::camera_notice_fd();
  std::int64_t span = wake_ns - now;
  if (notices < 0 && span > kPollNs) span = kPollNs;
  pollfd watch{notices, POLLIN, 0};
  timespec timeout{static_cast<time_t>(span / 1000000000), static_cast<long>(span % 1000000000)};
  if (ppoll(notices < 0 ? nullptr : &watch, notices < 0 ? 0 : 1,
            wake_ns == kForever ? nullptr : &timeout, nullptr) > 0) {
    usbcam::camera_drain_notices();
  }
}

// Handles events until at least one transfer has completed (its callback called) or
// `until_ns` has passed.
int handle_events_until(libusb_context *context, std::int64_t until_ns) {
  context = context_or_default(context);
  for (;;) {
    const std::int64_t now = usbcam::monotonic_ns();
    std::int64_t wake = until_ns;
    // Transfers are collected first and their callbacks called after the scan, because a callback
    // may submit or cancel transfers and so change the very array being walked.
    libusb_transfer *finished[kMaxInFlight];
    int finished_count = 0;
    bool bulk_in_taken = false;
    bool interrupt_taken = false;
    usbcam::camera_begin_round();
    for (int i = 0; i < context->count;) {
      InFlight &slot = context->in_flight[i];
      InResult result = progress(slot, now, bulk_in_taken, interrupt_taken);
      if (!result.done) {
        // The earliest wake time of all waiting transfers wins, and never lies after until_ns,
        // where wake started.
        if (result.wake_ns < wake) wake = result.wake_ns;
        i++;
        continue;
      }
      // Taken out of the slot before the memmove below, after which slot refers to the next entry
      // in the queue.
      libusb_transfer *transfer = slot.transfer;
      transfer->status = result.status;
      transfer->actual_length = result.actual;
      // With this flag a short transfer counts as failed: 12 bytes into a buffer of 512 end as
      // LIBUSB_TRANSFER_ERROR, with actual_length still 12.
      if (result.status == LIBUSB_TRANSFER_COMPLETED &&
          (transfer->flags & LIBUSB_TRANSFER_SHORT_NOT_OK) != 0 &&
          result.actual < transfer->length) {
        transfer->status = LIBUSB_TRANSFER_ERROR;
      }
      trace("done %p ep 0x%02x status %d actual %d", static_cast<void *>(transfer),
            transfer->endpoint, transfer->status, transfer->actual_length);
      finished[finished_count++] = transfer;
      // Closes the gap and leaves i alone, as the next entry now sits at i. Since the transfer has
      // left the queue before its callback runs, the callback can submit it again without getting
      // LIBUSB_ERROR_BUSY.
      std::memmove(&context->in_flight[i], &context->in_flight[i + 1],
                   sizeof(InFlight) * static_cast<std::size_t>(context->count - i - 1));
      context->count--;
    }
    usbcam::camera_end_round();
    for (int i = 0; i < finished_count; i++) {
      libusb_transfer *transfer = finished[i];
      // Read before the callback, which may itself free the transfer when the flag is not set; the
      // transfer must not be touched after that.
      const bool free_it = (transfer->flags & LIBUSB_TRANSFER_FREE_TRANSFER) != 0;
      if (transfer->callback != nullptr) transfer->callback(transfer);
      if (free_it) libusb_free_transfer(transfer);
    }
    // The deadline is tested after the scan, so a call whose time is already up still gives each
    // transfer one look. A time-out of zero thus works as a poll.
    if (finished_count > 0 || now >= until_ns) return 0;
    wait_until(now, wake);
  }
}

int submit(libusb_transfer *transfer) {
  if (transfer == nullptr || transfer->dev_handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  libusb_context *context = transfer->dev_handle->device->context;
  // A transfer may be in the queue once; the check comes before the one for the device, so a
  // second submission is busy even after an unplug.
  for (int i = 0; i < context->count; i++) {
    if (context->in_flight[i].transfer == transfer) return LIBUSB_ERROR_BUSY;
  }
  if (!present(transfer->dev_handle)) return LIBUSB_ERROR_NO_DEVICE;
  switch (transfer->type) {
    case LIBUSB_TRANSFER_TYPE_CONTROL:
      // A control buffer begins with the 8-byte setup packet. This check lets the script lookup
      // below read buffer[1], and progress() the whole packet.
      if (transfer->length < static_cast<int>(LIBUSB_CONTROL_SETUP_SIZE)) {
        return LIBUSB_ERROR_INVALID_PARAM;
      }
      break;
    case LIBUSB_TRANSFER_TYPE_BULK:
    case LIBUSB_TRANSFER_TYPE_INTERRUPT:
      if (!is_endpoint(transfer->endpoint)) return LIBUSB_ERROR_NOT_FOUND;
      if (transfer->length < 0) return LIBUSB_ERROR_INVALID_PARAM;
      break;
    default:
      return LIBUSB_ERROR_NOT_SUPPORTED;
  }
  if (context->count == kMaxInFlight) return LIBUSB_ERROR_NO_MEM;
  trace("submit %p ep 0x%02x type %u length %d timeout %u", static_cast<void *>(transfer),
        transfer->endpoint, transfer->type, transfer->length, transfer->timeout);
  const std::int64_t now = usbcam::monotonic_ns();
  std::int64_t delay = 0;
  if (transfer->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
    // The script is read once, at submission; changing the file later does not affect a request
    // already in flight. Byte 1 of the setup packet is the request number.
    delay = control_script(transfer->buffer[1]);
    if (delay != 0) {
      note_control(delay == kStalls ? "stalled" : "delayed", transfer->buffer[0],
                   transfer->buffer[1]);
    }
  }
  // Appended at the end to keep the order of submission. An unscripted request gets an answer time
  // of now, so the first round of event handling can answer it.
  context->in_flight[context->count++] = InFlight{
      transfer,
      transfer->timeout == 0 ? kForever
                             : now + static_cast<std::int64_t>(transfer->timeout) * 1000000,
      false, delay == kStalls ? now : now + delay, delay == kStalls};
  return 0;
}

void note_done(libusb_transfer *transfer) {
  *static_cast<bool *>(transfer->user_data) = true;
}

int error_of(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
      return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
      return LIBUSB_ERROR_OVERFLOW;
    // Covers LIBUSB_TRANSFER_ERROR and LIBUSB_TRANSFER_CANCELLED, which have no closer match among
    // the results of a synchronous call.
    default:
      return LIBUSB_ERROR_IO;
  }
}

// A synchronous transfer: submitted like any other, then events are handled until it is
// done (other transfers in flight complete meanwhile, their callbacks called).
int transfer_and_wait(libusb_device_handle *handle, unsigned char endpoint, unsigned char type,
                      unsigned char *data, int length, int *transferred, unsigned timeout) {
  // Lives on the stack while the queue points at it, so the function must not return between a
  // successful submit() and the callback. Its flags stay 0, which keeps the event loop from trying
  // to free it.
  libusb_transfer transfer;
  std::memset(&transfer, 0, sizeof transfer);
  bool finished = false;
  transfer.dev_handle = handle;
  transfer.endpoint = endpoint;
  transfer.type = type;
  transfer.timeout = timeout;
  transfer.buffer = data;
  transfer.length = length;
  transfer.callback = note_done;
  transfer.user_data = &finished;
  int submitted = submit(&transfer);
  if (submitted != 0) return submitted;
  while (!finished) handle_events_until(handle->device->context, kForever);
  // Filled in on failure too, so a caller can see how much came before a time-out. When submit()
  // refuses the transfer it is left untouched.
  if (transferred != nullptr) *transferred = transfer.actual_length;
  return error_of(transfer.status);
}

}  // namespace

// --- the library's calls -----------------------------------------------------------------

int libusb_init(libusb_context **context) {
  // A null pointer asks for the default context, which needs no set-up.
  if (context != nullptr) {
    *context = static_cast<libusb_context *>(std::calloc(1, sizeof(libusb_context)));
    if (*context == nullptr) return LIBUSB_ERROR_NO_MEM;
  }
  return 0;
}

void libusb_exit(libusb_context *context) {
  if (context != nullptr && context != &default_context) std::free(context);
}

ssize_t libusb_get_device_list(libusb_context *context, libusb_device ***list) {
  *list = static_cast<libusb_device **>(std::calloc(2, sizeof(libusb_device *)));
  // There is room for one device and the null entry that ends the list. An empty bus still gives
  // an allocated list, with a count of 0, that the caller has to free.
  if (*list == nullptr) return LIBUSB_ERROR_NO_MEM;
  if (!usbcam::camera_plugged()) return 0;
  auto *device = static_cast<libusb_device *>(std::calloc(1, sizeof(libusb_device)));
  if (device == nullptr) return 0;
  device->context = context_or_default(context);
  device->references = 1;
  device->generation = usbcam::camera_generation();
  device->address = usbcam::camera_address();
  (*list)[0] = device;
  return 1;
}

void libusb_free_device_list(libusb_device **list, int unref_devices) {
  if (list == nullptr) return;
  // With unref_devices 0 just the array is freed and the devices keep the list's reference.
  for (libusb_device **device = list; unref_devices && *device != nullptr; device++) {
    unref(*device);
  }
  std::free(list);
}

int libusb_get_device_descriptor(libusb_device *, libusb_device_descriptor *descriptor) {
  // Taken apart from the same bytes a GET_DESCRIPTOR request returns, so the parsed and the raw
  // descriptor cannot disagree.
  unsigned char bytes[LIBUSB_DT_DEVICE_SIZE];
  device_descriptor_bytes(bytes);
  descriptor->bLength = bytes[0];
  descriptor->bDescriptorType = bytes[1];
  descriptor->bcdUSB = setup_field(bytes, 2);
  descriptor->bDeviceClass = bytes[4];
  descriptor->bDeviceSubClass = bytes[5];
  descriptor->bDeviceProtocol = bytes[6];
  descriptor->bMaxPacketSize0 = bytes[7];
  descriptor->idVendor = setup_field(bytes, 8);
  descriptor->idProduct = setup_field(bytes, 10);
  descriptor->bcdDevice = setup_field(bytes, 12);
  descriptor->iManufacturer = bytes[14];
  descriptor->iProduct = bytes[15];
  descriptor->iSerialNumber = bytes[16];
  descriptor->bNumConfigurations = bytes[17];
  return 0;
}

int libusb_get_config_descriptor(libusb_device *, std::uint8_t index,
                                 libusb_config_descriptor **config) {
  if (index != 0) return LIBUSB_ERROR_NOT_FOUND;
  // One block, freed whole by libusb_free_config_descriptor.
  struct Block {
    // Has to stay the first member: the caller gets a pointer to it, and
    // libusb_free_config_descriptor() passes that pointer to free(), which works because it is
    // also the address of the block.
    libusb_config_descriptor config;
    libusb_interface interface;
    libusb_interface_descriptor setting;
    libusb_endpoint_descriptor endpoints[kEndpointCount];
  };
  auto *block = static_cast<Block *>(std::calloc(1, sizeof(Block)));
  if (block == nullptr) return LIBUSB_ERROR_NO_MEM;
  unsigned char bytes[kConfigTotalLength];
  config_descriptor_bytes(bytes);
  libusb_config_descriptor &c = block->config;
  c.bLength = bytes[0];
  c.bDescriptorType = bytes[1];
  c.wTotalLength = setup_field(bytes, 2);
  c.bNumInterfaces = bytes[4];
  c.bConfigurationValue = bytes[5];
  c.iConfiguration = bytes[6];
  c.bmAttributes = bytes[7];
  c.MaxPower = bytes[8];
  c.interface = &block->interface;
  block->interface.altsetting = &block->setting;
  block->interface.num_altsetting = 1;
  const unsigned char *s = bytes + LIBUSB_DT_CONFIG_SIZE;
  libusb_interface_descriptor &setting = block->setting;
  setting.bLength = s[0];
  setting.bDescriptorType = s[1];
  setting.bInterfaceNumber = s[2];
  setting.bAlternateSetting = s[3];
  setting.bNumEndpoints = s[4];
  setting.bInterfaceClass = s[5];
  setting.bInterfaceSubClass = s[6];
  setting.bInterfaceProtocol = s[7];
  setting.iInterface = s[8];
  setting.endpoint = block->endpoints;
  // Runs zero times in charging mode, when the descriptor says 0 endpoints and the buffer holds
  // nothing valid past its first 18 bytes.
  for (int i = 0; i < setting.bNumEndpoints; i++) {
    const unsigned char *e = s + LIBUSB_DT_INTERFACE_SIZE + i * LIBUSB_DT_ENDPOINT_SIZE;
    libusb_endpoint_descriptor &endpoint = block->endpoints[i];
    endpoint.bLength = e[0];
    endpoint.bDescriptorType = e[1];
    endpoint.bEndpointAddress = e[2];
    endpoint.bmAttributes = e[3];
    endpoint.wMaxPacketSize = setup_field(e, 4);
    endpoint.bInterval = e[6];
  }
  *config = &block->config;
  return 0;
}

void libusb_free_config_descriptor(libusb_config_descriptor *config) {
  std::free(config);
}

std::uint8_t libusb_get_bus_number(libusb_device *) {
  return usbcam::kBusNumber;
}

std::uint8_t libusb_get_device_address(libusb_device *device) {
  return device->address;
}

int libusb_get_max_packet_size(libusb_device *, unsigned char endpoint) {
  for (const EndpointShape &shape : kEndpoints) {
    if (shape.address == endpoint) return shape.packet_size;
  }
  return LIBUSB_ERROR_NOT_FOUND;
}

int libusb_open(libusb_device *device, libusb_device_handle **handle) {
  if (!present(device)) return LIBUSB_ERROR_NO_DEVICE;
  auto *opened = static_cast<libusb_device_handle *>(std::calloc(1, sizeof(libusb_device_handle)));
  if (opened == nullptr) return LIBUSB_ERROR_NO_MEM;
  opened->device = device;
  opened->configuration = kConfigurationValue;
  // Taken for the handle and given back in libusb_close().
  device->references++;
  *handle = opened;
  return 0;
}

void libusb_close(libusb_device_handle *handle) {
  if (handle == nullptr) return;
  unref(handle->device);
  std::free(handle);
}

int libusb_set_configuration(libusb_device_handle *handle, int configuration) {
  if (!present(handle)) return LIBUSB_ERROR_NO_DEVICE;
  if (configuration != kConfigurationValue && configuration != -1) return LIBUSB_ERROR_NOT_FOUND;
  // Changing the configuration under a claimed interface is refused, while setting the current one
  // again is allowed. -1 never equals the stored value, so it is refused as well while the
  // interface is claimed.
  if (handle->claimed && configuration != handle->configuration) return LIBUSB_ERROR_BUSY;
  handle->configuration = configuration == -1 ? 0 : configuration;
  return 0;
}

int libusb_claim_interface(libusb_device_handle *handle, int interface_number) {
  if (!present(handle)) return LIBUSB_ERROR_NO_DEVICE;
  if (interface_number != usbcam::kInterfaceNumber) return LIBUSB_ERROR_NOT_FOUND;
  handle->claimed = true;
  return 0;
}

int libusb_release_interface(libusb_device_handle *handle, int interface_number) {
  if (!present(handle)) return LIBUSB_ERROR_NO_DEVICE;
  // Releasing an interface that this handle has not claimed, or has already released, is
  // LIBUSB_ERROR_NOT_FOUND.
  if (interface_number != usbcam::kInterfaceNumber || !handle->claimed) {
    return LIBUSB_ERROR_NOT_FOUND;
  }
  handle->claimed = false;
  return 0;
}

int libusb_set_interface_alt_setting(libusb_device_handle *handle, int interface_number,
                                     int alternate_setting) {
  if (!present(handle)) return LIBUSB_ERROR_NO_DEVICE;
  if (interface_number != usbcam::kInterfaceNumber || !handle->claimed || alternate_setting != 0) {
    return LIBUSB_ERROR_NOT_FOUND;
  }
  return 0;
}

int libusb_clear_halt(libusb_device_handle *handle, unsigned char endpoint) {
  if (!present(handle)) return LIBUSB_ERROR_NO_DEVICE;
  if (!is_endpoint(endpoint)) return LIBUSB_ERROR_NOT_FOUND;
  trace("clear halt 0x%02x", endpoint);
  usbcam::camera_clear_halt(endpoint);
  return 0;
}

int libusb_reset_device(libusb_device_handle *handle) {
  // Not LIBUSB_ERROR_NO_DEVICE as elsewhere: libusb documents NOT_FOUND as the result of a reset
  // when the device is gone.
  if (!present(handle)) return LIBUSB_ERROR_NOT_FOUND;
  trace("reset");
  usbcam::camera_reset();
  return 0;
}

// No kernel driver claims a still image interface here.
int libusb_kernel_driver_active(libusb_device_handle *handle, int interface_number) {
  if (!present(handle)) return LIBUSB_ERROR_NO_DEVICE;
  return interface_number == usbcam::kInterfaceNumber ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

int libusb_detach_kernel_driver(libusb_device_handle *handle, int interface_number) {
  if (!present(handle)) return LIBUSB_ERROR_NO_DEVICE;
  return interface_number == usbcam::kInterfaceNumber ? LIBUSB_ERROR_NOT_FOUND
                                                      : LIBUSB_ERROR_INVALID_PARAM;
}

int libusb_attach_kernel_driver(libusb_device_handle *handle, int interface_number) {
  if (!present(handle)) return LIBUSB_ERROR_NO_DEVICE;
  return interface_number == usbcam::kInterfaceNumber ? LIBUSB_ERROR_NOT_FOUND
                                                      : LIBUSB_ERROR_INVALID_PARAM;
}

int libusb_control_transfer(libusb_device_handle *handle, std::uint8_t request_type,
                            std::uint8_t request, std::uint16_t value, std::uint16_t index,
                            unsigned char *data, std::uint16_t length, unsigned int timeout) {
  trace("control 0x%02x 0x%02x value 0x%04x index 0x%04x length %u timeout %u", request_type,
        request, value, index, length, timeout);
  // The request is answered on the spot and not queued, unlike libusb_bulk_transfer(): while this
  // call sleeps, no transfer in flight moves on and no callback is called.
  if (!present(handle)) return LIBUSB_ERROR_NO_DEVICE;
  const std::int64_t timeout_ns =
      timeout == 0 ? kForever : static_cast<std::int64_t>(timeout) * 1000000;
  if (usbcam::camera_leaving()) {
    if (!usbcam::camera_leaving_times_out()) return LIBUSB_ERROR_IO;
    const std::int64_t now = usbcam::monotonic_ns();
    // The time until the pulled-out device is gone decides the result. With 200 ms left and a
    // time-out of 500 ms, the call sleeps 200 ms and reports no device; with a time-out of 100 ms
    // it sleeps 100 ms and reports the time-out.
    const std::int64_t gone = usbcam::camera_leaving_until_ns() - now;
    sleep_ns(gone < timeout_ns ? gone : timeout_ns);
    return gone < timeout_ns ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_TIMEOUT;
  }
  const std::int64_t delay = control_script(request);
  if (delay == kStalls) {
    note_control("stalled", request_type, request);
    return LIBUSB_ERROR_PIPE;
  }
  if (delay > 0) {
    // A delay equal to the time-out still counts as answered; it has to be longer to time out.
    note_control(delay > timeout_ns ? "timed out" : "delayed", request_type, request);
    sleep_ns(delay < timeout_ns ? delay : timeout_ns);
    if (delay > timeout_ns) return LIBUSB_ERROR_TIMEOUT;
  }
  // Checks again that the camera is present, as it may have been unplugged during the sleep above.
  return control_request(handle, request_type, request, value, index, data, length);
}

int libusb_bulk_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data,
                         int length, int *transferred, unsigned int timeout) {
  return transfer_and_wait(handle, endpoint, LIBUSB_TRANSFER_TYPE_BULK, data, length, transferred,
                           timeout);
}

libusb_transfer *libusb_alloc_transfer(int iso_packets) {
  if (iso_packets < 0) return nullptr;
  // Zeroed memory, so the flags start clear and nothing is freed automatically unless the caller
  // asks for it. The packet descriptors lie directly behind the transfer, in the same block.
  return static_cast<libusb_transfer *>(
      std::calloc(1, sizeof(libusb_transfer) + static_cast<std::size_t>(iso_packets) *
                                                   sizeof(libusb_iso_packet_descriptor)));
}

void libusb_free_transfer(libusb_transfer *transfer) {
  if (transfer == nullptr) return;
  // The buffer must come from malloc() if this flag is set, since it goes to free(). It is freed
  // first because its address is stored in the transfer.
  if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) != 0) std::free(transfer->buffer);
  std::free(transfer);
}

int libusb_submit_transfer(libusb_transfer *transfer) {
  return submit(transfer);
}

// The transfer ends as cancelled in a later round of event handling, not here.
int libusb_cancel_transfer(libusb_transfer *transfer) {
  if (transfer == nullptr || transfer->dev_handle == nullptr) return LIBUSB_ERROR_NOT_FOUND;
  // Reached through the handle, so the handle must still be open when a transfer is cancelled.
  libusb_context *context = transfer->dev_handle->device->context;
  for (int i = 0; i < context->count; i++) {
    InFlight &slot = context->in_flight[i];
    if (slot.transfer != transfer) continue;
    // A second cancel finds nothing left to do, though the transfer stays in the queue until the
    // next round.
    if (slot.cancelled) return LIBUSB_ERROR_NOT_FOUND;
    slot.cancelled = true;
    trace("cancel %p", static_cast<void *>(transfer));
    return 0;
  }
  return LIBUSB_ERROR_NOT_FOUND;
}

int libusb_handle_events_timeout(libusb_context *context, timeval *tv) {
  // A null tv counts as zero and makes the call a single look without waiting; 1 s and 500000 us
  // become 1500000000 ns.
  std::int64_t span = tv == nullptr ? 0
                                    : static_cast<std::int64_t>(tv->tv_sec) * 1000000000 +
                                          static_cast<std::int64_t>(tv->tv_usec) * 1000;
  trace("handle events, %lld ns", static_cast<long long>(span));
  return handle_events_until(context, usbcam::monotonic_ns() + span);
}

int libusb_handle_events(libusb_context *context) {
  trace("handle events");
  return handle_events_until(context, usbcam::monotonic_ns() + kHandleEventsBlockNs);
}
