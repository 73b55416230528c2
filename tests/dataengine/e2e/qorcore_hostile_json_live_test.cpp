// qorcore against peers that answer with JSON nested 1,001 arrays deep (2,006 bytes on the bridge
// link): an OPC bridge that answers every hello with it, and a REST service that answers one
// group's poll with it. The reply is refused with an error line, the program and the web engine go
// on, and SIGTERM ends qorcore within 10 s with status 0.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/opcda/bridge_codec.h"
#include "tests/support/core_installation.h"
#include "tests/support/http_stub.h"
#include "tests/support/tcp_test_peer.h"
#include "tests/support/test_env.h"

namespace {

const char* const kDatabase = testenv::DatabaseName("qore2e_deepjson");  // one per test
constexpr char kProjectKey[] = "e2e.deepjson-key.4";
constexpr int kStartMs = 90000;
constexpr int kValueMs = 20000;
constexpr int kStopMs = 10000;

using e2e::WaitUntil;

std::string Deep() { return std::string(1001, '[') + std::string(1001, ']'); }

class LiveQorcoreDeepJsonTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) m_install.PrintOutput();
  }
  e2e::CCoreInstallation m_install{QORCORE_BINARY, "e2e_deepjson", kDatabase, kProjectKey};
};

TEST_F(LiveQorcoreDeepJsonTest, ABridgeAnsweringTheHelloWithItIsRefusedAndQorcoreGoesOn) {
  testpeer::TcpTestPeer bridge;
  ASSERT_TRUE(bridge.Listening());
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false};
  std::thread serving([&] {
    while (!stop) {
      if (!bridge.Accept(200)) continue;
      if (bridge.Receive(4, 2000).size() != 4) continue;  // the hello's length; its text follows
      bridge.Send(opcda::EncodeFrame(Deep()));
      ++answered;
      bridge.WaitForClose(2000);
    }
  });
  m_install.WriteIni("opcstepms=200\nopcinitpausems=200\nopcminutesteps=5\n",
                     "[opcda]\nbridgeport=" + std::to_string(bridge.Port()) + "\ncalltimeoutms=2000\n");
  e2e::BuildProjectFile(m_install.ProjectFile(), kProjectKey, kDatabase,
                        {{"e2e_deep_opc", "OPC", {{1, "plant.level"}, {2, "VT_I4"}, {3, "Vendor.Server.1"}}, 1}});
  const bool started = m_install.Start({}, kStartMs);
  EXPECT_TRUE(started);
  EXPECT_TRUE(WaitUntil([&] { return answered >= 2; }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] {
    return m_install.Core().CountInOutput("frame refused (nested deeper than 64), link closed") >= 2;
  }, kValueMs));
  EXPECT_TRUE(m_install.Core().Running());
  const auto begin = std::chrono::steady_clock::now();
  if (started) {
    EXPECT_EQ(m_install.Stop(kStopMs), 0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(kStopMs));
  stop = true;
  serving.join();
}

TEST_F(LiveQorcoreDeepJsonTest, AServiceAnsweringAPollWithItIsRefusedAndTheWebEngineGoesOn) {
  // Two groups: g1's poll is answered with the deep text, g2's with its value, in every pass.
  testpeer::HttpStub service;
  ASSERT_TRUE(service.Listening());
  service.SetHandler([](const testpeer::HttpStubRequest& r) {
    testpeer::HttpStubReply reply;
    const bool first = r.body.find("i1") != std::string::npos || r.body.find("\"S1\"") != std::string::npos;
    if (r.target == "/GetToken") {
      reply.body = R"({"access_token":"tok"})";
    } else if (r.target == "/Subscriptions/Create") {
      reply.body = first ? R"({"Id":"S1","IsActive":true})" : R"({"Id":"S2","IsActive":true})";
    } else if (r.target == "/Notifications/Create") {
      reply.body = first ? R"({"SubscriptionId":"S1","Id":"N1"})" : R"({"SubscriptionId":"S2","Id":"N2"})";
    } else if (r.target.rfind("/Subscriptions/S", 0) == 0 && r.target.find("/Renew") != std::string::npos) {
      reply.body = r.target.find("S1") != std::string::npos ? R"({"Id":"S1","IsActive":true})"
                                                             : R"({"Id":"S2","IsActive":true})";
    } else if (r.target.rfind("/Notifications/N1/Items", 0) == 0) {
      reply.body = Deep();
    } else if (r.target.rfind("/Notifications/N2/Items", 0) == 0) {
      reply.body = R"([{"ChangedItemId":"i2","Value":"on"}])";
    } else {
      reply.body = "{}";
    }
    return reply;
  });
  m_install.WriteIni("webreceivems=3000\nwebrequestms=5000\n");
  ASSERT_TRUE(m_install.BuildDatabase());
  ASSERT_TRUE(m_install.SetUnit01("webUpdateInterval", "1"));
  const std::string server = "127.0.0.1:" + std::to_string(service.Port());
  e2e::BuildProjectFile(m_install.ProjectFile(), kProjectKey, kDatabase,
                        {{"e2e_deep_web_a", "web", {{1, "i1"}, {2, "g1"}, {3, server}, {5, "op"}, {6, "pw"}}},
                         {"e2e_deep_web_b", "web", {{1, "i2"}, {2, "g2"}, {3, server}, {5, "op"}, {6, "pw"}}}});
  ASSERT_TRUE(m_install.Start({}, kStartMs));
  EXPECT_TRUE(WaitUntil([&] { return m_install.InputValue("e2e_deep_web_b") == "on"; }, kValueMs))
      << m_install.InputValue("e2e_deep_web_b").value_or("(none)");
  // Later passes go on: g1 is polled (and refused) again.
  auto polls = [&] {
    int n = 0;
    for (const auto& r : service.Requests()) n += r.target.rfind("/Notifications/N1/Items", 0) == 0 ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return polls() >= 2; }, kValueMs));
  EXPECT_GE(m_install.Core().CountInOutput("reply refused (nested deeper than 64)"), 1);
  EXPECT_EQ(m_install.Core().CountInOutput("WEB Engine stopped by an unexpected failure"), 0);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(m_install.Stop(kStopMs), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(kStopMs));
}

// A bridge that takes connections and never answers, or a REST service that answers a byte every
// 100 ms: qorcore runs on past several request deadlines, and SIGTERM ends it within 10 s with
// status 0 while a request is under way.
TEST_F(LiveQorcoreDeepJsonTest, SilentBridgeAndTricklingServiceDoNotHoldUpTheStop) {
  for (const bool web : {false, true}) {
    SCOPED_TRACE(web ? "trickling REST service" : "silent OPC bridge");
    e2e::CCoreInstallation install{QORCORE_BINARY, web ? "e2e_trickle_web" : "e2e_silent_opc", kDatabase, kProjectKey};
    testpeer::TcpTestPeer blackHole;  // listens and never accepts: connects succeed, nothing answers
    testpeer::HttpStub service;
    ASSERT_TRUE(blackHole.Listening() && service.Listening());
    testpeer::HttpStubReply trickle;
    trickle.body = "[" + std::string(2000, ' ') + "]";
    trickle.pieceBytes = 1;
    trickle.pieceGapMs = 100;
    service.SetReply(trickle);
    std::vector<e2e::ProjectPoint> points = {{"e2e_hostile_vp", "vpoint", {{1, "7"}, {2, "VT_I4"}}, 1}};
    if (web) {
      install.WriteIni("webreceivems=3000\nwebrequestms=5000\n");
      const std::string server = "127.0.0.1:" + std::to_string(service.Port());
      points.push_back({"e2e_hostile_web", "web", {{1, "i1"}, {2, "g1"}, {3, server}, {5, "op"}, {6, "pw"}}});
    } else {
      install.WriteIni("opcstepms=200\nopcinitpausems=200\nopcminutesteps=5\n",
                       "[opcda]\nbridgeport=" + std::to_string(blackHole.Port()) + "\ncalltimeoutms=2000\n");
      points.push_back({"e2e_hostile_opc", "OPC", {{1, "plant.level"}, {2, "VT_I4"}, {3, "Vendor.Server.1"}}, 1});
    }
    e2e::BuildProjectFile(install.ProjectFile(), kProjectKey, kDatabase, points);
    ASSERT_TRUE(install.Start({}, kStartMs));
    if (web) {
      EXPECT_TRUE(WaitUntil([&] { return !service.Requests().empty(); }, kValueMs));
    }
    // Several request deadlines later the program still runs and its cycle goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    EXPECT_TRUE(install.Core().Running());
    EXPECT_TRUE(install.InputValue("e2e_hostile_vp").has_value());
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(install.Stop(kStopMs), 0);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, std::chrono::milliseconds(kStopMs));
    std::cout << (web ? "trickling REST service" : "silent OPC bridge") << ": stop took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << std::endl;
    if (HasFailure()) install.PrintOutput();
  }
}

}  // namespace
