"""The road of a picture, end to end in one device root, with each camera double (cameras.py):
the camera reports it, cam_pull downloads it through the real libgphoto2 into the inbox, and
main hands it to photo_worker with the session's folders."""

import os
import time

from device import wait_for
from picture_names import check_numbering, last_second, wait_for_inbox_names

WORKER = "/home/work/photo_worker.brv"
# cam_pull's clock starts at this time, in this second, and runs at the real rate.
IN_2040 = "@2040-01-01 00:00:00"
SECOND_2040 = 2208988800


def test_camera_pictures_reach_photo_worker_with_the_session_folders(device, camera):
    pictures = {"IMG_0001.JPG": (2000, 1500, "1/1"), "IMG_0002.JPG": (5000, 3000, "1/3")}
    jpegs = {name: device.make_jpeg(f"/tmp/{name}", width, height).read_bytes()
             for name, (width, height, _) in pictures.items()}
    device.stub("photo_worker.brv", dest=WORKER)
    device.install("main")
    device.install("cam_pull")

    main = device.start("/box/main")
    main.wait_output("start notify dir")
    device.path("/brivane2/shoot1").mkdir()
    main.wait_output("new session dir = /brivane2/shoot1/thumbnail\n")
    for folder in ("thumbnail", "origin"):
        device.path(f"/brivane2/shoot1/{folder}").mkdir()

    started = time.monotonic()
    cam_pull = device.start("/box/cam_pull", env=camera.env, faketime=IN_2040)
    cam_pull.wait_output("start wait event, wait 10s")
    for name, jpeg in jpegs.items():
        camera.shoot(name, jpeg)
    calls = wait_for(lambda: len(device.calls("photo_worker.brv")) == 2 and
                     device.calls("photo_worker.brv"), what="two hand-offs")
    camera.unplug()
    assert cam_pull.wait(30) == 0

    # The names cam_pull gave, in the order the camera shot them: a busy machine may delay a
    # download into a later second, so the seconds are read back and the counter rule checked.
    names = wait_for_inbox_names(device, list(pictures))
    check_numbering(names, SECOND_2040, last_second(SECOND_2040, started, time.monotonic()))
    # Each photo_worker runs detached, so their records may come in either order.
    assert sorted((call.args for call in calls), key=lambda args: args[3]) == [
        [scale, f"/ramfs/pic_data/{file_name}", "/brivane2/shoot1/thumbnail", file_name,
         "/brivane2/shoot1/origin"]
        for (_, _, scale), file_name in zip(pictures.values(), names)]
    for jpeg, file_name in zip(jpegs.values(), names):
        assert device.read_bytes(f"/ramfs/pic_data/{file_name}") == jpeg
    # main writes last_mv_pic after it started photo_worker; it handles its records in order,
    # so once it has seen a later file in /ramfs the line is whole.
    device.write("/ramfs/barrier", "")
    main.wait_output("/ramfs created barrier\n")
    assert device.read("/ramfs/last_mv_pic") == f"shoot1/origin/{names[1]}"
    # main saw each download being made in /ramfs, and handed off only the inbox's pictures.
    for file_name in names:
        assert f"/ramfs created {file_name}\n" in main.stdout()
    assert sorted(os.listdir(device.path("/ramfs/pic_data"))) == names
    assert main.running()
    assert camera.downloads() == list(pictures)
