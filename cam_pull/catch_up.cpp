// Decisions of the catch-up after camera trouble: the camera's identity, the order pictures
// were taken in, the state kept between runs and its file's text.
#include "catch_up.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Works out which pictures on a card are still to be fetched. A card is listed twice into a
// CardScan: begin_scan, survey_picture for the pictures, finish_survey to fix the reference, then
// collect_picture, which sorts what lies after it into a batch. next_catch_up_step turns state and
// scan into one step, and the noting, trying and anchoring functions change the TetherState in
// memory as the caller acts; saving is left to the caller. format_state and parse_state carry the
// state through text lines in a fixed order, and a text that departs from it leaves the state
// zeroed.
constexpr char kStateHeading[] = "cam_pull catch-up state 1";
constexpr char kStoragePrefix[] = "/store_";
constexpr std::size_t kStorageIdDigits = 8;
// A counter of picture names far past what one second can hold is no counter cam_pull wrote.
constexpr std::uint64_t kLargestCounter = 1000000;

// Copies `length` bytes of `text` (fewer if it ends first), cut to the field and with every
// control character as "?": the fields are lines and tab-separated words of the state file.
void copy_field(char *field, std::size_t size, const char *text, std::size_t length) {
  // The + 1 keeps a byte for the terminator, so a 4-byte field holds 3 characters. The field needs
  // at least 1 byte, as the terminator is written in every case.
  std::size_t used = 0;
  for (; used + 1 < size && used < length && text[used] != '\0'; used++) {
    const auto c = static_cast<unsigned char>(text[used]);
    // Bytes from 0x80 up pass unchanged. Without the unsigned cast they could compare as negative
    // and all turn into "?".
    field[used] = c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
  }
  field[used] = '\0';
}

bool known(const CameraIdentity &camera) {
  return camera.maker[0] != '\0' || camera.model[0] != '\0' || camera.serial[0] != '\0';
}

// The value after `key` on a summary line that begins (after blanks) with it, or null.
const char *summary_value(const char *line, const char *key) {
  // Only blanks and tabs are skipped, here and after the key, so the result never passes the end
  // of the line. It points into the line and is not terminated there; the caller works out its
  // length.
  line += std::strspn(line, " \t");
  const std::size_t key_length = std::strlen(key);
  if (std::strncmp(line, key, key_length) != 0) return nullptr;
  return line + key_length + std::strspn(line + key_length, " \t");
}

// The name second and counter survive the wipe because they number pictures in the inbox, whatever
// camera took them. The ring, the tries and the newest picture go. `camera` must not lie inside
// `state`, or the memset would clear it before it is copied.
void start_afresh(TetherState &state, const CameraIdentity &camera) {
  const std::int64_t names_second = state.names_second;
  const int names_counter = state.names_counter;
  std::memset(&state, 0, sizeof state);
  state.names_second = names_second;
  state.names_counter = names_counter;
  state.valid = true;
  state.camera = camera;
  state.anchor_kind = Anchor::kNone;
}

}  // namespace

bool camera_identity_from_summary(const char *summary, CameraIdentity &identity) {
  std::memset(&identity, 0, sizeof identity);
  struct Key {
    const char *text;
    char *field;
  };
  const Key keys[] = {{"Manufacturer:", identity.maker},
                      {"Model:", identity.model},
                      {"Serial Number:", identity.serial}};
  bool seen[3] = {};
  for (const char *line = summary; *line != '\0';) {
    const std::size_t length = std::strcspn(line, "\n");
    for (int i = 0; i < 3; i++) {
      // The first line with a key wins. It counts as seen even when its value is empty, so a later
      // line with the same key is not used.
      const char *value = seen[i] ? nullptr : summary_value(line, keys[i].text);
      if (value == nullptr) continue;
      std::size_t value_length = static_cast<std::size_t>(line + length - value);
      while (value_length > 0 &&
             (value[value_length - 1] == ' ' || value[value_length - 1] == '\r'))
        value_length--;
      copy_field(keys[i].field, kCameraFieldSize, value, value_length);
      seen[i] = true;
    }
    line += length;
    if (*line == '\n') line++;
  }
  return known(identity);
}

// Two identities with all fields empty are equal here, unlike in same_camera. The functions that
// keep the ring and the tries rely on this, so that a camera without a name does not lose them at
// each call.
bool same_names(const CameraIdentity &a, const CameraIdentity &b) {
  return std::strcmp(a.maker, b.maker) == 0 && std::strcmp(a.model, b.model) == 0 &&
         std::strcmp(a.serial, b.serial) == 0;
}

bool same_camera(const CameraIdentity &a, const CameraIdentity &b) {
  // Testing one side is enough: if the names are equal, `b` is known whenever `a` is.
  return known(a) && same_names(a, b);
}

// A text too long is cut and control characters are changed without notice, and the id then no
// longer names the file on the camera. fits_picture_id tells beforehand whether that would happen.
void make_picture_id(PictureId &id, const char *folder, const char *name, std::uint64_t size,
                     std::int64_t time) {
  copy_field(id.folder, sizeof id.folder, folder, sizeof id.folder);
  copy_field(id.name, sizeof id.name, name, sizeof id.name);
  id.size = size;
  id.time = time;
}

bool fits_picture_id(const char *folder, const char *name) {
  const auto clean = [](const char *text, std::size_t size) {
    std::size_t length = 0;
    for (; text[length] != '\0'; length++) {
      const auto c = static_cast<unsigned char>(text[length]);
      // A character at index size - 1 would take the terminator's place, so the longest text
      // accepted has size - 1 characters.
      if (c < 0x20 || c == 0x7f || length + 1 >= size) return false;
    }
    return true;
  };
  return clean(folder, kFolderSize) && clean(name, kFileNameSize);
}

// Drops the storage id, so that a card coming back under another id still matches:
// "/store_00010001/DCIM/100CANON" gives "/DCIM/100CANON". The result points into the argument and
// lives no longer than it.
const char *card_folder(const char *folder) {
  constexpr std::size_t prefix = sizeof kStoragePrefix - 1;
  if (std::strncmp(folder, kStoragePrefix, prefix) != 0) return folder;
  for (std::size_t i = 0; i < kStorageIdDigits; i++) {
    const char c = folder[prefix + i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    // A folder that ends early stops here, as its terminator is no hex digit, so nothing past the
    // text is read.
    if (!hex) return folder;
  }
  const char *rest = folder + prefix + kStorageIdDigits;
  return *rest == '/' || *rest == '\0' ? rest : folder;
}

// Pictures without a time carry 0 and so come before those dated after 1970, ordered among
// themselves by folder and name. Size takes no part, so a result of 0 does not by itself mean
// same_picture.
int compare_taken(const PictureId &a, const PictureId &b) {
  if (a.time != b.time) return a.time < b.time ? -1 : 1;
  const int folders = std::strcmp(card_folder(a.folder), card_folder(b.folder));
  if (folders != 0) return folders < 0 ? -1 : 1;
  const int names = std::strcmp(a.name, b.name);
  return names < 0 ? -1 : names > 0 ? 1 : 0;
}

// Time is left out on purpose of matching: the anchor, tries and fetched lines of the state file
// do not hold it, so a picture read back has time 0 and must still match the one the camera lists.
bool same_picture(const PictureId &a, const PictureId &b) {
  return a.size == b.size && std::strcmp(a.name, b.name) == 0 &&
         std::strcmp(card_folder(a.folder), card_folder(b.folder)) == 0;
}

bool recently_fetched(const TetherState &state, const PictureId &picture) {
  if (!state.valid) return false;
  // The ring fills from slot 0, so its first recent_count slots are the used ones wherever
  // recent_next stands.
  for (int i = 0; i < state.recent_count; i++) {
    if (same_picture(state.recent[i], picture)) return true;
  }
  return false;
}

void note_fetched(TetherState &state, const CameraIdentity &camera, const PictureId &picture) {
  // same_names is used rather than same_camera: with the latter, a camera that gives no name would
  // have its state wiped at each picture.
  if (!state.valid || !same_names(state.camera, camera)) {
    start_afresh(state, camera);
  }
  // A picture already in the ring keeps its one slot, so fetching it again pushes no older one
  // out. In a full ring recent_next is the oldest slot, which is overwritten.
  if (!recently_fetched(state, picture)) {
    state.recent[state.recent_next] = picture;
    state.recent_next = (state.recent_next + 1) % kRecentPictures;
    if (state.recent_count < kRecentPictures) state.recent_count++;
  }
  state.anchor_kind = Anchor::kPicture;
  state.anchor = picture;
  // Success ends the count for this picture only; a count for another picture or for listings
  // stays.
  if (state.trying == Trying::kPicture && same_picture(state.trying_picture, picture)) {
    state.trying = Trying::kNothing;
    state.tries = 0;
  }
}

// The pictures inside the scan keep their old contents; the flags and counts reset here say that
// they are not to be read.
void begin_scan(CardScan &scan) {
  scan.any_entry = false;
  scan.pictures = 0;
  scan.has_newest = false;
  scan.anchor_seen = false;
  scan.has_reference = false;
  scan.after = 0;
  scan.batch_count = 0;
}

// Folders and files that are not taken count too: a card with one folder and no pictures must not
// look like a missing card to next_catch_up_step.
void scan_entry(CardScan &scan) {
  scan.any_entry = true;
}

// The whole card must pass through here before collect_picture runs, since the anchor may be
// listed after pictures that were taken later.
void survey_picture(CardScan &scan, const TetherState &state, const PictureId &picture) {
  scan.any_entry = true;
  scan.pictures++;
  if (!scan.has_newest || compare_taken(picture, scan.newest) > 0) {
    scan.newest = picture;
    scan.has_newest = true;
  }
  if (state.valid && state.anchor_kind == Anchor::kPicture && !scan.anchor_seen &&
      same_picture(picture, state.anchor)) {
    scan.anchor_seen = true;
    // The listed copy is kept because it has the camera's time, which an anchor read from the
    // state file lacks and compare_taken needs.
    scan.anchor_listed = picture;
  }
}

// The reference becomes the later of the listed anchor and the state's newest picture: with an
// anchor at time 100 and a newest at 150, collecting starts after 150. With neither there is no
// reference, and on a card that was empty before everything may be collected.
void finish_survey(CardScan &scan, const TetherState &state) {
  if (scan.anchor_seen) {
    scan.reference = scan.anchor_listed;
    scan.has_reference = true;
  }
  if (state.valid && state.has_newest &&
      (!scan.has_reference || compare_taken(state.newest, scan.reference) > 0)) {
    scan.reference = state.newest;
    scan.has_reference = true;
  }
}

void collect_picture(CardScan &scan, const TetherState &state, const PictureId &picture) {
  if (!state.valid || state.anchor_kind == Anchor::kNone) return;
  // A card without the anchor picture will be anchored anew, so nothing on it is collected.
  if (state.anchor_kind == Anchor::kPicture && !scan.anchor_seen) return;
  if (scan.has_reference && compare_taken(picture, scan.reference) <= 0) return;
  if (recently_fetched(state, picture)) return;
  // Counted before the batch has its say, so `after` can grow past kCatchUpBatch;
  // next_catch_up_step compares it with the limit for an empty card.
  scan.after++;
  // The batch keeps the first kCatchUpBatch in the order taken: `order` is sorted, and a
  // full batch gives up its last slot to an earlier picture.
  int slot = scan.batch_count;
  if (scan.batch_count == kCatchUpBatch) {
    slot = scan.order[kCatchUpBatch - 1];
    // A picture turned away here is not lost: the caller lists the card again after the batch, and
    // it comes up then.
    if (compare_taken(picture, scan.batch[slot]) >= 0) return;
    scan.batch_count--;
  }
  int at = scan.batch_count;
  // Slot numbers are shifted, not whole pictures. With times 10 and 30 in slots 0 and 1, a picture
  // of time 20 goes into slot 2 and `order` becomes 0, 2, 1.
  while (at > 0 && compare_taken(picture, scan.batch[scan.order[at - 1]]) < 0) {
    scan.order[at] = scan.order[at - 1];
    at--;
  }
  scan.order[at] = slot;
  scan.batch[slot] = picture;
  scan.batch_count++;
}

const PictureId &batch_picture(const CardScan &scan, int i) {
  // `i` must lie below batch_count; slots beyond it hold nothing of this scan.
  return scan.batch[scan.order[i]];
}

CatchUpStep next_catch_up_step(const TetherState &state, const CameraIdentity &camera,
                               const CardScan &scan) {
  // This test comes first so that a listing without entries cannot replace the anchor, which is
  // needed when the card returns.
  if (!scan.any_entry) return CatchUpStep::kNoCard;
  // A camera that gives no name never passes same_camera, so it is anchored anew at each catch-up
  // that finds entries.
  if (!state.valid || !same_camera(state.camera, camera) || state.anchor_kind == Anchor::kNone) {
    return CatchUpStep::kNewCamera;
  }
  if (state.anchor_kind == Anchor::kPicture && !scan.anchor_seen) return CatchUpStep::kNewCard;
  // An empty card leaves no picture to know it by, so the number of pictures decides: up to the
  // limit they are taken as new on the same card, above it as another card.
  if (state.anchor_kind == Anchor::kEmptyCard && scan.after > kEmptyCardCatchUpLimit) {
    return CatchUpStep::kNewCard;
  }
  return scan.batch_count == 0 ? CatchUpStep::kUpToDate : CatchUpStep::kFetch;
}

// Anchor and newest both become the card's newest picture, so the next survey finds nothing after
// them. For a new card in the same camera the ring is kept, and an event for a picture in it is
// still recognised.
void anchor_on_card(TetherState &state, const CameraIdentity &camera, const CardScan &scan,
                    bool new_camera) {
  if (new_camera || !state.valid) {
    start_afresh(state, camera);
  }
  state.trying = Trying::kNothing;
  state.tries = 0;
  state.anchor_kind = scan.has_newest ? Anchor::kPicture : Anchor::kEmptyCard;
  state.has_newest = scan.has_newest;
  if (scan.has_newest) {
    state.anchor = scan.newest;
    state.newest = scan.newest;
  } else {
    std::memset(&state.anchor, 0, sizeof state.anchor);
    std::memset(&state.newest, 0, sizeof state.newest);
  }
}

// `newest` only moves forward, and true tells the caller to save. Pictures up to it then stay
// behind the reference even after they have left the ring.
bool caught_up(TetherState &state, const CardScan &scan) {
  if (!scan.has_newest || (state.has_newest && compare_taken(scan.newest, state.newest) <= 0)) {
    return false;
  }
  state.newest = scan.newest;
  state.has_newest = true;
  return true;
}

// The try is counted before the download and saved by the caller, so a run that dies while
// downloading has still used it up. If the limit were 3, the first three calls would give kTry and
// the fourth kGiveUp.
TryVerdict try_picture(TetherState &state, const PictureId &picture) {
  if (state.trying == Trying::kPicture && same_picture(state.trying_picture, picture)) {
    if (state.tries >= kCatchUpTries) {
      state.trying = Trying::kNothing;
      state.tries = 0;
      // The anchor moves onto the picture given up, so later scans begin after it instead of
      // meeting it again.
      state.anchor_kind = Anchor::kPicture;
      state.anchor = picture;
      return TryVerdict::kGiveUp;
    }
    state.tries++;
    return TryVerdict::kTry;
  }
  state.trying = Trying::kPicture;
  state.trying_picture = picture;
  state.tries = 1;
  return TryVerdict::kTry;
}

TryVerdict listing_failed(TetherState &state, const CameraIdentity &camera) {
  if (!state.valid || !same_names(state.camera, camera)) start_afresh(state, camera);
  if (state.trying == Trying::kListing && state.tries >= kCatchUpTries) {
    state.trying = Trying::kNothing;
    state.tries = 0;
    return TryVerdict::kGiveUp;
  }
  // Pictures and listings share one counter, so a change from one to the other starts it from
  // zero.
  if (state.trying != Trying::kListing) {
    state.trying = Trying::kListing;
    state.tries = 0;
  }
  state.tries++;
  return TryVerdict::kTry;
}

// A count for a picture is left alone: a card can list well and still hold a picture that fails.
bool listing_worked(TetherState &state) {
  if (!state.valid || state.trying != Trying::kListing) return false;
  state.trying = Trying::kNothing;
  state.tries = 0;
  return true;
}

// --- the state file -------------------------------------------------------------------------

namespace {

// Appends to a text that stays terminated; false once something did not fit.
class Text {
 public:
  Text(char *text, std::size_t size) : text_(text), size_(size) {
    if (size_ > 0) text_[0] = '\0';
  }
  __attribute__((format(printf, 2, 3))) void add(const char *format, ...) {
    // Once a piece did not fit, later ones are dropped too, so a shorter line cannot follow a gap.
    if (!fits_) return;
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text_ + used_, size_ - used_, format, args);
    va_end(args);
    // vsnprintf returns the length without the terminator: with 10 bytes left, 9 characters fit
    // and 10 do not.
    if (length < 0 || static_cast<std::size_t>(length) >= size_ - used_) {
      fits_ = false;
      return;
    }
    used_ += static_cast<std::size_t>(length);
  }
  // "<key> <size> <folder> <name>", or with the camera's time after the size.
  void picture(const char *key, const PictureId &p, bool timed = false) {
    if (timed) {
      add("%s\t%" PRIu64 "\t%" PRId64 "\t%s\t%s\n", key, p.size, p.time, p.folder, p.name);
    } else {
      add("%s\t%" PRIu64 "\t%s\t%s\n", key, p.size, p.folder, p.name);
    }
  }
  // A text that did not fit reports 0, which save_state takes as nothing to write.
  std::size_t length() const { return fits_ ? used_ : 0; }

 private:
  char *text_;
  std::size_t size_;
  std::size_t used_ = 0;
  bool fits_ = true;
};

// Splits a line in place at its tabs; the number of words, at most `most` (more: most + 1).
int split_words(char *line, char **words, int most) {
  int count = 0;
  for (char *word = line;; count++) {
    // Tested before the store, so `words` needs room for `most` pointers only. Empty words count:
    // two tabs in a row give an empty word between them, as for a camera without a serial number.
    if (count == most) return most + 1;
    words[count] = word;
    char *tab = std::strchr(word, '\t');
    if (tab == nullptr) return count + 1;
    *tab = '\0';
    word = tab + 1;
  }
}

// A whole decimal number of the type's range, nothing else.
bool parse_unsigned(const char *text, std::uint64_t &value) {
  // strtoull itself would accept leading blanks and a sign, and would turn "-1" into a huge
  // number; this test refuses those and the empty text.
  if (*text < '0' || *text > '9') return false;
  char *end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would be
  // taken for a failure.
  errno = 0;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = parsed;
  return true;
}

bool parse_signed(const char *text, std::int64_t &value) {
  const char *digits = *text == '-' ? text + 1 : text;
  if (*digits < '0' || *digits > '9') return false;
  char *end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = parsed;
  return true;
}

// A field as the writer wrote it: it fits, and holds no control character.
bool parse_field(const char *word, char *field, std::size_t size) {
  const std::size_t length = std::strlen(word);
  if (length >= size) return false;
  for (std::size_t i = 0; i < length; i++) {
    const auto c = static_cast<unsigned char>(word[i]);
    if (c < 0x20 || c == 0x7f) return false;
  }
  std::memcpy(field, word, length + 1);
  return true;
}

// "<size> <folder> <name>", the words after a picture line's key; with `timed`, the camera's
// time after the size.
bool parse_picture(char **words, PictureId &picture, bool timed = false) {
  // The caller checks the number of words first; this function reads three of them, or four with
  // `timed`. Without `timed` the time stays as it was, which is 0 in a state just cleared.
  if (!parse_unsigned(words[0], picture.size)) return false;
  if (timed && !parse_signed(words[1], picture.time)) return false;
  words += timed ? 2 : 1;
  return parse_field(words[0], picture.folder, sizeof picture.folder) &&
         parse_field(words[1], picture.name, sizeof picture.name) && picture.name[0] != '\0';
}

// Names the line expected next. Optional lines are stepped over: at kNewest a "newest", "tries",
// "fetched" or "end" line may come.
enum class Part { kCamera, kNames, kAnchor, kNewest, kTries, kFetched, kEnd };

// One line of the file, in the order the writer writes them; false when it does not belong.
bool parse_line(char *line, Part &part, TetherState &state) {
  char *words[7];
  // A line with more than six words gives 7, a count that none of the branches below accepts.
  // Fields filled before a refusal do not get out, as parse_state then clears the state.
  const int count = split_words(line, words, 6);
  const char *key = words[0];
  if (part == Part::kCamera) {
    part = Part::kNames;
    return count == 4 && std::strcmp(key, "camera") == 0 &&
           parse_field(words[1], state.camera.maker, kCameraFieldSize) &&
           parse_field(words[2], state.camera.model, kCameraFieldSize) &&
           parse_field(words[3], state.camera.serial, kCameraFieldSize);
  }
  if (part == Part::kNames && std::strcmp(key, "names") == 0) {
    part = Part::kAnchor;
    std::uint64_t counter = 0;
    if (count != 3 || !parse_signed(words[1], state.names_second) || state.names_second <= 0 ||
        !parse_unsigned(words[2], counter) || counter > kLargestCounter) {
      return false;
    }
    state.names_counter = static_cast<int>(counter);
    return true;
  }
  // The names line is written only for a second above 0, so the anchor may also come straight
  // after the camera.
  if (part == Part::kNames || part == Part::kAnchor) {
    part = Part::kNewest;
    if (std::strcmp(key, "anchor") != 0) return false;
    if (count == 2 && std::strcmp(words[1], "none") == 0) return true;
    if (count == 2 && std::strcmp(words[1], "empty") == 0) {
      state.anchor_kind = Anchor::kEmptyCard;
      return true;
    }
    state.anchor_kind = Anchor::kPicture;
    return count == 4 && parse_picture(words + 1, state.anchor);
  }
  if (part == Part::kNewest && std::strcmp(key, "newest") == 0) {
    part = Part::kTries;
    state.has_newest = true;
    return count == 5 && parse_picture(words + 1, state.newest, true);
  }
  if ((part == Part::kNewest || part == Part::kTries) && std::strcmp(key, "tries") == 0) {
    part = Part::kFetched;
    std::uint64_t tries = 0;
    if (count < 3 || !parse_unsigned(words[1], tries) || tries < 1 || tries > kCatchUpTries) {
      return false;
    }
    state.tries = static_cast<int>(tries);
    if (count == 3 && std::strcmp(words[2], "listing") == 0) {
      state.trying = Trying::kListing;
      return true;
    }
    state.trying = Trying::kPicture;
    return count == 5 && parse_picture(words + 2, state.trying_picture);
  }
  // No test of `part` is needed: at the camera, names or anchor part the function has returned by
  // now, and parse_state lets nothing follow the end.
  if (std::strcmp(key, "fetched") == 0) {
    part = Part::kFetched;
    if (count != 4 || state.recent_count == kRecentPictures) return false;
    return parse_picture(words + 1, state.recent[state.recent_count++]);
  }
  if (std::strcmp(key, "end") == 0 && count == 1) {
    part = Part::kEnd;
    return true;
  }
  return false;
}

}  // namespace

std::size_t format_state(const TetherState &state, char *text, std::size_t size) {
  Text out(text, size);
  out.add("%s\n", kStateHeading);
  out.add("camera\t%s\t%s\t%s\n", state.camera.maker, state.camera.model, state.camera.serial);
  if (state.names_second > 0) {
    out.add("names\t%" PRId64 "\t%d\n", state.names_second, state.names_counter);
  }
  switch (state.anchor_kind) {
    case Anchor::kNone:
      out.add("anchor\tnone\n");
      break;
    case Anchor::kEmptyCard:
      out.add("anchor\tempty\n");
      break;
    case Anchor::kPicture:
      out.picture("anchor", state.anchor);
      break;
  }
  if (state.has_newest) out.picture("newest", state.newest, true);
  if (state.trying == Trying::kListing) out.add("tries\t%d\tlisting\n", state.tries);
  if (state.trying == Trying::kPicture) {
    char key[32];
    // The key carries a tab, so the line has five words (tries, count, size, folder, name), as
    // parse_line expects.
    std::snprintf(key, sizeof key, "tries\t%d", state.tries);
    out.picture(key, state.trying_picture);
  }
  // The ring from its oldest, so that a parser that appends keeps the order.
  const int first = state.recent_count < kRecentPictures ? 0 : state.recent_next;
  // In a full ring of 4 with recent_next at 1, the slots would be written in the order 1, 2, 3, 0.
  for (int i = 0; i < state.recent_count; i++) {
    out.picture("fetched", state.recent[(first + i) % kRecentPictures]);
  }
  out.add("end\n");
  return out.length();
}

bool parse_state(const char *text, std::size_t length, TetherState &state) {
  static char copy[kStateTextSize];
  std::memset(&state, 0, sizeof state);
  const std::size_t heading = sizeof kStateHeading - 1;
  // The length is tested first, so the later tests stay inside the text. The closing line end
  // demanded here is what lets the loop below find an end for each line.
  if (length >= sizeof copy || length <= heading ||
      std::memcmp(text, kStateHeading, heading) != 0 || text[heading] != '\n' ||
      std::memchr(text, '\0', length) != nullptr || text[length - 1] != '\n') {
    return false;
  }
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  Part part = Part::kCamera;
  for (char *line = copy + heading + 1; *line != '\0';) {
    char *end = std::strchr(line, '\n');
    *end = '\0';
    if (part == Part::kEnd || !parse_line(line, part, state)) {
      std::memset(&state, 0, sizeof state);
      return false;
    }
    line = end + 1;
  }
  // Without the "end" line the text was cut off, even if each line in it was well formed.
  if (part != Part::kEnd) {
    std::memset(&state, 0, sizeof state);
    return false;
  }
  // A ring partly filled goes on at its first free slot. A full one goes on at 0, its oldest
  // picture, since the lines were read oldest first.
  state.recent_next = state.recent_count % kRecentPictures;
  state.valid = true;
  return true;
}

// A file that cannot be opened gives false just as a broken one does, with the state zeroed. The
// static buffer means that two calls must not overlap.
bool read_state(const char *path, TetherState &state) {
  static char text[kStateTextSize];
  std::memset(&state, 0, sizeof state);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t used = 0;
  ssize_t got = 0;
  while (used < sizeof text && (got = read(fd, text + used, sizeof text - used)) > 0) {
    used += static_cast<std::size_t>(got);
  }
  close(fd);
  // A file that fills the buffer is larger than any state: parse_state refuses it.
  return got >= 0 && parse_state(text, used, state);
}
