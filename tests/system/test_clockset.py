"""clockset in the device root, against a loopback SNTP server of the test's own.

The root's /etc/hosts names the compiled-in server pool.ntp.org as 127.0.0.1. settimeofday is
answered by a preloaded recorder (a user namespace could not set the host's clock anyway) and
hwclock by a recording stand-in. libfaketime runs clockset's clock 20 times as fast, which
shortens both its 20-second waits (between attempts, and for a reply) to one second.
"""

import re
import signal
import struct
import time

import pytest

from device import arrivals, faketime_library, gaps, signal_stream, wait_for

SERVER_NAME = "pool.ntp.org"
NTP_OFFSET = 2208988800
# The 20-second sleeps take one second.
RATE = 20
SPEEDUP = f"+0 x{RATE}"
LOG = "/ramfs/clockset.log"
REQUESTS = "/rec/sntp.requests"

# Two ordinary server answers, as Unix seconds.
EARLIER = 1600000000
LATER = 1700000000


def ntp(unix_seconds):
    return (unix_seconds + NTP_OFFSET) % 2**32


def ctime_utc(unix_seconds):
    """The C library's ctime text in UTC (the root has no zone file)."""
    t = time.gmtime(unix_seconds)
    return time.strftime("%a %b ", t) + f"{t.tm_mday:2d}" + time.strftime(" %H:%M:%S %Y\n", t)


def loopback_word():
    """127.0.0.1 as it travels, read as one word in this machine's byte order."""
    return f"{struct.unpack('=I', bytes([127, 0, 0, 1]))[0]:08x}"


class Clockset:
    """One run of clockset with its server, its recorder of settimeofday and its hwclock."""

    def __init__(self, device, plan, resolves=True, staged=False, address="127.0.0.1",
                 faketime=SPEEDUP):
        if faketime_library() is None:
            pytest.skip("libfaketime is not installed")
        self.device = device
        device.install("clockset")
        device.install_file(device.host_double("sntp_server"), "/box/sntp_server")
        self.recorder = device.preload("libsettimeofday_record.so")
        device.stub("hwclock")
        hosts = "127.0.0.1\tlocalhost\n"
        if resolves:
            hosts += f"{address}\t{SERVER_NAME}\n"
        device.write("/etc/hosts", hosts)
        if staged:
            device.write("/home/work/install/clockset.brv", "old clockset\n", mode=0o755)
        if plan is not None:
            server = device.start(["/box/sntp_server", REQUESTS, *plan])
            server.wait_output("ready\n")
        self.started = time.monotonic()
        self.program = device.start(["/box/clockset"], faketime=faketime,
                                    env={"LD_PRELOAD": self.recorder})

    def console(self):
        return self.program.stdout()

    def log(self):
        return self.device.read(LOG) if self.device.exists(LOG) else ""

    def requests(self):
        """Each datagram the server received, as bytes."""
        if not self.device.exists(REQUESTS):
            return []
        return [bytes.fromhex(line.split()[2]) if len(line.split()) > 2 else b""
                for line in self.device.read(REQUESTS).splitlines()]

    def clock_sets(self):
        """Each settimeofday call: (seconds, microseconds, zone given)."""
        path = "/rec/settimeofday.rec"
        if not self.device.exists(path):
            return []
        return [(int(s), int(us), zone) for s, us, zone in
                (line.split() for line in self.device.read(path).splitlines())]

    def wait_set(self, timeout=30):
        """Waits until the attempt that succeeds has run hwclock, its last step."""
        wait_for(lambda: self.device.calls("hwclock"), timeout, what="hwclock -w")

    def start_time(self):
        match = re.match(r"start time=(\d+)\n", self.log())
        assert match, self.log()
        return int(match.group(1))


def success_lines(unix_seconds):
    """The console lines of an attempt that sets the clock, from the address line on."""
    return (re.escape(f"{SERVER_NAME} ip address: 127.0.0.1 , {loopback_word()}\n"
                      "send data to 127.0.0.1, wait recv...\n"
                      f"net Time: {ctime_utc(unix_seconds)}") +
            r"system time is (-?\d+) seconds off\n" +
            re.escape(f"settimeofday = {unix_seconds} \n"))


def test_first_attempt_sets_the_clocks_once_and_never_asks_again(device):
    before = time.time()
    clock = Clockset(device, [f"tx={ntp(LATER)}"], staged=True)
    clock.wait_set()
    # The fake clock started with clockset and runs on while a busy machine starts it and
    # while it asks: it never runs further than its rate in the real time this took.
    furthest = RATE * (time.time() - before) + 1
    assert not device.exists("/home/work/install/clockset.brv")

    start = clock.start_time()
    assert int(before) <= start <= before + furthest
    # The host name entry is continued by the time set, on the same line.
    assert clock.log() == f"start time={start}\n{SERVER_NAME}settimeofday = {LATER} \n"
    pattern = (re.escape(f"start time={start}\n{SERVER_NAME}get network time\n") +
               success_lines(LATER))
    match = re.fullmatch(pattern, clock.console())
    assert match, clock.console()
    off = int(match.group(1))
    assert abs(off - (time.time() - LATER)) <= furthest + 1, \
        "off is the system clock minus the server's"

    assert clock.clock_sets() == [(LATER, 0, "null")]
    assert [call.args for call in device.calls("hwclock")] == [["-w"]]
    assert clock.program.stderr() == ""

    [request] = clock.requests()
    assert len(request) == 48 and request[0] == 0x1B
    assert request[1:24] == bytes(23) and request[28:] == bytes(20)
    origin = struct.unpack(">I", request[24:28])[0]
    assert 0 <= origin - ntp(start) <= furthest, \
        "originate seconds are the client's clock in NTP time"

    # Several 20-second turns later the server has still been asked only once.
    time.sleep(4)
    assert clock.program.running()
    assert len(clock.requests()) == 1
    assert clock.console().count("get network time") == 1
    assert len(device.calls("hwclock")) == 1


def test_silent_server_times_out_after_20_seconds_and_the_next_attempt_succeeds(device):
    clock = Clockset(device, ["silent", f"tx={ntp(LATER)}"])
    [sent] = arrivals(clock.console, "wait recv...\n", 1, timeout=15)
    [given_up] = arrivals(clock.console, "recvfrom return not 48 byte\n", 1, timeout=40)
    # 20 seconds of clockset's clock, which runs 20 times as fast; the first line may be seen
    # late on a loaded machine, which only shortens the gap measured.
    assert given_up - sent >= 0.8, "the receive waits out its 20 seconds"
    assert clock.log() == f"start time={clock.start_time()}\n{SERVER_NAME}"
    assert clock.clock_sets() == []

    clock.wait_set()
    pattern = (re.escape(f"start time={clock.start_time()}\n{SERVER_NAME}get network time\n"
                         f"{SERVER_NAME} ip address: 127.0.0.1 , {loopback_word()}\n"
                         "send data to 127.0.0.1, wait recv...\n"
                         "recvfrom return not 48 byte\n"
                         "get network time\n") + success_lines(LATER))
    assert re.fullmatch(pattern, clock.console()), clock.console()
    assert clock.clock_sets() == [(LATER, 0, "null")]
    assert len(clock.requests()) == 2


def test_name_that_does_not_resolve_is_tried_every_20_seconds(device):
    clock = Clockset(device, None, resolves=False)
    wait_for(lambda: clock.console().count("gethostbyname error\n") >= 3, 30,
             what="three failed look-ups")
    # Two 20-second sleeps (one second each here) lie between the first and the third.
    assert time.monotonic() - clock.started >= 1.5
    pattern = (re.escape(f"start time={clock.start_time()}\n{SERVER_NAME}") +
               r"(get network time\ngethostbyname error\n)+")
    assert re.fullmatch(pattern, clock.console()), clock.console()
    assert clock.log() == f"start time={clock.start_time()}\n{SERVER_NAME}"
    assert clock.clock_sets() == []
    assert device.calls("hwclock") == []


@pytest.mark.parametrize("reply, line", [
    ("mode=3", "bad ntp reply"),
    ("stratum=0", "bad ntp reply"),
    ("stratum=16", "bad ntp reply"),
    ("leap=3", "bad ntp reply"),
    ("tx=0", "bad ntp reply"),
    ("size=47", "recvfrom return not 48 byte"),
], ids=["client-mode", "kiss-o-death", "stratum-16", "unsynchronised", "zero-seconds", "47-bytes"])
def test_discarded_reply_sets_nothing_and_the_next_attempt_succeeds(device, reply, line):
    first = reply if reply.startswith("tx=") else f"tx={ntp(EARLIER)},{reply}"
    clock = Clockset(device, [first, f"tx={ntp(LATER)}"])
    clock.wait_set()
    pattern = (re.escape(f"start time={clock.start_time()}\n{SERVER_NAME}get network time\n"
                         f"{SERVER_NAME} ip address: 127.0.0.1 , {loopback_word()}\n"
                         "send data to 127.0.0.1, wait recv...\n"
                         f"{line}\n"
                         "get network time\n") + success_lines(LATER))
    assert re.fullmatch(pattern, clock.console()), clock.console()
    assert clock.log() == f"start time={clock.start_time()}\n{SERVER_NAME}settimeofday = {LATER} \n"
    assert clock.clock_sets() == [(LATER, 0, "null")]
    assert len(clock.requests()) == 2


@pytest.mark.parametrize("reply, expected", [
    # A datagram from another port or address comes first; only the server's counts.
    (f"from=port,tx={ntp(EARLIER)}+tx={ntp(LATER)}", LATER),
    (f"from=addr,tx={ntp(EARLIER)}+tx={ntp(LATER)}", LATER),
    (f"size=60,tx={ntp(LATER)}", LATER),
    # 2040-01-01 00:00:00 UTC, past the end of a signed 32-bit clock.
    (f"tx={ntp(2208988800)}", 2208988800),
], ids=["other-port", "other-address", "60-bytes", "after-2038"])
def test_reply_taken_at_the_first_attempt(device, reply, expected):
    clock = Clockset(device, [reply])
    clock.wait_set()
    pattern = (re.escape(f"start time={clock.start_time()}\n{SERVER_NAME}get network time\n") +
               success_lines(expected))
    assert re.fullmatch(pattern, clock.console()), clock.console()
    assert clock.clock_sets() == [(expected, 0, "null")]
    assert clock.log().endswith(f"{SERVER_NAME}settimeofday = {expected} \n")


def fewest_descriptors(clock, line, first, last):
    """The fewest descriptors that clockset held from its `first` attempt failed with `line`
    to its `last`, sampled all along: between attempts it holds only what it keeps."""
    def failed():
        return clock.console().count(line)
    wait_for(lambda: failed() >= first, 30, what=f"{first} x {line!r}")
    counts = []

    def sample():
        counts.append(clock.program.descriptors())
        return failed() >= last
    wait_for(sample, 30, interval=0.005, what=f"{last} x {line!r}")
    return min(counts)


# A filter of the root's own network namespace that refuses every datagram to port 123 at
# the send (the connect sends nothing, so it still succeeds).
DROP_SNTP = ('nft add table ip box && '
             'nft add chain ip box out "{ type filter hook output priority 0; }" && '
             'nft add rule ip box out udp dport 123 drop')


@pytest.mark.parametrize("address, plan, line, firewall", [
    # nobody listens: the port is refused
    ("127.0.0.1", None, "recvfrom return not 48 byte\n", None),
    ("127.0.0.1", ["mode=3"] * 20, "bad ntp reply\n", None),
    ("192.0.2.1", None, "connect 192.0.2.1: ", None),  # the root has no route there
    ("127.0.0.1", None, "sendto return not 48 byte\n", DROP_SNTP),
], ids=["refused", "bad-reply", "no-route", "send-refused"])
def test_failed_attempts_leave_no_descriptor_open(device, address, plan, line, firewall):
    """A socket left open by each failed attempt would, against a server that never answers,
    use up the descriptors in hours, and the clock would never be set."""
    if firewall:
        device.sh(firewall)
    clock = Clockset(device, plan, address=address, faketime="+0 x100")
    early = fewest_descriptors(clock, line, 1, 3)
    late = fewest_descriptors(clock, line, 6, 8)
    assert late == early
    assert clock.clock_sets() == []


def test_period_holds_under_a_stream_of_caught_signals(device):
    """clockset catches SIGPIPE like every program: a signal must not cut its 20 seconds
    between two attempts short (one second here)."""
    clock = Clockset(device, None, resolves=False)
    with signal_stream(clock.program):
        tries = arrivals(clock.console, "gethostbyname error\n", 4)
        assert clock.program.running()
    # A cut wait would give a fifth of one. Seen by polling the console, a try may be seen
    # late, by a second on a busy machine, which shortens the gap after it: the mean gap holds
    # against that, as no single gap does.
    mean_gap = (tries[-1] - tries[0]) / (len(tries) - 1)
    assert mean_gap >= 0.5 * 20 / RATE, gaps(tries)


def test_receive_waits_out_its_time_under_a_stream_of_caught_signals(device):
    """A receive that a caught signal ends early would give up on a server that answers
    within the 20 seconds (one second here)."""
    clock = Clockset(device, ["silent", f"tx={ntp(LATER)}"])
    with signal_stream(clock.program):
        [sent] = arrivals(clock.console, "wait recv...\n", 1)
        [given_up] = arrivals(clock.console, "recvfrom return not 48 byte\n", 1)
        assert clock.program.running()
    assert given_up - sent >= 0.6 * 20 / 20
    clock.wait_set()
    assert clock.clock_sets() == [(LATER, 0, "null")]


def test_one_signal_mid_wait_leaves_the_receive_deadline_where_it_was(device):
    """The 20 seconds of the receive run from the request, not from the last caught signal:
    a reply that comes 28 seconds after the request (7 real seconds, clockset's clock
    running four times as fast) is too late, also when a signal came in between."""
    rate = 4
    wait = 20 / rate  # the receive's 20 seconds, in real seconds
    clock = Clockset(device, [f"after={int(1000 * 1.4 * wait)},tx={ntp(EARLIER)}",
                              f"tx={ntp(LATER)}"], faketime=f"+0 x{rate}")
    [sent] = arrivals(clock.console, "wait recv...\n", 1)
    # 14 of the receive's 20 seconds: a deadline started anew here would take the reply.
    time.sleep(max(0.0, sent + 0.7 * wait - time.monotonic()))
    clock.program.signal(signal.SIGPIPE)
    assert "recvfrom return not 48 byte" not in clock.console(), "the signal came after the wait"

    wait_for(lambda: "recvfrom return not 48 byte" in clock.console() or
             "net Time" in clock.console(), 3 * wait, what="the end of the first receive")
    given_up = time.monotonic()
    assert "net Time" not in clock.console(), clock.console()
    assert given_up - sent >= 0.6 * wait, "the signal cut the receive short"
    assert clock.program.running()
    assert clock.clock_sets() == []
