// A clock for tests: "now" is whatever the test sets, sleeping advances time
// instead of waiting, and setting the clock is only recorded.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/clock.h"

namespace mervo {

// Not thread-safe; one test thread drives it.
class FakeClock : public IClock {
 public:
  // Starts at 2026-12-05 14:00:32.107 UTC, local offset 0, tick 1000.
  FakeClock();

  // --- IClock
  TSystemTime NowUtc() override;
  // NowUtc() shifted by the local offset.
  TSystemTime NowLocal() override;
  // Records the value; when the configured result is true (the default) the
  // fake's "now" becomes that value, as a real clock would. Returns the
  // configured result.
  bool SetUtc(const TSystemTime& utc) override;
  // Returns the tick, then advances it by the tick step (default 0).
  std::uint64_t TickMs() override;
  // Records the wait and advances both the tick and "now" by ms; returns at once.
  void SleepMs(std::uint32_t ms) override;

  // --- test controls
  void SetNowUtc(const TSystemTime& utc);
  // Local time = UTC + minutes (e.g. 420 for UTC+7).
  void SetLocalOffsetMinutes(int minutes) { offsetMinutes_ = minutes; }
  void SetTickMs(std::uint64_t tick) { tick_ = tick; }
  // Each TickMs() call advances the tick by step afterwards, so a loop that
  // polls the tick until a time-out ends without sleeping.
  void SetTickStepMs(std::uint64_t step) { tickStep_ = step; }
  // Advances the tick and "now" by ms without recording a sleep.
  void AdvanceMs(std::uint64_t ms);
  void SetSetUtcResult(bool result) { setUtcResult_ = result; }

  const std::vector<TSystemTime>& SetUtcCalls() const { return setUtcCalls_; }
  const std::vector<std::uint32_t>& Sleeps() const { return sleeps_; }
  std::uint64_t TotalSleptMs() const;

 private:
  std::int64_t nowUnixMs_;  // UTC, milliseconds since 1970-01-01
  int offsetMinutes_ = 0;
  std::uint64_t tick_ = 1000;
  std::uint64_t tickStep_ = 0;
  bool setUtcResult_ = true;
  std::vector<TSystemTime> setUtcCalls_;
  std::vector<std::uint32_t> sleeps_;
};

}  // namespace mervo
