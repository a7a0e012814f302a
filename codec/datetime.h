// Date-time values as a day count: days since 30 December 1899, the fraction
// being the time of day. Formatting with the launcher's patterns.
#pragma once

#include <string>
#include <string_view>

#include "codec/codec.h"
#include "platform/clock.h"

namespace mervo {

using TDateTime = double;

// Calendar value -> day count (milliseconds kept). Years 1..9999, hours 0..23.
// Before 30 December 1899 the count is negative and the time still counts away
// from zero (29 December 1899 12:00 is -1.5). Throws EConvertError (a
// std::invalid_argument) for a date or time that does not exist.
TDateTime EncodeDateTime(const TSystemTime& t);
// False (out untouched) for a date or time that does not exist.
bool TryEncodeDateTime(const TSystemTime& t, TDateTime& out);
// Day count -> calendar value, rounded to the nearest millisecond: the whole
// part (toward zero) is the date, the fraction, whatever its sign, the time of
// day. NaN, infinities and counts beyond +-1e11 days give 1899-12-30 00:00.
TSystemTime DecodeDateTime(TDateTime value);

// Formats a calendar value with a pattern. Letters are case-insensitive; a run
// of the same character is one specifier:
//   d, dd        day, without / with a leading zero; ddd, dddd English day
//                name (short, long); ddddd "dd/mm/yyyy"; dddddd "dd mmmm yyyy"
//   m, mm        month; mmm, mmmm English month name. Right after an hour
//                specifier (other letters in between count, "/" ":" "-" do
//                not), m and mm mean minutes, as in "hh:mm"
//   yy, yyyy     year in two / four digits
//   h, hh        hour 0..23 (1..12 when an am/pm marker follows)
//   n, nn; s, ss minutes; seconds (one or two digits)
//   z, zzz       milliseconds (zzz: three digits)
//   t, tt, c     "hh:nn", "hh:nn:ss", "dd/mm/yyyy" plus " hh:nn:ss" unless
//                the time is midnight; an empty pattern means "c"
//   am/pm, a/p, ampm   the 12-hour marker
//   / and :      the date and time separators, which are "/" and ":"
// Text in double or single quotes is copied without the quotes; any other
// character is copied. Patterns in use: "dd/mm/yyyy", "yyyymmddhhnn",
// "yyyymmddhhnnss", "dd/mm/YYYY-hh:nn:ss.zzz", "dd/mm/yyyy-hh:nn:ss",
// "dd/MM/YYYY hh:nn:ss". The TDateTime overload decodes first (see
// DecodeDateTime). Never throws; fields out of range print as numbers.
std::string FormatDateTime(std::string_view pattern, const TSystemTime& t);
std::string FormatDateTime(std::string_view pattern, TDateTime value);

// The general float text: the value rounded to 15 significant digits, "." as
// decimal separator, no trailing zeros, no thousands separators. Plain notation
// when the rounded value is at least 1E-4 and below 1E15; otherwise one digit,
// the rest after ".", "E" and the exponent without "+" or leading zeros
// ("1.5E20", "1E-5"). Zero (either sign) is "0"; NaN and infinities are "NAN",
// "INF" and "-INF".
std::string FloatToText(double value);

}  // namespace mervo
