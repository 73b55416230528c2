/*
 * Keeps one flag under a mutex and parks waiters on a condition variable until it is true; the
 * mode decides how many Set wakes and whether a successful wait clears the flag.
 */
#include "platform/sync/event.h"

#include <chrono>

namespace platform::sync {

Event::Event(Mode mode, bool initiallySet) : m_mode(mode), m_set(initiallySet) {}

void Event::Set() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_set = true;
  }
  if (m_mode == Mode::kManualReset) {
    m_changed.notify_all();
  } else {
    m_changed.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_set = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_set;
}

bool Event::Wait(int64_t timeoutMs) {
  std::unique_lock<std::mutex> guard(m_lock);
  if (timeoutMs > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    m_changed.wait_until(guard, deadline, [this] { return m_set; });
  }
  // Reached after a signal, a time-out or a plain test. Testing and clearing under one lock keeps
  // two waiters from taking the same auto-reset signal.
  if (!m_set) return false;
  if (m_mode == Mode::kAutoReset) m_set = false;
  return true;
}

void Event::Wait() {
  std::unique_lock<std::mutex> guard(m_lock);
  m_changed.wait(guard, [this] { return m_set; });
  if (m_mode == Mode::kAutoReset) m_set = false;
}

}  // namespace platform::sync
