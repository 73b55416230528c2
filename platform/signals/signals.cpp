/*
 * Gives console events their names and records stop requests: Request stores the first event and a
 * count under the lock, and sets an event that StopRequested and WaitForRequest read without
 * taking that lock.
 */
#include "platform/signals/signals.h"

namespace platform::signals {

const char* ConsoleEventName(ConsoleEvent event) {
  switch (event) {
    case ConsoleEvent::kInterrupt: return "SIGINT";
    case ConsoleEvent::kTerminate: return "SIGTERM";
    case ConsoleEvent::kHangUp: return "SIGHUP";
  }
  return "";
}

bool CStopRequest::Request(ConsoleEvent event) {
  bool first = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_count;
    if (!m_first) {
      m_first = event;
      first = true;
    }
  }
  // Set after the record is written, so a loop woken by it finds FirstEvent filled.
  m_stopEvent.Set();
  return first;
}

bool CStopRequest::StopRequested() const { return m_stopEvent.IsSet(); }

std::optional<ConsoleEvent> CStopRequest::FirstEvent() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_first;
}

int CStopRequest::RequestCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_count;
}

bool CStopRequest::WaitForRequest(int64_t timeoutMs) { return m_stopEvent.Wait(timeoutMs); }

}  // namespace platform::signals
