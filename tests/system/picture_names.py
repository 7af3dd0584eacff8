"""cam_pull's picture names as a test reads them back: the inbox picture that each camera file
became, and the rule by which one run of cam_pull numbers its pictures. A test names no second
in advance: on a loaded machine a download may fall into any later second of the clock, so the
test takes the names cam_pull gave and checks them against the clock's bounds and the rule."""

import math
import re

from device import wait_for

NAME = re.compile(r"(\d+)(\d{3})\.jpg")


def inbox_names(log):
    """Camera file name (without its folder) -> the inbox picture it became, from cam_pull's
    log, where a picture's "File added" line comes before its move line."""
    names = {}
    added = None
    for line in log.splitlines():
        match = re.match(r"File added on the camera: .*/([^/]*)$", line)
        if match:
            added = match.group(1)
        match = re.match(r"move /ramfs/\S+ to /ramfs/pic_data/(\S+)$", line)
        if match and added is not None:
            names[added] = match.group(1)
    return names


def wait_for_inbox_names(device, camera_names, timeout=10):
    """The inbox pictures of `camera_names`, in that order, once cam_pull's log has them all.
    cam_pull echoes each log line on its console before it appends it to the log, so a test
    that saw the echo of a move still waits here for the move in the log."""
    def found():
        names = inbox_names(device.read("/ramfs/campull_self.log"))
        return all(name in names for name in camera_names) and [names[n] for n in camera_names]
    return wait_for(found, timeout, what=f"the moves of {camera_names} in cam_pull's log")


def seconds_and_counter(name):
    match = NAME.fullmatch(name)
    assert match, f"{name!r} is no picture name (seconds, three-digit counter, .jpg)"
    return int(match[1]), int(match[2])


def check_numbering(names, first_second, last_second):
    """Checks that `names`, the pictures of one run of cam_pull in the order it fetched them,
    carry the clock's second (within the bounds, never going back) and a counter that is 000
    for the run's first picture and for the first of each later second, and counts on by one
    within a second. Returns the (second, counter) of each."""
    numbered = [seconds_and_counter(name) for name in names]
    previous = None
    for name, (second, counter) in zip(names, numbered):
        assert first_second <= second <= last_second, \
            f"{name} is not of a second from {first_second} to {last_second}"
        if previous is not None and second == previous[0]:
            assert counter == previous[1] + 1, f"{name} of {names}: the counter counts on"
        else:
            assert previous is None or second > previous[0], f"{name} of {names}: time went back"
            assert counter == 0, f"{name} of {names}: the first of a second is 000"
        previous = (second, counter)
    return numbered


def last_second(first_second, started, ended):
    """The latest second a clock that read `first_second` at the monotonic time `started`, and
    runs at the real rate, can have read by `ended`."""
    return first_second + math.ceil(ended - started)
