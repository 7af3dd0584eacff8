"""age_purge in the device root: which files it deletes, what it prints, its staged copy."""

import re
import time

STAGED = "/home/work/install/age_purge.brv"
DAY = 86400


def lines(*texts):
    return "".join(f"{text}\n" for text in texts)


def now_time(stdout):
    match = re.match(r"now_time = (-?\d+)\n", stdout)
    assert match, stdout
    return int(match.group(1))


def run_purge(device, args, cwd="/", faketime=None):
    """Runs age_purge with `args`, the staged copy in place first."""
    device.write(STAGED, "staged\n", mode=0o755)
    command = " ".join(["cd", cwd, "&&", "exec", "/box/age_purge"] + [f"'{a}'" for a in args])
    result = device.run(["/bin/sh", "-c", command], faketime=faketime)
    assert result.returncode == 0, result.stderr
    assert not device.exists(STAGED)
    return result


def test_deletes_old_pictures_and_keeps_everything_else(device):
    device.install("age_purge")
    now = int(time.time())
    old_name = f"{now - 8 * DAY}123.jpg"
    young_name = f"{now - 6 * DAY}123.jpg"
    files = {
        "/brivane2/s/origin/1999999999123.JPG": True,  # a full path: its name time is not read
        "/brivane2/s/origin/IMG_0001.Jpg": True,
        f"/brivane2/s/{old_name}": True,
        f"/brivane2/s/{young_name}": False,
        "/brivane2/s/origin/1500000000123.jpeg": False,
        "/brivane2/s/origin/1500000000123.png": False,
        "/brivane2/s/x.jpg": False,
    }
    for path in files:
        device.write(path, "picture")
    device.path("/brivane2/s/1500000000123.jpg").mkdir()  # a directory: unlink fails quietly

    cases = [
        ("/", "/brivane2/s/origin/1999999999123.JPG",
         lines("argv[1] = /brivane2/s/origin/1999999999123.JPG", "temp_buf = .JPG",
               "temp_buf = /brivane2/s/origin/1999999999",
               "unlink /brivane2/s/origin/1999999999123.JPG")),
        ("/", "/brivane2/s/origin/IMG_0001.Jpg",
         lines("argv[1] = /brivane2/s/origin/IMG_0001.Jpg", "temp_buf = .Jpg",
               "temp_buf = /brivane2/s/origin/IMG_0",
               "unlink /brivane2/s/origin/IMG_0001.Jpg")),
        ("/brivane2/s", old_name,
         lines(f"argv[1] = {old_name}", "temp_buf = .jpg", f"temp_buf = {now - 8 * DAY}",
               f"unlink {old_name}")),
        ("/brivane2/s", young_name,
         lines(f"argv[1] = {young_name}", "temp_buf = .jpg", f"temp_buf = {now - 6 * DAY}")),
        ("/", "/brivane2/s/origin/1500000000123.jpeg",
         lines("argv[1] = /brivane2/s/origin/1500000000123.jpeg", "temp_buf = jpeg")),
        ("/", "/brivane2/s/origin/1500000000123.png",
         lines("argv[1] = /brivane2/s/origin/1500000000123.png", "temp_buf = .png")),
        ("/brivane2/s", "x.jpg", lines("argv[1] = x.jpg")),
        ("/brivane2/s", "1500000000123.jpg",
         lines("argv[1] = 1500000000123.jpg", "temp_buf = .jpg", "temp_buf = 1500000000",
               "unlink 1500000000123.jpg")),
        ("/brivane2/s", "1500000001123.jpg",  # already gone
         lines("argv[1] = 1500000001123.jpg", "temp_buf = .jpg", "temp_buf = 1500000001",
               "unlink 1500000001123.jpg")),
    ]
    for cwd, argument, rest in cases:
        result = run_purge(device, [argument], cwd=cwd)
        assert abs(now_time(result.stdout) - now) < 60
        assert result.stdout == f"now_time = {now_time(result.stdout)}\n" + rest, argument

    for path, deleted in files.items():
        assert device.exists(path) != deleted, path
    assert device.path("/brivane2/s/1500000000123.jpg").is_dir()


def test_other_argument_counts_only_remove_the_staged_copy(device):
    device.install("age_purge")
    device.write("/brivane2/1500000000123.jpg", "picture")
    device.write("/brivane2/1500000000124.jpg", "picture")
    for args in ([], ["/brivane2/1500000000123.jpg", "/brivane2/1500000000124.jpg"]):
        result = run_purge(device, args)
        assert result.stdout == f"now_time = {now_time(result.stdout)}\n", args
    assert device.exists("/brivane2/1500000000123.jpg")
    assert device.exists("/brivane2/1500000000124.jpg")


def test_times_past_2038_still_purge(device):
    # 2040-01-01 00:00:00 UTC; seven days before it is 2208384000.
    device.install("age_purge")
    device.write("/brivane2/2208300000123.jpg", "picture")
    device.write("/brivane2/2208900000123.jpg", "picture")
    clock = "@2040-01-01 00:00:00"
    old = run_purge(device, ["2208300000123.jpg"], cwd="/brivane2", faketime=clock)
    young = run_purge(device, ["2208900000123.jpg"], cwd="/brivane2", faketime=clock)
    assert 2208988800 <= now_time(old.stdout) < 2208988800 + 60
    assert old.stdout.endswith("temp_buf = 2208300000\nunlink 2208300000123.jpg\n")
    assert young.stdout.endswith("temp_buf = 2208900000\n")
    assert not device.exists("/brivane2/2208300000123.jpg")
    assert device.exists("/brivane2/2208900000123.jpg")
