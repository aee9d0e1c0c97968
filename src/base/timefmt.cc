/*
 * Converts between system clock times and RFC 3339 text. Both formatters split the time into whole
 * seconds and nanoseconds with SplitTime, work out the calendar fields for UTC or the local zone,
 * and share FormatParts for the layout. ParseRFC3339 goes the other way: it checks the fixed-width
 * part, then the fraction, then the zone, and reports the first problem through Invalid with the
 * input quoted.
 */
#include "base/timefmt.h"

#include <time.h>

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace kestro {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// C++ division truncates toward zero; this subtracts 1 when there is a remainder and the signs
// differ, so FloorDiv(-1, 86400) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Civil {
  int64_t seconds;  // since the epoch, rounded down
  int64_t nanos;    // 0..999999999
};

Civil SplitTime(SystemTime t) {
  int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = FloorDiv(ns, kNanosPerSecond);
  // Rounding down keeps times before 1970 right: -1 ns becomes second -1 plus 999999999 ns.
  return {secs, ns - secs * kNanosPerSecond};
}

// ".123456789" with trailing zeros dropped, or nothing for a whole second.
void AppendFraction(std::string& out, int64_t nanos) {
  if (nanos == 0) return;
  // Padding to nine digits keeps the leading zeros: 5000000 ns gives "005000000" and then ".005".
  // Since nanos is not 0, the trimming loop stops at some digit.
  std::string digits = fmt::format("{:09d}", nanos);
  while (digits.back() == '0') digits.pop_back();
  out.push_back('.');
  out += digits;
}

std::string FormatParts(int64_t year, unsigned month, unsigned day, int64_t second_of_day, int64_t nanos) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, month, day,
                                second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  AppendFraction(out, nanos);
  return out;
}

// Reads exactly n decimal digits at s[pos]; false when one is missing.
bool ReadDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

Result<SystemTime> Invalid(std::string_view s, std::string_view reason) {
  return Failf("parsing time {}: {}", Quote(s), reason);
}

}  // namespace

std::string FormatUTC(SystemTime t) {
  Civil c = SplitTime(t);
  // Rounded down, so the second of the day is not negative: second -1 is day -1 and second 86399,
  // or 1969-12-31T23:59:59Z.
  int64_t day = FloorDiv(c.seconds, kSecondsPerDay);
  std::chrono::year_month_day ymd{std::chrono::sys_days{days{day}}};
  return FormatParts(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), c.seconds - day * kSecondsPerDay, c.nanos) +
         "Z";
}

std::string FormatLocal(SystemTime t) {
  Civil c = SplitTime(t);
  time_t secs = static_cast<time_t>(c.seconds);
  struct tm tm {};
  // If the C library cannot convert the time, the UTC form is returned instead of an error.
  if (localtime_r(&secs, &tm) == nullptr) return FormatUTC(t);
  // tm_year counts from 1900 and tm_mon from 0. The nanoseconds come from the split, as struct tm
  // has no field for them.
  std::string out = FormatParts(int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                static_cast<unsigned>(tm.tm_mday),
                                int64_t{tm.tm_hour} * 3600 + tm.tm_min * 60 + tm.tm_sec, c.nanos);
  // Like RFC 3339 writers generally: "Z" stands for a zero offset.
  long offset_minutes = tm.tm_gmtoff / 60;
  if (offset_minutes == 0) return out + "Z";
  char sign = offset_minutes < 0 ? '-' : '+';
  // The sign is already saved; without this, both / and % would give negative parts. An offset of
  // -330 minutes prints as "-05:30".
  if (offset_minutes < 0) offset_minutes = -offset_minutes;
  return out + fmt::format("{}{:02d}:{:02d}", sign, offset_minutes / 60, offset_minutes % 60);
}

Result<SystemTime> ParseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)
  int year, month, day, hour, minute, second;
  // The length test must come before s[4] and the later separators are indexed; ReadDigits checks
  // its own bounds.
  if (!ReadDigits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !ReadDigits(s, 5, 2, month) ||
      s[7] != '-' || !ReadDigits(s, 8, 2, day) || s[10] != 'T' || !ReadDigits(s, 11, 2, hour) ||
      s[13] != ':' || !ReadDigits(s, 14, 2, minute) || s[16] != ':' || !ReadDigits(s, 17, 2, second)) {
    return Invalid(s, "not in the form 2006-01-02T15:04:05Z07:00");
  }
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                                  std::chrono::day{unsigned(day)}};
  // ymd.ok() also covers the month, so the month is tested first to name the right field. What
  // fails next is the day, such as February 29 outside a leap year.
  if (!ymd.month().ok()) return Invalid(s, "month out of range");
  if (!ymd.ok()) return Invalid(s, "day out of range");
  if (hour > 23) return Invalid(s, "hour out of range");
  if (minute > 59) return Invalid(s, "minute out of range");
  // A leap second written as 60 is refused.
  if (second > 59) return Invalid(s, "second out of range");

  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t digits = pos - start;
    if (digits == 0) return Invalid(s, "missing digits after the decimal point");
    if (digits > 9) return Invalid(s, "more than nine fractional digits");
    // Missing places count as zeros, so ".5" becomes 500000000. Longer fractions were refused
    // above, not rounded.
    for (size_t i = start; i < start + 9; ++i) nanos = nanos * 10 + (i < pos ? s[i] - '0' : 0);
  }

  int64_t offset_seconds = 0;
  std::string_view zone = s.substr(pos);
  if (zone != "Z") {
    int oh, om;
    // An absent zone or extra text after it fails here too, since the whole remainder must be "Z"
    // or six characters long.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !ReadDigits(zone, 1, 2, oh) ||
        zone[3] != ':' || !ReadDigits(zone, 4, 2, om)) {
      return Invalid(s, "expected \"Z\" or a zone offset such as +01:00 after the time");
    }
    if (oh > 23 || om > 59) return Invalid(s, "zone offset out of range");
    // The offset is local time minus UTC, so it is subtracted below: 03:48:27+01:00 becomes
    // 02:48:27 UTC.
    offset_seconds = (int64_t{oh} * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }

  int64_t secs = std::chrono::sys_days{ymd}.time_since_epoch().count() * kSecondsPerDay +
                 int64_t{hour} * 3600 + minute * 60 + second - offset_seconds;
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2261.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  // The limit stops one second short so that adding up to 999999999 ns to the product below cannot
  // overflow.
  if (secs > kLimit || secs < -kLimit) return Invalid(s, "year out of range");
  return SystemTime{std::chrono::duration_cast<SystemTime::duration>(nanoseconds{secs * kNanosPerSecond + nanos})};
}

}  // namespace kestro
