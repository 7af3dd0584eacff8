"""Scripting the virtual camera (vcam.so, a libgphoto2 camera driver) inside a device root.

The library's own detection finds the camera as a mount point named in the root's /etc/mtab
that holds a DCIM folder: that directory is the card. Its hidden folder .vcam is the control
folder the driver reads (see vcam.cpp). A program only finds the driver when its environment
names the driver's folder in CAMLIBS (`VirtualCamera.env`).
"""

import os

CAMLIBS = "/vcam/camlibs"


class VirtualCamera:
    def __init__(self, device, card="/card", attached=True):
        self.device = device
        self.card = card
        self.control = f"{card}/.vcam"
        self._queued = 0
        library = device.build_dir / "tests" / "doubles" / "camlibs" / "vcam.so"
        device.install_file(library, f"{CAMLIBS}/vcam.so", mode=0o644)
        device.path(f"{card}/DCIM").mkdir(parents=True, exist_ok=True)
        device.path(f"{self.control}/events").mkdir(parents=True, exist_ok=True)
        for folder in ("cut", "once"):
            device.path(f"{self.control}/{folder}").mkdir(parents=True, exist_ok=True)
        if attached:
            self.attach()

    env = {"CAMLIBS": CAMLIBS}

    def attach(self):
        """Names the card in /etc/mtab, which is how the library finds the camera."""
        self.device.write("/etc/mtab", f"/dev/sdb1 {self.card} vfat rw 0 0\n")

    # --- the card ------------------------------------------------------------------------
    def put(self, folder, name, content, taken=None):
        """Stores a file on the card, dated `taken` (Unix seconds) when given (the camera
        reports a file's modification time as its own); returns its content as bytes."""
        data = content.encode() if isinstance(content, str) else content
        path = self.device.write(f"{self.card}{folder}/{name}", data)
        if taken is not None:
            os.utime(path, (taken, taken))
        return data

    def card_files(self):
        """Every file on the card (outside the control folder), as camera paths."""
        root = self.device.path(self.card)
        found = []
        for directory, folders, files in os.walk(root):
            folders[:] = [f for f in folders if not f.startswith(".")]
            for name in files:
                found.append("/" + os.path.relpath(os.path.join(directory, name), root))
        return sorted(found)

    # --- events, delivered in the order queued ---------------------------------------------
    def queue(self, *fields):
        self._queued += 1
        line = "\t".join(str(f) for f in fields) + "\n"
        self.device.write_atomic(f"{self.control}/events/{self._queued:06d}", line)

    def file_added(self, folder, name):
        self.queue("file_added", folder, name)

    def folder_added(self, folder, name):
        self.queue("folder_added", folder, name)

    def capture_complete(self):
        self.queue("capture_complete")

    def unknown(self, text=None):
        self.queue("unknown", *([text] if text is not None else []))

    def event_type(self, number):
        self.queue("type", number)

    def fail_wait(self, code):
        """The next wait for an event fails with this library error code."""
        self.queue("fail", code)

    def pending(self):
        """Names of the queued events not yet delivered."""
        return sorted(n for n in os.listdir(self.device.path(f"{self.control}/events"))
                      if not n.startswith("."))

    # --- behaviour -------------------------------------------------------------------------
    def summary(self, text):
        self.device.write(f"{self.control}/summary", text)

    def no_summary(self):
        self.device.write(f"{self.control}/no_summary", "")

    def init_error(self, code, message):
        """Opening the camera fails with `code`, the driver reporting `message`."""
        self.device.write(f"{self.control}/init_error", f"{code} {message}\n")

    def cut(self, name, after_bytes, code, message="", once=False):
        """Every download of `name` (with `once`, the next one only) stops after
        `after_bytes` bytes and fails with `code`."""
        kind = "once" if once else "cut"
        self.device.write(f"{self.control}/{kind}/{name}", f"{after_bytes} {code} {message}\n")

    def uncut(self, name):
        """Downloads of `name` work again."""
        for kind in ("cut", "once"):
            if self.device.exists(f"{self.control}/{kind}/{name}"):
                os.unlink(self.device.path(f"{self.control}/{kind}/{name}"))

    # --- what the driver saw -----------------------------------------------------------------
    def records(self):
        """Every request the driver served, as tuples: ("get", folder, name, bytes sent,
        result), ("delete", folder, name), ("delete_all", folder)."""
        path = f"{self.control}/record"
        if not self.device.exists(path):
            return []
        found = []
        for line in self.device.read(path).splitlines():
            fields = line.split("\t")
            if fields[0] == "get":
                fields[3:] = [int(fields[3]), int(fields[4])]
            found.append(tuple(fields))
        return found
