#include "common/s7/s7_plc_link.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/s7/s7_client.h"
#include "platform/s7/s7_codec.h"

namespace {

namespace s7 = platform::s7;
using s7value::CS7PlcLink;

// A controller that answers every connect request with a disconnect, or never answers.
class FakeController final : public s7::IS7Link {
 public:
  struct State {
    bool silent = false;
    int requests = 0;
  };
  explicit FakeController(State& state) : m_state(state) {}
  int Send(std::span<const uint8_t>, int64_t) override {
    ++m_state.requests;
    return s7::kOk;
  }
  int Receive(std::vector<uint8_t>& frame, int64_t) override {
    if (m_state.silent) return s7::kErrTimeout;
    frame = {0x03, 0x00, 0x00, 0x0B, 0x06, 0x80, 0x00, 0x00, 0x00, 0x01, 0x00};
    return s7::kOk;
  }

 private:
  State& m_state;
};

// A refusing controller gets every attempt, a pause after each; a silent one ends the attempts at
// its first time-out (the next pass tries again); a stop during a pause ends them at once.
TEST(S7PlcLink, ConnectAttemptsEndAtATimeOutAndOnTheStop) {
  struct Case {
    const char* what;
    bool silent;
    int stopAtPause;  // 0: never
    CS7PlcLink::ConnectResult result;
    int requests;
    int pauses;
  };
  const Case cases[] = {
      {"refusing", false, 0, CS7PlcLink::ConnectResult::kRefused, 9, 9},
      {"silent", true, 0, CS7PlcLink::ConnectResult::kRefused, 1, 0},
      {"stopped", false, 3, CS7PlcLink::ConnectResult::kStopped, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeController::State state;
    state.silent = c.silent;
    CS7PlcLink link;
    CS7PlcLink::ConnectPlan plan;
    plan.protocol = s7::kProtoIsoTcp;
    plan.attempts = 9;
    plan.pauseMs = 1000;
    plan.makeLink = [&state] { return std::make_unique<FakeController>(state); };
    int pauses = 0;
    const auto result = link.Connect(plan, [&](int ms) {
      if (ms == 0) return true;  // asked before each attempt
      EXPECT_EQ(ms, 1000);
      return ++pauses != c.stopAtPause;
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(state.requests, c.requests);
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_FALSE(link.Connected());
    EXPECT_EQ(link.Connection(), nullptr);
  }
}

TEST(S7PlcLink, ErrorCountStopsAboveTheCeilingAndAStopMakesNoAttempt) {
  CS7PlcLink link;
  link.SetErrCount(CS7PlcLink::kCountCeiling - 1);
  for (int i = 0; i < 5; ++i) link.SetPLCError();
  EXPECT_EQ(link.GetErrCount(), CS7PlcLink::kCountCeiling + 1);
  // A stop that came while the socket opened: no attempt is made.
  FakeController::State state;
  CS7PlcLink::ConnectPlan plan;
  plan.protocol = s7::kProtoIsoTcp;
  plan.makeLink = [&state] { return std::make_unique<FakeController>(state); };
  EXPECT_EQ(link.Connect(plan, [](int) { return false; }), CS7PlcLink::ConnectResult::kStopped);
  EXPECT_EQ(state.requests, 0);
  EXPECT_TRUE(link.ExitPLCConnection());
  EXPECT_FALSE(link.Connected());
}

}  // namespace
