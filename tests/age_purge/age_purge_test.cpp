// The age decision of age_purge: lengths, the ".jpg" test, the name time and the limit.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>

#include "age_purge_unit.h"

namespace {

// 2040-01-01 00:00:00 UTC: past the end of 32-bit time.
constexpr long long k2040 = 2208988800LL;

// One row of the table below. The argument is a std::string and not a pointer because
// path_of_length builds two of them at run time, and the row has to own the text.
struct AgeCase {
  const char *what;
  std::string argument;
  // Seconds since 1970, handed to age_verdict in place of the real clock, so that a row can sit
  // exactly on its boundary.
  long long now;
  AgeVerdict verdict;
};

// A path of exactly `length` bytes under the picture root ending in a picture name.
std::string path_of_length(std::size_t length) {
  // The head has 10 characters and the name 18, so a length of 510 gets 482 filler letters. A
  // length below 28 would wrap the unsigned subtraction, so callers must stay at 28 or more.
  std::string head = "/brivane2/";
  std::string name = "/1500000000123.jpg";
  return head + std::string(length - head.size() - name.size(), 's') + name;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AgeCase.
void PrintTo(const AgeCase &c, std::ostream *out) {
  *out << c.what;
}

class AgeVerdictTest : public ::testing::TestWithParam<AgeCase> {};

TEST_P(AgeVerdictTest, DecidesLikeTheDeviceExpects) {
  const AgeCase &c = GetParam();
  EXPECT_EQ(age_verdict(c.argument.c_str(), c.now), c.verdict) << c.what << ": " << c.argument;
}

// In these rows the name time is the leading number without its last three digits, and a picture
// is old when that time is below now minus 604800. For 1500000000123.jpg it is 1500000000: at
// 1500604800 the limit is the same number and the picture stays, one second later it goes. A full
// path starts with a slash and reads as 0, so it is old once the limit is above 0, whatever its
// file name says.
INSTANTIATE_TEST_SUITE_P(
    Arguments, AgeVerdictTest,
    ::testing::Values(
        AgeCase{"one second past the limit", "1500000000123.jpg", 1500604801, AgeVerdict::kOld},
        AgeCase{"exactly at the limit", "1500000000123.jpg", 1500604800, AgeVerdict::kYoung},
        AgeCase{"upper case", "1500000000123.JPG", 1500604801, AgeVerdict::kOld},
        AgeCase{"upper case at the limit", "1500000000123.JPG", 1500604800, AgeVerdict::kYoung},
        AgeCase{"mixed case", "1500000000123.Jpg", 1500604801, AgeVerdict::kOld},
        AgeCase{"jpeg is not jpg", "1500000000123.jpeg", 1500604801, AgeVerdict::kNotPicture},
        AgeCase{"other ending", "1500000000123.png", 1500604801, AgeVerdict::kNotPicture},
        AgeCase{"five characters", "x.jpg", 1500604801, AgeVerdict::kBadLength},
        AgeCase{"seven characters", "123.jpg", 1500604801, AgeVerdict::kBadLength},
        AgeCase{"eight characters: name time 1", "1234.jpg", 604802, AgeVerdict::kOld},
        AgeCase{"eight characters: name time 1 at its limit", "1234.jpg", 604801,
                AgeVerdict::kYoung},
        AgeCase{"510 characters", path_of_length(510), 1500604801, AgeVerdict::kOld},
        AgeCase{"511 characters", path_of_length(511), 1500604801, AgeVerdict::kBadLength},
        AgeCase{"full path: no name time", "/brivane2/s/origin/1999999999123.jpg", 1500604801,
                AgeVerdict::kOld},
        AgeCase{"name without a number", "IMG_0001.JPG", 1500604801, AgeVerdict::kOld},
        AgeCase{"leading blanks are skipped", "  1500000000123.jpg", 1500604800,
                AgeVerdict::kYoung},
        AgeCase{"leading tab is skipped", "\t1500000000123.jpg", 1500604800, AgeVerdict::kYoung},
        AgeCase{"plus sign", "+1500000000123.jpg", 1500604800, AgeVerdict::kYoung},
        AgeCase{"minus sign", "-1500000000123.jpg", 1500604800, AgeVerdict::kOld},
        AgeCase{"clock at 604800: full path kept", "/brivane2/a/1500000000123.jpg", 604800,
                AgeVerdict::kYoung},
        AgeCase{"clock never set: picture name kept", "1500000000123.jpg", 1000,
                AgeVerdict::kYoung},
        AgeCase{"clock at 604801: full path old", "/brivane2/a/1500000000123.jpg", 604801,
                AgeVerdict::kOld},
        AgeCase{"2040 clock, 2040 picture at the limit", "2208384000123.jpg", k2040,
                AgeVerdict::kYoung},
        AgeCase{"2040 clock, 2040 picture past the limit", "2208383999123.jpg", k2040,
                AgeVerdict::kOld},
        AgeCase{"2040 clock, 2017 picture", "1500000000123.jpg", k2040, AgeVerdict::kOld},
        AgeCase{"2040 clock, full path", "/brivane2/a/2208988000123.jpg", k2040, AgeVerdict::kOld},
        AgeCase{"2040 clock, picture from 2286", "9999999999123.jpg", k2040, AgeVerdict::kYoung}));

TEST(AgeLimit, IsSevenDaysBeforeNow) {
  EXPECT_EQ(age_limit(1500604801), 1500000001);
  // At this clock the limit meets the 0 that a name without a number reads as, which is why such a
  // picture is still young here and old one second later.
  EXPECT_EQ(age_limit(604800), 0);
  EXPECT_EQ(age_limit(k2040), 2208384000LL);  // a 32-bit limit would be negative here
}

// The rows match strtoll in base 10: leading white space is skipped, a sign must touch its digits,
// reading stops at the first other character (0x10 gives 0), and a number too large is held at
// LLONG_MAX.
TEST(ReadNameTime, FollowsTheDecimalRulesOfTheCLibrary) {
  struct {
    const char *text;
    long long time;
  } cases[] = {
      {"1500000000", 1500000000},
      {"", 0},
      {"/brivane2/x", 0},
      {"  42x", 42},
      {"\n\t 7", 7},
      {"-7", -7},
      {"+7", 7},
      {"+", 0},
      {"- 7", 0},
      {"0x10", 0},
      {"2208988800", 2208988800LL},
      {"99999999999999999999999", LLONG_MAX},
  };
  for (const auto &c : cases) EXPECT_EQ(read_name_time(c.text), c.time) << c.text;
}

}  // namespace
