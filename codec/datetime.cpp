// Day counts (days since 30 December 1899) to and from calendar values, the
// date-time patterns and the general float text.
#include "codec/datetime.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace mervo {
namespace {

// Milliseconds per day, the unit that encode and decode round through.
constexpr std::int64_t kMsPerDay = 86'400'000;
// 1899-12-30 counted from 1970-01-01.
constexpr std::int64_t kEpochOffset = -25'569;
// Values further from day 0 than this do not map to a calendar value; they
// decode to day 0 (beyond about 273 million years, so no real date is lost).
constexpr double kMaxDecodableDays = 1e11;

// Every '/' and ':' in a pattern is written as these separators.
constexpr char kDateSeparator = '/';
constexpr char kTimeSeparator = ':';
// The composite patterns behind "ddddd", "dddddd", "t", "tt" and "c". The
// launcher's short date pattern is "dd/mm/yyyy".
constexpr std::string_view kShortDateFormat = "dd/mm/yyyy";
constexpr std::string_view kLongDateFormat = "dd mmmm yyyy";
constexpr std::string_view kShortTimeFormat = "hh:nn";
constexpr std::string_view kLongTimeFormat = "hh:nn:ss";

// Indexed by month - 1; the day-name arrays are indexed by WeekDay's result.
constexpr std::array<std::string_view, 12> kShortMonthNames = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 12> kLongMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
// Indexed from Sunday.
constexpr std::array<std::string_view, 7> kShortDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

bool IsLeapYear(int y) {
  // 1900 is not a leap year, 2000 is.
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12. IsValid checks the month before calling this, through the short-circuit &&.
  return (m == 2 && IsLeapYear(y)) ? 29 : kDays[m - 1];
}

// Proleptic Gregorian calendar <-> days since 1970-01-01 (era arithmetic, so
// that negative years and days need no special case).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // The year is shifted to start in March, so January and February count in the previous year and
  // the leap day falls at the end of the year.
  y -= m <= 2 ? 1 : 0;
  // Floor division, so negative years fall into the right era: y = -1 gives era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of the year counted from March 1: March gives 0 and February 1 gives 337.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days. The final constant moves the origin to 1970-01-01, so that date
  // returns 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  // Floor division of the day count into 400-year eras, as in DaysFromCivil.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // The year within the era, 0..399, with leap days taken out before dividing by 365.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

bool IsValid(const TSystemTime& t) {
  // Years are limited to 1..9999, and the month is checked before DaysInMonth reads it.
  return t.year >= 1 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= DaysInMonth(t.year, t.month) && t.hour >= 0 && t.hour < 24 && t.minute >= 0 &&
         t.minute < 60 && t.second >= 0 && t.second < 60 && t.millisecond >= 0 &&
         t.millisecond < 1000;
}

// Decimal number with at least `digits` digits (leading zeros), like "%.*d".
void AppendNumber(std::string& out, long long value, int digits) {
  char buf[32];
  // Zero-pads to digits: 5 with 2 digits gives "05", with 1 digit "5"; 33 with 4 digits gives
  // "0033".
  std::snprintf(buf, sizeof buf, "%.*lld", digits, value);
  out += buf;
}

// Only text is upper-cased, so prefix must already be upper-case.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

class Formatter {
 public:
  explicit Formatter(const TSystemTime& t) : t_(t) {}

  // Renders pattern into out_. level counts nesting through composite tokens such as "c", "t" and
  // "ddddd", and deeper calls are ignored.
  void Append(std::string_view pattern, int level) {
    if (level > 2) return;  // composite patterns nest at most this deep
    // An empty pattern behaves like "c".
    if (pattern.empty()) pattern = "c";
    // Only letters update last_token, so the ':' in "hh:mm" keeps 'H' and the following "mm" is
    // read as minutes.
    char last_token = ' ';
    bool use_12_hour = false;
    std::size_t i = 0;
    while (i < pattern.size()) {
      const std::size_t start = i;
      const char raw = pattern[i++];
      char token = Upper(raw);
      if (token >= 'A' && token <= 'Z') {
        // "m" right after an hour means minutes ("hh:mm").
        if (token == 'M' && last_token == 'H') token = 'N';
        last_token = token;
      }
      // Length of the run of the very same character.
      auto count = [&] {
        while (i < pattern.size() && pattern[i] == raw) ++i;
        return static_cast<int>(i - start);
      };
      switch (token) {
        case 'Y':
          if (count() <= 2) {
            // Keeps the two-digit year within 0..99 even for negative years: -1 gives 99.
            AppendNumber(out_, ((t_.year % 100) + 100) % 100, 2);
          } else {
            AppendNumber(out_, t_.year, 4);
          }
          break;
        case 'M': {
          const int n = count();
          if (n <= 2) {
            // "m" prints no padding and "mm" prints two digits. "mmm" gives the short name and
            // four or more the long name; a month outside 1..12 prints nothing.
            AppendNumber(out_, t_.month, n);
          } else if (t_.month >= 1 && t_.month <= 12) {
            out_ += (n == 3 ? kShortMonthNames : kLongMonthNames)[t_.month - 1];
          }
          break;
        }
        case 'D': {
          const int n = count();
          if (n <= 2) {
            AppendNumber(out_, t_.day, n);
          } else if (n == 3) {
            out_ += kShortDayNames[WeekDay()];
          } else if (n == 4) {
            out_ += kLongDayNames[WeekDay()];
          } else {
            // "ddddd" gives the short date; six or more d's give the long date.
            Append(n == 5 ? kShortDateFormat : kLongDateFormat, level + 1);
          }
          break;
        }
        case 'H': {
          const int n = count();
          // A later am/pm marker (before the next hour) switches to the 12-hour clock.
          bool quoted = false;
          for (std::size_t k = i; k < pattern.size(); ++k) {
            const char c = pattern[k];
            if (c == '\'' || c == '"') {
              quoted = !quoted;
            } else if (!quoted && (c == 'h' || c == 'H')) {
              break;
            } else if (!quoted && (c == 'a' || c == 'A')) {
              const std::string_view rest = pattern.substr(k);
              if (StartsWithIgnoreCase(rest, "AM/PM") || StartsWithIgnoreCase(rest, "A/P") ||
                  StartsWithIgnoreCase(rest, "AMPM")) {
                use_12_hour = true;
              }
              break;
            }
          }
          int hour = t_.hour;
          if (use_12_hour) {
            // 0 becomes 12, 13 becomes 1, and 12 stays 12.
            hour %= 12;
            if (hour == 0) hour = 12;
          }
          AppendNumber(out_, hour, n > 2 ? 2 : n);
          break;
        }
        case 'N': {
          const int n = count();
          AppendNumber(out_, t_.minute, n > 2 ? 2 : n);
          break;
        }
        case 'S': {
          const int n = count();
          AppendNumber(out_, t_.second, n > 2 ? 2 : n);
          break;
        }
        case 'Z':
          // "z" prints no padding; "zz" or more print three digits.
          AppendNumber(out_, t_.millisecond, count() > 1 ? 3 : 1);
          break;
        case 'T':
          Append(count() == 1 ? kShortTimeFormat : kLongTimeFormat, level + 1);
          break;
        case 'C':
          // Consumes the whole run, so "cc" acts as a single "c".
          count();
          Append(kShortDateFormat, level + 1);
          // The time is added only when the time of day is not exactly midnight.
          if (t_.hour != 0 || t_.minute != 0 || t_.second != 0 || t_.millisecond != 0) {
            out_ += ' ';
            Append(kLongTimeFormat, level + 1);
          }
          break;
        case 'A': {
          const std::string_view rest = pattern.substr(start);
          const bool pm = t_.hour >= 12;
          if (StartsWithIgnoreCase(rest, "AM/PM")) {
            // Copies letters from the pattern itself: "am/pm" at 14:00 gives "pm". "AMPM" always
            // prints upper case. Each form switches later hours to the 12-hour clock; earlier
            // hours rely on the look-ahead in case 'H'.
            out_ += rest.substr(pm ? 3 : 0, 2);  // keeps the pattern's letter case
            i = start + 5;
            use_12_hour = true;
          } else if (StartsWithIgnoreCase(rest, "A/P")) {
            out_ += rest.substr(pm ? 2 : 0, 1);
            i = start + 3;
            use_12_hour = true;
          } else if (StartsWithIgnoreCase(rest, "AMPM")) {
            out_ += pm ? "PM" : "AM";
            i = start + 4;
            use_12_hour = true;
          } else if (StartsWithIgnoreCase(rest, "AAAA")) {
            out_ += kLongDayNames[WeekDay()];
            i = start + 4;
          } else if (StartsWithIgnoreCase(rest, "AAA")) {
            out_ += kShortDayNames[WeekDay()];
            i = start + 3;
          } else {
            out_ += raw;
          }
          break;
        }
        case '/':
          out_ += kDateSeparator;
          break;
        case ':':
          out_ += kTimeSeparator;
          break;
        case '\'':
        case '"': {
          // Copies the text up to the next quote of the same kind, so the other kind passes
          // through literally. An unclosed quote runs to the end of the pattern: "'at' hh" at 9:00
          // gives "at 09".
          const std::size_t close = pattern.find(raw, i);
          const std::size_t end = close == std::string_view::npos ? pattern.size() : close;
          out_ += pattern.substr(i, end - i);
          i = close == std::string_view::npos ? pattern.size() : close + 1;
          break;
        }
        // Other characters, including letters with no meaning here, are copied as written.
        default:
          out_ += raw;
          break;
      }
    }
  }

  // Moves the result out, leaving out_ empty; each Formatter serves one format call.
  std::string Take() { return std::move(out_); }

 private:
  // 0 = Sunday. 1899-12-30 was a Saturday.
  int WeekDay() const {
    // days counts from 1899-12-30, day 0, a Saturday (index 6). Adding 6 and taking the remainder
    // twice keeps negative days within 0..6: day -1 gives 5, a Friday.
    const std::int64_t days = DaysFromCivil(t_.year, t_.month, t_.day) - kEpochOffset;
    return static_cast<int>(((days + 6) % 7 + 7) % 7);
  }

  // A reference, so the TSystemTime must outlive the Formatter; FormatDateTime keeps it alive for
  // the whole call.
  const TSystemTime& t_;
  std::string out_;
};

}  // namespace

bool TryEncodeDateTime(const TSystemTime& t, TDateTime& out) {
  if (!IsValid(t)) return false;
  // The whole-day count since 1899-12-30, day 0.
  const double date = static_cast<double>(DaysFromCivil(t.year, t.month, t.day) - kEpochOffset);
  // The time of day as a fraction of a day: 06:00 gives 21600000 / 86400000 = 0.25.
  const double time =
      static_cast<double>(((t.hour * 60 + t.minute) * 60 + t.second) * 1000 + t.millisecond) /
      static_cast<double>(kMsPerDay);
  // Before day 0 the time of day still counts away from zero: 29 December 1899
  // at noon is -1.5, so that the whole part is the date and the fraction the time.
  out = date >= 0 ? date + time : date - time;
  return true;
}

TDateTime EncodeDateTime(const TSystemTime& t) {
  TDateTime value = 0;
  if (!TryEncodeDateTime(t, value)) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "Invalid date or time: %04d-%02d-%02d %02d:%02d:%02d.%03d",
                  t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
    throw EConvertError(buf);
  }
  return value;
}

TSystemTime DecodeDateTime(TDateTime value) {
  TSystemTime t;
  // NaN fails every comparison, so the negated test catches it along with infinities and far
  // values.
  if (!(std::fabs(value) < kMaxDecodableDays)) return t;  // NaN, infinities, out of range
  // Round the whole value to milliseconds first, so 23:59:59.9996 carries into
  // the next day. The whole days count toward zero; the remainder, whatever its
  // sign, is the time of day.
  const auto total =
      static_cast<std::int64_t>(std::llround(value * static_cast<double>(kMsPerDay)));
  // Integer division truncates toward zero. Example: -1.5 gives total -129600000, so days is -1
  // and ms is 43200000, which decodes to 29 December 1899 at noon, matching the encoding.
  const std::int64_t days = total / kMsPerDay;
  std::int64_t ms = std::llabs(total % kMsPerDay);
  std::int64_t year = 0;
  CivilFromDays(days + kEpochOffset, year, t.month, t.day);
  t.year = static_cast<int>(year);
  // The millisecond remainder is split into milliseconds, seconds, minutes and hours in turn.
  t.millisecond = static_cast<int>(ms % 1000);
  ms /= 1000;
  t.second = static_cast<int>(ms % 60);
  ms /= 60;
  t.minute = static_cast<int>(ms % 60);
  t.hour = static_cast<int>(ms / 60);
  return t;
}

std::string FormatDateTime(std::string_view pattern, const TSystemTime& t) {
  Formatter f(t);
  f.Append(pattern, 0);
  return f.Take();
}

std::string FormatDateTime(std::string_view pattern, TDateTime value) {
  // Values that DecodeDateTime cannot map are formatted from its default-constructed TSystemTime.
  return FormatDateTime(pattern, DecodeDateTime(value));
}

std::string FloatToText(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  if (value == 0) return "0";  // negative zero included

  // 15 significant digits, correctly rounded: "-d.dddddddddddddde±XX".
  char buf[40];
  // One digit, a point and 14 more digits give 15 significant digits; the exponent is that of the
  // first digit.
  std::snprintf(buf, sizeof buf, "%.14e", value);
  std::string_view s(buf);
  const bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  const std::size_t e = s.find('e');
  std::string digits;
  // Drops the point: "1.23450000000000e+03" gives digits "123450000000000", trimmed below to
  // "12345", with exponent 3.
  digits += s[0];
  digits += s.substr(2, e - 2);
  const int exponent = std::atoi(buf + (negative ? 1 : 0) + e + 1);  // of the first digit
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  // Scientific form without '+' or zero padding: 1e15 gives "1E15" and 0.00001 gives "1E-5".
  if (exponent >= 15 || exponent < -4) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'E';
    out += std::to_string(exponent);
  } else if (exponent >= 0) {
    // whole is the number of digits before the point: 1234.5 gives "1234.5", and 1200 (digits
    // "12", whole 4) gives "1200".
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
    } else {
      out += digits.substr(0, whole);
      out += '.';
      out += digits.substr(whole);
    }
  } else {
    // Exponent -3, as for 0.001, gives "0." followed by two zeros and the digits, "0.001".
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

}  // namespace mervo
