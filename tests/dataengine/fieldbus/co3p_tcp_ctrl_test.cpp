// The CO3P reader against the CO3P simulator of tests/peers: shared requests, the repetition,
// bad replies, aging, reconnection, the active-node gate and a quick stop.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "dataengine/fieldbus/co3p_tcp_ctrl.h"
#include "dataengine/remote/network_comm.h"
#include "platform/console/console.h"
#include "tests/dataengine/fieldbus/modbus_test_support.h"
#include "tests/dataengine/fieldbus/reset_link_check.h"
#include "tests/dataengine/fieldbus/sim_peer.h"

namespace {

using simtest::SimPeer;
using simtest::WaitUntil;
using Clock = std::chrono::steady_clock;

DataPointEntry Co3p(const std::wstring& name, const std::wstring& address, const std::wstring& range6,
                    const std::wstring& range7) {
  DataPointEntry point;
  point.name = name;
  point.sourceType = L"CO3P";
  point.param1 = L"127.0.0.1";
  std::vector<std::wstring> parts;
  std::wstring part;
  for (wchar_t c : address + L".") {
    if (c == L'.') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  point.param2 = parts[0];
  point.param3 = parts[1];
  point.param4 = parts[2];
  point.param5 = parts[3];
  point.param6 = range6;
  point.param7 = range7;
  return point;
}

std::map<std::wstring, std::wstring> Values(CCKECO3PTcpCtrl& driver) {
  DriverValueSet values;
  driver.GetValueSet(values);
  return {values.begin(), values.end()};
}

// Reply data from byte 2 on: bytes 3, 4, 5 = 12, 34, 50.
constexpr char kValues[] = R"({"1.2.3.4": {"data": [0, 12, 34, 50, 0, 0]}})";

class CO3PTcpCtrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CNetworkComm::GetInstance()->MarkActiveNode();
    CTcpIpComm::SetPausesForTesting(1, 50);
    // Silent unless a test listens: a failing device prints a line every cycle.
    platform::console::SetEnabled(false);
    m_peer = std::make_unique<SimPeer>("co3p_peer.py", "co3p");
    ASSERT_TRUE(m_peer->Start()) << m_peer->Output();
  }
  void TearDown() override {
    m_driver.Exit();
    CTcpIpComm::SetPausesForTesting(0, 0);
    CNetworkComm::GetInstance()->SetNodeFlag(CNetworkComm::kActiveNode, 1);
    platform::console::SetEnabled(true);
  }
  void Configure(const std::vector<DataPointEntry>& points, int replyWaitMs = 300) {
    m_driver.SetAddress("127.0.0.1", m_peer->Port());
    m_driver.SetRequestGap(0);
    m_driver.SetReplyWait(replyWaitMs);
    m_driver.SetPrecision(2);
    m_driver.SetPeriodsForTesting(30, 200);
    m_driver.SetPointList(points);
  }

  std::unique_ptr<SimPeer> m_peer;
  CCKECO3PTcpCtrl m_driver;
};

TEST_F(CO3PTcpCtrlTest, PointsOfOneAddressShareOneRequestAndDecodeFromItsReply) {
  m_peer->SetScript(kValues);
  Configure({Co3p(L"number", L"1.2.3.4", L"3.2", L"5.1"), Co3p(L"bit", L"1.2.3.4", L"3.2", L"4_0"),
             Co3p(L"bad_bit", L"1.2.3.4", L"3.2", L"16_0"), Co3p(L"invalid", L"128.2.3.4", L"3.2", L"5.1")});
  EXPECT_FALSE(CCKECO3PTcpCtrl().Init()) << "no points";
  ASSERT_TRUE(m_driver.Init());
  ASSERT_EQ(m_driver.GetRequests().size(), 2u);
  ASSERT_TRUE(WaitUntil([&] { return Values(m_driver).count(L"bit") > 0; }, 30000));
  const auto values = Values(m_driver);
  EXPECT_EQ(values.at(L"number"), L"1234.5");
  EXPECT_EQ(values.at(L"bit"), L"1");
  EXPECT_EQ(values.count(L"bad_bit"), 0u) << "bit 16 gives no value";
  EXPECT_EQ(values.count(L"invalid"), 0u);
  ASSERT_EQ(values.count(L"time_update_co3p0"), 1u);
  EXPECT_EQ(values.at(L"time_update_co3p0").size(), 19u);

  // One request per address and cycle; the address with a1 above 127 never goes out.
  const int cycles = m_peer->Count("request 1.2.3.4");
  EXPECT_GE(cycles, 1);
  EXPECT_EQ(m_peer->Count("request 128.2.3.4"), 0);
  EXPECT_EQ(m_peer->Log().find("bad-request"), std::string::npos);
  EXPECT_EQ(m_driver.GetErrorCount(), 0);
}

TEST_F(CO3PTcpCtrlTest, RepetitionThenNoResponseThenNoMoreRepetitions) {
  // The first request of 1.2.3.4 goes unanswered: its repetition is answered and decoded.
  m_peer->SetScript(R"({"1.2.3.4": {"data": [0, 12, 34, 50, 0, 0], "skip": 1}})");
  Configure({Co3p(L"number", L"1.2.3.4", L"3.2", L"5.1"), Co3p(L"mute", L"5.6.7.8", L"3.2", L"5.1")});
  platform::console::SetEnabled(true);
    testing::internal::CaptureStdout();
  ASSERT_TRUE(m_driver.Init());
  ASSERT_TRUE(m_peer->WaitFor("request 5.6.7.8", 3, 30000));
  const std::string output = testing::internal::GetCapturedStdout();
    platform::console::SetEnabled(false);
  EXPECT_EQ(Values(m_driver).at(L"number"), L"1234.5");
  // The silent address: its first cycle sends it twice and reports it once; later cycles send it
  // once and stay quiet.
  const std::string log = m_peer->Log();
  EXPECT_EQ(log.find("request 1.2.3.4\nrequest 1.2.3.4\nrequest 5.6.7.8\nrequest 5.6.7.8\nrequest 1.2.3.4\nrequest 5.6.7.8\n"),
            log.find("request 1.2.3.4")) << log;
  std::size_t reports = 0;
  for (std::size_t at = output.find("ERROR: CO3P (ADDR: 5 6) no response!"); at != std::string::npos;
       at = output.find("ERROR: CO3P (ADDR: 5 6) no response!", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 1u) << output;
}

TEST_F(CO3PTcpCtrlTest, BadRepliesGiveTheirMessagesAndStoreNothing) {
  struct Case {
    const char* mode;
    const char* message;
  };
  const Case cases[] = {
      {"badsum", "ERROR: CKECO3P Response Verification Fail!"},
      {"notexec", "ERROR: CKECO3P Cmd Excuse Fail!"},
      {"double", "ERROR: CKECO3P Response Verification Fail!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    m_peer->SetScript(std::string(R"({"1.2.3.4": {"data": [0, 12, 34, 50, 0, 0], "mode": ")") + c.mode + "\"}}");
    CCKECO3PTcpCtrl driver;
    driver.SetAddress("127.0.0.1", m_peer->Port());
    driver.SetRequestGap(0);
    driver.SetReplyWait(2000);
    driver.SetPeriodsForTesting(30, 200);
    driver.SetPointList({Co3p(L"number", L"1.2.3.4", L"3.2", L"5.1")});
    platform::console::SetEnabled(true);
    testing::internal::CaptureStdout();
    const auto start = Clock::now();
    ASSERT_TRUE(driver.Init());
    const int before = m_peer->Count("request 1.2.3.4");
    ASSERT_TRUE(m_peer->WaitFor("request 1.2.3.4", before + 3, 30000));
    const auto elapsed = Clock::now() - start;
    driver.Exit();
    const std::string output = testing::internal::GetCapturedStdout();
    platform::console::SetEnabled(false);
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    const auto values = Values(driver);
    EXPECT_EQ(values.count(L"number"), 0u);
    EXPECT_EQ(driver.GetRequests()[0].valid, false);
    EXPECT_EQ(driver.GetRequests()[0].replyLength, 0);
    // A bad reply still ends the wait: three requests take far less than one reply wait each.
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
  }
}

TEST_F(CO3PTcpCtrlTest, SilentPointsAgeOutAndComeBack) {
  m_peer->SetScript(kValues);
  Configure({Co3p(L"number", L"1.2.3.4", L"3.2", L"5.1")}, 50);
  ASSERT_TRUE(m_driver.Init());
  ASSERT_TRUE(WaitUntil([&] { return Values(m_driver).count(L"number") > 0; }, 30000));
  m_peer->SetScript(R"({"1.2.3.4": {"mode": "silent"}})");
  ASSERT_TRUE(WaitUntil([&] { return Values(m_driver).count(L"number") == 0; }, 10000));
  const DataPointEntry aged = m_driver.GetPoints()[0];
  EXPECT_GE(aged.failCount, 10);
  EXPECT_EQ(aged.valueText, L"1234.5") << "the last value stays in the point list";
  m_peer->SetScript(R"({"1.2.3.4": {"data": [0, 1, 2, 3, 0, 0]}})");
  ASSERT_TRUE(WaitUntil([&] { return Values(m_driver).count(L"number") > 0; }, 10000));
  EXPECT_EQ(Values(m_driver).at(L"number"), L"102.03");
}

TEST_F(CO3PTcpCtrlTest, LinkClosedByTheDeviceIsRebuiltAtTheNextReconnectCheck) {
  m_peer->SetScript(R"({"1.2.3.4": {"mode": "close"}})");
  Configure({Co3p(L"number", L"1.2.3.4", L"3.2", L"5.1")});
  m_driver.SetPeriodsForTesting(30, 300);  // the reconnect check, 5 s in service
  ASSERT_TRUE(m_driver.Init());
  ASSERT_TRUE(m_peer->WaitFor("request 1.2.3.4", 1, 30000));
  const auto closed = Clock::now();
  m_peer->SetScript(kValues);
  ASSERT_TRUE(m_peer->WaitFor("accept", 2, 30000));
  EXPECT_LT(Clock::now() - closed, std::chrono::milliseconds(1500));
  ASSERT_TRUE(WaitUntil([&] { return Values(m_driver).count(L"number") > 0; }, 30000));
}

// A device that ends its link with a reset (RST, not FIN), in answer to a request or while the
// driver waits for its next cycle, is reconnected at the next reconnect check and read at once on
// the new link, with the service periods: reconnect check 5 s, the settings' defaults (cycle
// interval 60 s, request gap 500 ms, reply wait 5 s) and the transport's 5 s pause after a failed
// send. One line tells of the loss, and nothing is sent on the lost link.
TEST_F(CO3PTcpCtrlTest, AResetLinkIsBackWithinTheReconnectCheckAndACycle) {
  struct Case {
    const char* what;
    const char* script;  // until the reset
  };
  const Case cases[] = {
      {"reset in answer to a request",
       R"({"1.2.3.4": {"data": [0, 12, 34, 50, 0, 0]}, "5.6.7.8": {"mode": "reset"}})"},
      {"reset while idle", R"({"reset_after": 1.0, "1.2.3.4": {"data": [0, 12, 34, 50, 0, 0]}})"},
  };
  CTcpIpComm::SetPausesForTesting(0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimPeer peer("co3p_peer.py", "co3p_reset");
    ASSERT_TRUE(peer.Start()) << peer.Output();
    peer.SetScript(c.script);
    CCKECO3PTcpCtrl driver;
    driver.SetAddress("127.0.0.1", peer.Port());
    driver.SetCycleInterval(60);
    driver.SetRequestGap(500);
    driver.SetReplyWait(5000);
    driver.SetPrecision(2);
    driver.SetPointList({Co3p(L"number", L"1.2.3.4", L"3.2", L"5.1"), Co3p(L"other", L"5.6.7.8", L"3.2", L"5.1")});
    simtest::ExpectResetLinkIsBack(
        peer, {[&] { driver.Init(); },
               R"({"1.2.3.4": {"data": [0, 1, 2, 3, 0, 0]}, "5.6.7.8": {"data": [0, 1, 2, 3, 0, 0]}})",
               {},
               [&] { return Values(driver).count(L"number") > 0 && Values(driver).at(L"number") == L"102.03"; },
               [&] { driver.Exit(); },
               "send fail"});
    if (HasFatalFailure()) return;
  }
}

TEST_F(CO3PTcpCtrlTest, AnUnansweredDeviceIsReconnectedAfterThirtyCycles) {
  m_peer->SetScript(R"({"1.2.3.4": {"mode": "silent"}})");
  Configure({Co3p(L"number", L"1.2.3.4", L"3.2", L"5.1")}, 5);
  ASSERT_TRUE(m_driver.Init());
  ASSERT_TRUE(m_peer->WaitFor("accept", 2, 15000)) << "the link looks open but nothing answers";
  EXPECT_TRUE(m_driver.IsConnected());
}

TEST_F(CO3PTcpCtrlTest, PassiveNodeSendsNothingAndLeavesAgesAlone) {
  m_peer->SetScript(kValues);
  Configure({Co3p(L"number", L"1.2.3.4", L"3.2", L"5.1")});
  ASSERT_TRUE(m_driver.Init());
  ASSERT_TRUE(WaitUntil([&] { return Values(m_driver).count(L"number") > 0; }, 30000));
  CNetworkComm::GetInstance()->SetNodeFlag(CNetworkComm::kActiveNode, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a cycle under way ends
  const int sent = m_peer->Count("request 1.2.3.4");
  const int age = m_driver.GetPoints()[0].failCount;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(m_peer->Count("request 1.2.3.4"), sent);
  EXPECT_EQ(m_driver.GetPoints()[0].failCount, age);
  EXPECT_EQ(Values(m_driver).count(L"number"), 1u);
}

TEST_F(CO3PTcpCtrlTest, ExitEndsTheLongWaitsWithinASecond) {
  m_peer->SetScript(R"({"1.2.3.4": {"mode": "silent"}})");
  Configure({Co3p(L"number", L"1.2.3.4", L"3.2", L"5.1")}, 5000);
  m_driver.SetPeriodsForTesting(0, 0);
  ASSERT_TRUE(m_driver.Init());
  ASSERT_TRUE(m_peer->WaitFor("request 1.2.3.4", 1, 30000));
  const auto start = Clock::now();
  EXPECT_TRUE(m_driver.Exit());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_FALSE(m_driver.IsConnected());
}

TEST_F(CO3PTcpCtrlTest, ARefusedFirstConnectIsRetriedByTheReconnectThread) {
  m_peer->Stop();
  m_peer->SetScript(kValues);
  Configure({Co3p(L"number", L"1.2.3.4", L"3.2", L"5.1")});
  EXPECT_FALSE(m_driver.Init());
  ASSERT_TRUE(m_peer->Start());
  ASSERT_TRUE(WaitUntil([&] { return Values(m_driver).count(L"number") > 0; }, 30000));
}

}  // namespace

// A device that answers in pieces within the reply wait: the pieces make one reply, taken at the
// first try.
TEST_F(CO3PTcpCtrlTest, AReplyInPiecesIsPutTogether) {
  struct Case {
    const char* what;
    const char* pieces;  // the peer's "pieces" and "gap"
  };
  const Case cases[] = {
      {"byte by byte, 0.2 s apart", R"("pieces": [1], "gap": 0.2)"},
      {"3 + 7 bytes, 100 ms apart", R"("pieces": [3, 7], "gap": 0.1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_peer->SetScript(std::string(R"({"1.2.3.4": {"data": [0, 12, 34, 50, 0, 0], )") + c.pieces + "}}");
    CCKECO3PTcpCtrl driver;
    driver.SetAddress("127.0.0.1", m_peer->Port());
    driver.SetRequestGap(0);
    driver.SetReplyWait(5000);
    driver.SetPrecision(2);
    driver.SetPeriodsForTesting(30, 200);
    driver.SetPointList({Co3p(L"number", L"1.2.3.4", L"3.2", L"5.1")});
    const int before = m_peer->Count("request 1.2.3.4");
    ASSERT_TRUE(driver.Init());
    ASSERT_TRUE(WaitUntil([&] { return Values(driver).count(L"number") > 0; }, 30000));
    EXPECT_EQ(Values(driver).at(L"number"), L"1234.5");
    EXPECT_EQ(driver.GetRequests()[0].replyLength, 10);
    // Answered at the first try: no repetition of the first request.
    EXPECT_EQ(m_peer->Count("request 1.2.3.4"), before + 1) << m_peer->Log();
    EXPECT_EQ(driver.GetErrorCount(), 0);
    driver.Exit();
  }
}

// Interval 0 and no address that can be sent: each turn of the read thread still lasts 100 ms.
TEST_F(CO3PTcpCtrlTest, EveryAddressInvalidDoesNotSpin) {
  m_peer->SetScript(kValues);
  Configure({Co3p(L"invalid", L"128.2.3.4", L"3.2", L"5.1"), Co3p(L"also", L"1.200.3.4", L"3.2", L"5.1")});
  m_driver.SetCycleInterval(0);
  m_driver.SetPeriodsForTesting(0, 200);
  platform::console::SetEnabled(true);
  testing::internal::CaptureStdout();
  const auto start = Clock::now();
  ASSERT_TRUE(m_driver.Init());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  m_driver.Exit();
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() / 100;
  const std::string output = testing::internal::GetCapturedStdout();
  platform::console::SetEnabled(false);
  std::size_t turns = 0;
  for (std::size_t at = output.find("params not valid"); at != std::string::npos;
       at = output.find("params not valid", at + 1)) {
    ++turns;
  }
  // Two lines a turn, a turn every 100 ms.
  EXPECT_GE(turns, 2u) << output.substr(0, 400);
  EXPECT_LE(turns, static_cast<std::size_t>(2 * (tenths + 1)));
  EXPECT_EQ(m_peer->Count("request"), 0);
}
