// The deadline and the low-speed rule over a fake clock.
#include "net/transfer_meter.h"

#include <gtest/gtest.h>

#include "tests/support/fakeclock/fake_clock.h"

namespace mervo {
namespace {

// TDeadline counts down on the injected clock. A negative budget means no limit: RemainingMs stays
// -1 however far the clock moves.
TEST(Deadline, CountsDownAndNeverExpiresWhenNegative) {
  FakeClock clock;
  TDeadline deadline(clock, 1000);
  EXPECT_EQ(deadline.RemainingMs(), 1000);
  clock.AdvanceMs(400);
  EXPECT_EQ(deadline.RemainingMs(), 600);
  clock.AdvanceMs(600);
  // After 1000 of 1000 ms, with 0 ms left, the deadline counts as expired.
  EXPECT_TRUE(deadline.Expired());
  TDeadline never(clock, -1);
  clock.AdvanceMs(1000000);
  EXPECT_EQ(never.RemainingMs(), -1);
}

// Arm(1024, 1000) requires at least 1024 bytes in each 1000 ms window, and the windows start at
// the first byte. In "one window short", 1000 bytes at 0 ms and 23 more at 999 ms give 1023, one
// short of 1024, so the window closing at 1000 ms is too slow.
TEST(LowSpeedMeter, WindowsFromTheFirstByte) {
  struct Step {
    int advanceMs;
    int bytes;
    bool tooSlow;  // after the step
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // Time before the first byte (the server thinking) does not count.
      {"silence before the first byte", {{5000, 0, false}, {0, 1, false}, {999, 0, false}}},
      {"a byte a second", {{0, 1, false}, {900, 1, false}, {900, 1, true}}},
      {"1 KiB each window",
       {{0, 1024, false}, {1000, 0, false}, {500, 1024, false}, {500, 0, false}, {1000, 0, true}}},
      {"one window short", {{0, 1000, false}, {999, 23, false}, {1, 0, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    TLowSpeedMeter meter(clock);
    meter.Arm(1024, 1000);
    for (const Step& step : c.steps) {
      clock.AdvanceMs(static_cast<std::uint64_t>(step.advanceMs));
      meter.Add(step.bytes);
      // TooSlow is checked after every step, so a window is judged only once it has closed: at 900
      // ms in "a byte a second" it is not yet too slow.
      EXPECT_EQ(meter.TooSlow(), step.tooSlow);
    }
  }
  FakeClock clock;
  TLowSpeedMeter off(clock);
  // A window of 0 ms turns the rule off, so even one byte in 100 s is never too slow.
  off.Arm(1024, 0);
  off.Add(1);
  clock.AdvanceMs(100000);
  EXPECT_FALSE(off.TooSlow());
}

}  // namespace
}  // namespace mervo
