// The deadline and the low-speed rule of net/transfer_meter.h.
#include "net/transfer_meter.h"

namespace mervo {

TDeadline::TDeadline(IClock& clock, int timeoutMs) : clock_(clock) {
  Restart(timeoutMs);
}

void TDeadline::Restart(int timeoutMs) {
  timeoutMs_ = timeoutMs;
  start_ = clock_.TickMs();
}

// Ticks are unsigned and monotonic, so the difference cannot go negative. Example: timeout 5000
// started at tick 1000 gives 2500 at tick 3500, and 0 at tick 6200.
int TDeadline::RemainingMs() const {
  if (timeoutMs_ < 0) return -1;
  const std::uint64_t spent = clock_.TickMs() - start_;
  if (spent >= static_cast<std::uint64_t>(timeoutMs_)) return 0;
  return timeoutMs_ - static_cast<int>(spent);
}

void TLowSpeedMeter::Arm(std::int64_t minBytes, int windowMs) {
  // started_ is cleared so the first window opens at the first Add and not at arming.
  armed_ = minBytes > 0 && windowMs > 0;
  started_ = false;
  minBytes_ = minBytes;
  windowMs_ = windowMs;
  windowBytes_ = 0;
}

void TLowSpeedMeter::Add(std::int64_t bytes) {
  if (!armed_ || bytes <= 0) return;
  if (!started_) {
    started_ = true;
    windowStart_ = clock_.TickMs();
    windowBytes_ = 0;
  }
  windowBytes_ += bytes;
}

bool TLowSpeedMeter::TooSlow() {
  if (!armed_ || !started_) return false;
  const std::uint64_t now = clock_.TickMs();
  // Example: minBytes 500, window 1000 ms starting at tick 2000 with 300 bytes counted: tick 2600
  // returns false; tick 3000 returns true. With 600 bytes, tick 3000 instead opens a new window.
  if (now - windowStart_ < static_cast<std::uint64_t>(windowMs_)) return false;
  if (windowBytes_ < minBytes_) return true;
  windowStart_ = now;
  windowBytes_ = 0;
  return false;
}

}  // namespace mervo
