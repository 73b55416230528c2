/*
 * Checks the waiting rules of Event, StoppableThread and the re-entrant Mutex with real threads.
 * Most tests let a body announce through an Event that it has started, then stop or wake it and
 * measure how long the end takes. Waits that should be cut short are given far more time than the
 * accepted delay, so a lost signal shows up as a failure and not as a hang. One test replaces the
 * process-wide clock and has to put it back before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/sync/thread.h"
#include "platform/time/clock.h"

namespace {

using platform::sync::Event;
using platform::sync::StoppableThread;
using Ms = std::chrono::milliseconds;

// Uses the steady clock, so changes of the system time do not disturb the measurement; fractions
// of a millisecond are dropped.
int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - since).count();
}

constexpr int64_t kShortWaitMs = 30;
constexpr int64_t kLongWaitMs = 10000;  // a wait that only a signal or stop should end
constexpr int64_t kPromptMs = 1000;     // what "at once" may take on a loaded machine

TEST(EventTest, ManualResetStaysSignalledUntilReset) {
  Event event(Event::Mode::kManualReset);
  EXPECT_FALSE(event.Wait(0));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event.Wait(kShortWaitMs));
  EXPECT_GE(ElapsedMs(start), kShortWaitMs);

  event.Set();
  // Two waits succeed in a row because a manual-reset event is not used up by a wait; only Reset
  // ends the signal.
  EXPECT_TRUE(event.Wait(kShortWaitMs));
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.IsSet());
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, AutoResetIsConsumedByOneWait) {
  Event event(Event::Mode::kAutoReset, true);
  // Looking at the event must not consume it, since the wait after this still has to succeed.
  EXPECT_TRUE(event.IsSet());
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));
  // Two signals before any wait are one signal, not a count.
  event.Set();
  event.Set();
  EXPECT_TRUE(event.Wait(kShortWaitMs));
  EXPECT_FALSE(event.Wait(kShortWaitMs));
}

TEST(EventTest, SetWakesWaitersOfOtherThreads) {
  Event manual(Event::Mode::kManualReset);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  // Some of these threads may reach their wait only after Set. The event stays signalled, so
  // latecomers pass too and all three are counted.
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (manual.Wait(kLongWaitMs)) ++woken;
    });
  }
  const auto start = std::chrono::steady_clock::now();
  manual.Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_LT(ElapsedMs(start), kPromptMs);

  Event autoReset(Event::Mode::kAutoReset);
  std::thread waiter([&] { autoReset.Wait(); });
  autoReset.Set();
  waiter.join();
  // The waiter took the signal, whether Set came before or after its wait began.
  EXPECT_FALSE(autoReset.IsSet());
}

TEST(StoppableThreadTest, StopEndsALongSleepAtOnce) {
  StoppableThread thread;
  std::atomic<int> rounds{0};
  // Starts as true, so the false expected at the end can only come from a sleep that was cut
  // short.
  std::atomic<bool> lastSleepResult{true};
  Event sleeping;
  ASSERT_TRUE(thread.Start([&] {
    // Set just before the sleep, so the stop may come slightly earlier than the sleep itself; it
    // has to end the sleep in either case.
    sleeping.Set();
    while (true) {
      const bool slept = thread.SleepSeconds(60);
      lastSleepResult = slept;
      if (!slept) break;
      ++rounds;
    }
  }));
  EXPECT_TRUE(thread.Running());
  ASSERT_TRUE(sleeping.Wait(kLongWaitMs));
  const auto start = std::chrono::steady_clock::now();
  thread.RequestStop();
  thread.Join();
  EXPECT_LT(ElapsedMs(start), kPromptMs);
  EXPECT_FALSE(thread.Running());
  EXPECT_FALSE(lastSleepResult.load());
  EXPECT_EQ(rounds.load(), 0);
}

TEST(StoppableThreadTest, SleepsRunTheirTimeWithoutStopAndFailOnceStopped) {
  StoppableThread thread;
  // No body was started: the sleep runs on the calling thread and returns true after its full
  // time.
  EXPECT_TRUE(thread.SleepFor(kShortWaitMs));
  EXPECT_TRUE(thread.SleepSeconds(0));
  thread.RequestStop();
  EXPECT_TRUE(thread.StopRequested());
  const auto start = std::chrono::steady_clock::now();
  // The stop request is not used up by one sleep; this one and the next both fail without waiting.
  EXPECT_FALSE(thread.SleepFor(kLongWaitMs));
  EXPECT_FALSE(thread.SleepSeconds(5));
  EXPECT_LT(ElapsedMs(start), kPromptMs);
}

TEST(StoppableThreadTest, StartRefusedWhileRunningAndClearsStopOnRestart) {
  StoppableThread thread;
  Event release;
  // The body is held until release is set, so the second Start is sure to meet a running thread.
  ASSERT_TRUE(thread.Start([&] { release.Wait(kLongWaitMs); }));
  EXPECT_FALSE(thread.Start([] {}));
  release.Set();
  thread.Join();

  // Requested after the body has ended, this stop is left over. Start must clear it, or the next
  // body would see a stop at once.
  thread.RequestStop();
  std::atomic<bool> stopSeenAtStart{true};
  ASSERT_TRUE(thread.Start([&] { stopSeenAtStart = thread.StopRequested(); }));
  thread.Join();
  EXPECT_FALSE(stopSeenAtStart.load());
}

TEST(StoppableThreadTest, DestructorStopsAndWaitsForTheBody) {
  std::atomic<bool> bodyEnded{false};
  Event sleeping;
  auto thread = std::make_unique<StoppableThread>();
  // reset() empties the unique_ptr before it deletes the object, so a body that went through the
  // unique_ptr would meet a null pointer while the destructor waits for it.
  StoppableThread* self = thread.get();
  ASSERT_TRUE(thread->Start([&bodyEnded, &sleeping, self] {
    sleeping.Set();
    self->SleepSeconds(60);
    bodyEnded = true;
  }));
  ASSERT_TRUE(sleeping.Wait(kLongWaitMs));
  const auto start = std::chrono::steady_clock::now();
  thread.reset();
  // Read directly after the reset: true only if the destructor waited for the body to finish.
  EXPECT_TRUE(bodyEnded.load());
  EXPECT_LT(ElapsedMs(start), kPromptMs);
}

// Waiting for work on the real clock is one wait: each Wake ends it once (a Wake given before the
// wait is kept for it), nothing else does until the stop, which ends it at once.
TEST(StoppableThreadTest, WaitForWorkSleepsUntilWokenOrStopped) {
  StoppableThread thread;
  std::atomic<int> woken{0};
  ASSERT_TRUE(thread.Start([&] {
    // 10,000 ms times 100 is nearly 17 minutes ahead, so the due time plays no part in this test.
    const int64_t farAway = platform::time::TickMs() + kLongWaitMs * 100;
    while (thread.WaitForWork(farAway, kShortWaitMs)) ++woken;
  }));
  for (int wake = 1; wake <= 3; ++wake) {
    // The next Wake is given only after this one has been counted, so each is matched with one
    // return of the wait.
    thread.Wake();
    const auto deadline = std::chrono::steady_clock::now() + Ms(kLongWaitMs);
    while (woken.load() < wake && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(Ms(1));
    ASSERT_EQ(woken.load(), wake);
  }
  EXPECT_EQ(thread.WorkWaitsForTesting(), 3u);
  const auto start = std::chrono::steady_clock::now();
  thread.RequestStop();
  thread.Join();
  EXPECT_LT(ElapsedMs(start), kPromptMs);
  EXPECT_EQ(woken.load(), 3);
  // A wait is counted when it ends: three by the wakes, the fourth by the stop, which returns
  // false and so leaves woken at 3.
  EXPECT_EQ(thread.WorkWaitsForTesting(), 4u);
}

// While a test clock is installed, a wait for work notices the clock stepped past its due time.
TEST(StoppableThreadTest, WaitForWorkSeesATestClockSteppedPastTheDueTime) {
  platform::time::FakeClock clock(platform::time::MakeSystemTime(2024, 3, 5, 10, 0, 0));
  platform::time::SetClock(&clock);
  // Puts the real clock back even when an assertion leaves the test early. Declared after the
  // clock and before the thread, it is destroyed between them: the thread has ended by then and
  // the clock still exists.
  struct Restore {
    ~Restore() { platform::time::SetClock(nullptr); }
  } restore;
  const int64_t due = clock.MonotonicMs() + 60'000;
  StoppableThread thread;
  Event reached;
  ASSERT_TRUE(thread.Start([&] {
    // A true return does not prove that the due time has come, so the body checks the clock again
    // before it reports.
    while (platform::time::TickMs() < due) {
      if (!thread.WaitForWork(due, kShortWaitMs)) return;
    }
    reached.Set();
  }));
  // Steps the full minute at once. It does not matter whether the body is already waiting: it
  // either finds the time reached or has to notice it during the wait.
  clock.AdvanceMs(60'000);
  EXPECT_TRUE(reached.Wait(kLongWaitMs));
  thread.RequestStop();
  thread.Join();
}

TEST(StoppableThreadTest, ExceptionInBodyEndsOnlyTheThread) {
  StoppableThread thread;
  // An exception that leaves the function of a plain std::thread terminates the program, so the
  // wrapper has to catch it. The object must be usable for a new start afterwards.
  ASSERT_TRUE(thread.Start([] { throw std::runtime_error("body failed"); }));
  thread.Join();
  EXPECT_FALSE(thread.Running());
  EXPECT_TRUE(thread.Start([] {}));
}

TEST(MutexTest, ReentersInOneThreadAndExcludesOthers) {
  Project::Tools::Mutex mutex;
  Project::Tools::ScopedLock outer(mutex);
  {
    Project::Tools::ScopedLock inner(&mutex);  // a critical section may be re-entered
    bool otherGotIt = true;
    // The attempt needs a thread of its own, since the owner would simply enter again. It uses
    // TryLock because a blocking lock would wait for the outer one while this thread waits in
    // join.
    std::thread other([&] {
      otherGotIt = mutex.TryLock();
      if (otherGotIt) mutex.Unlock();
    });
    other.join();
    EXPECT_FALSE(otherGotIt);
  }
  // A lock on a null mutex does nothing, at construction and at destruction.
  Project::Tools::ScopedLock none(static_cast<Project::Tools::Mutex*>(nullptr));
}

}  // namespace
