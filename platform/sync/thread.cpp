/*
 * Runs one body at a time on a std::thread and gives it interruptible sleeps. Two locks split the
 * state: m_threadLock covers the thread handle and the running flag, m_stopLock the stop and wake
 * flags behind the one condition variable. Start takes m_stopLock inside m_threadLock, so code
 * holding m_stopLock must not take m_threadLock. Handles are moved out under the lock and joined
 * after it is released.
 */
#include "platform/sync/thread.h"

#include <algorithm>
#include <chrono>

#include "platform/time/clock.h"

namespace platform::sync {

namespace {
constexpr int64_t kOneSecondMs = 1000;
// Longest single wait of WaitForWork on the real clock.
constexpr int64_t kLongestWorkWaitMs = 3'600'000;
}

StoppableThread::~StoppableThread() {
  RequestStop();
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(m_threadLock);
    thread = std::move(m_thread);
  }
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    // Destroyed by its own body: it cannot wait for itself. The body ends right after; the thread
    // only touches its shared running flag from here on.
    thread.detach();
  } else {
    thread.join();
  }
}

bool StoppableThread::Start(std::function<void()> body) {
  std::thread previous;
  {
    std::lock_guard<std::mutex> guard(m_threadLock);
    if (m_running && m_running->load()) return false;
    previous = std::move(m_thread);  // an earlier body that has already returned
    {
      std::lock_guard<std::mutex> stopGuard(m_stopLock);
      m_stop = false;
      m_woken = false;
    }
    // Already true before the thread exists, so Running() holds as soon as Start returns, even if
    // the body has not been scheduled yet.
    auto running = std::make_shared<std::atomic<bool>>(true);
    try {
      m_thread = std::thread([running, body = std::move(body)] {
        try {
          if (body) body();
        } catch (...) {
          // No exception crosses the thread entry; the owner sees the thread end.
        }
        running->store(false);
      });
    } catch (...) {
      m_running.reset();
      if (previous.joinable()) previous.join();
      return false;
    }
    m_running = std::move(running);
  }
  // Waits outside m_threadLock, so Running() is not held up. The earlier body has already stored
  // false, so only the tail of its thread is left to wait for.
  if (previous.joinable()) {
    if (previous.get_id() == std::this_thread::get_id()) {
      previous.detach();  // the earlier body restarted its own object and returns right after
    } else {
      previous.join();
    }
  }
  return true;
}

void StoppableThread::RequestStop() {
  {
    std::lock_guard<std::mutex> guard(m_stopLock);
    m_stop = true;
  }
  m_stopChanged.notify_all();
}

bool StoppableThread::StopRequested() const {
  std::lock_guard<std::mutex> guard(m_stopLock);
  return m_stop;
}

bool StoppableThread::SleepFor(int64_t ms) {
  std::unique_lock<std::mutex> guard(m_stopLock);
  if (ms > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Wake notifies the same condition variable; the predicate sends such a wake-up back to sleep
    // until the unchanged deadline.
    m_stopChanged.wait_until(guard, deadline, [this] { return m_stop; });
  }
  return !m_stop;
}

bool StoppableThread::SleepSeconds(int seconds) {
  for (int i = 0; i < seconds; ++i) {
    if (!SleepFor(kOneSecondMs)) return false;
  }
  // With zero or negative seconds the loop is skipped and only the stop flag is reported.
  return !StopRequested();
}

void StoppableThread::Wake() {
  {
    std::lock_guard<std::mutex> guard(m_stopLock);
    m_woken = true;
  }
  m_stopChanged.notify_all();
}

bool StoppableThread::WaitForWork(int64_t dueTickMs, int64_t fakeClockStepMs) {
  std::unique_lock<std::mutex> guard(m_stopLock);
  const int64_t left = dueTickMs - platform::time::TickMs();
  if (left > 0 && !m_stop && !m_woken) {
    const bool realClock = &platform::time::Clock() == &platform::time::SystemClock();
    // On the real clock, work due in 7,200,000 ms waits 3,600,000. On another clock, a step of 20
    // with 5 left waits 5, and a step of 0 waits 1. left > 0 keeps the clamp's bounds in order.
    const int64_t waitMs =
        realClock ? std::min(left, kLongestWorkWaitMs) : std::clamp<int64_t>(fakeClockStepMs, 1, left);
    m_stopChanged.wait_for(guard, std::chrono::milliseconds(waitMs), [this] { return m_stop || m_woken; });
  }
  // Cleared even when no wait took place, so one return may stand for several Wakes and the caller
  // must look at all its pending work.
  m_woken = false;
  m_workWaits.fetch_add(1);
  return !m_stop;
}

void StoppableThread::Join() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(m_threadLock);
    if (!m_thread.joinable() || m_thread.get_id() == std::this_thread::get_id()) return;
    // Moving the handle out leaves a single joiner; a second Join meanwhile finds nothing joinable
    // and returns at once.
    thread = std::move(m_thread);
  }
  thread.join();
}

bool StoppableThread::Running() const {
  std::lock_guard<std::mutex> guard(m_threadLock);
  return m_running && m_running->load();
}

}  // namespace platform::sync
