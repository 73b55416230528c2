#pragma once
// Waiting in tests for a condition that another thread or process brings about.
#include <chrono>
#include <thread>

namespace testenv {

// Asks condition every pollMs until it holds (true) or timeoutMs have passed (false); it is asked
// once more when the time is up.
template <typename Condition>
bool WaitUntil(Condition condition, int timeoutMs, int pollMs = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
}

}  // namespace testenv
