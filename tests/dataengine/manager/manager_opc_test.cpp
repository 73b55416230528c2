// The OPC engines of the data-link manager: the server text, the grouping by server and ProgID,
// the single, chunked and per-server layouts, and values and writes through engines on the
// simulated bridge.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "common/point/data_point_manager.h"
#include "dataengine/sources/opc/opc_engine.h"
#include "tests/dataengine/manager/manager_fixture.h"
#include "tests/dataengine/opc/bridge_sim.h"
#include "tests/dataengine/opc/opc_sim_config.h"
#include "tests/support/tcp_test_peer.h"

namespace mgrtest {
namespace {

// The simulated bridge and the engines' settings are both given this token, so the two sides agree
// on it.
const char kToken[] = "manager-token";

// param1 holds the item, param3 the ProgID and param6 the server. An empty host leaves the choice
// to the default server, while an empty ProgID keeps the point out of the groups.
DataPointEntry Opc(const std::wstring& name, const std::wstring& sourceType, const std::wstring& item,
                   const std::wstring& host = L"", const std::wstring& progId = L"Vendor.Server.1") {
  DataPointEntry point = Point(name, sourceType);
  point.param1 = item;
  point.param2 = L"VT_I4";
  point.param3 = progId;
  point.param6 = host;
  return point;
}

class ManagerOpc : public ManagerTest {
 protected:
  void SetUp() override {
    // The base has to set up first because the file goes into its folder. The stream is a
    // temporary, so the file is written and closed before an engine reads it.
    ManagerTest::SetUp();
    // Short thread steps and no pause between connect attempts.
    std::ofstream(m_folder + "/qorcore.ini") << "[testperiods]\nopcstepms=10\nopcinitpausems=1\nopcminutesteps=5\n";
  }
  void TearDown() override {
    // UseBridge is given no manager: what it sets is shared by the process. It is reloaded here so
    // that one test's port and token do not carry over into the next.
    opcda::ReloadSettings();
    ManagerTest::TearDown();
  }
};

TEST(OpcServerHostTest, AddressesAndShortTexts) {
  const struct {
    const wchar_t* text;
    const wchar_t* host;
  } cases[] = {{L"", L"localhost"},          {L"0", L"localhost"},        {L"1.2.3.4", L"1.2.3.4"},
               {L"10.1.2.3", L"10.1.2.3"},   {L"opcsrv", L"localhost"},   {L"opcserver1", L"opcserver1"},
               {L"1.2.3", L"localhost"},     {L"127.0.0.1", L"127.0.0.1"}};
  // The length is printed on a failure because a wide text cannot be streamed into the message
  // directly.
  for (const auto& c : cases) EXPECT_EQ(OPCServerHost(c.text), c.host) << std::wstring(c.text).size();
}

TEST_F(ManagerOpc, GroupsByServerAndProgIdWithALimit) {
  CTestManager manager(nullptr, nullptr, true);
  const std::vector<DataPointEntry> points = {
      Opc(L"a", L"OPC", L"i", L"hostA"), Opc(L"b", L"OPC", L"i", L"hostB"), Opc(L"c", L"OPC", L"i", L""),
      Opc(L"d", L"OPC", L"i", L"hostA"), Opc(L"e", L"OPC", L"i", L"hostA", L""), Opc(L"f", L"OPC", L"i", L"hostA"),
      Opc(L"g", L"OPC", L"i", L"localhost")};
  // The default server is filled in before the points are compared, so c without a host and g with
  // localhost meet in one group. Once a and d have filled the hostA group, f opens another for the
  // same server and ProgID.
  const auto groups = manager.GroupOPCPoints(points, L"localhost", 2);
  ASSERT_EQ(groups.size(), 4u);
  auto names = [](const std::vector<DataPointEntry>& group) {
    std::wstring all;
    for (const auto& p : group) all += p.name;
    return all;
  };
  EXPECT_EQ(names(groups[0]), L"ad");  // full at 2
  EXPECT_EQ(names(groups[1]), L"b");
  EXPECT_EQ(names(groups[2]), L"cg");  // no param6: the default server
  EXPECT_EQ(names(groups[3]), L"f");   // e has no ProgID and is left out
}

TEST_F(ManagerOpc, ChunkedLayoutIndexesEveryChunkAndKeepsGoingAfterAFailure) {
  opcsim::UseBridge(1, kToken, 500);  // nothing listens: every engine fails to connect
  std::vector<DataPointEntry> points;
  // The points are split into chunks of 10,000, giving 10,000, 10,000 and 5,000. The source type
  // is in small letters here and in capitals elsewhere; both are taken.
  for (int i = 0; i < 25'000; ++i) points.push_back(Opc(L"p" + std::to_wstring(i), L"opc", L"m.1"));
  auto table = PointTable(points);
  CTestManager manager(table.get(), nullptr, true);
  // One failed engine makes the result false, but the remaining chunks still get their engines and
  // all three stay filed.
  EXPECT_FALSE(manager.InitOPCEngine());
  const auto& engines = manager.GetOPCEngines();
  ASSERT_EQ(engines.size(), 3u);
  EXPECT_EQ(engines.at(0)->GetPointList().size(), 10'000u);
  EXPECT_EQ(engines.at(1)->GetPointList().size(), 10'000u);
  EXPECT_EQ(engines.at(2)->GetPointList().size(), 5'000u);
  EXPECT_EQ(engines.at(2)->Index(), 2);
  EXPECT_EQ(manager.GetSingleOPCEngine(), nullptr);
  // The start writes each point's engine index back into the shared table. The entries on both
  // sides of a chunk border are checked: p9999 belongs to engine 0 and p10000 to engine 1.
  EXPECT_EQ(table->GetEntry(L"p9999").opcClientIndex, 0);
  EXPECT_EQ(table->GetEntry(L"p10000").opcClientIndex, 1);
  EXPECT_EQ(table->GetEntry(L"p24999").opcClientIndex, 2);
  manager.Exit();
}

TEST_F(ManagerOpc, EnginesPerServerServeValuesAndWrites) {
  CBridgeSim sim;
  Json::Value items;
  items["m.1"] = opcsim::Item(VT_I4, 11);
  items["m.2"] = opcsim::Item(VT_I4, 22);
  ASSERT_TRUE(sim.Start(m_folder, "mgr", opcsim::Config(kToken, items))) << sim.Error();
  opcsim::UseBridge(sim.Port(), kToken);
  // Both hosts lead to the same simulated bridge, but they differ as texts, so each gets an engine
  // of its own.
  auto table = PointTable({Opc(L"one", L"OPC", L"m.1", L"localhost"), Opc(L"two", L"OPC", L"m.2", L"127.0.0.1")});
  CTestManager manager(table.get(), nullptr, true);
  EXPECT_TRUE(manager.InitOPCEngine());
  ASSERT_EQ(manager.GetOPCEngines().size(), 2u);
  EXPECT_EQ(table->GetEntry(L"two").opcClientIndex, 1);

  CZAFTDataLinkManager::ValueSet values;
  // There is no waiting loop here: the first values have to be in place by the time the start
  // returns.
  manager.GetOPCValueSets(values);
  auto valueOf = [&](const std::wstring& name) {
    for (const auto& [n, v] : values) {
      if (n == name) return v;
    }
    // A marker is returned for a missing name, so that it can be told from a value that is empty.
    return std::wstring(L"<none>");
  };
  EXPECT_EQ(valueOf(L"one"), L"11");
  EXPECT_EQ(valueOf(L"two"), L"22");
  EXPECT_NE(valueOf(L"time_update_opc0"), L"<none>");
  EXPECT_NE(valueOf(L"time_update_opc1"), L"<none>");

  EXPECT_TRUE(manager.SetOPCValue(Row("two", L"5")));
  const Json::Value writes = sim.Calls("IOPCAsyncIO2.Write");
  // Both engines are connected to this bridge, so a count of one also shows that the write went
  // through the point's own engine and not through both.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]["args"]["values"][0]["v"].asInt(), 5);
  EXPECT_FALSE(manager.SetOPCValue(Row("nope", L"5")));
  manager.Exit();
}

TEST_F(ManagerOpc, SingleEngineForOneChunk) {
  CBridgeSim sim;
  Json::Value items;
  items["m.1"] = opcsim::Item(VT_I4, 11);
  // A known server kind names its ProgID itself.
  ASSERT_TRUE(sim.Start(m_folder, "mgr", opcsim::Config(kToken, items, "KEPware.KEPServerEx.V4"))) << sim.Error();
  opcsim::UseBridge(sim.Port(), kToken);
  // The point still carries the helper's ProgID, which the simulated server is not configured
  // with. The connection succeeds only if the source type's ProgID takes its place.
  auto table = PointTable({Opc(L"one", L"KEPware4", L"m.1")});
  CTestManager manager(table.get(), nullptr, true);
  EXPECT_TRUE(manager.InitOPCEngine());
  // A single chunk is kept apart from the indexed engines, so code that looks for an engine has to
  // consider both places.
  ASSERT_NE(manager.GetSingleOPCEngine(), nullptr);
  EXPECT_TRUE(manager.GetOPCEngines().empty());
  EXPECT_TRUE(manager.SetOPCValue(Row("one", L"3")));
  manager.Exit();
}

// Two engines, one on a server whose bridge takes the connection and never answers, with the
// bridge's own call deadline: the start waits for them together and only briefly, the other
// engine serves its value from the first cycle, and the stop does not wait for the silent one.
TEST_F(ManagerOpc, ASilentBridgeHoldsBackNeitherTheOtherEngineNorTheStop) {
  // Appending keeps the periods written by SetUp and puts the new key into the same section, the
  // last one in the file. It has to be there before the engines start.
  std::ofstream(m_folder + "/qorcore.ini", std::ios::app) << "opcstartwaitms=1500\n";
  CBridgeSim sim;
  Json::Value items;
  items["m.1"] = opcsim::Item(VT_I4, 11);
  ASSERT_TRUE(sim.Start(m_folder, "mgr", opcsim::Config(kToken, items))) << sim.Error();
  // The silent bridge listens on another loopback address, at the port every bridge has.
  testpeer::TcpTestPeer silent("127.0.0.2", static_cast<uint16_t>(sim.Port()));
  ASSERT_TRUE(silent.Listening());
  // The other tests with a deadline of their own use 500 ms. With the default one, a start or stop
  // that waited for the silent call could not hide behind a short timeout.
  opcsim::UseBridge(sim.Port(), kToken, opcda::BridgeSettings{}.callTimeoutMs);
  auto table = PointTable({Opc(L"quiet", L"OPC", L"m.1", L"127.0.0.2"), Opc(L"one", L"OPC", L"m.1", L"127.0.0.1")});
  CTestManager manager(table.get(), nullptr, true);
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  // The quiet engine is not connected when the wait ends, so the result is false although the
  // other one is already serving.
  EXPECT_FALSE(manager.InitOPCEngine());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
  ASSERT_EQ(manager.GetOPCEngines().size(), 2u);
  // The quiet point comes first in the table, so its engine has index 0.
  EXPECT_FALSE(manager.GetOPCEngines().at(0)->IsConnected());
  CZAFTDataLinkManager::ValueSet values;
  manager.GetOPCValueSets(values);
  bool served = false;
  for (const auto& [name, value] : values) served = served || (name == L"one" && value == L"11");
  EXPECT_TRUE(served);
  start = Clock::now();
  manager.Exit();
  // The call to the silent bridge may still be pending at this point, so the bound holds only if
  // stopping does not sit out its deadline.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
}

class LiveManagerOpc : public LiveManagerTest {
 protected:
  void SetUp() override {
    LiveManagerTest::SetUp();
    std::ofstream(m_folder + "/qorcore.ini") << "[testperiods]\nopcstepms=10\nopcinitpausems=1\nopcminutesteps=5\n";
    opcsim::UseBridge(1, kToken, 500);  // nothing listens: the engines keep trying
  }
  void TearDown() override {
    opcda::ReloadSettings();
    LiveManagerTest::TearDown();
  }
};

TEST_F(LiveManagerOpc, ServerTextInsertedAndLiveSettingsReachEveryEngine) {
  // The table is in place before the manager is made. The second point names no server and so
  // depends on the default text.
  m_points = PointTable({Opc(L"one", L"OPC", L"m.1", L"hostA"), Opc(L"two", L"OPC", L"m.2", L"")});
  auto manager = MakeManager();
  EXPECT_FALSE(manager->InitOPCEngine());
  // The start creates the missing server entry as 0, which stands for localhost. That differs from
  // hostA, hence two engines.
  EXPECT_EQ(Unit01("OPCServerIP"), "0");
  ASSERT_EQ(manager->GetOPCEngines().size(), 2u);
  EXPECT_EQ(manager->GetSingleOPCEngine(), nullptr);

  // The settings are written while the engines already exist, so they can only arrive through the
  // reading below. The first five values all differ, which would reveal two settings that were
  // swapped.
  for (const auto& [key, value] : std::vector<std::pair<const wchar_t*, const wchar_t*>>{
           {L"opcreconnect", L"7"}, {L"opccheckreconnect", L"3"}, {L"opcreconnectignore", L"2"},
           {L"enableSecurity", L"1"}, {L"opcmainpollsleep", L"4"}, {L"debugopc", L"1"}}) {
    ASSERT_TRUE(m_common.WriteUnit01(key, value));
  }
  manager->ReadDebugSettings();
  for (const auto& [index, engine] : manager->GetOPCEngines()) {
    SCOPED_TRACE(index);
    const OPCEngineSettings live = engine->CurrentSettings();
    EXPECT_EQ(live.reconnectMin, 7);
    EXPECT_EQ(live.checkReconnectMin, 3);
    EXPECT_EQ(live.reconnectIgnoreMin, 2);
    EXPECT_EQ(live.enableSecurity, 1);
    EXPECT_EQ(live.mainPollSleep, 4);
    // The connection object exists even though no bridge was ever reached, so the debug level can
    // be set before the first success.
    ASSERT_NE(engine->GetConnection(), nullptr);
    EXPECT_EQ(engine->GetConnection()->Debug(), 1);
  }
  EXPECT_TRUE(manager->Exit());
}

}  // namespace
}  // namespace mgrtest
