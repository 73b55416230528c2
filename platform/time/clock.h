#pragma once
// The process-wide clock. Everything that reads "now" or measures an interval goes through it, so
// tests can inject a fake and step time instead of sleeping through periods.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/time/system_time.h"

namespace platform::time {

class IClock {
 public:
  virtual ~IClock() = default;
  virtual SystemTime LocalNow() const = 0;       // local calendar time, milliseconds filled
  virtual int64_t UnixSeconds() const = 0;       // seconds since 1970-01-01 UTC
  virtual int64_t MonotonicMs() const = 0;       // steady milliseconds, for intervals (GetTickCount)
};

// The clock in use: the real one unless a test installed another. Never null.
IClock& Clock();
// Installs a clock (nullptr restores the real one). The caller keeps ownership and must keep the
// object alive while installed.
void SetClock(IClock* clock);

// The real clock, whichever clock is installed.
IClock& SystemClock();

// Shorthands through Clock().
SystemTime LocalNow();
int64_t TickMs();

// A clock that only moves when told to. Thread-safe. Its local zone is UTC: UnixSeconds() reads the
// local calendar time as UTC.
class FakeClock final : public IClock {
 public:
  explicit FakeClock(const SystemTime& start);
  SystemTime LocalNow() const override;
  int64_t UnixSeconds() const override;
  int64_t MonotonicMs() const override;
  // Jumps the calendar; monotonic time moves forward by the difference, and stays put when the
  // calendar jumps back (as a steady clock does when the wall clock is set back).
  void Set(const SystemTime& now);
  void AdvanceMs(int64_t ms);             // moves both calendar and monotonic time

 private:
  mutable std::mutex m_lock;
  int64_t m_localMs;      // local calendar time as milliseconds since 1970-01-01 (local)
  int64_t m_monotonicMs;
};

}  // namespace platform::time
