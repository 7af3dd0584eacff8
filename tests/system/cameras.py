"""The two camera doubles behind one small interface, so that a test of cam_pull runs against
both:

  vcam  a libgphoto2 camera driver of our own (tests/doubles/vcam): it replaces the library's
        whole camera side, and a program finds it through CAMLIBS;
  ptp   a PTP camera behind a stand-in for libusb (tests/doubles/usbcam): the library's own
        USB port driver and PTP camera driver reach it, as they reach a real camera, with no
        settings at all.

Where the two really differ, the attributes say how: the folder the library reports a
picture in, the summary, the library's error texts."""

import os
import sys
from pathlib import Path

DOUBLES = Path(__file__).resolve().parents[1] / "doubles"
sys.path.insert(0, str(DOUBLES / "vcam"))
sys.path.insert(0, str(DOUBLES / "usbcam"))
from usbcam import STORAGE_FOLDER, STORE, UsbCamera  # noqa: E402
from vcam import VirtualCamera  # noqa: E402

CARD_FOLDER = "DCIM/100CANON"
GP_ERROR_IO = -7


class Camera:
    """What a test does with either camera (put, announce, cut, uncut, unplug_during, unplug,
    plug_in, and what the camera saw: downloads, deletions, card_files)."""

    def shoot(self, name, content, folder=CARD_FOLDER, taken=None):
        """A new picture on the card and its event; returns its content as bytes."""
        data = self.put(name, content, folder, taken)
        self.announce(name, folder)
        return data

    def anchored(self, name=None, folder=CARD_FOLDER, what="camera"):
        """cam_pull's log line when it anchors on a camera (or card) new to it: at the picture
        `name`, the newest on the card, or on a card without pictures."""
        if name is None:
            return f"catch-up: {what} new to the box, anchored on a card without pictures\n"
        return f"catch-up: {what} new to the box, anchored at {self.reported(folder)}/{name}\n"


class VcamCamera(Camera):
    name = "vcam"
    folder = f"/{CARD_FOLDER}"
    summary_start = "Manufacturer: vcam\nModel: Virtual Camera\n"
    # The library's error texts (through cam_pull's error callback) at a download cut short,
    # at an unplug during a download and at an unplug while waiting. The driver reports what
    # the test scripts; its failing wait reports nothing.
    cut_errors = ["link went down"]
    unplug_errors = ["camera gone"]
    idle_unplug_errors = []

    def __init__(self, device, attached=True):
        self.device = device
        self.vcam = VirtualCamera(device, attached=attached)
        self.env = VirtualCamera.env
        self._unplug_after = set()

    def put(self, name, content, folder=CARD_FOLDER, taken=None):
        return self.vcam.put(f"/{folder}", name, content, taken)

    @staticmethod
    def reported(folder=CARD_FOLDER):
        """The folder as the library reports it."""
        return f"/{folder}"

    def announce(self, name, folder=CARD_FOLDER):
        self.vcam.file_added(f"/{folder}", name)
        if name in self._unplug_after:
            self._unplug_after.discard(name)
            self.unplug()

    def cut(self, name, after_bytes):
        self.vcam.cut(name, after_bytes, GP_ERROR_IO, self.cut_errors[0])

    def uncut(self, name):
        self.vcam.uncut(name)

    def become_another_camera(self):
        """The camera gives another serial number: another camera of the same model."""
        self.vcam.summary("Manufacturer: vcam\nModel: Virtual Camera\nSerial Number: 2\n")

    def unplug_during(self, name, after_bytes):
        """The next shot of `name` is cut after that many bytes and the camera pulled out;
        a later download of it works."""
        self.vcam.cut(name, after_bytes, GP_ERROR_IO, self.unplug_errors[0], once=True)
        self._unplug_after.add(name)

    def unplug(self):
        """As a pulled cable: the next wait fails and detection finds no camera."""
        mtab = self.device.path("/etc/mtab")
        if mtab.exists():
            mtab.unlink()
        self.vcam.fail_wait(GP_ERROR_IO)

    def plug_in(self):
        for stale in self.vcam.pending():
            os.unlink(self.device.path(f"{self.vcam.control}/events/{stale}"))
        self.vcam.attach()

    def downloads(self):
        """The name of every file the camera was asked for, once per download, in order."""
        return [record[2] for record in self.vcam.records() if record[0] == "get"]

    def deletions(self):
        return [record for record in self.vcam.records() if record[0] != "get"]

    def card_files(self):
        return [path.lstrip("/") for path in self.vcam.card_files()]

    @staticmethod
    def card_file(reported):
        """Where in the device root the file lies that the library reported as `reported`."""
        return f"/card{reported}"

    def card_path(self, name, folder=CARD_FOLDER):
        return f"{self.vcam.card}/{folder}/{name}"


class PtpCamera(Camera):
    name = "ptp"
    folder = f"{STORAGE_FOLDER}/{CARD_FOLDER}"
    summary_start = "Manufacturer: Box Test Optics\nModel: PTP Test Camera\n"
    cut_errors = ["PTP I/O Error"]
    unplug_errors = ["PTP I/O Error", "PTP No Device"]
    idle_unplug_errors = ["PTP No Device"]

    def __init__(self, device, attached=True):
        self.device = device
        self.usb = UsbCamera(device, attached=attached)
        self.env = UsbCamera.env

    def put(self, name, content, folder=CARD_FOLDER, taken=None):
        return self.usb.put(f"{folder}/{name}", content, taken)

    @staticmethod
    def reported(folder=CARD_FOLDER):
        return f"{STORAGE_FOLDER}/{folder}"

    def announce(self, name, folder=CARD_FOLDER):
        self.usb.object_added(f"{folder}/{name}")

    def cut(self, name, after_bytes):
        self.usb.cut(name, after_bytes)

    def uncut(self, name):
        self.usb.uncut(name)

    def become_another_camera(self):
        self.usb.serial("0000000002")

    def unplug_during(self, name, after_bytes):
        self.usb.unplug_during(name, after_bytes)

    def unplug(self):
        self.usb.unplug()

    def plug_in(self):
        self.usb.plug_in()

    def downloads(self):
        """The name of every file the camera was asked for, once per download, in order: a
        download is one GetObject, or a run of GetPartialObject from offset 0."""
        return [op.object for op in self.usb.operations()
                if op.name == "GetObject" or (op.name == "GetPartialObject" and op.params[1] == 0)]

    def deletions(self):
        return [op for op in self.usb.operations() if op.name == "DeleteObject"]

    def card_files(self):
        return self.usb.card_files()

    @staticmethod
    def card_file(reported):
        return STORE + reported[len(STORAGE_FOLDER):]

    def card_path(self, name, folder=CARD_FOLDER):
        return f"{STORE}/{folder}/{name}"


CAMERAS = {camera.name: camera for camera in (VcamCamera, PtpCamera)}
