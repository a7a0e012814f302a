// Accounting for a transfer that must keep moving: a deadline over several
// waits, and the low-speed rule that ends a reply trickling in too slowly to
// ever finish. Pure arithmetic over an injected clock; no I/O.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace mervo {

// A point in time timeoutMs after construction (or Restart). timeoutMs < 0
// never expires. Not thread-safe.
class TDeadline {
 public:
  TDeadline(IClock& clock, int timeoutMs);
  void Restart(int timeoutMs);
  // Milliseconds left, 0 once expired; -1 for a deadline that never expires.
  int RemainingMs() const;
  bool Expired() const { return RemainingMs() == 0; }

 private:
  IClock& clock_;
  int timeoutMs_;
  std::uint64_t start_ = 0;
};

// The low-speed rule: once armed, a transfer must bring at least minBytes in
// every window of windowMs, counted from its first byte (so the peer's time
// to think before answering does not count). Windows follow one another: a
// window that ends with minBytes or more starts the next one. Not
// thread-safe.
class TLowSpeedMeter {
 public:
  explicit TLowSpeedMeter(IClock& clock) : clock_(clock) {}

  // Starts counting anew; windowMs <= 0 or minBytes <= 0 disarms.
  void Arm(std::int64_t minBytes, int windowMs);
  void Disarm() { armed_ = false; }
  bool Armed() const { return armed_; }

  // Counts bytes that have just arrived.
  void Add(std::int64_t bytes);
  // True when a whole window has passed with fewer than minBytes in it.
  bool TooSlow();

 private:
  IClock& clock_;
  bool armed_ = false;
  bool started_ = false;
  std::int64_t minBytes_ = 0;
  int windowMs_ = 0;
  std::uint64_t windowStart_ = 0;
  std::int64_t windowBytes_ = 0;
};

}  // namespace mervo
