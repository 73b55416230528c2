// The supervisor notifier's timing; the datagram itself is sent in supervisor_notify_linux.cpp.
#include "platform/supervisor/supervisor_notify.h"

namespace platform::supervisor {

CSupervisorNotify& CSupervisorNotify::Instance() {
  static CSupervisorNotify instance(SettingsFromEnvironment());
  return instance;
}

CSupervisorNotify::CSupervisorNotify(NotifySettings settings) : m_settings(std::move(settings)) {}

void CSupervisorNotify::Ready() {
  if (!Active()) return;
  std::lock_guard<std::mutex> guard(m_lock);
  // The flag is set before the send and the result is ignored, so READY=1 is tried once and a
  // dropped datagram is not repeated.
  if (m_ready) return;
  m_ready = true;
  SendState(m_settings.socketPath, "READY=1");
}

void CSupervisorNotify::Stopping() {
  if (!Active()) return;
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_stopping) return;
  m_stopping = true;
  SendState(m_settings.socketPath, "STOPPING=1");
}

// Integer division: a watchdog of 20,000,000 µs gives a pulse every 5,000,000 µs.
std::chrono::microseconds CSupervisorNotify::PulseInterval() const { return m_settings.watchdog / 4; }

void CSupervisorNotify::Pulse() { PulseAt(std::chrono::steady_clock::now()); }

void CSupervisorNotify::PulseAt(std::chrono::steady_clock::time_point now) {
  if (!Active() || m_settings.watchdog.count() <= 0) return;
  std::lock_guard<std::mutex> guard(m_lock);
  // m_pulsed lets the first pulse out whatever the clock reads, as m_lastPulse starts at the
  // clock's epoch. With a 5 s interval and a pulse at 100 s, a call at 104.9 s is skipped and one
  // at 105 s sends.
  if (m_pulsed && now - m_lastPulse < PulseInterval()) return;
  m_pulsed = true;
  m_lastPulse = now;
  SendState(m_settings.socketPath, "WATCHDOG=1");
}

}  // namespace platform::supervisor
