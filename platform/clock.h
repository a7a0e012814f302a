// The clock, sleep and monotonic tick the launcher uses, behind one interface so
// that tests hand in a fake and never touch the machine's clock.
#pragma once

#include <cstdint>

namespace mervo {

// A calendar value with milliseconds (the shape of a Windows SYSTEMTIME).
struct TSystemTime {
  int year = 1899;
  int month = 12;  // 1..12
  int day = 30;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  bool operator==(const TSystemTime&) const = default;
};

// Not thread-safe beyond what the implementation states; the launcher uses it
// from its one thread.
class IClock {
 public:
  virtual ~IClock() = default;
  virtual TSystemTime NowUtc() = 0;
  virtual TSystemTime NowLocal() = 0;
  // Sets the machine's clock to the given UTC time. Returns false when the
  // platform refuses (on Linux this needs CAP_SYS_TIME).
  virtual bool SetUtc(const TSystemTime& utc) = 0;
  // Milliseconds on a monotonic clock; only differences are meaningful.
  virtual std::uint64_t TickMs() = 0;
  virtual void SleepMs(std::uint32_t ms) = 0;
};

// The real clock over clock_gettime/clock_settime, localtime_r and nanosleep.
// The returned object lives for the whole program.
IClock& SystemClock();

}  // namespace mervo
