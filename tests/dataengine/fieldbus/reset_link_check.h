#pragma once
// The reset-link check of the drivers on the protocol simulators (CO3P, FC): the simulator ends
// the link with a reset, gets the answers of the new link, and the driver must read them within
// 15 s of the reset, over two connections, telling of the loss in one console line and sending
// nothing on the lost link.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/console/console.h"
#include "tests/dataengine/fieldbus/sim_peer.h"
#include "tests/support/wait_until.h"

namespace simtest {

using testenv::WaitUntil;

struct ResetLinkSteps {
  std::function<void()> start;       // the driver's Init
  std::string afterScript;           // the simulator's answers once it has reset the link
  std::function<void()> whileLost;   // right after the reset (may be empty); checks nothing itself
  std::function<bool()> isBack;      // the value of afterScript has been read
  std::function<void()> stop;        // the driver's Exit
  std::string sendFailure;           // the driver's line for a send on a lost link
};

inline void ExpectResetLinkIsBack(SimPeer& peer, const ResetLinkSteps& steps) {
  platform::console::SetEnabled(true);
  testing::internal::CaptureStdout();
  steps.start();
  const bool reset = peer.WaitFor("reset", 1, 10000);
  const auto resetAt = std::chrono::steady_clock::now();
  peer.SetScript(steps.afterScript);
  if (steps.whileLost) steps.whileLost();
  const bool back = reset && WaitUntil(steps.isBack, 40000);
  const auto backAfter = std::chrono::steady_clock::now() - resetAt;
  steps.stop();
  const std::string output = testing::internal::GetCapturedStdout();
  platform::console::SetEnabled(false);
  ASSERT_TRUE(reset) << peer.Log();
  ASSERT_TRUE(back) << peer.Log() << output;
  EXPECT_LT(backAfter, std::chrono::seconds(15)) << output;
  EXPECT_EQ(peer.Count("accept"), 2) << peer.Log();
  std::size_t reports = 0;
  for (std::size_t at = output.find("recv failed"); at != std::string::npos; at = output.find("recv failed", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 1u) << output;
  EXPECT_EQ(output.find(steps.sendFailure), std::string::npos) << output;
}

}  // namespace simtest
