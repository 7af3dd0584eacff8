"""The box on a real Wi-Fi stack, one boot: Debian's supplicant on the board's wlan0, a
simulated radio (mac80211_hwsim), joins the test image's access point (hostapd on the second
radio, in the board's network namespace "ap", with an NTP server on a clock of its own) from
the settings of USB sticks alone. The cases follow one another on the same board, each
starting where the one before left it: a stick with a wrong passphrase; the right stick
(association, the network script run by monitor, ping from the access point); the NTP server
silent since the boot, then answering, after the board's clock was set back; the address
dropped; the access point gone and back. Nothing leaves the board: it has no network device
but the two radios."""

import re
import time

import pytest

from board import rename_in, stick_image
from figures import FIGURES

SSID = "box test network"
PASSPHRASE = "field test passphrase"
BOX_ADDRESS = "192.0.2.77"
AP_ADDRESS = "192.0.2.1"
SESSION = "/brivane2/wifi session"
# Before the floor that clockset keeps the clock above (2016-07-31): 2015-01-01 00:00 UTC.
SET_BACK = 1420070400
NETWORK_SCRIPT = f"ifconfig wlan0 {BOX_ADDRESS} netmask 255.255.255.0 up\n"
# The QMP names of the two sticks: their drives, and their USB devices when plugged in.
STICKS = ("wrong", "right")


def settings(passphrase):
    return f'network={{\n  ssid="{SSID}"\n  psk="{passphrase}"\n}}\n'


@pytest.fixture(scope="module")
def stick_images(tmp_path_factory):
    """Two sticks: the wrong passphrase alone, then the right one with the network script.
    FAT keeps no modes: every file is readable and executable, as stick_load asks."""
    folder = tmp_path_factory.mktemp("wifi-sticks")
    contents = {"wrong": {"wpa_supplicant.conf": settings("not the passphrase")},
                "right": {"wpa_supplicant.conf": settings(PASSPHRASE),
                          "netconfig.brv": NETWORK_SCRIPT}}
    images = {}
    for name, files in contents.items():
        net_setup = folder / name / "net_setup"
        net_setup.mkdir(parents=True)
        for file_name, text in files.items():
            (net_setup / file_name).write_text(text)
        images[name] = str(folder / f"{name}.img")
        stick_image(str(folder / name), images[name])
    return contents, images


class WifiBoard:
    """The booted board with its access point, and the signs the cases wait for."""

    def __init__(self, run, images):
        self.run, self.board, self.images = run, run.board, images
        self.drives = set()
        self.pictures = 0

    def count(self, command):
        """The number a counting command (grep -c) prints; 0 for a file not there yet."""
        status, text = self.board.run(command, check=False)
        return int(text.split()[-1]) if text.strip() else 0

    def journal_count(self, unit, text):
        return self.count(f"journalctl -q -u {unit} -o cat | grep -c -F '{text}'")

    def wait_journal(self, unit, text, before, bound=180):
        """Waits until the unit's journal holds more lines with TEXT than BEFORE."""
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            if self.journal_count(unit, text) > before:
                return time.monotonic()
            time.sleep(0.5)
        raise AssertionError(f"no new {text!r} from {unit} within {bound} s")

    def link(self):
        return self.board.run("iw dev wlan0 link")

    def wait_link(self, pattern, bound=180):
        self.board.wait_for("iw dev wlan0 link", pattern, bound=bound, pause=0.5)
        return time.monotonic()

    def plug(self, name):
        """Puts the stick in: its drive (once) and its USB device."""
        board = self.board
        if name not in self.drives:
            board.qmp_command("blockdev-add", **{
                "driver": "raw", "node-name": f"stick-{name}",
                "file": {"driver": "file", "filename": self.images[name]}})
            self.drives.add(name)
        board.qmp_command("device_add", driver="usb-storage", id=f"stick-{name}-device",
                          bus="ehci.0", drive=f"stick-{name}")

    def uptime(self):
        """The board's own clock since its boot (seconds), which the journal's monotonic
        stamps count too."""
        return float(self.board.run("cut -d ' ' -f 1 /proc/uptime"))

    def stamps(self, unit, text, since):
        """The board's monotonic times (as /proc/uptime counts) of the unit's journal lines
        that hold TEXT, after SINCE: the moments the board itself saw, free of the host's
        polling."""
        lines = self.board.run(f"journalctl -q -u {unit} -o short-monotonic | "
                               f"grep -F '{text}' || true")
        found = [float(stamp) for stamp in re.findall(r"^\[\s*([\d.]+)\]", lines, re.M)]
        return [stamp for stamp in found if stamp > since]

    def wait_stamp(self, unit, text, since, bound=180):
        """The board's time of the first such line after SINCE, waited for."""
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            found = self.stamps(unit, text, since)
            if found:
                return found[0]
            time.sleep(0.5)
        raise AssertionError(f"no {text!r} from {unit} within {bound} s")

    def unplug(self, name):
        """Takes the stick out, and waits until stick_load has seen it gone, so that the next
        stick is a new insertion."""
        ejected = self.journal_count("box", "usb disk ejected")
        self.board.qmp_command("device_del", id=f"stick-{name}-device")
        self.wait_journal("box", "usb disk ejected", ejected)

    def deliver_picture(self, make_jpeg, tmp_path):
        """A picture shot on the camera reaches photo_worker; the seconds it took."""
        self.pictures += 1
        name = f"WIFI{self.pictures:04d}.JPG"
        data = make_jpeg(2000, 1000, 64 * 1024, str(tmp_path / name))
        since = rename_in(self.run.camera, data, name)
        stamp, _ = self.board.wait_serial(r"photo_worker: start ", since=since, bound=300)
        return stamp - since

    def address(self):
        return self.board.run("ip -4 -o addr show dev wlan0")

    def forks(self):
        return self.count("grep -c '^fork ' /ramfs/startup.log")


@pytest.fixture(scope="module")
def wifi(board_run, stick_images):
    """The board booted with no wireless settings and no network script, its access point up
    and its NTP server silent (stopped) from the start, a session begun and the camera open."""
    run = board_run()
    board = run.boot()
    board.wait_shell()
    board.wait_for("cat /ramfs/campull.log", r"^100$", bound=600)
    # A first install leaves no network script: monitor's watchdog is off until a stick
    # brings one.
    assert board.run("ls /home/work/netconfig.brv", check=False)[0] != 0
    # The access point switched on: the box's wlan0 comes with the radios, late, as with a
    # board whose Wi-Fi driver makes it after the boot.
    board.run("systemctl start board-access-point-hostapd.service "
              "board-access-point-ntp.service", bound=300)
    board.wait_for("ip netns exec ap iw dev ap0 info", r"type AP", bound=120)
    board.run("systemctl kill --signal=SIGSTOP board-access-point-ntp.service")
    # As the stick case of test_box.py does: the disk drivers loaded before the first stick,
    # so that stick_load's one look for /dev/sda1 does not race udev's module loading.
    board.run("modprobe -a usb-storage uas sd_mod")
    board.run(f"mkdir '{SESSION}'")
    board.wait_for("ls /ramfs/start_monitor", "start_monitor")
    yield WifiBoard(run, stick_images[1])
    run.stop()


def test_a_wrong_passphrase_joins_nothing_and_pictures_flow(wifi, make_jpeg, tmp_path):
    board = wifi.board
    # No settings yet: wlan0's coming started the supplicant's unit, which its condition held
    # back; and Debian's D-Bus supplicant neither runs nor failed.
    assert board.run("systemctl is-active box-supplicant.service", check=False)[1] == "inactive"
    assert wifi.journal_count("box-supplicant", "unmet condition check") == 1
    assert board.run("systemctl is-enabled wpa_supplicant.service", check=False)[1] == "disabled"
    assert board.run("systemctl is-failed wpa_supplicant.service", check=False)[1] != "failed"

    refused = wifi.journal_count("box-supplicant", "pre-shared key may be incorrect")
    wifi.plug("wrong")
    board.wait_for("grep -c 'copy time is' /home/work/setup.log", r"^1$", bound=300)
    # The supplicant, started by the new settings, meets the access point and is refused.
    wifi.wait_journal("box-supplicant", "pre-shared key may be incorrect", refused)
    assert wifi.link() == "Not connected."
    assert board.run("systemctl is-active box-supplicant.service") == "active"
    wifi.deliver_picture(make_jpeg, tmp_path)
    wifi.unplug("wrong")
    assert wifi.link() == "Not connected."


def test_the_right_stick_joins_and_monitor_sets_the_address(wifi, stick_images):
    board = wifi.board
    checks_ok = wifi.journal_count("box", "ip check ok")
    plugged = wifi.plugged = wifi.uptime()
    wifi.plug("right")
    copied = wifi.wait_stamp("box", "copy time is", plugged, bound=300)
    associated = wifi.wait_stamp("box-supplicant", "CTRL-EVENT-CONNECTED", plugged)
    wifi.wait_link(rf"Connected to .*\n\s*SSID: {SSID}")
    # monitor logs (and echoes) this line when the script it ran has ended.
    address_set = wifi.wait_stamp("box", "run  netconfig.brv", plugged)
    assert re.search(re.escape(f"inet {BOX_ADDRESS}/24"), wifi.address())
    # monitor, started again on the new script, read its address and ran it; its next checks
    # find the address right.
    log = board.run("cat /ramfs/monitor.log")
    assert re.search(rf"^config_ip is {re.escape(BOX_ADDRESS)}$", log, re.M), log
    assert "run  netconfig.brv" in log
    wifi.wait_journal("box", "ip check ok", checks_ok, bound=120)
    # The access point's side reaches the box across the radio link.
    board.run(f"ip netns exec ap ping -c 1 -W 5 {BOX_ADDRESS}")
    written = board.run("cat /etc/wpa_supplicant/wpa_supplicant.conf")
    assert written + "\n" == stick_images[0]["right"]["wpa_supplicant.conf"]
    wifi.unplug("right")
    FIGURES["stick in to its copies made (s)"] = round(copied - plugged, 1)
    FIGURES["stick in to associated (s)"] = round(associated - plugged, 1)
    FIGURES["stick in to address set (s)"] = round(address_set - plugged, 1)


def test_the_clock_is_set_from_the_access_point_once_its_server_answers(wifi):
    board = wifi.board
    # The server has been silent since the boot: clockset's requests, which reach it now that
    # the box has its address, wait out their 20 seconds, and clockset tries again.
    sent = wifi.wait_stamp("box", f"send data to {AP_ADDRESS}, wait recv...", wifi.plugged)
    timed_out = wifi.wait_stamp("box", "recvfrom return not 48 byte", sent, bound=120)
    # 20 seconds each; the journal's stamps, taken as it reads the lines, may lag a little.
    assert 17 < timed_out - sent < 30, (sent, timed_out)
    # With a server that answers, this would be the clock set: the exchange takes
    # milliseconds inside the board.
    FIGURES["stick in to clockset's first request to the server (s)"] = round(
        sent - wifi.plugged, 1)
    assert "settimeofday" not in board.run("cat /ramfs/clockset.log")

    # The board's clocks set back before clockset's floor; the server's clock runs on.
    board.run(f"date -s @{SET_BACK} >/dev/null && hwclock -w")
    assert int(board.run("date -d \"$(hwclock -r)\" +%s")) < SET_BACK + 60
    answering = wifi.uptime()
    board.run("systemctl kill --signal=SIGCONT board-access-point-ntp.service")
    clock_set = wifi.wait_stamp("box", "net Time: ", answering, bound=120)
    FIGURES["server answering to clock set (s)"] = round(clock_set - answering, 1)
    # The next attempt came 20 seconds after the one that timed out, and was answered.
    retried = wifi.wait_stamp("box", f"send data to {AP_ADDRESS}", timed_out)
    assert 17 < retried - timed_out < 30, (timed_out, retried)
    # journald stamps the lines of one read from the stream alike, and the answer takes
    # milliseconds: the retry may share the clock set's stamp, but none came between.
    sends = [stamp for stamp in wifi.stamps("box", f"send data to {AP_ADDRESS}", timed_out)
             if stamp <= clock_set]
    assert sends == [retried], (sends, clock_set)
    log = board.run("cat /ramfs/clockset.log")
    set_to = int(re.search(r"settimeofday = (\d+) ", log).group(1))
    # The server's clock is the board's from its boot on, which QEMU started at this
    # machine's time: far from the set-back clock, and above the floor.
    assert abs(set_to - time.time()) < 120, (set_to, time.time())
    now = int(board.run("date +%s"))
    assert 0 <= now - set_to < 60, (now, set_to)
    # hwclock -w reached the RTC: it reads the new time back, not the set-back one. clockset
    # logs the time before it sets the clocks, and the RTC takes one reader at a time, so
    # the read is tried again while clockset's hwclock has it.
    rtc = int(board.wait_for("date -d \"$(hwclock -r)\" +%s", r"^1[7-9]\d{8}$", bound=60))
    assert set_to <= rtc < set_to + 120, (rtc, set_to)
    # A second query, by chronyd itself in the box's namespace, measures what is left.
    measured = board.run(f"chronyd -Q -t 20 'server {AP_ADDRESS} iburst maxsamples 4' 2>&1")
    offset = float(re.search(r"System clock wrong by (-?[\d.]+) seconds", measured).group(1))
    # clockset sets whole seconds: the clock is behind the server by up to one.
    assert abs(offset) < 2, measured
    FIGURES["clock's offset from the server after the set (s)"] = round(offset, 3)


def test_a_dropped_address_comes_back_within_monitor_period(wifi):
    board = wifi.board
    runs = wifi.count("grep -c 'run  netconfig.brv' /ramfs/monitor.log")
    # Taken before the flush, so that a check of monitor's right after it still counts; the
    # address is read in the same command, before monitor can have put it back.
    dropped = wifi.uptime()
    left = board.run("ip addr flush dev wlan0 && ip -4 -o addr show dev wlan0")
    assert BOX_ADDRESS not in left, left
    # monitor checks the address every 18 seconds and runs the script when it differs.
    back = wifi.wait_stamp("box", "run  netconfig.brv", dropped, bound=90)
    assert 0 < back - dropped < 18 + 15, (dropped, back)
    FIGURES["address dropped to address back (s)"] = round(back - dropped, 1)
    assert re.search(re.escape(f"inet {BOX_ADDRESS}/24"), wifi.address())
    assert wifi.count("grep -c 'run  netconfig.brv' /ramfs/monitor.log") == runs + 1
    board.run(f"ip netns exec ap ping -c 1 -W 5 {BOX_ADDRESS}")


def test_the_access_point_gone_and_back_is_joined_again_without_restarts(wifi, make_jpeg,
                                                                         tmp_path):
    board = wifi.board
    forks = wifi.forks()
    supplicant = board.run("systemctl show -p MainPID -p NRestarts box-supplicant.service")
    requests = wifi.journal_count("box", "send data to")
    board.run("systemctl stop board-access-point-hostapd.service")
    wifi.wait_link(r"^Not connected\.$", bound=60)
    # Pictures go on while the box has no network, and the address stays.
    wifi.deliver_picture(make_jpeg, tmp_path)
    assert f"inet {BOX_ADDRESS}/24" in wifi.address()
    back = wifi.uptime()
    board.run("systemctl start board-access-point-hostapd.service")
    associated = wifi.wait_stamp("box-supplicant", "CTRL-EVENT-CONNECTED", back)
    wifi.wait_link(rf"Connected to .*\n\s*SSID: {SSID}")
    FIGURES["access point back to associated (s)"] = round(associated - back, 1)
    board.run(f"ip netns exec ap ping -c 1 -W 5 {BOX_ADDRESS}")
    wifi.deliver_picture(make_jpeg, tmp_path)
    # No program of the box was started again, the supplicant neither, and clockset, which
    # set the clock once, asked the server nothing more.
    assert wifi.forks() == forks
    assert board.run("systemctl show -p MainPID -p NRestarts box-supplicant.service") == \
        supplicant
    assert wifi.journal_count("box", "send data to") == requests
