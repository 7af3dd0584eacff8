// The fixed paths through which the box's programs and its outside parties meet.
// Every path is a constant: no option, environment variable or file moves one.
#pragma once
#include <cstddef>

// Every path buffer of the box holds this many bytes.
inline constexpr std::size_t kPathSize = 512;

// RAM file system: inbox, flags, control files, status files and most logs.
inline constexpr char kRamfs[] = "/ramfs";
inline constexpr char kPicInbox[] = "/ramfs/pic_data";
inline constexpr char kStartMonitorFlag[] = "/ramfs/start_monitor";
inline constexpr char kCurrentTimeFile[] = "/ramfs/current_time";
inline constexpr char kUpgradeFlag[] = "/ramfs/upgrade_now";
inline constexpr char kLastPicFile[] = "/ramfs/last_mv_pic";
// cam_pull's memory of the camera, its card and the pictures it fetched, kept between its
// runs; written whole beside and renamed in. A folder of its own keeps main's watch of
// /ramfs from seeing every rewrite.
inline constexpr char kCamPullStateDir[] = "/ramfs/campull";
inline constexpr char kCamPullState[] = "/ramfs/campull/state";
inline constexpr char kCamPullStateNew[] = "/ramfs/campull/state.new";

// Status files: one three-digit code line each.
inline constexpr char kMainStatus[] = "/ramfs/main.log";
inline constexpr char kCamPullStatus[] = "/ramfs/campull.log";
inline constexpr char kFreeDiskStatus[] = "/ramfs/freedisk.log";

// Append logs, capped at kLogCap bytes.
inline constexpr char kMainLog[] = "/ramfs/main_self.log";
inline constexpr char kCamPullLog[] = "/ramfs/campull_self.log";
inline constexpr char kMonitorLog[] = "/ramfs/monitor.log";
inline constexpr char kStartupLog[] = "/ramfs/startup.log";
inline constexpr char kClocksetLog[] = "/ramfs/clockset.log";
inline constexpr char kSetupLog[] = "/home/work/setup.log";

// Picture root: one folder per session; "init" is the default session.
inline constexpr char kPictureRoot[] = "/brivane2";
inline constexpr char kDefaultSession[] = "/brivane2/init";
inline constexpr char kDefaultOrigin[] = "/brivane2/init/origin";
inline constexpr char kDefaultThumbnail[] = "/brivane2/init/thumbnail";

// Installed programs, scripts and settings.
inline constexpr char kWorkDir[] = "/home/work";
inline constexpr char kPhotoWorker[] = "/home/work/photo_worker.brv";
inline constexpr char kAgePurge[] = "/home/work/age_purge.brv";
inline constexpr char kNetScript[] = "/home/work/netconfig.brv";
inline constexpr char kStartList[] = "/home/work/startconfig.brv";
inline constexpr char kWpaSupplicantConf[] = "/etc/wpa_supplicant/wpa_supplicant.conf";

// Staging directory and each program's own staged copy, removed when that program starts.
inline constexpr char kStagingDir[] = "/home/work/install";
inline constexpr char kStagedMain[] = "/home/work/install/main.brv";
inline constexpr char kStagedPhotoWorker[] = "/home/work/install/photo_worker.brv";
inline constexpr char kStagedCamPull[] = "/home/work/install/cam_pull.brv";
inline constexpr char kStagedMonitor[] = "/home/work/install/monitor.brv";
inline constexpr char kStagedWarden[] = "/home/work/install/warden.brv";
inline constexpr char kStagedClockset[] = "/home/work/install/clockset.brv";
inline constexpr char kStagedStickLoad[] = "/home/work/install/stick_load.brv";
inline constexpr char kStagedAgePurge[] = "/home/work/install/age_purge.brv";

// USB stick.
inline constexpr char kUsbStorageProc[] = "/proc/scsi/usb-storage";
// A kernel built without SCSI entries in /proc (Debian's arm64 kernel) never makes either
// folder; its USB storage driver lists each interface bound to it here instead.
inline constexpr char kScsiProc[] = "/proc/scsi";
inline constexpr char kUsbStorageDriver[] = "/sys/bus/usb/drivers/usb-storage";
// A USB 3 stick that speaks UAS is bound to this driver instead, on any kernel.
inline constexpr char kUasDriver[] = "/sys/bus/usb/drivers/uas";
inline constexpr char kStickDevice[] = "/dev/sda1";
inline constexpr char kStickMount[] = "/media";
