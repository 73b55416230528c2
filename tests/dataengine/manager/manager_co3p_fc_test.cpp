// The CO3P and FC-protocol engines of the data-link manager: the adapters' connection rules, the
// groupings, and engines created, read, written and stopped against the simulators of tests/peers.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "dataengine/core/engines/co3p_engine.h"
#include "dataengine/core/engines/fcbus_engine.h"
#include "dataengine/fieldbus/co3p_tcp_ctrl.h"
#include "dataengine/fieldbus/fcbus_tcp_ctrl.h"
#include "dataengine/remote/network_comm.h"
#include "platform/console/console.h"
#include "tests/dataengine/fieldbus/modbus_test_support.h"
#include "tests/dataengine/fieldbus/sim_peer.h"
#include "tests/dataengine/manager/manager_fixture.h"
#include "tests/support/wait_until.h"

namespace mgrtest {
namespace {

using simtest::SimPeer;
using Clock = std::chrono::steady_clock;

DataPointEntry Co3p(const std::wstring& name, const std::wstring& host, const std::wstring& a1 = L"1") {
  DataPointEntry point = Point(name, L"CO3P");
  point.param1 = host;
  point.param2 = a1;
  point.param3 = L"2";
  point.param4 = L"3";
  point.param5 = L"4";
  point.param6 = L"3.2";
  point.param7 = L"5.1";
  return point;
}

DataPointEntry Drive(const std::wstring& name, const std::wstring& host, const std::wstring& port,
                     const std::wstring& address = L"1") {
  DataPointEntry point = Point(name, L"DanfossFCProtocol");
  point.param1 = host;
  point.param2 = port;
  point.param3 = address;
  return point;
}

std::vector<std::wstring> Names(const std::vector<DataPointEntry>& points) {
  std::vector<std::wstring> names;
  for (const DataPointEntry& p : points) names.push_back(p.name);
  return names;
}

std::map<std::wstring, std::wstring> AsMap(const CZAFTDataLinkManager::ValueSet& values) {
  return {values.begin(), values.end()};
}

using testenv::WaitUntil;

TEST(CO3PEngineTest, ConnectionTextOfParamOne) {
  struct Case {
    const wchar_t* host;
    bool tcp;
    const wchar_t* tcpHost;
    const wchar_t* tcpPort;
    const wchar_t* serialPort;
    const wchar_t* baud;
    const wchar_t* parity;
  };
  const Case cases[] = {
      {L"10.0.0.5/4001", true, L"10.0.0.5", L"4001", L"", L"9600", L"N"},
      {L"10.0.0.5", true, L"10.0.0.5", L"502", L"", L"9600", L"N"},
      {L"3", true, L"3", L"502", L"", L"9600", L"N"},  // no serial form with one part
      {L"3/19200", false, L"3/19200", L"502", L"3", L"19200", L"N"},
      {L"3/9600/E", false, L"3/9600/E", L"502", L"3", L"9600", L"E"},
      {L"a/b/c/d", true, L"a/b/c/d", L"502", L"", L"9600", L"N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "host " << std::string(c.host, c.host + wcslen(c.host)));
    CCO3PEngine engine(nullptr);
    engine.ReadHosts({Co3p(L"empty", L""), Co3p(L"p", c.host)});
    EXPECT_EQ(engine.IsTcp(), c.tcp);
    EXPECT_EQ(engine.GetTcpHost(), c.tcpHost);
    EXPECT_EQ(engine.GetTcpPort(), c.tcpPort);
    EXPECT_EQ(engine.GetSerialPort(), c.serialPort);
    EXPECT_EQ(engine.GetBaudRate(), c.baud);
    EXPECT_EQ(engine.GetParity(), c.parity);
    EXPECT_EQ(engine.GetPointList().size(), 2u);
  }
}

TEST(FCbusEngineTest, TheFirstParametrisedPointDecidesTheStart) {
  CFCbusEngine none(nullptr);
  EXPECT_TRUE(none.Init()) << "no points";
  CFCbusEngine hostOnly(nullptr);
  hostOnly.SetPointList({Drive(L"bare", L"", L""), Drive(L"a", L"127.0.0.1", L""), Drive(L"b", L"127.0.0.1", L"1")});
  EXPECT_FALSE(hostOnly.Init());
  CFCbusEngine portOnly(nullptr);
  portOnly.SetPointList({Drive(L"a", L"", L"5050")});
  EXPECT_FALSE(portOnly.Init());
  CFCbusEngine unparametrised(nullptr);
  unparametrised.SetPointList({Drive(L"a", L"", L"")});
  EXPECT_FALSE(unparametrised.Init());
}

class ManagerCO3PFC : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    CNetworkComm::GetInstance()->MarkActiveNode();
    CTcpIpComm::SetPausesForTesting(1, 50);
  }
  void TearDown() override {
    CTcpIpComm::SetPausesForTesting(0, 0);
    ManagerTest::TearDown();
  }
};

TEST_F(ManagerCO3PFC, GroupingsFollowTheirKeys) {
  CTestManager manager(nullptr, nullptr, true);
  const auto co3p = manager.GroupCO3PPoints(
      {Co3p(L"a", L"10.0.0.1"), Co3p(L"b", L"10.0.0.2/4001"), Co3p(L"none", L""), Co3p(L"c", L"10.0.0.1")});
  ASSERT_EQ(co3p.size(), 2u);
  EXPECT_EQ(Names(co3p[0]), (std::vector<std::wstring>{L"a", L"c"}));
  EXPECT_EQ(Names(co3p[1]), std::vector<std::wstring>{L"b"});

  const auto fc = manager.GroupFCbusPoints({Drive(L"a", L"10.0.0.1", L"15050"), Drive(L"noPort", L"10.0.0.1", L""),
                                            Drive(L"b", L"10.0.0.11", L"5050"), Drive(L"c", L"10.0.0.1", L"15050"),
                                            Drive(L"noHost", L"", L"5050")});
  ASSERT_EQ(fc.size(), 2u) << "host and port are a pair, not one text";
  EXPECT_EQ(Names(fc[0]), (std::vector<std::wstring>{L"a", L"c"}));
  EXPECT_EQ(Names(fc[1]), std::vector<std::wstring>{L"b"});
}

TEST_F(ManagerCO3PFC, FCHostsWhoseTextsRunTogetherKeepTheirOwnEngines) {
  // Loopback addresses: the connects are refused at once (or reach whatever listens there).
  const std::vector<DataPointEntry> points = {Drive(L"a", L"127.0.0.1", L"15050"), Drive(L"b", L"127.0.0.11", L"5050")};
  auto table = PointTable(points);
  CTestManager manager(table.get(), nullptr, true);
  ASSERT_TRUE(manager.InitFCbusEngines(points, 0, 6));
  CFCbusEngine* first = manager.FindFCbusEngine(L"127.0.0.1", L"15050");
  CFCbusEngine* second = manager.FindFCbusEngine(L"127.0.0.11", L"5050");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->GetPointList()[0].name, L"a");
  EXPECT_EQ(second->GetPointList()[0].name, L"b");
  EXPECT_TRUE(manager.Exit());
}

TEST_F(ManagerCO3PFC, CO3PEnginesServeValuesAndStop) {
  SimPeer peer("co3p_peer.py", "manager_co3p");
  peer.SetScript(R"({"1.2.3.4": {"data": [0, 12, 34, 50, 0, 0]}})");
  ASSERT_TRUE(peer.Start());
  const std::wstring host = L"127.0.0.1/" + std::to_wstring(peer.Port());
  const std::vector<DataPointEntry> points = {Co3p(L"c_value", host), Co3p(L"c_serial", L"3/9600"),
                                              Co3p(L"c_none", L"")};
  auto table = PointTable(points);
  CTestManager manager(table.get(), nullptr, true);
  EXPECT_FALSE(manager.InitCO3PEngines({}, 0, 1, 300, 2));
  platform::console::SetEnabled(true);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(manager.InitCO3PEngines(points, 0, 1, 300, 2));
  const std::string output = testing::internal::GetCapturedStdout();
  platform::console::SetEnabled(false);
  EXPECT_NE(output.find("ERROR: Init CO3P Engine 1(3/9600) Failed."), std::string::npos) << output;
  EXPECT_EQ(output.find("ERROR: Init CO3P Engine 0("), std::string::npos) << output;
  ASSERT_NE(manager.FindCO3PEngine(L"3/9600"), nullptr) << "filed although it did not start";
  CCO3PEngine* engine = manager.FindCO3PEngine(host);
  ASSERT_NE(engine, nullptr);

  CZAFTDataLinkManager::ValueSet values;
  ASSERT_TRUE(WaitUntil(
      [&] {
        values.clear();
        manager.GetCO3PValueSets(values);
        return AsMap(values).count(L"c_value") > 0;
      },
      5000));
  EXPECT_EQ(AsMap(values).at(L"c_value"), L"1234.5");
  EXPECT_EQ(AsMap(values).count(L"time_update_co3p0"), 1u);
  EXPECT_EQ(AsMap(values).count(L"time_update_co3p1"), 0u) << "the serial engine serves nothing";

  EXPECT_TRUE(manager.SetCO3PValue(Row("c_value", L"1")));
  EXPECT_FALSE(manager.SetCO3PValue(Row("unknown", L"1")));

  const auto start = Clock::now();
  EXPECT_TRUE(manager.Exit());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(engine->GetDriver()->IsConnected());
}

TEST_F(ManagerCO3PFC, FCEnginesServeValuesAndWritesAndStop) {
  SimPeer peer("fcbus_peer.py", "manager_fc");
  peer.SetScript(R"({"1": {"value": 500}})");
  ASSERT_TRUE(peer.Start());
  const std::wstring port = std::to_wstring(peer.Port());
  const std::wstring refused = std::to_wstring(modbustest::FreePort());
  const std::vector<DataPointEntry> points = {Drive(L"f_speed", L"127.0.0.1", port),
                                              Drive(L"f_mute", L"127.0.0.1", port, L"9"),
                                              Drive(L"f_away", L"127.0.0.1", refused),
                                              Drive(L"f_noport", L"127.0.0.1", L"")};
  auto table = PointTable(points);
  CTestManager manager(table.get(), nullptr, true);
  EXPECT_FALSE(manager.InitFCbusEngines({}, 0, 6));
  platform::console::SetEnabled(true);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(manager.InitFCbusEngines(points, 0, 2));
  const std::string output = testing::internal::GetCapturedStdout();
  platform::console::SetEnabled(false);
  const std::string refusedText(refused.begin(), refused.end());
  EXPECT_NE(output.find("ERROR: Init FCbus Engine(127.0.0.1:" + refusedText + ") Failed."), std::string::npos)
      << output;
  ASSERT_NE(manager.FindFCbusEngine(L"127.0.0.1", refused), nullptr) << "filed although it did not start";
  EXPECT_EQ(manager.FindFCbusEngine(L"127.0.0.1", L""), nullptr) << "a point without a port has no engine";
  CFCbusEngine* engine = manager.FindFCbusEngine(L"127.0.0.1", port);
  ASSERT_NE(engine, nullptr);

  CZAFTDataLinkManager::ValueSet values;
  ASSERT_TRUE(WaitUntil(
      [&] {
        values.clear();
        manager.GetFCbusValueSets(values);
        return AsMap(values).count(L"f_speed") > 0;
      },
      5000));
  const auto map = AsMap(values);
  EXPECT_EQ(map.at(L"f_speed"), L"500");
  EXPECT_EQ(map.count(L"f_mute"), 0u) << "a drive that never answered is not reported";
  EXPECT_EQ(map.count(L"time_update_fcbus0"), 1u);
  EXPECT_EQ(map.count(L"time_update_fcbus1"), 1u);

  EXPECT_FALSE(manager.SetFCbusValue(Row("f_speed", L"fast"))) << "a command without a number";
  EXPECT_TRUE(manager.SetFCbusValue(Row("f_speed", L" 42.7")));
  EXPECT_FALSE(manager.SetFCbusValue(Row("unknown", L"1")));
  EXPECT_FALSE(manager.SetFCbusValue(Row("f_noport", L"1")));
  EXPECT_TRUE(peer.WaitFor("write 1 42", 1, 30000)) << peer.Log();
  EXPECT_EQ(peer.Count("write 1 0"), 0);

  const auto start = Clock::now();
  EXPECT_TRUE(manager.Exit());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(engine->GetDriver()->IsConnected());
}

}  // namespace
}  // namespace mgrtest

namespace mgrtest {
namespace {

class LiveManagerCO3PFC : public LiveManagerTest {
 protected:
  void SetUp() override {
    LiveManagerTest::SetUp();
    CTcpIpComm::SetPausesForTesting(1, 50);
  }
  void TearDown() override {
    CTcpIpComm::SetPausesForTesting(0, 0);
    LiveManagerTest::TearDown();
  }
};

TEST_F(LiveManagerCO3PFC, FCDriversTakeTheStoredValuesAtStartAndCO3PDriversDoNot) {
  // Nobody listens on the ports: the engines are filed all the same.
  const std::wstring port = std::to_wstring(modbustest::FreePort());
  const std::vector<DataPointEntry> fcPoints = {Drive(L"f_seed", L"127.0.0.1", port), Drive(L"f_new", L"127.0.0.1", port)};
  const std::vector<DataPointEntry> co3pPoints = {Co3p(L"c_seed", L"127.0.0.1/" + port)};
  for (const DataPointEntry& point : fcPoints) m_points->AddEntry(point);
  for (const DataPointEntry& point : co3pPoints) m_points->AddEntry(point);
  m_points->ParsePointlist();
  Admin(std::string("insert into ") + kTestDb +
        ".realtimedata_input (pointname, pointvalue) values ('f_seed', '12.345'), ('c_seed', '7'), ('ghost', '1')");
  auto manager = MakeManager();
  ASSERT_TRUE(manager->InitFCbusEngines(fcPoints, 0, 6));
  ASSERT_TRUE(manager->InitCO3PEngines(co3pPoints, 0, 1, 300, 2));
  manager->SeedEngineValues();

  const std::vector<DataPointEntry> seeded = manager->FindFCbusEngine(L"127.0.0.1", port)->GetDriver()->GetPoints();
  EXPECT_EQ(seeded[0].valueText, L"12.35");
  EXPECT_DOUBLE_EQ(seeded[0].value, 12.345);
  EXPECT_EQ(seeded[1].valueText, L"");
  CZAFTDataLinkManager::ValueSet values;
  manager->GetFCbusValueSets(values);
  EXPECT_EQ(AsMap(values).count(L"f_seed"), 0u) << "a seeded value is no reading";
  EXPECT_EQ(manager->FindCO3PEngine(L"127.0.0.1/" + port)->GetDriver()->GetPoints()[0].valueText, L"");
  EXPECT_TRUE(manager->Exit());
}

}  // namespace
}  // namespace mgrtest
