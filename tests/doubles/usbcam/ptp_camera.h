// The camera behind the USB stand-in's endpoints: a still-image-class device that answers
// PTP over its bulk pipes and reports events on its interrupt pipe, scripted through the
// control folder /usbcam of the device root (see ptp_camera.cpp).
#pragma once

#include <libusb.h>

#include <cstdint>

namespace usbcam {

// What the device looks like on the bus. The vendor and product are pid.codes' test pair,
// which no camera driver names, so the library takes the camera by its interface class.
constexpr std::uint16_t kVendorId = 0x1209;
constexpr std::uint16_t kProductId = 0x0001;
constexpr std::uint8_t kBusNumber = 1;
constexpr std::uint8_t kDeviceAddress = 5;
constexpr std::uint8_t kInterfaceNumber = 0;
constexpr unsigned char kBulkIn = 0x81;
constexpr unsigned char kBulkOut = 0x02;
constexpr unsigned char kInterruptIn = 0x83;
constexpr int kBulkPacketSize = 512;  // high speed
constexpr int kInterruptPacketSize = 64;
constexpr char kManufacturer[] = "Box Test Optics";
constexpr char kModel[] = "PTP Test Camera";
constexpr char kDeviceVersion[] = "1.0";
constexpr char kSerialNumber[] = "0000000001";

constexpr std::int64_t kForever = INT64_MAX;

std::int64_t monotonic_ns();

// The outcome of one read on an IN endpoint: finished with a status and a byte count, or not
// yet, in which case the caller asks again at wake_ns at the latest (or when the control
// folder changes).
struct InResult {
  bool done;
  libusb_transfer_status status;
  int actual;
  std::int64_t wake_ns;
};

// False while the camera is unplugged. Each unplug ends the device as the host knew it:
// generation() changes, and whatever was listed or opened before stays gone.
bool camera_plugged();
unsigned camera_generation();

// The bus side of plugging and sleeping (see "sleep" and "unplug_as" in ptp_camera.cpp).
// Each new enumeration (a replug, a wake from sleep off the bus, the end of charging) gives
// the camera the next bus address.
std::uint8_t camera_address();
// Pulled out but still listed: every transfer fails (a transfer error) or, when
// camera_leaving_times_out(), hangs until its time-out, until camera_leaving_until_ns().
bool camera_leaving();
bool camera_leaving_times_out();
std::int64_t camera_leaving_until_ns();
// Asleep on the bus: every bulk transfer times out.
bool camera_mute();
// Woken in charging mode: on the bus without its still image interface.
bool camera_charging();
// Appends a line to the camera's log.
void camera_note(const char *text);

// Readable when the control folder changes (a queued event, an unplug); -1 when there is no
// such notice and the caller has to poll.
int camera_notice_fd();
void camera_drain_notices();
// Notices that came while the camera looked at its control folder between two waits: the
// next wait ends at once, as the notices would have ended it.
bool camera_notices_unanswered();
// One look by the host at all its transfers in flight: the control folder is looked at once
// at its start instead of at every question about the bus during it.
void camera_begin_round();
void camera_end_round();

// Bulk and interrupt pipes. A read is asked again until it is done; `deadline_ns` is its
// timeout (kForever for none). A read that was not finished and is given up (cancelled,
// timed out by the host) is reported with camera_bulk_in_abandoned().
InResult camera_bulk_in(unsigned char *buffer, int length, std::int64_t now_ns,
                        std::int64_t deadline_ns);
void camera_bulk_in_abandoned();
InResult camera_interrupt_in(unsigned char *buffer, int length, std::int64_t now_ns,
                             std::int64_t deadline_ns);
libusb_transfer_status camera_bulk_out(const unsigned char *data, int length);

bool camera_halted(unsigned char endpoint);
void camera_clear_halt(unsigned char endpoint);
void camera_reset();

// A class request of the still image interface; returns the bytes of the data stage or
// LIBUSB_ERROR_PIPE (the request is stalled).
int camera_class_request(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                         std::uint16_t index, unsigned char *data, std::uint16_t length);

}  // namespace usbcam
