// Both IEC 104 masters (on the polling transport and on the socket class) against the station
// simulator on a free port: the same link and value behaviour is asked of each.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "dataengine/fieldbus/master104_tcp.h"
#include "dataengine/fieldbus/protocol104_ctrl.h"
#include "dataengine/transport/socket_io.h"
#include "tests/dataengine/fieldbus/iec104_station.h"
#include "tests/support/tcp_test_peer.h"

using namespace iec104test;

namespace {

iec104::LinkTiming ShortTiming() {
  iec104::LinkTiming timing;
  timing.t1Ms = 1000;
  timing.t2Ms = 300;
  timing.t3Ms = 1500;
  return timing;
}

// How each master is set up for a station at 127.0.0.1:port.
struct PollingMaster {
  using Driver = CProtocol104Ctrl;
  static std::unique_ptr<Driver> Make(int port) {
    auto driver = std::make_unique<Driver>();
    driver->SetHost("127.0.0.1");
    driver->SetPortForTesting(static_cast<uint16_t>(port));
    driver->SetLinkTimingForTesting(ShortTiming());
    driver->SetReconnectPeriodForTesting(200);
    return driver;
  }
  static bool Connected(Driver& driver) { return driver.IsConnected(); }
};

struct SocketMaster {
  using Driver = CMaster104Tcp;
  static std::unique_ptr<Driver> Make(int port) {
    auto driver = std::make_unique<Driver>();
    driver->SetHost("localhost");  // no ping
    driver->SetPort(static_cast<unsigned short>(port));
    driver->SetLinkTimingForTesting(ShortTiming());
    driver->SetRetryPeriodForTesting(200);
    return driver;
  }
  static bool Connected(Driver& driver) { return driver.IsConnectedFlag(); }
};

template <class Master>
class Iec104MasterTest : public ::testing::Test {
 protected:
  using Driver = typename Master::Driver;
  void SetUp() override { CTcpIpComm::SetPausesForTesting(-1, 200); }
  void TearDown() override {
    if (m_driver) m_driver->Exit();
    CTcpIpComm::SetPausesForTesting(0, 0);
  }

  Driver& Start(Station& station, std::vector<DataPointEntry> points, const std::wstring& interval = L"0") {
    EXPECT_GT(station.Port(), 0);
    if (!points.empty()) points.front().param5 = interval;
    m_driver = Master::Make(station.Port());
    m_driver->SetPointList(points);
    EXPECT_TRUE(m_driver->Init());
    return *m_driver;
  }

  void Stop() {
    m_driver->Exit();
    m_driver.reset();
  }

  std::unique_ptr<Driver> m_driver;
};

using Masters = ::testing::Types<PollingMaster, SocketMaster>;
TYPED_TEST_SUITE(Iec104MasterTest, Masters);

std::vector<DataPointEntry> Range(int first, int count) {
  std::vector<DataPointEntry> points;
  for (int i = 0; i < count; ++i) points.push_back(MeasuredPoint(L"p" + std::to_wstring(first + i), first + i));
  return points;
}

}  // namespace

TYPED_TEST(Iec104MasterTest, InterrogationAnswerBeyondTheWindowInBothForms) {
  for (const char* sequence : {"0", "1"}) {
    SCOPED_TRACE(sequence);
    // 60 values, two a frame: 30 I-frames of values besides confirmation and termination.
    Station station("iec104_station.py",
                    {"--points", PointsArg(100, 60, 1.0), "--per-frame", "2", "--sequence", sequence, "--k", "12"});
    auto& driver = this->Start(station, Range(100, 60));
    ASSERT_TRUE(station.Take("STARTDT"));
    const auto gi = station.TakeFields("GI ");
    ASSERT_TRUE(gi && gi->size() == 3) << station.Transcript();
    EXPECT_EQ((*gi)[1], "0");
    EXPECT_EQ((*gi)[2], "0");
    ASSERT_TRUE(station.Take("GI_ANSWER 30"));
    EXPECT_TRUE(WaitForValue(driver, L"p159", L"60")) << station.Transcript();
    EXPECT_TRUE(WaitForValue(driver, L"p100", L"1"));
    // All 32 I-frames acknowledged: by w = 8 and by t2 for the rest.
    EXPECT_TRUE(station.Take("ACK 32", 3000)) << station.Transcript();
    EXPECT_EQ(driver.GetReceiveSeq(), 32);
    EXPECT_FALSE(station.Take("CLOSED", 0)) << station.Transcript();
    this->Stop();
  }
}

TYPED_TEST(Iec104MasterTest, SpontaneousValuesDivisorAndFirstValue) {
  Station station("iec104_station.py", {});
  std::vector<DataPointEntry> points = {MeasuredPoint(L"scaled", 200, L"10"), MeasuredPoint(L"plain", 201),
                                        MeasuredPoint(L"other_group", 200, L"", L"1")};
  auto& driver = this->Start(station, points);
  ASSERT_TRUE(station.Take("GI ")) << station.Transcript();
  ASSERT_TRUE(station.Take("GI_ANSWER"));
  // No value yet: only the time point.
  DriverValueSet values;
  driver.GetValueSet(values);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].first, L"time_update_m104");

  station.Command("SPONT 200 50");
  station.Command("SPONT 201 50.126");
  EXPECT_TRUE(WaitForValue(driver, L"scaled", L"5"));
  EXPECT_TRUE(WaitForValue(driver, L"plain", L"50.13"));
  values.clear();
  driver.GetValueSet(values);
  const auto map = ToMap(values);
  EXPECT_EQ(map.count(L"other_group"), 0u);
  EXPECT_EQ(map.size(), 3u);
  EXPECT_NE(map.at(L"time_update_m104"), L"");
}

TYPED_TEST(Iec104MasterTest, LinkKeptThroughTestRoundsAndPeriodicInterrogation) {
  Station station("iec104_station.py", {"--t3", "0.3", "--t1", "1", "--points", "100:7"});
  auto& driver = this->Start(station, Range(100, 1), L"1");
  ASSERT_TRUE(station.Take("GI 0 0")) << station.Transcript();
  for (int round = 0; round < 3; ++round) ASSERT_TRUE(station.Take("TESTFR_CON", 3000)) << station.Transcript();
  // The send interval of 1 s brings more interrogations on the same link, counters running on.
  const auto second = station.TakeFields("GI ", 3000);
  ASSERT_TRUE(second && second->size() == 3) << station.Transcript();
  EXPECT_EQ((*second)[1], "1");
  EXPECT_NE((*second)[2], "0");
  EXPECT_FALSE(station.Take("CLOSED", 0)) << station.Transcript();
  EXPECT_TRUE(WaitForValue(driver, L"p100", L"7"));
}

TYPED_TEST(Iec104MasterTest, ReconnectsWhenTheStationClosesOrGoesDown) {
  Station station("iec104_station.py", {"--points", "100:3"});
  auto& driver = this->Start(station, Range(100, 1));
  ASSERT_TRUE(station.Take("GI 0 0")) << station.Transcript();
  ASSERT_TRUE(WaitForValue(driver, L"p100", L"3"));

  station.Command("CLOSE");
  ASSERT_TRUE(station.Take("CONNECTED", 5000)) << station.Transcript();  // the first
  ASSERT_TRUE(station.Take("CONNECTED", 5000)) << station.Transcript();  // the new link
  EXPECT_TRUE(station.Take("GI 0 0", 5000)) << station.Transcript();

  station.Command("DOWN");
  ASSERT_TRUE(station.Take("DOWN"));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a few failed reconnects
  EXPECT_FALSE(TypeParam::Connected(driver));
  station.Command("SET 100 4");
  station.Command("UP");
  ASSERT_TRUE(station.Take("UP"));
  EXPECT_TRUE(station.Take("GI 0 0", 5000)) << station.Transcript();
  EXPECT_TRUE(WaitForValue(driver, L"p100", L"4"));
}

// A station that dies without closing: silent for t3 it gets a TESTFR act, unanswered for t1 the
// link is closed and a new one follows at once; the values of the lost link are not reported until
// a working link brings them again.
TYPED_TEST(Iec104MasterTest, SilentStationIsDroppedAndReconnectedWithinT1PlusT3) {
  Station station("iec104_station.py", {"--points", "100:3"});
  auto& driver = this->Start(station, Range(100, 1));
  ASSERT_TRUE(station.Take("GI 0 0")) << station.Transcript();
  ASSERT_TRUE(WaitForValue(driver, L"p100", L"3"));
  station.Command("SET 100 4");
  station.Command("SILENT");
  ASSERT_TRUE(station.Take("SILENT 1"));
  const auto silent = std::chrono::steady_clock::now();
  ASSERT_TRUE(station.Take("CLOSED peer", 6000)) << station.Transcript();
  // t3 = 1.5 s and t1 = 1 s. The last frame came at most t3 before the silence (an idle link is
  // tested every t3).
  const auto closed = std::chrono::steady_clock::now() - silent;
  EXPECT_GE(closed, std::chrono::milliseconds(900));
  EXPECT_LT(closed, std::chrono::milliseconds(3500));
  ASSERT_TRUE(station.Take("CONNECTED", 2000)) << station.Transcript();  // the first link
  ASSERT_TRUE(station.Take("CONNECTED", 2000)) << station.Transcript();  // the new one, silent too
  EXPECT_LT(std::chrono::steady_clock::now() - silent, std::chrono::milliseconds(4500));
  DriverValueSet values;
  driver.GetValueSet(values);
  const auto map = ToMap(values);
  EXPECT_EQ(map.count(L"p100"), 0u) << "the value of the lost link is not current";
  EXPECT_EQ(map.count(L"time_update_m104"), 1u);

  station.Command("SPEAK");
  ASSERT_TRUE(station.Take("SPEAK"));
  // The silent new link goes too (its STARTDT and the interrogation after it unanswered).
  EXPECT_TRUE(station.Take("GI 0 0", 8000)) << station.Transcript();
  EXPECT_TRUE(WaitForValue(driver, L"p100", L"4"));
}

// A link at rest wakes the send thread for its timers only, not on a fixed turn: every t3 (1.5 s)
// for a TESTFR act and once more when its t1 would have run out, and once for the S-frame t2
// after the interrogation's answer.
TYPED_TEST(Iec104MasterTest, ALinkAtRestWakesItsSendThreadOnlyForItsTimers) {
  Station station("iec104_station.py", {"--points", "100:3"});
  auto& driver = this->Start(station, Range(100, 1));
  ASSERT_TRUE(station.Take("GI 0 0")) << station.Transcript();
  ASSERT_TRUE(WaitForValue(driver, L"p100", L"3"));
  const int before = driver.SendTurnsForTesting();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Three t3 rounds and the S-frame at the most; a 100 ms turn would have woken some 30 times.
  EXPECT_LE(driver.SendTurnsForTesting() - before, 8);
  EXPECT_TRUE(TypeParam::Connected(driver));
  EXPECT_FALSE(station.Take("CLOSED", 0)) << station.Transcript();
}

TYPED_TEST(Iec104MasterTest, WithoutPointsNothingStarts) {
  auto driver = TypeParam::Make(1);
  EXPECT_FALSE(driver->Init());
  DriverValueSet values;
  driver->GetValueSet(values);
  EXPECT_TRUE(values.empty());
  EXPECT_TRUE(driver->Exit());
}

TEST(Master104Tcp, PingedHostAndQuickExit) {
  Station station("iec104_station.py", {"--points", "100:2"});
  ASSERT_GT(station.Port(), 0);
  CMaster104Tcp master;
  master.SetHost("127.0.0.1");  // pinged first (the tests run as root)
  master.SetPort(static_cast<unsigned short>(station.Port()));
  std::vector<DataPointEntry> points = {MeasuredPoint(L"p100", 100)};
  points[0].param5 = L"60";
  master.SetPointList(points);
  ASSERT_TRUE(master.Init());
  EXPECT_EQ(master.GetSendInterval(), 60);
  EXPECT_TRUE(station.Take("GI 0 0", 5000)) << station.Transcript();
  EXPECT_TRUE(WaitForValue(master, L"p100", L"2"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(master.Exit());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_TRUE(station.Take("CLOSED", 3000));
}

// A station host that takes no connection (its queue is full, so SYNs are dropped): a connect
// under way gives up as soon as the master is stopped, well before its own 21 s.
TEST(Master104Tcp, ExitEndsAConnectThatHangs) {
  testpeer::TcpTestPeer full("127.0.0.1", 0, 0);
  ASSERT_TRUE(full.Listening());
  std::vector<int> queued;
  bool hangs = false;
  for (int i = 0; i < 8 && !hangs; ++i) {
    int fd = fieldbus::sockio::CreateTcpSocket();
    uint32_t address = 0;
    fieldbus::sockio::ParseIPv4("127.0.0.1", address);
    fieldbus::sockio::SetBlocking(fd, false);
    fieldbus::sockio::StartConnect(fd, address, full.Port());
    hangs = fieldbus::sockio::WaitWritable(fd, 300) == fieldbus::sockio::WaitResult::kTimeout;
    queued.push_back(fd);
  }
  ASSERT_TRUE(hangs) << "the listener's queue did not fill";
  CMaster104Tcp master;
  master.SetHost("localhost");
  master.SetPort(full.Port());
  master.SetPointList({MeasuredPoint(L"p100", 100)});
  std::thread init([&] { EXPECT_FALSE(master.Init()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the connect is under way
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(master.Exit());
  init.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  for (int fd : queued) fieldbus::sockio::ShutdownAndClose(fd);
}

TEST(Master104Tcp, RefusedConnectionFailsInit) {
  Station station("iec104_station.py", {});
  ASSERT_GT(station.Port(), 0);
  station.Command("DOWN");
  ASSERT_TRUE(station.Take("DOWN"));
  CMaster104Tcp master;
  master.SetHost("localhost");
  master.SetPort(static_cast<unsigned short>(station.Port()));
  master.SetPointList({MeasuredPoint(L"p100", 100)});
  EXPECT_FALSE(master.Init());
  EXPECT_FALSE(master.IsConnectedFlag());
  EXPECT_TRUE(master.Exit());
}

// Random blocks straight into the receive path of each master (no link): nothing is read past a
// block, values appear only for points that exist, and the counters stay 15-bit.
TYPED_TEST(Iec104MasterTest, RandomBlocksIntoTheReceivePath) {
  auto driver = TypeParam::Make(1);
  driver->SetPointList({MeasuredPoint(L"p1", 1), MeasuredPoint(L"p2", 2)});
  std::mt19937 rng(2404);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(1, 600);
  for (int round = 0; round < 2000; ++round) {
    std::vector<unsigned char> block(static_cast<std::size_t>(length(rng)));
    for (auto& b : block) b = static_cast<unsigned char>(byte(rng) < 30 ? 0x68 : byte(rng));
    if (round % 5 == 0 && block.size() > 12) {
      // Now and then a plausible type-13 header, so that decoding runs.
      block[0] = 0x68;
      block[1] = static_cast<unsigned char>(std::min<std::size_t>(block.size() - 2, 253));
      block[2] &= 0xFE;
      block[6] = 13;
      block[8] = round % 2 ? 3 : 20;
    }
    driver->OnCommunication(block.data(), static_cast<uint32_t>(block.size()));
  }
  DriverValueSet values;
  driver->GetValueSet(values);
  ASSERT_GE(values.size(), 1u);
  EXPECT_LE(values.size(), 3u);
  EXPECT_EQ(values.back().first, L"time_update_m104");
  EXPECT_LT(driver->GetReceiveSeq(), 32768);
  driver->Exit();
}

// A reset is a lost link on the polling transport: the reconnect check brings the new connection.
TEST(Protocol104Ctrl, AResetLinkIsRebuilt) {
  CTcpIpComm::SetPausesForTesting(-1, 100);
  Station station("iec104_station.py", {"--points", "100:1"});
  auto driver = PollingMaster::Make(station.Port());
  std::vector<DataPointEntry> points = {MeasuredPoint(L"p100", 100)};
  points[0].param5 = L"1";
  driver->SetPointList(points);
  ASSERT_TRUE(driver->Init());
  ASSERT_TRUE(station.Take("GI 0 0")) << station.Transcript();
  station.Command("RESET");
  ASSERT_TRUE(station.Take("CLOSED reset"));
  ASSERT_TRUE(station.Take("CONNECTED"));  // the first link
  EXPECT_TRUE(station.Take("CONNECTED", 10000)) << station.Transcript();
  EXPECT_TRUE(station.Take("GI 0 0", 3000)) << station.Transcript();
  EXPECT_EQ(driver->GetErrorCount(), 0);
  driver->Exit();
  CTcpIpComm::SetPausesForTesting(0, 0);
}
