/*
 * Checks that time points and their RFC 3339 text turn into each other, and that malformed text is
 * refused with an exact message. At builds the expected times from a Unix count, so they do not
 * depend on the parser under test. Local formatting follows the process-wide TZ variable, which
 * ScopedTZ swaps for the length of a block, so the zone must be set before FormatLocal is called.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace kestro {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The nanoseconds count forward even before the epoch: At(-1, 900000000) lies 0.1 s before it and
// is written as 23:59:59.9.
SystemTime At(int64_t unix_seconds, int64_t nanos = 0) {
  return SystemTime{std::chrono::duration_cast<SystemTime::duration>(seconds(unix_seconds) + nanoseconds(nanos))};
}

// Sets TZ for one test and restores the previous value afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied at once, because a later setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    // An unset TZ and an empty one both leave old_ empty; this flag tells the destructor which of
    // the two to restore.
    had_ = std::getenv("TZ") != nullptr;
    setenv("TZ", tz, 1);
    // The C library keeps the zone it has read; tzset makes it read the changed variable.
    tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(TimeFormatTest, FormatUTC) {
  // Trailing zeros of the fraction are dropped, and the point with them: 500000000 ns gives ".5",
  // 1000 ns gives ".000001", 0 gives nothing.
  const struct {
    SystemTime t;
    std::string want;
  } cases[] = {
      {At(0), "1970-01-01T00:00:00Z"},
      {At(1797302907, 123456789), "2026-12-15T02:48:27.123456789Z"},
      {At(1797302907, 500000000), "2026-12-15T02:48:27.5Z"},
      {At(1797302907, 1000), "2026-12-15T02:48:27.000001Z"},
      {At(951782400), "2000-02-29T00:00:00Z"},
      {At(-1, 900000000), "1969-12-31T23:59:59.9Z"},
      {At(-86400 * 365), "1969-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatUTC(c.t), c.want);
}

TEST(TimeFormatTest, FormatLocalWritesTheZoneOffset) {
  SystemTime t = At(1797302907, 500000000);  // 2026-12-15T02:48:27.5Z
  {
    // POSIX zone strings count hours west of UTC, so "-1" means +01:00. December lies outside the
    // March to October summer-time rule, so CEST does not apply.
    ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(FormatLocal(t), "2026-12-15T03:48:27.5+01:00");
  }
  {
    // 02:48:27 minus 9:30 falls on the evening before, so the date must change along with the
    // hour.
    ScopedTZ tz("<-0930>9:30");
    EXPECT_EQ(FormatLocal(t), "2026-12-14T17:18:27.5-09:30");
  }
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(FormatLocal(t), "2026-12-15T02:48:27.5Z");
  }
}

TEST(TimeFormatTest, ParseRoundTrips) {
  for (SystemTime t : {At(0), At(1797302907, 123456789), At(1797302907, 500000000), At(-1, 900000000)}) {
    Result<SystemTime> parsed = ParseRFC3339(FormatUTC(t));
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(*parsed, t);
  }
  // A zone with minutes in its offset and another calendar date checks that the parser undoes what
  // FormatLocal did.
  ScopedTZ tz("<-0930>9:30");
  SystemTime t = At(1797302907, 120000000);
  Result<SystemTime> parsed = ParseRFC3339(FormatLocal(t));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(*parsed, t);
}

TEST(TimeFormatTest, ParseAcceptsOffsetsAndFractions) {
  // The offset is subtracted to reach UTC: 17:18:27-09:30 is 02:48:27Z on the next day. Fraction
  // digits are scaled by their place, so ".1234" is 123400000 ns.
  const struct {
    std::string in;
    SystemTime want;
  } cases[] = {
      {"2026-12-15T02:48:27Z", At(1797302907)},
      {"2026-12-15T03:48:27.5+01:00", At(1797302907, 500000000)},
      {"2026-12-14T17:18:27-09:30", At(1797302907)},
      {"2026-12-15T02:48:27.000000001Z", At(1797302907, 1)},
      {"2026-12-15T02:48:27.1234+00:00", At(1797302907, 123400000)},
      {"2000-02-29T00:00:00Z", At(951782400)},
  };
  for (const auto& c : cases) {
    Result<SystemTime> got = ParseRFC3339(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(TimeFormatTest, ParseErrors) {
  // Well-formed text can still fail on its values: 2025 has no 29 February, second 60 is refused,
  // and year 9999 is beyond the accepted range.
  const struct {
    std::string in;
    std::string message;
  } cases[] = {
      {"", "parsing time \"\": not in the form 2006-01-02T15:04:05Z07:00"},
      {"2026-12-15 02:48:27Z", "parsing time \"2026-12-15 02:48:27Z\": not in the form 2006-01-02T15:04:05Z07:00"},
      {"2026-12-15T02:48:27", "parsing time \"2026-12-15T02:48:27\": expected \"Z\" or a zone offset such as +01:00 after the time"},
      {"2026-12-15T02:48:27z", "parsing time \"2026-12-15T02:48:27z\": expected \"Z\" or a zone offset such as +01:00 after the time"},
      {"2026-12-15T02:48:27+0100", "parsing time \"2026-12-15T02:48:27+0100\": expected \"Z\" or a zone offset such as +01:00 after the time"},
      {"2026-12-15T02:48:27Z ", "parsing time \"2026-12-15T02:48:27Z \": expected \"Z\" or a zone offset such as +01:00 after the time"},
      {"2026-13-15T02:48:27Z", "parsing time \"2026-13-15T02:48:27Z\": month out of range"},
      {"2025-02-29T02:48:27Z", "parsing time \"2025-02-29T02:48:27Z\": day out of range"},
      {"2026-12-15T24:00:00Z", "parsing time \"2026-12-15T24:00:00Z\": hour out of range"},
      {"2026-12-15T02:60:00Z", "parsing time \"2026-12-15T02:60:00Z\": minute out of range"},
      {"2026-12-15T02:48:60Z", "parsing time \"2026-12-15T02:48:60Z\": second out of range"},
      {"2026-12-15T02:48:27.Z", "parsing time \"2026-12-15T02:48:27.Z\": missing digits after the decimal point"},
      {"2026-12-15T02:48:27.1234567891Z", "parsing time \"2026-12-15T02:48:27.1234567891Z\": more than nine fractional digits"},
      {"2026-12-15T02:48:27+24:00", "parsing time \"2026-12-15T02:48:27+24:00\": zone offset out of range"},
      {"9999-12-31T23:59:59Z", "parsing time \"9999-12-31T23:59:59Z\": year out of range"},
  };
  for (const auto& c : cases) {
    Result<SystemTime> got = ParseRFC3339(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace kestro
