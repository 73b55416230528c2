// The FC-protocol reader and writer against the FC simulator of tests/peers: replies cut from the
// stream, several points of one drive, writes, aging, reconnection, the active-node gate and a
// quick stop.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "dataengine/fieldbus/fcbus_tcp_ctrl.h"
#include "dataengine/remote/network_comm.h"
#include "platform/console/console.h"
#include "tests/dataengine/fieldbus/modbus_test_support.h"
#include "tests/dataengine/fieldbus/reset_link_check.h"
#include "tests/dataengine/fieldbus/sim_peer.h"

namespace {

using simtest::SimPeer;
using simtest::WaitUntil;
using Clock = std::chrono::steady_clock;

// Builds a point whose param3 is the drive address and param4 the conversion factor, left empty
// for an unscaled value. Host and port 5050 are the same for each point; the tests direct the link
// to the simulator's own port through SetAddress.
DataPointEntry Drive(const std::wstring& name, const std::wstring& address, const std::wstring& conversion = L"") {
  DataPointEntry point;
  point.name = name;
  point.sourceType = L"DanfossFCProtocol";
  point.param1 = L"127.0.0.1";
  point.param2 = L"5050";
  point.param3 = address;
  point.param4 = conversion;
  return point;
}

// Copies the reported values into a map for lookup by name. Absence carries meaning here: a point
// that has no current reading has no entry, so tests ask count() before at(). The driver's own
// entry time_update_fcbus0 is among the results and counts toward size().
std::map<std::wstring, std::wstring> Values(CFCBusTcpCtrl& driver) {
  DriverValueSet values;
  driver.GetValueSet(values);
  return {values.begin(), values.end()};
}

class FCBusTcpCtrlTest : public ::testing::Test {
 protected:
  // The active-node flag, the transport pauses and the console switch outlive a test, so TearDown
  // must set back whatever is changed here. The simulator has to be running before Configure is
  // called in the usual case, because that is where its port is read.
  void SetUp() override {
    CNetworkComm::GetInstance()->MarkActiveNode();
    CTcpIpComm::SetPausesForTesting(1, 50);
    // Silent unless a test listens: a failing device prints a line every cycle.
    platform::console::SetEnabled(false);
    m_peer = std::make_unique<SimPeer>("fcbus_peer.py", "fcbus");
    ASSERT_TRUE(m_peer->Start()) << m_peer->Output();
  }
  // The driver is stopped first, so that its polling has ended before the shared pauses, the node
  // flag and the console are put back for the next test.
  void TearDown() override {
    m_driver.Exit();
    CTcpIpComm::SetPausesForTesting(0, 0);
    CNetworkComm::GetInstance()->SetNodeFlag(CNetworkComm::kActiveNode, 1);
    platform::console::SetEnabled(true);
  }
  // Must precede Init. A test that needs other periods overrides them between the two calls; the
  // second period is the reconnect check. Precision 2 is what makes 12.345 appear as 12.35 in the
  // write test.
  void Configure(const std::vector<DataPointEntry>& points) {
    m_driver.SetAddress("127.0.0.1", m_peer->Port());
    m_driver.SetRequestGap(0);
    m_driver.SetPrecision(2);
    m_driver.SetPeriodsForTesting(30, 200);
    m_driver.SetPointList(points);
  }

  std::unique_ptr<SimPeer> m_peer;
  // Declared after the simulator and therefore destroyed before it, so the driver does not outlive
  // its peer.
  CFCBusTcpCtrl m_driver;
};

TEST_F(FCBusTcpCtrlTest, RepliesUpdateEveryPointOfTheirDrive) {
  // The script is keyed by drive address. Drive 5 is left out on purpose and stays mute.
  // 2147483648 is 2^31, which would turn negative if a reply were read as a signed 32-bit number.
  m_peer->SetScript(R"({"1": {"value": 500, "form": "short"}, "2": {"value": 2147483648},
                        "3": {"value": 255, "mode": "double"}, "4": {"value": 77, "mode": "split"},
                        "6": {"value": 9, "mode": "badbcc"}})");
  Configure({Drive(L"speed", L"1"), Drive(L"speed_tenth", L"1", L"10"), Drive(L"status", L"2"),
             Drive(L"twice", L"3"), Drive(L"split", L"4"), Drive(L"mute", L"5"), Drive(L"bad", L"6")});
  EXPECT_FALSE(CFCBusTcpCtrl().Init()) << "no points";
  ASSERT_TRUE(m_driver.Init());
  // Six entries are the five good points (speed, speed_tenth, status, twice, split) plus
  // time_update_fcbus0.
  ASSERT_TRUE(WaitUntil([&] { return Values(m_driver).size() >= 6; }, 30000));
  // A second read of drive 6 means that its first reply, with the wrong BCC, has had its turn;
  // without this wait the check for a missing "bad" could pass too early.
  ASSERT_TRUE(m_peer->WaitFor("read 6", 2, 30000));
  const auto values = Values(m_driver);
  EXPECT_EQ(values.at(L"speed"), L"500");
  EXPECT_EQ(values.at(L"speed_tenth"), L"50") << "each point of the drive with its own conversion";
  EXPECT_EQ(values.at(L"status"), L"2147483648");
  EXPECT_EQ(values.at(L"twice"), L"255");
  EXPECT_EQ(values.at(L"split"), L"77") << "a reply split over two segments is put together";
  EXPECT_EQ(values.count(L"mute"), 0u) << "a drive that never answered is not reported";
  EXPECT_EQ(values.count(L"bad"), 0u) << "a wrong BCC stores nothing";
  ASSERT_EQ(values.count(L"time_update_fcbus0"), 1u);
  EXPECT_EQ(m_peer->Log().find("bad-telegram"), std::string::npos) << m_peer->Log();
}

TEST_F(FCBusTcpCtrlTest, WritesGoOutAsProcessDataAndFailuresAreReported) {
  Configure({Drive(L"speed", L"1"), Drive(L"scaled", L"7", L"10")});
  ASSERT_TRUE(m_driver.Init());
  // The conversion divides on reading (500 / 10 = 50) and multiplies on writing: 12.5 * 10 = 125.
  // -1 goes out as its 32-bit pattern, 4294967295.
  EXPECT_TRUE(m_driver.SetValue(L"speed", 500.9));
  EXPECT_TRUE(m_driver.SetValue(L"scaled", 12.5));
  EXPECT_TRUE(m_driver.SetValue(L"speed", -1.0));
  EXPECT_FALSE(m_driver.SetValue(L"unknown", 1.0));
  // The last write is awaited because the writes share one link in order; once it is logged, the
  // two before it can be counted without waiting.
  ASSERT_TRUE(m_peer->WaitFor("write 1 4294967295", 1, 30000)) << m_peer->Log();
  EXPECT_EQ(m_peer->Count("write 1 500"), 1) << "truncated toward zero";
  EXPECT_EQ(m_peer->Count("write 7 125"), 1) << "converted for the drive";
  // The unknown name was refused without counting as an error, so the count of 1 further down
  // belongs to the write without a link.
  EXPECT_EQ(m_driver.GetErrorCount(), 0);

  EXPECT_TRUE(m_driver.UpdatePointValue(L"speed", 12.345));
  EXPECT_EQ(m_driver.GetPoints()[0].valueText, L"12.35");
  EXPECT_FALSE(m_driver.UpdatePointValue(L"unknown", 1.0));
  EXPECT_EQ(Values(m_driver).count(L"speed"), 0u) << "a cached value is no reading";

  m_driver.Exit();
  // SetUp switched the console off; it must be on before the capture starts or the error line
  // would not reach stdout.
  platform::console::SetEnabled(true);
    testing::internal::CaptureStdout();
  EXPECT_FALSE(m_driver.SetValue(L"speed", 1.0)) << "no link";
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR: FCBus write point send package failed."),
            std::string::npos);
  EXPECT_EQ(m_driver.GetErrorCount(), 1);
}

TEST_F(FCBusTcpCtrlTest, SilentDrivesAgeOutAndComeBack) {
  m_peer->SetScript(R"({"1": {"value": 500}})");
  Configure({Drive(L"speed", L"1")});
  ASSERT_TRUE(m_driver.Init());
  ASSERT_TRUE(WaitUntil([&] { return Values(m_driver).count(L"speed") > 0; }, 30000));
  m_peer->SetScript(R"({"1": {"mode": "silent"}})");
  ASSERT_TRUE(WaitUntil([&] { return Values(m_driver).count(L"speed") == 0; }, 30000));
  // The value disappears after repeated unanswered reads, not after the first one; a lower count
  // here would mean that a short silence already drops a reading.
  EXPECT_GE(m_driver.GetPoints()[0].failCount, 10);
  m_peer->SetScript(R"({"1": {"value": 600}})");
  ASSERT_TRUE(WaitUntil([&] { return Values(m_driver).count(L"speed") > 0; }, 30000));
  EXPECT_EQ(Values(m_driver).at(L"speed"), L"600");
}

TEST_F(FCBusTcpCtrlTest, LinkClosedByTheDriveIsRebuiltAtTheNextReconnectCheck) {
  m_peer->SetScript(R"({"1": {"mode": "close"}})");
  Configure({Drive(L"speed", L"1")});
  m_driver.SetPeriodsForTesting(30, 300);  // the reconnect check, 5 s in service
  ASSERT_TRUE(m_driver.Init());
  ASSERT_TRUE(m_peer->WaitFor("read 1", 1, 30000));
  const auto closed = Clock::now();
  m_peer->SetScript(R"({"1": {"value": 500}})");
  // The first accept belongs to Init, the second to the rebuilt link. The 1500 ms limit below
  // leaves ample room above the 300 ms check and stays far under the 5 s of service.
  ASSERT_TRUE(m_peer->WaitFor("accept", 2, 30000));
  EXPECT_LT(Clock::now() - closed, std::chrono::milliseconds(1500));
  ASSERT_TRUE(WaitUntil([&] { return Values(m_driver).count(L"speed") > 0; }, 30000));
}

// A drive link that ends with a reset (RST, not FIN), in answer to a read or between cycles, is
// reconnected at the next reconnect check and read in the cycle after it, with the service
// periods: reconnect check 5 s, cycle pause 2 s, request gap 50 ms and the transport's 5 s pause
// after a failed send. Meanwhile a write fails at once; one line tells of the loss, and nothing is
// sent on the lost link.
TEST_F(FCBusTcpCtrlTest, AResetLinkIsBackWithinTheReconnectCheckAndACycle) {
  struct Case {
    const char* what;
    const char* script;  // until the reset
  };
  const Case cases[] = {
      {"reset in answer to a read", R"({"1": {"value": 500}, "2": {"mode": "reset"}})"},
      {"reset between cycles", R"({"reset_after": 1.0, "1": {"value": 500}})"},
  };
  // Zeros bring back the service pauses that SetUp had shortened. For the same reason the driver
  // below gets no SetPeriodsForTesting call: the time limits are meant for real periods.
  CTcpIpComm::SetPausesForTesting(0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimPeer peer("fcbus_peer.py", "fcbus_reset");
    ASSERT_TRUE(peer.Start()) << peer.Output();
    peer.SetScript(c.script);
    CFCBusTcpCtrl driver;
    driver.SetAddress("127.0.0.1", peer.Port());
    driver.SetRequestGap(50);
    driver.SetPrecision(2);
    driver.SetPointList({Drive(L"speed", L"1"), Drive(L"other", L"2")});
    // The lost link is seen at once; unless the reconnect check has just rebuilt it, the write is
    // refused without waiting out a failed send's pause.
    bool seen = false;
    // Zero would pass the limit below by itself if the write were never tried, but then seen is
    // still false and the test fails there.
    auto writeTook = Clock::duration::zero();
    // The script after the reset answers 600 where the first one gave 500, so the recovery
    // condition cannot be met by a value read before the loss.
    simtest::ExpectResetLinkIsBack(
        peer, {[&] { driver.Init(); }, R"({"1": {"value": 600}, "2": {"value": 600}})",
               [&] {
                 seen = WaitUntil([&] { return !driver.IsConnected(); }, 2000);
                 const auto writeAt = Clock::now();
                 driver.SetValue(L"speed", 1.0);
                 writeTook = Clock::now() - writeAt;
               },
               [&] { return Values(driver).count(L"speed") > 0 && Values(driver).at(L"speed") == L"600"; },
               [&] { driver.Exit(); }, "Send datas failed"});
    // A fatal assertion inside the helper leaves just the helper; this check keeps the loop from
    // going on to the next case.
    if (HasFatalFailure()) return;
    EXPECT_TRUE(seen);
    EXPECT_LT(writeTook, std::chrono::seconds(1));
  }
}

TEST_F(FCBusTcpCtrlTest, ARefusedFirstConnectStillEndsInPolling) {
  // The peer is stopped so that Init meets a refused connection. The driver keeps the address
  // given by Configure, so the restarted simulator has to listen on the same port for the test to
  // pass.
  m_peer->Stop();
  m_peer->SetScript(R"({"1": {"value": 500}})");
  Configure({Drive(L"speed", L"1")});
  EXPECT_FALSE(m_driver.Init());
  ASSERT_TRUE(m_peer->Start());
  ASSERT_TRUE(WaitUntil([&] { return Values(m_driver).count(L"speed") > 0; }, 30000));
}

TEST_F(FCBusTcpCtrlTest, PassiveNodeSendsNothingAndKeepsValues) {
  m_peer->SetScript(R"({"1": {"value": 500}})");
  Configure({Drive(L"speed", L"1")});
  ASSERT_TRUE(m_driver.Init());
  ASSERT_TRUE(WaitUntil([&] { return Values(m_driver).count(L"speed") > 0; }, 30000));
  CNetworkComm::GetInstance()->SetNodeFlag(CNetworkComm::kActiveNode, 0);
  // A cycle already under way when the flag drops may still send; the samples are taken after it
  // has had time to finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int sent = m_peer->Count("read 1");
  const int age = m_driver.GetPoints()[0].failCount;
  // At a 30 ms period an active node would poll several times in this span. An unchanged failCount
  // shows that a passive node does not age its points either, which is why the value stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(m_peer->Count("read 1"), sent);
  EXPECT_EQ(m_driver.GetPoints()[0].failCount, age);
  EXPECT_EQ(Values(m_driver).at(L"speed"), L"500");
}

TEST_F(FCBusTcpCtrlTest, ExitEndsThePausesWithinASecond) {
  Configure({Drive(L"speed", L"1")});
  // Zeros select the service periods, a 2 s cycle pause among them, so an Exit within 1 s has to
  // cut a wait short instead of sitting it out.
  m_driver.SetPeriodsForTesting(0, 0);
  ASSERT_TRUE(m_driver.Init());
  ASSERT_TRUE(m_peer->WaitFor("read 1", 1, 30000));
  const auto start = Clock::now();
  EXPECT_TRUE(m_driver.Exit());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_FALSE(m_driver.IsConnected());
}

}  // namespace
