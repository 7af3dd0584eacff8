// The catch-up's decisions: which camera it is, the order pictures were taken in, what a
// listing of the card leads to, the tries, and the state file's text.
#include "catch_up.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cam_pull_unit.h"

namespace {

// The serial number line is indented, as a camera's summary gives it, so the parser has to find a
// label behind leading blanks.
constexpr char kPtpSummary[] =
    "Manufacturer: Box Test Optics\nModel: PTP Test Camera\n  Version: 1.0\n"
    "  Serial Number: 0000000001\n\nCapture Formats: JPEG\n";

// The parser's result is dropped here because the first test below asserts that this same summary
// parses.
CameraIdentity camera_of(const char *summary) {
  CameraIdentity camera;
  camera_identity_from_summary(summary, camera);
  return camera;
}

// Built before main runs. That works because kPtpSummary is a constant expression and is ready
// before any dynamic initialisation.
const CameraIdentity kCamera = camera_of(kPtpSummary);

// The arguments stand in another order than those of make_picture_id: time comes before size here,
// so that most tests can leave out size and folder.
PictureId picture(const char *name, std::int64_t time, std::uint64_t size = 1000,
                  const char *folder = "/store_00010001/DCIM/100CANON") {
  PictureId id;
  make_picture_id(id, folder, name, size, time);
  return id;
}

// A state anchored at `anchor` on this camera.
TetherState anchored_at(const PictureId &anchor) {
  // The braces zero the state, which then stands for a box that knows no camera. note_fetched
  // fills in the camera and makes the picture the anchor.
  TetherState state{};
  note_fetched(state, kCamera, anchor);
  return state;
}

// The card listed as cam_pull lists it: a survey, then the collection.
CardScan scan_of(const TetherState &state, const std::vector<PictureId> &pictures,
                 bool folders = false) {
  // The order of the calls matters. The survey has to see the whole listing before finish_survey
  // can tell whether the anchor is on the card and when it was taken, and the collection then
  // picks what comes after it. Both passes get the same pictures and an unchanged state, otherwise
  // they would judge different cards.
  CardScan scan;
  begin_scan(scan);
  // Stands for a listing that gave something other than a picture, which is what tells an empty
  // card from no card.
  if (folders) scan_entry(scan);
  for (const PictureId &p : pictures) survey_picture(scan, state, p);
  finish_survey(scan, state);
  for (const PictureId &p : pictures) collect_picture(scan, state, p);
  return scan;
}

// Picture i is named IMG_(1000 + i) and taken at time + i, so numbered(0, 3, 100) gives IMG_1000
// to IMG_1002 at 100 to 102. The names keep four digits up to i = 8999, so name order and time
// order agree.
std::vector<PictureId> numbered(int first, int count, std::int64_t time = 0) {
  std::vector<PictureId> pictures;
  for (int i = first; i < first + count; i++) {
    pictures.push_back(picture(("IMG_" + std::to_string(1000 + i) + ".JPG").c_str(), time + i));
  }
  return pictures;
}

// The static buffer is overwritten by the next call, so the text is returned as a string of its
// own. The length comes from format_state.
std::string text_of(const TetherState &state) {
  static char text[kStateTextSize];
  const std::size_t length = format_state(state, text, sizeof text);
  return std::string(text, length);
}

// --- the camera -----------------------------------------------------------------------------

TEST(CameraIdentity, IsTheSummarysMakerModelAndSerialNumber) {
  CameraIdentity camera;
  ASSERT_TRUE(camera_identity_from_summary(kPtpSummary, camera));
  EXPECT_STREQ(camera.maker, "Box Test Optics");
  EXPECT_STREQ(camera.model, "PTP Test Camera");
  EXPECT_STREQ(camera.serial, "0000000001");

  // Only the first line of each counts; a camera without a serial number still has a name.
  ASSERT_TRUE(camera_identity_from_summary(
      "Manufacturer: vcam\r\nModel: Virtual Camera\nCard: /card\nModel: other\n", camera));
  EXPECT_STREQ(camera.maker, "vcam");
  EXPECT_STREQ(camera.model, "Virtual Camera");
  // The object still held the serial number of the first summary, so this also checks that a parse
  // clears what an earlier one left. A leftover would give one camera the identity of another.
  EXPECT_STREQ(camera.serial, "");

  // With neither a maker nor a model there is no name to know the camera by, and the parse reports
  // failure.
  EXPECT_FALSE(camera_identity_from_summary("Battery Level: 80%\n", camera));
  EXPECT_FALSE(camera_identity_from_summary("", camera));
}

TEST(CameraIdentity, AControlCharacterOrAnOverlongFieldIsKeptSafely) {
  // The literal is split after \x01 because a hex escape takes as many hex digits as follow, and
  // the c would become part of it.
  const std::string summary =
      "Manufacturer: a\tb\x01"
      "c\nModel: " +
      std::string(300, 'm') + "\n";
  CameraIdentity camera;
  ASSERT_TRUE(camera_identity_from_summary(summary.c_str(), camera));
  // The tab and the byte 1 each become a question mark. The state file separates its fields with
  // tabs, so a tab kept in a name would break the camera line.
  EXPECT_STREQ(camera.maker, "a?b?c");
  // The 300 letters are cut to the field's size less one, which leaves room for the terminator.
  EXPECT_EQ(std::strlen(camera.model), kCameraFieldSize - 1);
}

TEST(CameraIdentity, ACameraWithoutANameIsNeverTheSameCamera) {
  // Two empty identities have equal names, yet they may belong to two different cameras.
  // same_camera therefore says no, and a camera without a name is treated as new each time.
  const CameraIdentity nameless{};
  EXPECT_TRUE(same_camera(kCamera, kCamera));
  EXPECT_FALSE(same_camera(nameless, nameless));
  EXPECT_TRUE(same_names(nameless, nameless));
  CameraIdentity other = kCamera;
  std::strcpy(other.serial, "0000000002");
  EXPECT_FALSE(same_camera(kCamera, other));
}

// --- pictures -------------------------------------------------------------------------------

struct FolderCase {
  const char *folder;
  const char *card;
};

class CardFolder : public testing::TestWithParam<FolderCase> {};

// The storage part is dropped when it is /store_ and exactly eight hex digits of either case.
// Seven digits, nine digits or a letter g leave the folder as it is, and a storage alone becomes
// an empty string.
TEST_P(CardFolder, LeavesOutOnlyAStorageOfEightHexDigits) {
  EXPECT_STREQ(card_folder(GetParam().folder), GetParam().card);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CardFolder,
    testing::Values(FolderCase{"/store_00010001/DCIM/100CANON", "/DCIM/100CANON"},
                    FolderCase{"/store_0002ABcd/DCIM", "/DCIM"}, FolderCase{"/store_00010001", ""},
                    FolderCase{"/DCIM/100CANON", "/DCIM/100CANON"},
                    FolderCase{"/store_0001000/DCIM", "/store_0001000/DCIM"},
                    FolderCase{"/store_0001000g/DCIM", "/store_0001000g/DCIM"},
                    FolderCase{"/store_000100011/DCIM", "/store_000100011/DCIM"},
                    FolderCase{"/", "/"}));

// Time decides first, so IMG_0002 at 100 comes before IMG_0001 at 101. Within a second the folder
// goes before the name, because the numbering may start again in a new folder: 100CANON/IMG_9999
// comes before 101CANON/IMG_0001.
TEST(PictureOrder, IsCameraTimeThenCardFolderThenName) {
  // The same second: a new folder after the last name of the one before it.
  EXPECT_LT(compare_taken(picture("IMG_9999.JPG", 100, 1, "/store_00010001/DCIM/100CANON"),
                          picture("IMG_0001.JPG", 100, 1, "/store_00010001/DCIM/101CANON")),
            0);
  EXPECT_LT(compare_taken(picture("IMG_0002.JPG", 100), picture("IMG_0001.JPG", 101)), 0);
  EXPECT_LT(compare_taken(picture("IMG_0001.JPG", 100), picture("IMG_0002.JPG", 100)), 0);
}

// Two entries are one picture when the card folder, the name and the size agree. The time is left
// out since an event and a listing may report different ones for the same file.
TEST(PictureId, IsTheFileOnTheCardWhateverItsStorageOrTheTimeReported) {
  const PictureId here = picture("IMG_0001.JPG", 100, 7, "/store_00010001/DCIM/100CANON");
  // The card under another storage id holds the same pictures.
  EXPECT_TRUE(same_picture(here, picture("IMG_0001.JPG", 100, 7, "/store_00020001/DCIM/100CANON")));
  // The time of the event that announced it, not the camera's.
  EXPECT_TRUE(same_picture(here, picture("IMG_0001.JPG", 2208988800, 7)));
  // Another size, name or folder is another file.
  EXPECT_FALSE(same_picture(here, picture("IMG_0001.JPG", 100, 8)));
  EXPECT_FALSE(same_picture(here, picture("IMG_0002.JPG", 100, 7)));
  EXPECT_FALSE(same_picture(here, picture("IMG_0001.JPG", 100, 7, "/DCIM/101CANON")));
}

// A newline is refused because the state file holds one record to a line. The size limits include
// the terminator, so a folder of kFolderSize characters does not fit and one shorter does.
TEST(PictureId, KeepsWhatTheLibraryFindsAgainOnly) {
  EXPECT_TRUE(fits_picture_id("/store_00010001/DCIM/100CANON", "IMG_0001.JPG"));
  EXPECT_FALSE(fits_picture_id("/DCIM", "IMG\n0001.JPG"));
  EXPECT_FALSE(fits_picture_id(std::string(kFolderSize, 'f').c_str(), "IMG_0001.JPG"));
  EXPECT_TRUE(fits_picture_id(std::string(kFolderSize - 1, 'f').c_str(), "IMG_0001.JPG"));
  EXPECT_FALSE(fits_picture_id("/DCIM", std::string(kFileNameSize, 'n').c_str()));
}

// --- the pictures fetched -------------------------------------------------------------------

TEST(Fetched, TheRingHoldsTheLast32AndTheLastIsTheAnchor) {
  TetherState state{};
  const std::vector<PictureId> fetched = numbered(0, kRecentPictures + 8);
  for (const PictureId &p : fetched) note_fetched(state, kCamera, p);
  // Forty pictures go through a ring of 32, so the first eight, 0 to 7, have been pushed out and
  // number 8 is now the oldest one held.
  EXPECT_FALSE(recently_fetched(state, fetched[7]));
  EXPECT_TRUE(recently_fetched(state, fetched[8]));
  EXPECT_TRUE(recently_fetched(state, fetched.back()));
  EXPECT_EQ(state.recent_count, kRecentPictures);
  EXPECT_STREQ(state.anchor.name, fetched.back().name);
  // The same picture again (its event repeated) takes no second place.
  note_fetched(state, kCamera, fetched.back());
  EXPECT_TRUE(recently_fetched(state, fetched[8]));
}

TEST(Fetched, AnotherCamerasStateStartsAfreshButKeepsThePictureNames) {
  TetherState state = anchored_at(picture("IMG_0001.JPG", 100));
  // These two fields belong to the names the box gives out, not to a camera. If a change of camera
  // cleared them, the box could give a second picture the name of one stored in the same second.
  state.names_second = 1700000000;
  state.names_counter = 7;
  CameraIdentity other = kCamera;
  std::strcpy(other.model, "Other");
  note_fetched(state, other, picture("IMG_0500.JPG", 50));
  EXPECT_STREQ(state.camera.model, "Other");
  EXPECT_STREQ(state.anchor.name, "IMG_0500.JPG");
  EXPECT_EQ(state.recent_count, 1);
  EXPECT_EQ(state.names_second, 1700000000);
  EXPECT_EQ(state.names_counter, 7);
}

// --- what a listing leads to ----------------------------------------------------------------

TEST(CatchUpStep, NothingListedIsNoCardAndKeepsTheState) {
  const TetherState state = anchored_at(picture("IMG_0001.JPG", 100));
  // Neither a folder nor a picture was listed, so this tells nothing about which card is in, and
  // the anchor must stay for when the card can be read again.
  EXPECT_EQ(next_catch_up_step(state, kCamera, scan_of(state, {})), CatchUpStep::kNoCard);
  // A card with folders but no picture is a card.
  EXPECT_EQ(next_catch_up_step(state, kCamera, scan_of(state, {}, true)), CatchUpStep::kNewCard);
}

// A camera seen for the first time may hold years of pictures. Nothing is put in the batch; the
// state is placed at the newest picture by time, IMG_0009 at 900, so that fetching begins with
// what is taken from then on.
TEST(CatchUpStep, ACameraNotKnownAnchorsAtTheNewestPicture) {
  const TetherState none{};
  const CardScan scan = scan_of(none, {picture("IMG_0003.JPG", 300), picture("IMG_0009.JPG", 900),
                                       picture("IMG_0004.JPG", 400)});
  EXPECT_EQ(next_catch_up_step(none, kCamera, scan), CatchUpStep::kNewCamera);
  EXPECT_EQ(scan.batch_count, 0);
  TetherState state = none;
  anchor_on_card(state, kCamera, scan, true);
  EXPECT_TRUE(state.valid);
  EXPECT_EQ(state.anchor_kind, Anchor::kPicture);
  EXPECT_STREQ(state.anchor.name, "IMG_0009.JPG");
  EXPECT_STREQ(state.newest.name, "IMG_0009.JPG");
  // The anchor is on the card and nothing is later than it, so the next listing leaves nothing to
  // do.
  EXPECT_EQ(next_catch_up_step(state, kCamera, scan_of(state, {picture("IMG_0009.JPG", 900)})),
            CatchUpStep::kUpToDate);

  // Another camera's state, and a camera without a name, anchor anew.
  CameraIdentity other = kCamera;
  std::strcpy(other.serial, "2");
  EXPECT_EQ(next_catch_up_step(state, other, scan_of(state, {picture("IMG_0010.JPG", 901)})),
            CatchUpStep::kNewCamera);
  // Anchoring does not help a nameless camera: same_camera is false even against its own state, so
  // the next listing is a new camera again and IMG_0010 is not fetched.
  TetherState nameless_state{};
  anchor_on_card(nameless_state, CameraIdentity{}, scan, true);
  EXPECT_EQ(next_catch_up_step(nameless_state, CameraIdentity{},
                               scan_of(nameless_state, {picture("IMG_0010.JPG", 901)})),
            CatchUpStep::kNewCamera);
}

TEST(CatchUpStep, PicturesAfterTheAnchorAreTakenInTheOrderTakenButNotTwice) {
  TetherState state{};
  anchor_on_card(state, kCamera, scan_of(state, {picture("IMG_0010.JPG", 1000)}), true);
  // IMG_0012 was fetched by its event (at the event's time on the box's clock), then
  // IMG_0011's download failed.
  note_fetched(state, kCamera, picture("IMG_0012.JPG", 2208988800));
  // note_fetched has moved the anchor to IMG_0012, so the test puts it back by hand to where a
  // failed IMG_0011 leaves it. Its time of 0 is wrong on purpose: the anchor's place in the order
  // must come from the listing, where IMG_0010 has 1000.
  state.anchor = picture("IMG_0010.JPG", 0);
  // Against the anchor at 1000, IMG_0009 at 900 and IMG_0014 at 50 are earlier, and IMG_0012 is in
  // the ring although its event gave another time. That leaves IMG_0011 at 1001 and IMG_0013 at
  // 1003, in that order.
  const CardScan scan =
      scan_of(state, {picture("IMG_0013.JPG", 1003), picture("IMG_0009.JPG", 900),
                      picture("IMG_0010.JPG", 1000), picture("IMG_0012.JPG", 1002),
                      picture("IMG_0011.JPG", 1001), picture("IMG_0014.JPG", 50)});
  ASSERT_EQ(next_catch_up_step(state, kCamera, scan), CatchUpStep::kFetch);
  ASSERT_EQ(scan.batch_count, 2);
  EXPECT_STREQ(batch_picture(scan, 0).name, "IMG_0011.JPG");
  EXPECT_STREQ(batch_picture(scan, 1).name, "IMG_0013.JPG");
  EXPECT_EQ(batch_picture(scan, 0).time, 1001);  // the camera's time, from the listing
  // The count covers the whole listing, not just the batch, and the newest is chosen by time:
  // IMG_0014 has the higher name but the time 50.
  EXPECT_EQ(scan.pictures, 6);
  EXPECT_STREQ(scan.newest.name, "IMG_0013.JPG");
}

TEST(CatchUpStep, PicturesFetchedBeforeTheAnchorAreNotTakenAgainPastTheRing) {
  TetherState state{};
  anchor_on_card(state, kCamera, scan_of(state, {picture("IMG_0999.JPG", 0)}), true);
  // Forty pictures at times 1 to 40 are fetched. The ring has lost the first eight, so what keeps
  // them from being fetched again is that they come before the anchor at 40. IMG_9000 at 41 is the
  // single one after it.
  const std::vector<PictureId> fetched = numbered(1, kRecentPictures + 8);
  for (const PictureId &p : fetched) note_fetched(state, kCamera, p);
  std::vector<PictureId> card = fetched;
  card.push_back(picture("IMG_0999.JPG", 0));
  card.push_back(picture("IMG_9000.JPG", kRecentPictures + 9));  // its download failed
  const CardScan scan = scan_of(state, card);
  ASSERT_EQ(next_catch_up_step(state, kCamera, scan), CatchUpStep::kFetch);
  ASSERT_EQ(scan.batch_count, 1);
  EXPECT_STREQ(batch_picture(scan, 0).name, "IMG_9000.JPG");
}

TEST(CatchUpStep, ACameraWhoseClockWentBackFetchesNothingThatWasOnTheCard) {
  // Old pictures on the card, up to a year ahead of the camera's clock after its reset.
  std::vector<PictureId> card = numbered(0, 50, 1700000000);
  TetherState state{};
  anchor_on_card(state, kCamera, scan_of(state, card), true);
  // A picture after the reset, dated long before the others, fetched by its event; then
  // another whose event was lost.
  const PictureId after_reset = picture("IMG_2000.JPG", 946684800);
  note_fetched(state, kCamera, after_reset);
  card.push_back(after_reset);
  card.push_back(picture("IMG_2001.JPG", 946684801));
  // The anchor is now IMG_2000 at 946684800. Judged by the anchor alone, the fifty old pictures
  // would be later and would be fetched. They are not later than the card's recorded newest, so
  // none counts. The price is that IMG_2001, whose event was lost, is not fetched either.
  const CardScan scan = scan_of(state, card);
  EXPECT_EQ(next_catch_up_step(state, kCamera, scan), CatchUpStep::kUpToDate);
  EXPECT_EQ(scan.after, 0);
}

TEST(CatchUpStep, ABatchIsTheFirst32OfManyListedInAnyOrder) {
  TetherState state{};
  anchor_on_card(state, kCamera, scan_of(state, {picture("IMG_0000.JPG", 0)}), true);
  std::vector<PictureId> card = numbered(1, 100);
  card.insert(card.begin(), picture("IMG_0000.JPG", 0));
  // The anchor stays in front and the rest runs from latest to earliest. This is the hardest order
  // for a batch of fixed size, since after it is full each further picture is earlier than those
  // kept and has to push out the latest.
  std::reverse(card.begin() + 1, card.end());  // newest first
  const CardScan scan = scan_of(state, card);
  ASSERT_EQ(next_catch_up_step(state, kCamera, scan), CatchUpStep::kFetch);
  // This counts what lies after the anchor, beyond the size of the batch, so a caller can tell
  // that more remains.
  EXPECT_EQ(scan.after, 100);
  ASSERT_EQ(scan.batch_count, kCatchUpBatch);
  for (int i = 0; i < kCatchUpBatch; i++) EXPECT_EQ(batch_picture(scan, i).time, i + 1) << i;
}

TEST(CatchUpStep, ACardWithoutTheAnchorIsAnotherCardAndNothingOnItIsFetched) {
  // The next line moves the anchor to IMG_0011 with the default size of 1000. The card has an
  // IMG_0011 of size 999, which is another file, so the anchor is not found.
  TetherState state = anchored_at(picture("IMG_0010.JPG", 1000));
  note_fetched(state, kCamera, picture("IMG_0011.JPG", 1001));
  // The same name with another size is another file.
  const std::vector<PictureId> card = {picture("IMG_0011.JPG", 1001, 999),
                                       picture("IMG_0050.JPG", 5000)};
  const CardScan scan = scan_of(state, card);
  EXPECT_EQ(next_catch_up_step(state, kCamera, scan), CatchUpStep::kNewCard);
  // Without the anchor there is no telling which pictures are new, so the batch stays empty even
  // though IMG_0050 is later than anything fetched.
  EXPECT_EQ(scan.batch_count, 0);
  // The last argument is false here, where the camera is known and its card was changed; the tests
  // that start with a new camera pass true.
  anchor_on_card(state, kCamera, scan, false);
  EXPECT_STREQ(state.anchor.name, "IMG_0050.JPG");
  EXPECT_TRUE(recently_fetched(state, picture("IMG_0010.JPG", 1000)));  // a new card keeps them
  EXPECT_EQ(next_catch_up_step(state, kCamera, scan_of(state, card)), CatchUpStep::kUpToDate);
}

TEST(CatchUpStep, AnEmptyCardTakesAFewPicturesButNotACardFull) {
  TetherState state{};
  anchor_on_card(state, kCamera, scan_of(state, {}, true), true);
  ASSERT_EQ(state.anchor_kind, Anchor::kEmptyCard);
  EXPECT_FALSE(state.has_newest);
  // After an empty card there is no picture to recognise the card by, so the number of pictures
  // decides. Up to the limit they are taken as shot since then; one more, and the card counts as
  // another one whose pictures are left alone.
  for (int count : {kEmptyCardCatchUpLimit, kEmptyCardCatchUpLimit + 1}) {
    EXPECT_EQ(next_catch_up_step(state, kCamera, scan_of(state, numbered(0, count))),
              count <= kEmptyCardCatchUpLimit ? CatchUpStep::kFetch : CatchUpStep::kNewCard)
        << count;
  }
}

TEST(CatchUpStep, ACatchUpThatFinishedMakesTheCardsNewestTheState) {
  // This anchor has the same folder, name and size as the first picture of the listing below, so
  // it is found there although the times differ. The batch is therefore IMG_1001 and IMG_1002.
  TetherState state = anchored_at(picture("IMG_1000.JPG", 0));
  const CardScan scan = scan_of(state, numbered(0, 3, 100));
  ASSERT_EQ(next_catch_up_step(state, kCamera, scan), CatchUpStep::kFetch);
  for (int i = 0; i < scan.batch_count; i++) note_fetched(state, kCamera, batch_picture(scan, i));
  const CardScan after = scan_of(state, numbered(0, 3, 100));
  ASSERT_EQ(next_catch_up_step(state, kCamera, after), CatchUpStep::kUpToDate);
  // caught_up returns whether it changed the state. The second call with the same scan finds the
  // newest picture already recorded and returns false.
  EXPECT_TRUE(caught_up(state, after));
  EXPECT_STREQ(state.newest.name, "IMG_1002.JPG");
  EXPECT_EQ(state.newest.time, 102);
  EXPECT_FALSE(caught_up(state, after));
  // A newest picture deleted on the camera does not move the state back.
  EXPECT_FALSE(caught_up(state, scan_of(state, numbered(0, 2, 100))));
  EXPECT_STREQ(state.newest.name, "IMG_1002.JPG");
}

// --- tries ----------------------------------------------------------------------------------

TEST(Tries, APictureIsTriedThreeTimesThenGivenUpAndTheAnchorPassesIt) {
  TetherState state = anchored_at(picture("IMG_0001.JPG", 100));
  const PictureId stuck = picture("IMG_0002.JPG", 200);
  for (int i = 1; i <= kCatchUpTries; i++) {
    // A try is counted when it begins, not when it fails, so a try that is cut short is counted as
    // well.
    EXPECT_EQ(try_picture(state, stuck), TryVerdict::kTry);
    EXPECT_EQ(state.tries, i);
  }
  // The fourth call gives up. Moving the anchor past the picture keeps it from holding up those
  // after it, and it stays out of the ring because it was never fetched.
  EXPECT_EQ(try_picture(state, stuck), TryVerdict::kGiveUp);
  EXPECT_STREQ(state.anchor.name, "IMG_0002.JPG");
  EXPECT_EQ(state.trying, Trying::kNothing);
  EXPECT_FALSE(recently_fetched(state, stuck));
  // The next picture has tries of its own, and fetching it ends them.
  const PictureId next = picture("IMG_0003.JPG", 300);
  EXPECT_EQ(try_picture(state, next), TryVerdict::kTry);
  EXPECT_EQ(state.tries, 1);
  // A successful fetch clears the tries, so they cannot be charged to a later picture.
  note_fetched(state, kCamera, next);
  EXPECT_EQ(state.trying, Trying::kNothing);
}

TEST(Tries, ACardNotListedThreeTimesRunsOnEventsOnce) {
  TetherState state{};
  for (int i = 1; i <= kCatchUpTries; i++) {
    EXPECT_EQ(listing_failed(state, kCamera), TryVerdict::kTry);
    EXPECT_EQ(state.tries, i);
  }
  EXPECT_EQ(listing_failed(state, kCamera), TryVerdict::kGiveUp);
  // Giving up has cleared the count, so the next failure is a first try again and the card gets
  // three new ones.
  EXPECT_EQ(listing_failed(state, kCamera), TryVerdict::kTry);
  // The result tells whether there were failures to clear. The second call finds none and returns
  // false.
  EXPECT_TRUE(listing_worked(state));
  EXPECT_FALSE(listing_worked(state));
  EXPECT_EQ(state.trying, Trying::kNothing);
  // Not a failure of the listing: a picture's tries start apart.
  EXPECT_EQ(listing_failed(state, kCamera), TryVerdict::kTry);
  // The count belongs to what is being tried. Changing from the listing to a picture starts it at
  // 1 instead of going on to 2.
  EXPECT_EQ(try_picture(state, picture("IMG_0001.JPG", 1)), TryVerdict::kTry);
  EXPECT_EQ(state.tries, 1);
}

// --- the state file -------------------------------------------------------------------------

TetherState full_state() {
  TetherState state{};
  state.names_second = 1700000099;
  state.names_counter = 12;
  // Forty-five pictures go through the ring of 32, so it has wrapped and holds numbers 13 to 44.
  // The blank in each name checks that fields are split at tabs and not at spaces.
  for (int i = 0; i < kRecentPictures + 13; i++) {
    note_fetched(
        state, kCamera,
        picture(("IMG_" + std::to_string(i) + " a.JPG").c_str(), 1700000000 + i, 5000000 + i));
  }
  EXPECT_EQ(try_picture(state, picture("IMG_99.JPG", 1800000000, 7)), TryVerdict::kTry);
  EXPECT_EQ(try_picture(state, picture("IMG_99.JPG", 1800000000, 7)), TryVerdict::kTry);
  return state;
}

TEST(StateFile, ReadsBackWhatItWroteWithTheRingInItsOrder) {
  const TetherState state = full_state();
  const std::string text = text_of(state);
  ASSERT_FALSE(text.empty());
  TetherState read{};
  ASSERT_TRUE(parse_state(text.data(), text.size(), read));
  // The texts are compared and not the structures, because the ring read back may start at another
  // slot and still hold the same order.
  EXPECT_EQ(text_of(read), text);
  EXPECT_TRUE(same_names(read.camera, kCamera));
  EXPECT_EQ(read.anchor.name, "IMG_" + std::to_string(kRecentPictures + 12) + " a.JPG");
  EXPECT_EQ(read.trying, Trying::kPicture);
  EXPECT_EQ(read.tries, 2);
  EXPECT_EQ(read.names_second, 1700000099);
  EXPECT_EQ(read.names_counter, 12);
  // The oldest goes first in the ring read back too.
  note_fetched(read, kCamera, picture("IMG_new.JPG", 1800000000));
  // Number 13 was the oldest one held, so the new picture takes its place and 14 stays. Had the
  // parser turned the order round, 44 would have gone instead.
  EXPECT_FALSE(recently_fetched(read, picture("IMG_13 a.JPG", 1700000013, 5000013)));
  EXPECT_TRUE(recently_fetched(read, picture("IMG_14 a.JPG", 1700000014, 5000014)));

  EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
            "cam_pull catch-up state 1\ncamera\tBox Test Optics\tPTP Test Camera\t0000000001\n");
  EXPECT_NE(text.find("\nnames\t1700000099\t12\nanchor\t"), std::string::npos) << text;
  // The picture being tried is written with its size, folder and name but no time, which plays no
  // part in telling pictures apart.
  EXPECT_NE(text.find("\ntries\t2\t7\t/store_00010001/DCIM/100CANON\tIMG_99.JPG\n"),
            std::string::npos);
  // Even with a full ring the text takes less than half of the buffer, which leaves room for
  // longer folders and names.
  EXPECT_LT(text.size(), kStateTextSize / 2);
}

TEST(StateFile, EveryAnchorAndTryForm) {
  TetherState state{};
  anchor_on_card(state, kCamera, scan_of(state, {}, true), true);
  EXPECT_EQ(listing_failed(state, kCamera), TryVerdict::kTry);
  std::string text = text_of(state);
  // An empty card has no newest picture and nothing was fetched, so the tries line follows the
  // anchor directly and the end line comes straight after it.
  EXPECT_NE(text.find("\nanchor\tempty\ntries\t1\tlisting\nend\n"), std::string::npos) << text;
  TetherState read{};
  ASSERT_TRUE(parse_state(text.data(), text.size(), read));
  EXPECT_EQ(read.anchor_kind, Anchor::kEmptyCard);
  EXPECT_EQ(read.trying, Trying::kListing);

  // The listing fails before a card was ever seen: the camera is known but the anchor is not, and
  // the file has to be able to say so.
  TetherState unlisted{};
  EXPECT_EQ(listing_failed(unlisted, kCamera), TryVerdict::kTry);
  text = text_of(unlisted);
  EXPECT_NE(text.find("\nanchor\tnone\n"), std::string::npos) << text;
  // The object still holds the empty-card anchor of the parse above, so the check below also shows
  // that a parse replaces the old contents.
  ASSERT_TRUE(parse_state(text.data(), text.size(), read));
  EXPECT_EQ(read.anchor_kind, Anchor::kNone);
}

TEST(StateFile, AnyCutOfAWholeFileDoesNotParse) {
  const std::string text = text_of(full_state());
  TetherState read{};
  // The lengths run from 0 to one byte short of the whole. The longest cut lacks just the final
  // newline, and even that is refused, so a file that was written in part is never taken for a
  // shorter state.
  for (std::size_t length = 0; length < text.size(); length++) {
    EXPECT_FALSE(parse_state(text.data(), length, read)) << length;
    EXPECT_FALSE(read.valid);
  }
}

// Three pictures fetched, the next one tried twice.
TetherState small_state() {
  TetherState state{};
  state.names_second = 1700000099;
  state.names_counter = 12;
  // This picture stays the newest in the state while the three fetched after it move the anchor to
  // IMG_2. The anchor and newest lines therefore differ, and the broken cases can aim at either.
  anchor_on_card(state, kCamera, scan_of(state, {picture("IMG_9.JPG", 1699999999, 5)}), true);
  for (int i = 0; i < 3; i++) {
    note_fetched(
        state, kCamera,
        picture(("IMG_" + std::to_string(i) + ".JPG").c_str(), 1700000000 + i, 5000000 + i));
  }
  EXPECT_EQ(try_picture(state, picture("IMG_3.JPG", 1700000003, 7)), TryVerdict::kTry);
  EXPECT_EQ(try_picture(state, picture("IMG_3.JPG", 1700000003, 7)), TryVerdict::kTry);
  return state;
}

// One edit to a good state file: the first place where `from` occurs is replaced by `to`.
struct BrokenCase {
  const char *what;
  const char *from;
  const char *to;
};

class BrokenStateFile : public testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenStateFile, DoesNotParse) {
  std::string text = text_of(small_state());
  TetherState read{};
  // The unedited text has to parse first, so that the failure below is due to the edit. It also
  // leaves the object valid, which makes the last check show that a failed parse takes that back.
  ASSERT_TRUE(parse_state(text.data(), text.size(), read)) << text;
  const std::size_t at = text.find(GetParam().from);
  // If the format changes so that a row's text no longer occurs, the row fails here by name
  // instead of testing nothing.
  ASSERT_NE(at, std::string::npos) << GetParam().what;
  text.replace(at, std::strlen(GetParam().from), GetParam().to);
  EXPECT_FALSE(parse_state(text.data(), text.size(), read)) << GetParam().what << "\n" << text;
  EXPECT_FALSE(read.valid);
}

// Each row breaks one rule: the version, the order of the lines, the number of fields, a range, or
// the closing line. On the ranges, tries run from 1 to 3, so 0 and 4 are both refused, and the
// time of twenty nines does not fit 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenStateFile,
    testing::Values(
        BrokenCase{"another version", "state 1\n", "state 2\n"},
        BrokenCase{"a line after the end", "end\n", "end\nend\n"},
        BrokenCase{"no camera", "camera\t", "kamera\t"},
        BrokenCase{"a camera of two fields", "\t0000000001\n", "\n"},
        BrokenCase{"names of no second", "names\t1700000099\t", "names\t0\t"},
        BrokenCase{"names of a counter too large", "\t1700000099\t12\n", "\t1700000099\t1000001\n"},
        BrokenCase{
            "names after the anchor",
            "names\t1700000099\t12\nanchor\t5000002\t/store_00010001/DCIM/100CANON\tIMG_2.JPG\n",
            "anchor\t5000002\t/store_00010001/DCIM/100CANON\tIMG_2.JPG\nnames\t1700000099\t12\n"},
        BrokenCase{"no anchor", "anchor\t5000002\t/store_00010001/DCIM/100CANON\tIMG_2.JPG\n", ""},
        BrokenCase{"an anchor with a time", "anchor\t5000002\t", "anchor\t5000002\t1\t"},
        BrokenCase{"a newest picture without its time", "newest\t5\t1699999999\t", "newest\t5\t"},
        BrokenCase{"a newest picture after the tries", "newest\t5\t",
                   "tries\t1\tlisting\nnewest\t5\t"},
        BrokenCase{"a size that is no number", "anchor\t5000002\t", "anchor\t5000002x\t"},
        BrokenCase{"a negative size", "anchor\t5000002\t", "anchor\t-5000002\t"},
        BrokenCase{"a time past 64 bits", "\t1699999999\t", "\t99999999999999999999\t"},
        BrokenCase{"too many tries", "tries\t2\t", "tries\t4\t"},
        BrokenCase{"no tries", "tries\t2\t", "tries\t0\t"},
        BrokenCase{"a picture without a name", "\tIMG_3.JPG\n", "\t\n"},
        BrokenCase{"a fetched line a word short",
                   "fetched\t5000001\t/store_00010001/DCIM/100CANON\t", "fetched\t5000001\t"},
        BrokenCase{"a fetched line a word long", "\tIMG_1.JPG\n", "\tIMG_1.JPG\tmore\n"},
        BrokenCase{"a second tries line", "fetched\t5000000\t",
                   "tries\t1\tlisting\nfetched\t5000000\t"},
        BrokenCase{"a carriage return", "end\n", "end\r\n"},
        BrokenCase{"an unknown line", "end\n", "spare\t1\nend\n"},
        BrokenCase{"no end", "end\n", ""}));

TEST(StateFile, AZeroByteOrAPicturePastTheRingDoesNotParse) {
  TetherState read{};
  std::string text = text_of(small_state());
  // The zero byte replaces the underscore of a fetched name. The length is passed separately, so
  // the parser sees the byte, while C string functions would end the name at IMG.
  text[text.find("IMG_1") + 3] = '\0';
  EXPECT_FALSE(parse_state(text.data(), text.size(), read));
  text = text_of(full_state());
  ASSERT_TRUE(parse_state(text.data(), text.size(), read));
  text.insert(text.size() - 4, "fetched\t1\t1\t/DCIM\tx.JPG\n");
  EXPECT_FALSE(parse_state(text.data(), text.size(), read));
}

TEST(StateFile, AFileTooLargeForItsBufferDoesNotParse) {
  std::string text = text_of(small_state());
  // The last four characters are the end line, so the blanks go in before it. They alone are as
  // long as the buffer, which puts the text over the limit whatever the state holds.
  text.insert(text.size() - 4, std::string(kStateTextSize, ' '));
  TetherState read{};
  EXPECT_FALSE(parse_state(text.data(), text.size(), read));
}

// --- the busy back-off and the card event --------------------------------------------------

TEST(BusyBackOff, FiveAsksOverSevenAndAHalfSecondsWithLongerPauses) {
  unsigned total = 0;
  unsigned previous = 0;
  int asks = 1;
  // The argument is the number of asks made so far, and a pause of 0 means not to ask again. Four
  // pauses, each longer than the one before, add up to 7500 ms and lead to the fifth ask.
  for (; busy_pause_ms(asks) != 0; asks++) {
    EXPECT_GT(busy_pause_ms(asks), previous) << asks;
    previous = busy_pause_ms(asks);
    total += previous;
  }
  EXPECT_EQ(asks, 5);  // the fifth ask is the last
  EXPECT_EQ(busy_pause_ms(1), 500u);
  EXPECT_EQ(total, 7500u);
  // A camera busy for 3 seconds is served by the fourth ask.
  EXPECT_GT(busy_pause_ms(1) + busy_pause_ms(2) + busy_pause_ms(3), 3000u);
  // Before the first ask there is nothing to wait for, so 0 is a valid argument and gives no
  // pause.
  EXPECT_EQ(busy_pause_ms(0), 0u);
}

TEST(CardEvent, IsThePtpDriversStoreAdded) {
  EXPECT_TRUE(announces_card("PTP StoreAdded, Param1 00020001"));
  EXPECT_FALSE(announces_card("PTP StoreRemoved, Param1 00010001"));
  EXPECT_FALSE(announces_card("PTP Property 5001 changed, \"batterylevel\" to \"80%\""));
  EXPECT_FALSE(announces_card(""));
  // A null text is accepted and counts as no card, so a caller need not test for it first.
  EXPECT_FALSE(announces_card(nullptr));
}

}  // namespace
