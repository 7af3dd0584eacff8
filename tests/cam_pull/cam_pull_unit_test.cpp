// Which camera files cam_pull takes, and the picture names it gives them.
#include "cam_pull_unit.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct NameCase {
  const char *name;
  NameVerdict verdict;
};

class CameraName : public testing::TestWithParam<NameCase> {};

// Length comes first, so a.jpg is too short although its ending is right. Six characters are
// enough, as ab.jpg shows, while abcdef passes the length and fails on its ending. The ending is
// matched in either case of letters and has to be the last one in the name.
TEST_P(CameraName, IsJudgedByLengthThenExtension) {
  EXPECT_EQ(check_camera_name(GetParam().name), GetParam().verdict) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Cases, CameraName,
                         testing::Values(NameCase{"IMG_0001.JPG", NameVerdict::kFetch},
                                         NameCase{"IMG_0001.jpeg", NameVerdict::kNotJpeg},
                                         NameCase{"a.jpg", NameVerdict::kTooShort},
                                         NameCase{"ab.jpg", NameVerdict::kFetch},
                                         NameCase{"Img_0001.JpG", NameVerdict::kFetch},
                                         NameCase{"IMG_0001.CR2", NameVerdict::kNotJpeg},
                                         NameCase{"IMG_0001.jpg.tmp", NameVerdict::kNotJpeg},
                                         NameCase{"abcdef", NameVerdict::kNotJpeg},
                                         NameCase{"a.JPG", NameVerdict::kTooShort},
                                         NameCase{"", NameVerdict::kTooShort}));

// The clock object carries the last second and its count from call to call, so the results depend
// on the order of these calls.
TEST(PictureCounter, CountsWithinASecondAndStartsAgainInTheNext) {
  PictureClock clock;
  EXPECT_EQ(next_picture_counter(clock, 1700000000), 0);
  EXPECT_EQ(next_picture_counter(clock, 1700000000), 1);
  EXPECT_EQ(next_picture_counter(clock, 1700000000), 2);
  EXPECT_EQ(next_picture_counter(clock, 1700000003), 0);
  EXPECT_EQ(next_picture_counter(clock, 1700000003), 1);
  // A clock set back is another second too.
  EXPECT_EQ(next_picture_counter(clock, 1600000000), 0);
}

TEST(PictureCounter, SecondsPast2038AreTheirOwnSeconds) {
  // 2040-01-01 and the same second wrapped to 32 bits must not share a counter.
  const std::int64_t in_2040 = 2208988800;
  // This is 2208988800 - 4294967296 = -2085978496. A clock that kept 32 bits would take both for
  // one second, and the first call for 2040 would return 1.
  const std::int64_t wrapped = in_2040 - (std::int64_t{1} << 32);
  PictureClock clock;
  EXPECT_EQ(next_picture_counter(clock, wrapped), 0);
  EXPECT_EQ(next_picture_counter(clock, in_2040), 0);
  EXPECT_EQ(next_picture_counter(clock, in_2040), 1);
}

struct PathCase {
  std::int64_t seconds;
  int counter;
  const char *path;
};

class PicturePath : public testing::TestWithParam<PathCase> {};

TEST_P(PicturePath, IsSecondsThenThreeDigitCounterThenJpg) {
  char path[512];
  // Asserted, not expected, because a false result means the path was cut and comparing it would
  // tell nothing more.
  ASSERT_TRUE(format_picture_path(path, sizeof path, "/ramfs/pic_data", GetParam().seconds,
                                  GetParam().counter));
  EXPECT_STREQ(path, GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PicturePath,
    testing::Values(PathCase{1700000000, 0, "/ramfs/pic_data/1700000000000.jpg"},
                    PathCase{1700000000, 12, "/ramfs/pic_data/1700000000012.jpg"},
                    PathCase{2147483647, 999, "/ramfs/pic_data/2147483647999.jpg"},
                    // Past 2038: the 32-bit count would have gone negative here.
                    PathCase{2147483648, 0, "/ramfs/pic_data/2147483648000.jpg"},
                    PathCase{2208988800, 1, "/ramfs/pic_data/2208988800001.jpg"},
                    // The thousandth picture of a second takes a fourth digit.
                    PathCase{1700000000, 1000, "/ramfs/pic_data/17000000001000.jpg"}));

// The whole path is 24 characters, so it needs 25 bytes with its terminator. With 20 bytes, 19
// characters remain: the 7 of the folder and its slash, then 12 of the 13 digits.
TEST(PicturePath, TooSmallABufferIsCutAndNothingPastItChanges) {
  char buffer[32];
  std::memset(buffer, 'x', sizeof buffer);
  const std::size_t size = 20;
  EXPECT_FALSE(format_picture_path(buffer, size, "/ramfs", 1700000000, 0));
  EXPECT_STREQ(buffer, "/ramfs/170000000000");
  // Bytes 20 to 31 belong to the array but lie past the size that was passed, so a write beyond
  // the limit shows up here instead of corrupting the stack.
  for (std::size_t i = size; i < sizeof buffer; i++) EXPECT_EQ(buffer[i], 'x') << i;

  // The smallest size that holds the path and its terminator, which pins the limit from the other
  // side.
  EXPECT_TRUE(format_picture_path(buffer, 25, "/ramfs", 1700000000, 0));
  EXPECT_STREQ(buffer, "/ramfs/1700000000000.jpg");
}

}  // namespace
