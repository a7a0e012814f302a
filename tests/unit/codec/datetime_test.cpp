// Day counts to and from calendar values, the date-time patterns and the
// general float text.
#include "codec/datetime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

namespace mervo {
namespace {

// Builds a TSystemTime from year, month, day, hour, minute, second and millisecond in that order;
// the time fields default to midnight.
TSystemTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return TSystemTime{y, mo, d, h, mi, s, ms};
}

// Formats a time for failure messages, for example 2000-01-01 00:00:00.000.
std::string Show(const TSystemTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.millisecond);
  return buf;
}

// One millisecond as a fraction of a day, which has 86,400,000 ms.
constexpr double kMs = 1.0 / 86400000.0;

TEST(DayCount, KnownValues) {
  struct Case {
    TSystemTime t;
    double value;
  };
  // Day 0 is 30 Dec 1899 and the fraction is the time of day, so 1 Jan 2000 18:00 is 36526 + 0.75.
  // As 1900 is not a leap year, 28 Feb 1900 is 60 and 1 Mar 1900 is 61.
  const Case cases[] = {
      {At(1899, 12, 30), 0},
      {At(1899, 12, 31), 1},
      {At(1900, 1, 1), 2},
      {At(1900, 2, 28), 60},
      {At(1900, 3, 1), 61},  // 1900 is no leap year
      {At(2000, 1, 1), 36526},
      {At(2000, 2, 29), 36585},
      {At(2026, 12, 5), 46361},
      {At(1, 1, 1), -693593},
      {At(9999, 12, 31), 2958465},
      {At(1899, 12, 29), -1},
      {At(1800, 1, 1), -36522},
      {At(1899, 12, 30, 12), 0.5},
      {At(1899, 12, 30, 6), 0.25},
      {At(2000, 1, 1, 18), 36526.75},
      {At(1899, 12, 30, 0, 0, 0, 1), kMs},
      {At(1899, 12, 30, 23, 59, 59, 999), 86399999 * kMs},
      // Before day 0 the time of day counts away from zero.
      {At(1899, 12, 29, 12), -1.5},
      {At(1800, 1, 1, 6), -36522.25},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(EncodeDateTime(c.t), c.value) << Show(c.t);
    // Every value must decode back to exactly the same fields.
    EXPECT_EQ(DecodeDateTime(c.value), c.t) << c.value;
  }
}

TEST(DayCount, EveryDayFromYear1To9999) {
  // Walk the calendar one day at a time with its own month lengths and check
  // that the day count goes up by exactly one, both ways.
  TSystemTime t = At(1, 1, 1);
  // The day count of 1 Jan in year 1, the first day walked.
  double expected = -693593;
  // The Gregorian leap rule is applied all the way back to year 1.
  auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  while (t.year <= 9999) {
    TDateTime value = 0;
    ASSERT_TRUE(TryEncodeDateTime(t, value)) << Show(t);
    // Whole days are exact in a double, so plain equality is used.
    ASSERT_EQ(value, expected) << Show(t);
    ASSERT_EQ(DecodeDateTime(value), t) << value;
    // February gets its extra day only in leap years: 29 days in 2000, 28 in 1900.
    const int length = month_days[t.month - 1] + (t.month == 2 && leap(t.year) ? 1 : 0);
    if (++t.day > length) {
      t.day = 1;
      if (++t.month > 12) {
        t.month = 1;
        ++t.year;
      }
    }
    expected += 1;
  }
  // After 31 Dec 9999 (2958465) one more step was added, so 2958466 shows that no day was skipped
  // or counted twice.
  EXPECT_EQ(expected, 2958466);
}

TEST(DayCount, TimesRoundTripToTheMillisecondOnBothSidesOfDayZero) {
  for (const TSystemTime date : {At(2026, 12, 5), At(1899, 12, 30), At(1899, 12, 29), At(1, 1, 1),
                                 At(9999, 12, 31), At(1752, 9, 14)}) {
    // Steps of 997 ms reach every millisecond remainder over the day.
    for (int ms = 0; ms < 86400000; ms += 997) {
      // Splits a millisecond of the day into fields: 45,296,789 ms gives 12:34:56.789.
      TSystemTime t = date;
      t.hour = ms / 3600000;
      t.minute = ms / 60000 % 60;
      t.second = ms / 1000 % 60;
      t.millisecond = ms % 1000;
      // Both sides of day 0 are covered because for negative values the time of day is counted
      // away from zero.
      ASSERT_EQ(DecodeDateTime(EncodeDateTime(t)), t) << Show(t);
    }
  }
}

TEST(DayCount, DecodeRoundsToTheNearestMillisecond) {
  // 0.4 ms rounds down and 0.6 ms rounds up.
  EXPECT_EQ(DecodeDateTime(36526 + 0.4 * kMs), At(2000, 1, 1));
  EXPECT_EQ(DecodeDateTime(36526 + 0.6 * kMs), At(2000, 1, 1, 0, 0, 0, 1));
  // Just short of midnight rounds into the next day, not to 24:00.
  EXPECT_EQ(DecodeDateTime(36526.9999999999), At(2000, 1, 2));
  // With integer part -1, a fraction of almost a whole day steps away from zero to day -2, 28 Dec
  // 1899.
  EXPECT_EQ(DecodeDateTime(-1.9999999999), At(1899, 12, 28));
  // A negative fraction is still the time of day.
  EXPECT_EQ(DecodeDateTime(-0.25), At(1899, 12, 30, 6));
  EXPECT_EQ(DecodeDateTime(-1.25), At(1899, 12, 29, 6));
}

TEST(DayCount, UndecodableValuesGiveDayZero) {
  // NaN, the infinities and values outside the years 1 to 9999 all decode to a default
  // TSystemTime.
  for (const double v :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), 1e300, -2e11}) {
    EXPECT_EQ(DecodeDateTime(v), TSystemTime{}) << v;
  }
}

TEST(DayCount, RejectsDatesAndTimesThatDoNotExist) {
  // Days past the month's end, 29 Feb in non-leap years, years 0 and 10000, and time fields out of
  // range all fail.
  const TSystemTime cases[] = {
      At(2023, 2, 29),
      At(1900, 2, 29),
      At(2024, 2, 30),
      At(2024, 4, 31),
      At(2024, 13, 1),
      At(2024, 0, 1),
      At(2024, 1, 0),
      At(2024, 1, 32),
      At(0, 1, 1),
      At(10000, 1, 1),
      At(-5, 1, 1),
      At(2024, 1, 1, 24),
      At(2024, 1, 1, -1),
      At(2024, 1, 1, 0, 60),
      At(2024, 1, 1, 0, 0, 60),
      At(2024, 1, 1, 0, 0, 0, 1000),
      At(2024, 1, 1, 0, 0, 0, -1),
  };
  for (const auto& t : cases) {
    // out starts at 123.5 so a failed encode must leave it unchanged.
    TDateTime out = 123.5;
    EXPECT_FALSE(TryEncodeDateTime(t, out)) << Show(t);
    EXPECT_EQ(out, 123.5) << Show(t);
    EXPECT_THROW(EncodeDateTime(t), EConvertError) << Show(t);
  }
  // The conversion error must be catchable as std::invalid_argument.
  EXPECT_THROW(EncodeDateTime(At(2023, 2, 29)), std::invalid_argument);
  TDateTime out = 0;
  // The last millisecond of a leap day is accepted, which bounds the rejections above.
  EXPECT_TRUE(TryEncodeDateTime(At(2024, 2, 29, 23, 59, 59, 999), out));
}

TEST(FormatDateTime, PatternsInUse) {
  // The evening time has two-digit fields and a three-digit millisecond; the morning time has
  // one-digit fields, to show zero padding.
  const TSystemTime evening = At(2026, 12, 5, 21, 0, 32, 107);
  const TSystemTime morning = At(2026, 1, 2, 3, 4, 5, 6);
  struct Case {
    const char* pattern;
    const char* evening;
    const char* morning;
  };
  // Letters match in either case, so "YYYY" and "MM" act like "yyyy" and "mm"; "nn" is minutes and
  // "zzz" is milliseconds padded to three digits.
  const Case cases[] = {
      {"dd/mm/yyyy", "05/12/2026", "02/01/2026"},
      {"yyyymmddhhnn", "202612052100", "202601020304"},
      {"yyyymmddhhnnss", "20261205210032", "20260102030405"},
      {"dd/mm/YYYY-hh:nn:ss.zzz", "05/12/2026-21:00:32.107", "02/01/2026-03:04:05.006"},
      {"dd/mm/yyyy-hh:nn:ss", "05/12/2026-21:00:32", "02/01/2026-03:04:05"},
      {"dd/MM/YYYY hh:nn:ss", "05/12/2026 21:00:32", "02/01/2026 03:04:05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDateTime(c.pattern, evening), c.evening) << c.pattern;
    EXPECT_EQ(FormatDateTime(c.pattern, morning), c.morning) << c.pattern;
  }
}

TEST(FormatDateTime, OtherSpecifiers) {
  const TSystemTime t = At(2026, 1, 2, 15, 4, 5, 6);
  // "m" right after an hour is minutes, otherwise month; am/pm forms switch to a 12-hour clock;
  // quoted text is copied without its quotes; an empty pattern acts like "c".
  const std::pair<const char*, const char*> cases[] = {
      {"d/m/yy", "2/1/26"},
      {"h:n:s.z", "15:4:5.6"},
      {"hh:mm", "15:04"},  // m after an hour is minutes
      {"hh:mm dd/mm", "15:04 02/01"},
      {"mm hh", "01 15"},
      {"HH:MM:SS", "15:04:05"},
      {"zz", "006"},
      {"ddd dddd", "Fri Friday"},
      {"mmm mmmm", "Jan January"},
      {"ddddd", "02/01/2026"},
      {"dddddd", "02 January 2026"},
      {"t", "15:04"},
      {"tt", "15:04:05"},
      {"c", "02/01/2026 15:04:05"},
      {"", "02/01/2026 15:04:05"},
      {"h:nn am/pm", "3:04 pm"},
      {"h:nn AM/PM", "3:04 PM"},
      {"hh a/p", "03 p"},
      {"h ampm", "3 PM"},
      {"'dd' \"mm\" yyyy", "dd mm 2026"},
      {"yyyy 'hh:nn", "2026 hh:nn"},  // an unclosed quote runs to the end
      {"yyyy-mm-dd_x", "2026-01-02_x"},
      {"yyyy.mm.dd", "2026.01.02"},
  };
  for (const auto& [pattern, text] : cases) EXPECT_EQ(FormatDateTime(pattern, t), text) << pattern;
  // At midnight "c" drops the time part.
  EXPECT_EQ(FormatDateTime("c", At(2026, 1, 2)), "02/01/2026");
  // On the 12-hour clock hour 0 prints as 12 am and hour 12 as 12 pm.
  EXPECT_EQ(FormatDateTime("h am/pm", At(2026, 1, 2, 0)), "12 am");
  EXPECT_EQ(FormatDateTime("h am/pm", At(2026, 1, 2, 12)), "12 pm");
  // "yyyy" pads year 33 to four digits.
  EXPECT_EQ(FormatDateTime("dd/mm/yyyy", At(33, 3, 4)), "04/03/0033");
  // Day 0 is a Saturday.
  EXPECT_EQ(FormatDateTime("ddd", At(1899, 12, 30)), "Sat");
  EXPECT_EQ(FormatDateTime("dddd", At(1752, 9, 14)), "Thursday");
}

TEST(FormatDateTime, DayCountOverloadKeepsTheMilliseconds) {
  // Every millisecond of one second must survive encode, format.
  for (int ms = 0; ms < 1000; ++ms) {
    const TSystemTime t = At(2026, 12, 5, 23, 59, 59, ms);
    char expected[8];
    std::snprintf(expected, sizeof expected, "%03d", ms);
    // Every millisecond must survive encoding to a day count and formatting from it, so the
    // overload must round, not truncate.
    ASSERT_EQ(FormatDateTime("zzz", EncodeDateTime(t)), expected);
  }
  // -1.5 formats as 29 Dec 1899 12:00, matching the day-count rule for values before day 0.
  EXPECT_EQ(FormatDateTime("dd/mm/yyyy hh:nn:ss.zzz", -1.5), "29/12/1899 12:00:00.000");
  EXPECT_EQ(FormatDateTime("dd/mm/yyyy", 46361.0), "05/12/2026");
}

TEST(FloatToText, GeneralFormatWith15SignificantDigits) {
  // Values are rounded to 15 significant digits and trailing zeros dropped, so 0.1 + 0.2 prints
  // "0.3" and -0.0 prints "0". Plain notation covers 1E-4 up to just below 1E15; outside it an
  // upper-case E is used, with no '+' and no leading zeros in the exponent.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {100, "100"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.3"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {46361.8753716088, "46361.8753716088"},
      {46361 + (21 * 3600 + 32.107) / 86400, "46361.8753716088"},
      {-36522.25, "-36522.25"},
      {123456789012345, "123456789012345"},
      {1e14, "100000000000000"},
      {999999999999999, "999999999999999"},
      {999999999999999.9, "1E15"},  // rounds up to 16 digits
      {1e15, "1E15"},
      {1234567890123456, "1.23456789012346E15"},
      {1.5e20, "1.5E20"},
      {-2.5e100, "-2.5E100"},
      {1e-4, "0.0001"},
      {1.5e-4, "0.00015"},
      {0.000123456789012345678, "0.000123456789012346"},
      {1e-5, "1E-5"},
      {9.999999999999999e-5, "0.0001"},  // rounds up into plain notation
      {1.2345e-7, "1.2345E-7"},
      {1e-300, "1E-300"},
      {4.9406564584124654e-324, "4.94065645841247E-324"},
      {1.7976931348623157e308, "1.79769313486232E308"},
      {std::numeric_limits<double>::quiet_NaN(), "NAN"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {-std::numeric_limits<double>::infinity(), "-INF"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(FloatToText(value), text) << value;
}

TEST(FloatToText, ReadsBackAsTheValueRoundedTo15Digits) {
  // A fixed seed makes the 20,000 values the same on every run.
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  for (int i = 0; i < 20000; ++i) {
    // Signs alternate and exponents span -30 to 30, so both notations are exercised.
    const double v = (i % 2 ? -1 : 1) * mantissa(gen) * std::pow(10.0, exponent(gen));
    char rounded[40];
    // "%.14e" prints one digit before the point and 14 after, 15 significant digits, giving the
    // reference rounding.
    std::snprintf(rounded, sizeof rounded, "%.14e", v);
    const std::string text = FloatToText(v);
    // The output may contain no lower-case 'e', no '+' and no comma.
    ASSERT_EQ(text.find_first_of("e+,"), std::string::npos) << text;
    // Reading the text back must give exactly the double nearest the 15-digit rounding.
    ASSERT_EQ(TextToFloat(text), std::strtod(rounded, nullptr)) << text;
  }
}

}  // namespace
}  // namespace mervo
