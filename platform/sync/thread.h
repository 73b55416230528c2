#pragma once
// A worker thread with a stop flag. The body polls StopRequested() and sleeps through SleepFor,
// SleepSeconds or WaitForWork, which return early once a stop is requested, so a stop is seen at once.
// A body with nothing to do sleeps in WaitForWork until its next duty is due or a producer Wakes it.
// The destructor requests stop and joins: the object is never freed while its thread runs.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform::sync {

class StoppableThread {
 public:
  StoppableThread() = default;
  ~StoppableThread();
  StoppableThread(const StoppableThread&) = delete;
  StoppableThread& operator=(const StoppableThread&) = delete;

  // Starts body on a new thread with the stop flag cleared. Returns false (and starts nothing)
  // while an earlier body still runs. An exception leaving body is swallowed, the thread just ends.
  bool Start(std::function<void()> body);

  // Sets the stop flag and wakes every sleep of this object. Never blocks on the body.
  void RequestStop();
  bool StopRequested() const;

  // Sleeps ms milliseconds. Returns true when the whole time passed, false as soon as a stop is
  // requested (also when it already was).
  bool SleepFor(int64_t ms);
  // Sleeps seconds one-second waits; false as soon as a stop is requested.
  bool SleepSeconds(int seconds);

  // Wakes the body's current WaitForWork, or its next one when it is not waiting now: a wake-up is
  // kept until a wait takes it. Never blocks on the body. For producers that hand the body work.
  void Wake();
  // Sleeps until the process clock (platform::time::TickMs) reaches dueTickMs, a Wake, or a stop.
  // With the real clock installed that is one wait (at most an hour); while another clock is
  // installed the wait also returns after fakeClockStepMs of real time, so the caller sees a clock
  // that is stepped by hand. A clock installed during a wait on the real one is seen when that wait
  // ends. False only for a stop; otherwise the caller looks at its clock and its work again.
  bool WaitForWork(int64_t dueTickMs, int64_t fakeClockStepMs);
  // Tests: how many WaitForWork calls have returned.
  uint64_t WorkWaitsForTesting() const { return m_workWaits.load(); }

  // Waits for the body to end. Does nothing when no thread was started, or when called from the
  // thread itself (which cannot wait for its own end).
  void Join();
  // True from Start until the body has returned.
  bool Running() const;

 private:
  mutable std::mutex m_stopLock;
  std::condition_variable m_stopChanged;
  bool m_stop = false;
  bool m_woken = false;  // a Wake not yet taken by a wait (guarded by m_stopLock)
  std::atomic<uint64_t> m_workWaits{0};

  mutable std::mutex m_threadLock;  // guards m_thread and m_running (Start and Join from different threads)
  std::thread m_thread;
  // Shared with the running body, so the thread never touches the object after its body returned.
  std::shared_ptr<std::atomic<bool>> m_running;
};

}  // namespace platform::sync
