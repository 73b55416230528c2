#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/signals/signals.h"

namespace {

using namespace platform::signals;

constexpr int kWaitMs = 5000;

// Each scenario runs in a forked child (a death test), where the signals sent to the process
// cannot reach the test runner; it reports the first failed step as its exit code (0: all went
// as expected).
class ConsoleSignalTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

int StopOnMainThread(int signal, ConsoleEvent expected) {
  const std::thread::id mainThread = std::this_thread::get_id();
  std::atomic<bool> onOtherThread{false};
  CStopRequest stop;
  CConsoleSignalListener listener;
  if (!listener.Start([&](ConsoleEvent event) {
        onOtherThread = std::this_thread::get_id() != mainThread;
        stop.Request(event);
      })) {
    return 2;
  }
  if (listener.Start([](ConsoleEvent) {})) return 3;
  ::kill(::getpid(), signal);
  // The main loop: waits for the request, then runs the stop itself.
  if (!stop.WaitForRequest(kWaitMs)) return 4;
  if (!stop.StopRequested() || stop.FirstEvent() != expected) return 5;
  if (!onOtherThread) return 6;
  listener.Stop();
  if (listener.Running()) return 7;
  return 0;
}

TEST_F(ConsoleSignalTest, EachSignalBecomesAStopRequestForTheMainThread) {
  const std::vector<std::pair<int, ConsoleEvent>> cases = {
      {SIGINT, ConsoleEvent::kInterrupt},
      {SIGTERM, ConsoleEvent::kTerminate},
      {SIGHUP, ConsoleEvent::kHangUp},
  };
  for (const auto& [signal, event] : cases) {
    SCOPED_TRACE(ConsoleEventName(event));
    EXPECT_EXIT(std::_Exit(StopOnMainThread(signal, event)), ::testing::ExitedWithCode(0), "");
  }
}

int PendingAndRepeatedSignals() {
  // Blocked first (as the program entry does): a signal before the listener runs waits for it.
  if (!BlockConsoleSignals()) return 2;
  ::kill(::getpid(), SIGHUP);
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<ConsoleEvent> seen;
  std::vector<bool> firsts;
  CStopRequest stop;
  CConsoleSignalListener listener;
  const bool started = listener.Start([&](ConsoleEvent event) {
    const bool first = stop.Request(event);
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(event);
    firsts.push_back(first);
    arrived.notify_all();
    if (seen.size() == 2) throw std::runtime_error("a failing handler");
  });
  const auto waitForCount = [&](std::size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    return arrived.wait_for(guard, std::chrono::milliseconds(kWaitMs), [&] { return seen.size() >= count; });
  };
  if (!started) return 3;
  if (!stop.WaitForRequest(kWaitMs) || stop.FirstEvent() != ConsoleEvent::kHangUp) return 4;
  // Standard signals of one kind merge while pending, so each is sent after the last one arrived.
  ::kill(::getpid(), SIGINT);
  if (!waitForCount(2)) return 5;
  ::kill(::getpid(), SIGTERM);
  if (!waitForCount(3) || stop.RequestCount() != 3) return 5;
  listener.Stop();
  const std::vector<ConsoleEvent> expected = {ConsoleEvent::kHangUp, ConsoleEvent::kInterrupt,
                                              ConsoleEvent::kTerminate};
  if (seen != expected) return 6;
  if (firsts != std::vector<bool>{true, false, false}) return 7;
  if (stop.FirstEvent() != ConsoleEvent::kHangUp) return 8;

  // Stopped: a signal stays pending (the process lives on) until a listener runs again.
  ::kill(::getpid(), SIGTERM);
  sigset_t pending;
  ::sigpending(&pending);
  if (!::sigismember(&pending, SIGTERM)) return 9;
  CStopRequest again;
  CConsoleSignalListener second;
  if (!second.Start([&](ConsoleEvent event) { again.Request(event); })) return 10;
  if (!again.WaitForRequest(kWaitMs) || again.FirstEvent() != ConsoleEvent::kTerminate) return 11;
  return 0;
}

TEST_F(ConsoleSignalTest, PendingRepeatedAndAfterAFailingHandler) {
  EXPECT_EXIT(std::_Exit(PendingAndRepeatedSignals()), ::testing::ExitedWithCode(0), "");
}

int StopFromTheHandler() {
  CStopRequest stop;
  CConsoleSignalListener listener;
  if (!listener.Start([&](ConsoleEvent event) {
        listener.Stop();
        stop.Request(event);
      })) {
    return 2;
  }
  ::kill(::getpid(), SIGINT);
  if (!stop.WaitForRequest(kWaitMs)) return 3;
  listener.Stop();
  if (listener.Running()) return 4;
  return 0;
}

TEST_F(ConsoleSignalTest, HandlerMayStopItsListener) {
  EXPECT_EXIT(std::_Exit(StopFromTheHandler()), ::testing::ExitedWithCode(0), "");
}

TEST(StopRequestTest, WakesAWaiterOnceAndCountsRepeats) {
  CStopRequest stop;
  EXPECT_FALSE(stop.StopRequested());
  EXPECT_FALSE(stop.FirstEvent().has_value());
  EXPECT_FALSE(stop.WaitForRequest(0));
  std::thread other([&] {
    EXPECT_TRUE(stop.Request(ConsoleEvent::kTerminate));
    EXPECT_FALSE(stop.Request(ConsoleEvent::kInterrupt));
  });
  EXPECT_TRUE(stop.WaitForRequest(kWaitMs));
  other.join();
  EXPECT_TRUE(stop.StopEvent().IsSet());
  EXPECT_EQ(stop.FirstEvent(), ConsoleEvent::kTerminate);
  EXPECT_EQ(stop.RequestCount(), 2);
  EXPECT_TRUE(stop.WaitForRequest(0)) << "the request stays made";
}

}  // namespace
