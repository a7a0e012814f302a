// Date-time values as a day count: days since 30 December 1899, the fraction
// being the time of day. Formatting with the launcher's patterns.
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.h"

namespace mervo {

using TDateTime = double;

// Calendar value -> day count (milliseconds kept). Throws std::invalid_argument
// for a date or time that does not exist.
TDateTime EncodeDateTime(const TSystemTime& t);
// False (out untouched) for a date or time that does not exist.
bool TryEncodeDateTime(const TSystemTime& t, TDateTime& out);
// Day count -> calendar value, rounded to the nearest millisecond.
TSystemTime DecodeDateTime(TDateTime value);

// Formats with a pattern of d/dd, m/mm (M/MM), yyyy (YYYY), hh, nn, ss, zzz;
// "m" right after an hour means minutes. "/" and ":" are the date and time
// separators, "/" and ":" here. Other characters are copied; text in double or
// single quotes is copied without the quotes. Letters are case-insensitive.
// Patterns in use: "dd/mm/yyyy", "yyyymmddhhnn", "yyyymmddhhnnss",
// "dd/mm/YYYY-hh:nn:ss.zzz", "dd/mm/yyyy-hh:nn:ss", "dd/MM/YYYY hh:nn:ss".
std::string FormatDateTime(std::string_view pattern, const TSystemTime& t);
std::string FormatDateTime(std::string_view pattern, TDateTime value);

// The general float text: up to 15 significant digits, "." as decimal
// separator, no trailing zeros, no exponent for magnitudes from 1e-5 to below
// 1e15 (otherwise "1.5E20" / "1E-7" style).
std::string FloatToText(double value);

}  // namespace mervo
