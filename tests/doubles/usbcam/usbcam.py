"""Scripting the USB camera (libusb-1.0.so.0 of this folder, a PTP camera behind a libusb
stand-in) inside a device root.

The stand-in is bound over the root's own libusb-1.0.so.0 in the root's mount namespace, so
libgphoto2's USB port driver and its PTP camera driver find the camera on the bus with no
settings at all: a program starts with no extra environment (`UsbCamera.env` is empty). The
camera is scripted through its control folder /usbcam (see ptp_camera.cpp); the card is
/usbcam/store.
"""

import collections
import os
import re

CONTROL = "/usbcam"
STORE = f"{CONTROL}/store"
LIBRARY = "libusb-1.0.so.0"
STAND_IN = f"/usbcam-lib/{LIBRARY}"
# libgphoto2 names the one storage of a PTP camera by its id.
STORAGE_FOLDER = "/store_00010001"
USB2_HIGH_SPEED = 35_000_000  # bytes per second, the stand-in's cap unless told otherwise
LOG_LINE = re.compile(r"^\[tid (\d+)\] 0x[0-9a-f]{4} (\S+)((?: 0x[0-9a-f]{8})*) -> 0x[0-9a-f]{4} (\S+)"
                      r"(?:, data (\d+) bytes(?: of (.+))?)?$")
Operation = collections.namedtuple("Operation", "tid name params response data_bytes object")


class UsbCamera:
    env = {}

    def __init__(self, device, attached=True):
        self.device = device
        self._queued = 0
        library = device.build_dir / "tests" / "doubles" / "usbcam" / LIBRARY
        device.install_file(library, STAND_IN, mode=0o644)
        target = f"/usr/lib/{device.multiarch}/{LIBRARY}"
        device.sh(f"/usr/bin/mount --bind {STAND_IN} {target}")
        for folder in ("store", "events", "cut", "unplug", "short"):
            device.path(f"{CONTROL}/{folder}").mkdir(parents=True, exist_ok=True)
        if not attached:
            self.unplug()

    # --- the card ------------------------------------------------------------------------
    def put(self, path, content, taken=None):
        """Stores a file on the card (path below the store, e.g. DCIM/100CANON/A.JPG) whole,
        as a camera finishes a file before it reports it, dated `taken` (Unix seconds) when
        given: the camera's object dates are the file's modification time. Returns the
        content as bytes."""
        data = content.encode() if isinstance(content, str) else content
        target = self.device.path(f"{STORE}/{path}")
        target.parent.mkdir(parents=True, exist_ok=True)
        self.device.write_atomic(f"{STORE}/{path}", data)
        if taken is not None:
            os.utime(target, (taken, taken))
        return data

    def card_files(self):
        root = self.device.path(STORE)
        found = []
        for directory, folders, files in os.walk(root):
            folders[:] = [f for f in folders if not f.startswith(".")]
            found += [os.path.relpath(os.path.join(directory, name), root) for name in files
                      if not name.startswith(".")]
        return sorted(found)

    # --- events, sent in the order queued --------------------------------------------------
    def queue(self, *fields):
        self._queued += 1
        line = " ".join(str(f) for f in fields) + "\n"
        self.device.write_atomic(f"{CONTROL}/events/{self._queued:06d}", line)

    def object_added(self, path):
        self.queue("object_added", path)

    def capture_complete(self):
        self.queue("capture_complete")

    def event(self, code, *params):
        self.queue("event", hex(code), *(hex(p) for p in params))

    def back_to_back(self, *events):
        """Several events (each a tuple of fields) sent one right after the other."""
        self._queued += 1
        lines = "".join(" ".join(str(f) for f in fields) + "\n" for fields in events)
        self.device.write_atomic(f"{CONTROL}/events/{self._queued:06d}", lines)

    def object_added_gone(self, path):
        """ObjectAdded for `path`, which leaves the card as the event goes out."""
        self.queue("object_added_gone", path)

    def store_removed(self):
        self.queue("store_removed")

    def store_added(self, storage_id):
        self.queue("store_added", hex(storage_id))

    def shoot(self, path, content):
        """The shutter: a new file on the card and its "object added" event."""
        data = self.put(path, content)
        self.object_added(path)
        return data

    def pending(self):
        return sorted(n for n in os.listdir(self.device.path(f"{CONTROL}/events"))
                      if not n.startswith("."))

    # --- faults and behaviour -----------------------------------------------------------------
    def cut(self, name, after_bytes):
        """Every transfer of the file `name` stalls after that many of its bytes."""
        self.device.write(f"{CONTROL}/cut/{name}", f"{after_bytes}\n")

    def uncut(self, name):
        """Transfers of `name` work again."""
        for kind in ("cut", "short"):
            if self.device.exists(f"{CONTROL}/{kind}/{name}"):
                os.unlink(self.device.path(f"{CONTROL}/{kind}/{name}"))

    def unplug_during(self, name, after_bytes):
        """The camera is pulled out after that many bytes of the next transfer of `name`."""
        self.device.write(f"{CONTROL}/unplug/{name}", f"{after_bytes}\n")

    def unplug(self):
        self.device.write(f"{CONTROL}/unplugged", "")

    def plugged(self):
        return not self.device.exists(f"{CONTROL}/unplugged")

    def plug_in(self):
        """A camera plugged in anew has no events pending and no session open."""
        for stale in self.pending():
            os.unlink(self.device.path(f"{CONTROL}/events/{stale}"))
        if self.device.exists(f"{CONTROL}/unplugged"):
            os.unlink(self.device.path(f"{CONTROL}/unplugged"))

    def slow(self, milliseconds):
        """Every phase the camera sends waits this long first (0: answers at once)."""
        self.device.write(f"{CONTROL}/slow", f"{milliseconds}\n")

    def serial(self, number):
        """The camera gives this serial number from now on: another camera of its model."""
        self.device.write(f"{CONTROL}/serial", f"{number}\n")

    def rate(self, bytes_per_second):
        """Caps the bulk-in pipe (0: no cap); the cap is USB2_HIGH_SPEED otherwise."""
        self.device.write(f"{CONTROL}/rate", f"{bytes_per_second}\n")

    def busy(self, times, *operations):
        """After its ObjectAdded an object is answered DeviceBusy that many times by each of
        GetObjectInfo, GetObject, GetPartialObject (or the operations named); times
        "forever": never served."""
        self.device.write(f"{CONTROL}/busy", " ".join([str(times), *operations]) + "\n")

    def short_packet(self, name, after_bytes, end=False):
        """A data phase of `name` sends a short packet after that many bytes of the file; with
        `end` the phase stops there, short of the length its header gives."""
        self.device.write(f"{CONTROL}/short/{name}", f"{after_bytes}{' end' if end else ''}\n")

    def header_apart(self, *kinds):
        """The 12-byte header of these containers ("data", "response") in a packet of its own."""
        self.device.write(f"{CONTROL}/header_apart", " ".join(kinds) + "\n")

    def omit_zero_length_packet(self):
        self.device.write(f"{CONTROL}/zlp", "omit\n")

    def storm(self, per_second, seconds):
        """DevicePropChanged at that rate for that many seconds of the host's clock."""
        self.device.write_atomic(f"{CONTROL}/storm", f"{per_second} {seconds}\n")

    # --- the bus: sleep, a pull as a bus reports it, control requests ------------------------
    def sleep_after(self, seconds, how, charging_seconds=None):
        """After that many idle seconds (no command, no event) the camera falls asleep: "off"
        (off the bus), "mute" (on the bus, every bulk transfer times out) or "charge" (off the
        bus, and woken first in charging mode, without its still image interface, for
        `charging_seconds` or until woken again)."""
        extra = "" if charging_seconds is None else f" {charging_seconds}"
        self.device.write(f"{CONTROL}/sleep", f"{seconds} {how}{extra}\n")

    def stay_awake(self):
        if self.device.exists(f"{CONTROL}/sleep"):
            os.unlink(self.device.path(f"{CONTROL}/sleep"))

    def asleep(self):
        """How the camera sleeps now ("off", "mute", "charge", "charging ..."), or None."""
        path = f"{CONTROL}/asleep"
        return self.device.read(path).split()[0] if self.device.exists(path) else None

    def wake(self):
        self.device.write(f"{CONTROL}/wake", "")

    def unplug_as(self, kind, listed_ms):
        """At every unplug the camera stays listed for `listed_ms`, its transfers failing
        ("error") or hanging until their time-out ("timeout"), and is gone after that."""
        self.device.write(f"{CONTROL}/unplug_as", f"{kind} {listed_ms}\n")

    def end_listing(self):
        """No more unplug_as: a camera being pulled out is gone at once, from now on."""
        if self.device.exists(f"{CONTROL}/unplug_as"):
            os.unlink(self.device.path(f"{CONTROL}/unplug_as"))

    def control(self, request, how):
        """Control request number `request` (or "any") stalls ("stall") or answers after
        `how` milliseconds."""
        name = request if request == "any" else f"0x{request:02x}"
        self.device.path(f"{CONTROL}/control").mkdir(exist_ok=True)
        self.device.write(f"{CONTROL}/control/{name}", f"{how}\n")

    def address(self):
        """The camera's bus address now (5 until it is enumerated anew)."""
        path = f"{CONTROL}/bus"
        return int(self.device.read(path).split()[1]) if self.device.exists(path) else 5

    # --- what the camera saw -------------------------------------------------------------------
    def log(self):
        path = f"{CONTROL}/log"
        return self.device.read(path) if self.device.exists(path) else ""

    def operations(self):
        """Every operation the camera received, in order: its transaction id, name and
        parameters, the name of the response, and the data phase's size and object (None
        when there was none)."""
        found = []
        for line in self.log().splitlines():
            match = LOG_LINE.match(line)
            if match:
                tid, name, params, response, data_bytes, item = match.groups()
                found.append(Operation(int(tid), name, [int(p, 16) for p in params.split()],
                                       response, None if data_bytes is None else int(data_bytes),
                                       item))
        return found


# Misbehaviours that last for a whole run, by name, for the simulator and the benchmarks: each
# scripts the camera (a UsbCamera) through its control folder.
TROUBLES = {
    "busy-once": lambda usb: usb.busy(1, "GetObject", "GetPartialObject"),
    "busy-for-good": lambda usb: usb.busy("forever", "GetObject", "GetPartialObject"),
    "busy-object-info": lambda usb: usb.busy(1, "GetObjectInfo"),
    "data-header-apart": lambda usb: usb.header_apart("data"),
    "response-header-apart": lambda usb: usb.header_apart("response"),
    "no-zero-length-packet": lambda usb: usb.omit_zero_length_packet(),
    "property-storm": lambda usb: usb.storm(50, 3600),
}
