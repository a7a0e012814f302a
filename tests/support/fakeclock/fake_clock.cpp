// The test clock: calendar values kept as Unix milliseconds so that sleeps and
// offsets are plain additions.
#include "tests/support/fakeclock/fake_clock.h"

#include <chrono>
#include <numeric>

namespace mervo {
namespace {

using namespace std::chrono;

// Converts calendar fields to milliseconds since the Unix epoch by taking the day number from
// year_month_day and adding each time field; for example 1970-01-02 00:00:00.000 gives 86400000.
std::int64_t ToUnixMs(const TSystemTime& t) {
  sys_days day = year_month_day{year{t.year}, month{static_cast<unsigned>(t.month)},
                                std::chrono::day{static_cast<unsigned>(t.day)}};
  auto ms = day.time_since_epoch() + hours{t.hour} + minutes{t.minute} + seconds{t.second} +
            milliseconds{t.millisecond};
  return duration_cast<milliseconds>(ms).count();
}

// Uses floor rather than truncation so times before 1970 still split into a day and a non-negative
// time of day: -1 ms becomes 1969-12-31 23:59:59.999.
TSystemTime FromUnixMs(std::int64_t unixMs) {
  milliseconds ms{unixMs};
  sys_days day = floor<days>(sys_time<milliseconds>{ms});
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> tod{ms - day.time_since_epoch()};
  TSystemTime t;
  t.year = static_cast<int>(ymd.year());
  t.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  t.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  t.hour = static_cast<int>(tod.hours().count());
  t.minute = static_cast<int>(tod.minutes().count());
  t.second = static_cast<int>(tod.seconds().count());
  t.millisecond = static_cast<int>(tod.subseconds().count());
  return t;
}

}  // namespace

FakeClock::FakeClock() : nowUnixMs_(ToUnixMs({2026, 12, 5, 14, 0, 32, 107})) {}

TSystemTime FakeClock::NowUtc() {
  return FromUnixMs(nowUnixMs_);
}

TSystemTime FakeClock::NowLocal() {
  // The offset widens to 64 bits before multiplying; an offset of 420 minutes adds 25200000 ms.
  return FromUnixMs(nowUnixMs_ + std::int64_t{offsetMinutes_} * 60000);
}

bool FakeClock::SetUtc(const TSystemTime& utc) {
  // The call is recorded even when the configured result is false, so a test can check what a
  // failed set tried to write.
  setUtcCalls_.push_back(utc);
  if (setUtcResult_) nowUnixMs_ = ToUnixMs(utc);
  return setUtcResult_;
}

std::uint64_t FakeClock::TickMs() {
  std::uint64_t now = tick_;
  tick_ += tickStep_;
  return now;
}

void FakeClock::SleepMs(std::uint32_t ms) {
  sleeps_.push_back(ms);
  AdvanceMs(ms);
}

void FakeClock::SetNowUtc(const TSystemTime& utc) {
  nowUnixMs_ = ToUnixMs(utc);
}

void FakeClock::AdvanceMs(std::uint64_t ms) {
  tick_ += ms;
  nowUnixMs_ += static_cast<std::int64_t>(ms);
}

std::uint64_t FakeClock::TotalSleptMs() const {
  // The uint64 start value makes the sum 64-bit, so many 32-bit sleeps add up without wrapping.
  return std::accumulate(sleeps_.begin(), sleeps_.end(), std::uint64_t{0});
}

}  // namespace mervo
