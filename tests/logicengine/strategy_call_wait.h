#pragma once
// Waiting for a strategy to be inside a call that does not come back.
#include <chrono>
#include <thread>

#include "logicengine/plugin/dll_object.h"

namespace logictest {

// True once the host has been in a strategy call for a steady half second (a short call such as
// the reset before the first act does not count); false after about 10 s without that.
inline bool StaysInCall(const qorlogic::CDLLObject& host) {
  constexpr auto kStep = std::chrono::milliseconds(50);
  constexpr int kSteadySteps = 10;
  constexpr int kMaxSteps = 200;
  int steady = 0;
  for (int step = 0; step < kMaxSteps; ++step) {
    steady = host.IsInCall() ? steady + 1 : 0;
    if (steady >= kSteadySteps) return true;
    std::this_thread::sleep_for(kStep);
  }
  return false;
}

}  // namespace logictest
