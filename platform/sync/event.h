#pragma once
// A Windows-style event built on a condition variable. A manual-reset event stays signalled until
// Reset; an auto-reset event is cleared by the one Wait it releases. Thread-safe.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform::sync {

class Event {
 public:
  enum class Mode { kManualReset, kAutoReset };

  explicit Event(Mode mode = Mode::kManualReset, bool initiallySet = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Signals the event; wakes every waiter (manual reset) or one waiter (auto reset).
  void Set();
  void Reset();
  // Whether the event is signalled now; does not consume an auto-reset signal.
  bool IsSet() const;

  // Waits at most timeoutMs milliseconds (0 or less only tests the state). Returns true when the
  // event was signalled (an auto-reset event is cleared again), false on time-out.
  bool Wait(int64_t timeoutMs);
  // Waits until the event is signalled.
  void Wait();

 private:
  const Mode m_mode;
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_set;
};

}  // namespace platform::sync
