#pragma once
// Telling a service supervisor (systemd) how a long-running program is doing: ready once its start
// line is printed, alive while its main loop turns, stopping when its orderly stop begins.
//
// The supervisor is named by the environment it starts the program with: NOTIFY_SOCKET (a datagram
// socket, a path or "@" for the abstract namespace) and, for the liveness pulse, WATCHDOG_USEC (and
// WATCHDOG_PID, when set, the process it is meant for). Without them every call does nothing, so a
// program started by hand behaves as before. Sending never blocks: a message the socket cannot take
// at once is dropped. No function throws.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace platform::supervisor {

// The supervisor's settings as the environment gives them.
struct NotifySettings {
  std::string socketPath;                // empty: no supervisor listens
  std::chrono::microseconds watchdog{0};  // 0: no liveness pulse wanted
};

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID of this process.
NotifySettings SettingsFromEnvironment();

// Sends one state text ("READY=1", "WATCHDOG=1", "STOPPING=1", "STATUS=…") to the socket; false
// when there is no socket or the datagram could not be sent at once.
bool SendState(const std::string& socketPath, std::string_view state);

// The process-wide notifier, set up from the environment on first use.
class CSupervisorNotify {
 public:
  static CSupervisorNotify& Instance();

  // For tests: a notifier with the given settings and clock.
  explicit CSupervisorNotify(NotifySettings settings);

  // READY=1, once; later calls do nothing.
  void Ready();
  // STOPPING=1, once.
  void Stopping();
  // Called at every turn of the main loop: sends WATCHDOG=1 when a quarter of the watchdog period
  // has passed since the last pulse, so the supervisor hears at least twice per period while the
  // loop turns, and nothing once it is held.
  void Pulse();
  // The same with the current time given (for tests).
  void PulseAt(std::chrono::steady_clock::time_point now);

  bool Active() const { return !m_settings.socketPath.empty(); }
  std::chrono::microseconds PulseInterval() const;

 private:
  NotifySettings m_settings;
  std::mutex m_lock;
  bool m_ready = false;
  bool m_stopping = false;
  bool m_pulsed = false;
  std::chrono::steady_clock::time_point m_lastPulse{};
};

}  // namespace platform::supervisor
