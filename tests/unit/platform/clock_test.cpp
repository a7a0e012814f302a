// The system clock read against the C library, its tick and sleep; and the
// fake clock that the other tests use. No test here sets the machine's clock.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "tests/support/fakeclock/fake_clock.h"

namespace mervo {
namespace {

// Seconds since 1970 of a calendar value read as UTC.
std::int64_t AsUtcSeconds(const TSystemTime& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  return timegm(&tm);
}

TEST(SystemClock, UtcAndLocalTimeFollowTheTimeZone) {
  // A fixed zone seven hours east of UTC, given as a rule so that no zone
  // database is needed.
  std::optional<std::string> oldTz;
  if (const char* tz = std::getenv("TZ")) oldTz = tz;
  setenv("TZ", "<+07>-7", 1);
  tzset();

  std::int64_t before = std::time(nullptr);
  TSystemTime utc = SystemClock().NowUtc();
  TSystemTime local = SystemClock().NowLocal();
  std::int64_t after = std::time(nullptr);

  if (oldTz) {
    setenv("TZ", oldTz->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  EXPECT_GE(AsUtcSeconds(utc), before);
  EXPECT_LE(AsUtcSeconds(utc), after);
  std::int64_t shift = AsUtcSeconds(local) - AsUtcSeconds(utc);
  EXPECT_GE(shift, 7 * 3600);
  EXPECT_LE(shift, 7 * 3600 + 1);
  EXPECT_GE(utc.millisecond, 0);
  EXPECT_LE(utc.millisecond, 999);
}

TEST(SystemClock, SleepWaitsOnTheMonotonicTick) {
  IClock& clock = SystemClock();
  std::uint64_t start = clock.TickMs();
  clock.SleepMs(60);
  std::uint64_t slept = clock.TickMs() - start;
  EXPECT_GE(slept, 60u);
  EXPECT_LT(slept, 5000u);
}

TEST(FakeClock, SleepsAdvanceTimeAcrossDateBoundariesWithoutWaiting) {
  FakeClock clock;
  clock.SetNowUtc({2024, 2, 28, 23, 59, 59, 500});
  clock.SetLocalOffsetMinutes(7 * 60);
  clock.SetTickMs(5000);
  clock.SleepMs(2000);
  clock.SleepMs(1500);
  EXPECT_EQ(clock.NowUtc(), (TSystemTime{2024, 2, 29, 0, 0, 3, 0}));
  EXPECT_EQ(clock.NowLocal(), (TSystemTime{2024, 2, 29, 7, 0, 3, 0}));
  EXPECT_EQ(clock.TickMs(), 8500u);
  EXPECT_EQ(clock.TotalSleptMs(), 3500u);
  EXPECT_EQ(clock.Sleeps(), (std::vector<std::uint32_t>{2000, 1500}));

  clock.SetNowUtc({2026, 12, 31, 20, 0, 0, 0});
  EXPECT_EQ(clock.NowLocal(), (TSystemTime{2027, 1, 1, 3, 0, 0, 0}));
  clock.SetLocalOffsetMinutes(-90);
  EXPECT_EQ(clock.NowLocal(), (TSystemTime{2026, 12, 31, 18, 30, 0, 0}));
}

TEST(FakeClock, SetUtcIsRecordedAndMovesTimeOnlyWhenItSucceeds) {
  FakeClock clock;
  TSystemTime start = clock.NowUtc();
  clock.SetSetUtcResult(false);
  EXPECT_FALSE(clock.SetUtc({2030, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(clock.NowUtc(), start);
  clock.SetSetUtcResult(true);
  EXPECT_TRUE(clock.SetUtc({2031, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(clock.NowUtc(), (TSystemTime{2031, 1, 2, 3, 4, 5, 6}));
  ASSERT_EQ(clock.SetUtcCalls().size(), 2u);
  EXPECT_EQ(clock.SetUtcCalls()[0], (TSystemTime{2030, 1, 2, 3, 4, 5, 6}));
}

TEST(FakeClock, TickStepLetsPollingLoopsTimeOut) {
  FakeClock clock;
  clock.SetTickStepMs(100);
  std::uint64_t start = clock.TickMs();
  int polls = 0;
  while (clock.TickMs() - start < 5000) ++polls;
  EXPECT_EQ(polls, 49);
}

}  // namespace
}  // namespace mervo
