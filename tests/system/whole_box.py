"""The whole box laid out in a device root as the board keeps it (/home/work/<program>.brv, a
start list naming the daemons, a network script), with stand-ins for its outside world: a
photo_worker that stamps each start, a wlan0 at the script's address, and an SNTP server that
/etc/hosts names. Shared by the fault soak and the idle-cost benchmark."""

from device import preload_path

DAEMONS = ["main", "cam_pull", "monitor", "clockset", "stick_load"]
PROGRAMS = DAEMONS + ["warden", "age_purge"]
ADDRESS = "192.0.2.10"
# A user namespace cannot set the clock; this records what clockset asks for instead.
SETTIMEOFDAY_RECORDER = preload_path("libsettimeofday_record.so")


def lay_out_box(device, sntp_replies, recorder_for_clockset_only=False):
    """Installs the box. The recorder of settimeofday is for the caller to preload into the
    box (through warden's environment), or, with recorder_for_clockset_only, preloaded by a
    wrapper into clockset alone, which leaves the other daemons' memory as it is."""
    for program in PROGRAMS:
        device.install(program, f"/home/work/{program}.brv")
    device.install_file(device.host_double("photo_stamp"), "/home/work/photo_worker.brv")
    device.preload("libsettimeofday_record.so")
    if recorder_for_clockset_only:
        device.install("clockset", "/box/clockset")
        # Quoted: $LIB is the dynamic loader's, not the shell's.
        device.write("/home/work/clockset.brv", "#!/bin/sh\n"
                     f"LD_PRELOAD='{SETTIMEOFDAY_RECORDER}' exec /box/clockset\n", mode=0o755)
    device.write("/home/work/startconfig.brv",
                 "".join(f"/home/work/{d}.brv\n" for d in DAEMONS))
    device.write("/home/work/netconfig.brv",
                 f"ifconfig wlan0 {ADDRESS} netmask 255.255.255.0\n", mode=0o755)
    device.stub("ifconfig")
    device.stub("hwclock")
    device.sh(f"ip link add wlan0 type bridge && ip addr add {ADDRESS}/24 dev wlan0")
    device.write("/etc/hosts", "127.0.0.1\tlocalhost\n127.0.0.1\tpool.ntp.org\n")
    device.install_file(device.host_double("sntp_server"), "/box/sntp_server")
    server = device.start(["/box/sntp_server", "/rec/sntp.requests", *["good"] * sntp_replies])
    server.wait_output("ready\n")
    return server
