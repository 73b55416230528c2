/*
 * Reads of the current time go through one atomic pointer, with the real clock as fallback while
 * it is null. The fake clock keeps calendar and monotonic milliseconds as separate counters under
 * one mutex, so the calendar can go back while intervals never shrink.
 */
#include "platform/time/clock.h"

namespace platform::time {

namespace {

std::atomic<IClock*> g_installed{nullptr};

}  // namespace

IClock& Clock() {
  // Loaded once, so a SetClock(nullptr) between test and use cannot yield a null reference.
  IClock* clock = g_installed.load(std::memory_order_acquire);
  return clock ? *clock : SystemClock();
}

void SetClock(IClock* clock) { g_installed.store(clock, std::memory_order_release); }

SystemTime LocalNow() { return Clock().LocalNow(); }

int64_t TickMs() { return Clock().MonotonicMs(); }

FakeClock::FakeClock(const SystemTime& start) : m_localMs(ToEpochMs(start)), m_monotonicMs(0) {}

SystemTime FakeClock::LocalNow() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return FromEpochMs(m_localMs);
}

int64_t FakeClock::UnixSeconds() const {
  // -1500 ms gives -(2499 / 1000) = -2.
  std::lock_guard<std::mutex> guard(m_lock);
  // Floor division, so a time before 1970 does not round towards it.
  return m_localMs >= 0 ? m_localMs / 1000 : -((-m_localMs + 999) / 1000);
}

int64_t FakeClock::MonotonicMs() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_monotonicMs;
}

void FakeClock::Set(const SystemTime& now) {
  std::lock_guard<std::mutex> guard(m_lock);
  const int64_t target = ToEpochMs(now);
  // Needs the old m_localMs, hence before the assignment.
  if (target > m_localMs) m_monotonicMs += target - m_localMs;
  m_localMs = target;
}

void FakeClock::AdvanceMs(int64_t ms) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_localMs += ms;
  if (ms > 0) m_monotonicMs += ms;
}

}  // namespace platform::time
