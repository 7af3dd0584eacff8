// Decisions of the catch-up after camera trouble: which camera and card the box knows, the
// last picture it fetched from them, and which pictures on the card it has still to fetch.
#pragma once
#include <cstddef>
#include <cstdint>

// Sizes of the names kept: a camera's name fields, a folder as the library reports it, a
// file name (the library's own field is 128 bytes).
inline constexpr std::size_t kCameraFieldSize = 128;
inline constexpr std::size_t kFolderSize = 256;
inline constexpr std::size_t kFileNameSize = 128;
// Pictures fetched lately, so that an event repeated for one of them fetches nothing: enough
// for the events still queued on the camera for the pictures of a catch-up (a burst shot while
// cam_pull was started again, say, or a camera that shot faster than a busy box fetched, whose
// catch-ups took a few hundred pictures at a time).
inline constexpr int kRecentPictures = 1024;
// A picture that failed this often in the catch-up is given up; so is a card that could not
// be listed this often in a row (for that run only).
inline constexpr int kCatchUpTries = 3;
// Pictures taken from one listing; the card is listed again (from the library's cache) for more.
inline constexpr int kCatchUpBatch = 32;
// A card that held no picture when the box anchored on it and holds more than this many now
// is taken for another card: no more can have come while cam_pull was kept from fetching.
inline constexpr int kEmptyCardCatchUpLimit = 32;
// The state file's text never grows past this (1027 picture lines of at most 413 bytes each;
// about 64 KiB for the usual folders).
inline constexpr std::size_t kStateTextSize = 512 * 1024;

// What the camera's summary says it is. Two cameras are the same when they give the same
// maker, model and serial number; a camera that gives none of them is never the same.
struct CameraIdentity {
  char maker[kCameraFieldSize];
  char model[kCameraFieldSize];
  char serial[kCameraFieldSize];
};

// The "Manufacturer:", "Model:" and "Serial Number:" lines of a summary (the first of each).
// False when it has none of them.
bool camera_identity_from_summary(const char *summary, CameraIdentity &identity);
[[nodiscard]] bool same_camera(const CameraIdentity &a, const CameraIdentity &b);
// The same fields, known or not: whose state a state file is.
[[nodiscard]] bool same_names(const CameraIdentity &a, const CameraIdentity &b);

// A picture on the card as the library describes it. The folder is the one the library reports
// ("/store_00010001/DCIM/100CANON"); control characters of the folder and name are kept as
// "?", so that every field fits a line of the state file.
struct PictureId {
  char folder[kFolderSize];
  char name[kFileNameSize];
  std::uint64_t size;  // 0 when the library gives none
  // The camera's own time of the file, as a listing of the card gives it; 0 when none. (For a
  // file it has just announced, the PTP driver gives the time of the event on the box's
  // clock instead, so a time counts only where it comes from a listing.)
  std::int64_t time;
};

void make_picture_id(PictureId &id, const char *folder, const char *name, std::uint64_t size,
                     std::int64_t time);
// Whether a picture id keeps the folder and name whole, so that the library finds the file by
// them again: they fit and hold no control character.
[[nodiscard]] bool fits_picture_id(const char *folder, const char *name);
// The folder without the storage the library puts first ("/store_00010001"), so that the same
// card under a new storage id has the same folders.
[[nodiscard]] const char *card_folder(const char *folder);
// The order in which the camera took them: its time, then the card folder, then the name.
[[nodiscard]] int compare_taken(const PictureId &a, const PictureId &b);
// The same file: card folder, name and size all equal (the time is not looked at: see time).
[[nodiscard]] bool same_picture(const PictureId &a, const PictureId &b);

enum class Anchor {
  kNone,       // the card has not been listed yet
  kEmptyCard,  // the card held no picture when it was listed first
  kPicture,    // the last picture fetched (or given up), or the newest on the card when it was
               // listed first: it must be on the card for the card to be the one the box knows
};

enum class Trying { kNothing, kListing, kPicture };

// Everything the catch-up keeps between runs of cam_pull (in the state file).
struct TetherState {
  bool valid;  // false: no state (none yet, or a file that does not parse)
  CameraIdentity camera;
  // The seconds and counter of the last picture name given (0: none), whatever the camera: a
  // run goes on with them, so that no run names a picture as the run before it did.
  std::int64_t names_second;
  int names_counter;
  Anchor anchor_kind;
  PictureId anchor;
  // The newest picture on the card, with its time, when a catch-up last finished: what was on
  // the card then is never fetched by a catch-up, even when the anchor is dated earlier (a
  // camera whose clock went back).
  bool has_newest;
  PictureId newest;
  Trying trying;  // what the last catch-ups failed at, `tries` times in a row
  int tries;
  PictureId trying_picture;
  PictureId recent[kRecentPictures];  // a ring: `recent_next` is the oldest once it is full
  int recent_count;
  int recent_next;
};

// Whether the picture is among those fetched lately.
[[nodiscard]] bool recently_fetched(const TetherState &state, const PictureId &picture);
// A picture has reached the inbox: it joins the ring, it is the anchor, and a catch-up that
// failed at it is over. A state of another camera starts afresh at it.
void note_fetched(TetherState &state, const CameraIdentity &camera, const PictureId &picture);

// A listing of the card, measured against the state. The card is listed twice (the library
// keeps what it learnt, so the second costs the camera nothing): the survey finds the anchor
// and its time, the collection the pictures taken after it.
struct CardScan {
  bool any_entry;   // a folder or file was listed: a card is in
  int pictures;     // files with names the loop takes
  bool has_newest;  // the newest of them
  PictureId newest;
  bool anchor_seen;  // the anchor picture is on the card, as `anchor_listed`
  PictureId anchor_listed;
  bool has_reference;  // what the collection takes pictures after
  PictureId reference;
  int after;                       // pictures after the reference and not fetched lately
  PictureId batch[kCatchUpBatch];  // the first of those, in no order; `order` sorts them
  int order[kCatchUpBatch];
  int batch_count;
};

void begin_scan(CardScan &scan);
void scan_entry(CardScan &scan);  // a folder or a file that is no picture
void survey_picture(CardScan &scan, const TetherState &state, const PictureId &picture);
// After the survey: the reference is the later of the anchor as listed and the state's newest.
void finish_survey(CardScan &scan, const TetherState &state);
void collect_picture(CardScan &scan, const TetherState &state, const PictureId &picture);
// The i-th picture of the batch in the order taken.
[[nodiscard]] const PictureId &batch_picture(const CardScan &scan, int i);

enum class CatchUpStep {
  kNoCard,     // nothing listed: no card in the camera; the state stays as it is
  kNewCamera,  // no state, or another camera's, or one that gives no name: anchor anew
  kNewCard,    // the anchor is not on the card, or an empty card now holds too many: anchor anew
  kUpToDate,   // nothing taken after the anchor
  kFetch,      // the batch holds the next pictures to fetch
};
[[nodiscard]] CatchUpStep next_catch_up_step(const TetherState &state, const CameraIdentity &camera,
                                             const CardScan &scan);

// Anchors on the card as listed: at its newest picture, or on an empty card. A new camera
// starts with a state of its own; a new card keeps the pictures fetched lately.
void anchor_on_card(TetherState &state, const CameraIdentity &camera, const CardScan &scan,
                    bool new_camera);
// A catch-up found nothing more to fetch: the card's newest picture now is the state's; true
// when that changed the state.
bool caught_up(TetherState &state, const CardScan &scan);

enum class TryVerdict { kTry, kGiveUp };
// Before the catch-up asks for `picture`: counts the try, or, after kCatchUpTries failed
// ones, gives the picture up (the anchor moves on to it, so the catch-up goes on after it).
[[nodiscard]] TryVerdict try_picture(TetherState &state, const PictureId &picture);
// After a listing that failed: counts it (the run then ends), or, after kCatchUpTries in a
// row, gives the catch-up up for this run.
[[nodiscard]] TryVerdict listing_failed(TetherState &state, const CameraIdentity &camera);
// After a listing that worked; true when that changed the state.
bool listing_worked(TetherState &state);

// The state as the text of its file; 0 when it does not fit (it always does in kStateTextSize).
std::size_t format_state(const TetherState &state, char *text, std::size_t size);
// The text of a state file; false (and an invalid state) when it is not one whole state.
bool parse_state(const char *text, std::size_t length, TetherState &state);
// Reads and parses the state file at `path`; false (and an invalid state) when it is missing,
// unreadable, larger than kStateTextSize or not one whole state.
bool read_state(const char *path, TetherState &state);
