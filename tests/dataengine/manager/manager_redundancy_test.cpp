// The redundancy variant of the data-link manager: OPC values and writes only through the
// controller that reads as main (on the simulated OPC DA bridge), the master flag following the
// active-node flag, and the engine core choosing the variant by the redundancy settings' flag.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/db/redundancy_config.h"
#include "dataengine/core/data_engine_core.h"
#include "dataengine/core/manager/datalink_manager_redundancy.h"
#include "dataengine/remote/network_comm.h"
#include "dataengine/sources/opc/opc_engine.h"
#include "tests/dataengine/manager/manager_fixture.h"
#include "tests/dataengine/opc/bridge_sim.h"
#include "tests/dataengine/opc/opc_sim_config.h"

namespace mgrtest {
namespace {

using Clock = std::chrono::steady_clock;

const char kToken[] = "redundancy-token";
// "温度": a point name outside ASCII, as the tables carry it (UTF-8) and as the engine knows it.
const std::string kChineseUtf8 = "\xe6\xb8\xa9\xe5\xba\xa6";
const std::wstring kChinese = L"\u6e29\u5ea6";

// A known server kind, which names its ProgID itself: one single engine serves the points.
constexpr char kServerProgId[] = "KEPware.KEPServerEx.V4";

DataPointEntry Opc(const std::wstring& name, const std::wstring& item, const std::wstring& type) {
  DataPointEntry point = Point(name, L"KEPware4");
  point.param1 = item;
  point.param2 = type;
  return point;
}

template <class Condition>
bool WaitFor(Condition condition, int64_t ms = 5000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::wstring ValueOf(const CZAFTDataLinkManager::ValueSet& values, const std::wstring& name) {
  for (const auto& [n, v] : values) {
    if (n == name) return v;
  }
  return L"<none>";
}

// The variant with its virtual-point store made as Init makes it.
class CRedundancyManager : public CZAFTDataLinkManager_Redundacy {
 public:
  using CZAFTDataLinkManager_Redundacy::CZAFTDataLinkManager_Redundacy;
  void UseVirtualPoints(const std::vector<DataPointEntry>& points) {
    m_memoryLink = std::make_unique<CMemoryLink>(this);
    m_memoryLink->SetPointList(points);
    m_memoryLink->Init();
  }
};

class ManagerRedundancy : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    std::ofstream(m_folder + "/qorcore.ini") << "[testperiods]\nopcstepms=10\nopcinitpausems=1\nopcminutesteps=5\n";
  }
  void TearDown() override {
    if (m_manager) m_manager->Exit();
    m_manager.reset();
    opcda::ReloadSettings();
    CNetworkComm::GetInstance()->MarkActiveNode();
    ManagerTest::TearDown();
  }

  // The bridge with the main flag item (unless mainItem is empty) and two values; the variant's
  // single OPC engine started on it with the points.
  void Start(const char* mainItem, bool mainValue) {
    Json::Value items;
    if (*mainItem != '\0') items[mainItem] = opcsim::Item(VT_BOOL, mainValue);
    items["m.1"] = opcsim::Item(VT_I4, 11);
    items["m.2"] = opcsim::Item(VT_I4, 22);
    ASSERT_TRUE(m_sim.Start(m_folder, "redundancy", opcsim::Config(kToken, items, kServerProgId))) << m_sim.Error();
    opcsim::UseBridge(m_sim.Port(), kToken);
    m_table = PointTable({Opc(L"Is_Main_PLC1", L"plc.main", L"VT_BOOL"), Opc(L"t1", L"m.1", L"VT_I4"),
                          Opc(kChinese, L"m.2", L"VT_I4")});
    m_manager = std::make_unique<CRedundancyManager>(m_table.get(), nullptr, true);
    ASSERT_TRUE(m_manager->InitOPCEngine());
    ASSERT_NE(m_manager->GetSingleOPCEngine(), nullptr);
    // The items are in once the engine reports the plain values.
    ASSERT_TRUE(WaitFor([&] {
      OPCValueSet values;
      m_manager->GetSingleOPCEngine()->GetValueSet(values);
      for (const auto& [n, v] : values) {
        if (n == L"t1") return v == L"11";
      }
      return false;
    }));
  }
  void SetMain(bool value) {
    Json::Value request;
    request["cmd"] = "item";
    request["item"] = "plc.main";
    request["fields"]["value"]["vt"] = VT_BOOL;
    request["fields"]["value"]["v"] = value;
    m_sim.Control(request);
  }
  size_t Writes() { return m_sim.Calls("IOPCAsyncIO2.Write").size(); }

  CBridgeSim m_sim;
  std::unique_ptr<CDataPointManager> m_table;
  std::unique_ptr<CRedundancyManager> m_manager;
};

TEST_F(ManagerRedundancy, MainControllerServesValuesAndWrites) {
  Start("plc.main", true);
  ASSERT_TRUE(WaitFor([&] { return m_manager->SelectMainPLC() != nullptr; }));
  EXPECT_EQ(m_manager->SelectMainPLC(), m_manager->GetSingleOPCEngine());

  CZAFTDataLinkManager::ValueSet values;
  m_manager->GetOPCValueSets(values);
  EXPECT_EQ(ValueOf(values, L"t1"), L"11");
  EXPECT_EQ(ValueOf(values, kChinese), L"22");

  EXPECT_TRUE(m_manager->SetOPCValue(Row("t1", L"5")));
  // The name comes as UTF-8 and reaches the engine intact.
  EXPECT_TRUE(m_manager->SetOPCValue(Row(kChineseUtf8, L"7.0")));
  const Json::Value writes = m_sim.Calls("IOPCAsyncIO2.Write");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0]["args"]["values"][0]["v"].asInt(), 5);
  EXPECT_EQ(writes[1]["args"]["values"][0]["v"].asInt(), 7);

  // A text holding no number is refused, not written as 0.
  EXPECT_FALSE(m_manager->SetOPCValue(Row("t1", L"abc")));
  EXPECT_EQ(Writes(), 2u);

  // The controller stops reading as main: nothing is collected or written from the next call on.
  SetMain(false);
  ASSERT_TRUE(WaitFor([&] { return m_manager->SelectMainPLC() == nullptr; }));
  values.clear();
  m_manager->GetOPCValueSets(values);
  EXPECT_TRUE(values.empty());
  EXPECT_FALSE(m_manager->SetOPCValue(Row("t1", L"6")));
  EXPECT_EQ(Writes(), 2u);
}

TEST_F(ManagerRedundancy, UnreadableMainPointMeansNoMainController) {
  Start("", false);  // the server has no item for Is_Main_PLC1
  EXPECT_EQ(m_manager->SelectMainPLC(), nullptr);
  CZAFTDataLinkManager::ValueSet values;
  m_manager->GetOPCValueSets(values);
  EXPECT_TRUE(values.empty());
  EXPECT_FALSE(m_manager->SetOPCValue(Row("t1", L"5")));
  EXPECT_EQ(Writes(), 0u);
}

TEST_F(ManagerRedundancy, WithoutOPCEngineThereIsNoMainController) {
  CZAFTDataLinkManager_Redundacy manager(nullptr, nullptr, true);
  EXPECT_EQ(manager.SelectMainPLC(), nullptr);
  EXPECT_FALSE(manager.SetOPCValue(Row("t1", L"5")));
  // The fixed construction values.
  const CZAFTDataLinkManager::StartupValues& startup = manager.GetStartupValues();
  EXPECT_EQ(startup.tcpSenderIP, CZAFTDataLinkManager_Redundacy::kDefaultServerEndpoint);
  EXPECT_EQ(startup.tcpSenderPort, 9500);
  EXPECT_EQ(startup.dtuMinType, 3);
}

TEST_F(ManagerRedundancy, ClearedActiveNodeFlagStopsTheNextCommand) {
  auto table = PointTable({Point(L"V1", L"vpoint")});
  CRedundancyManager manager(table.get(), nullptr, true);
  manager.UseVirtualPoints({Point(L"V1", L"vpoint")});
  CNetworkComm* link = CNetworkComm::GetInstance();
  link->MarkActiveNode();

  std::vector<Zaftdatalink::CRealTimeDataEntry> commands = {Row("V1", L"3")};
  std::wstring report;
  manager.ChangeValue_VPoint(commands, report);
  std::wstring value;
  ASSERT_TRUE(manager.GetMemoryLink()->GetValueText(L"V1", value));
  EXPECT_EQ(value, L"3");
  EXPECT_EQ(manager.GetMasterMode(), 1);

  link->SetNodeFlag(CUpperMachineComm::kActiveNode, 0);
  commands = {Row("V1", L"4")};
  manager.ChangeValue_VPoint(commands, report);
  ASSERT_TRUE(manager.GetMemoryLink()->GetValueText(L"V1", value));
  EXPECT_EQ(value, L"3");
  EXPECT_EQ(manager.GetMasterMode(), 0);
  manager.Exit();
}

TEST_F(ManagerRedundancy, EngineCoreBuildsTheVariantWhenTheFlagIsSet) {
  CRedundancyConfig* config = CRedundancyConfig::GetInstance();
  for (const int flag : {0, 1}) {
    SCOPED_TRACE(flag);
    config->SetRedundancyManagerFlagForTesting(flag);
    CNetworkComm::GetInstance()->SetNodeFlag(CUpperMachineComm::kActiveNode, 0);
    DataEngineCore core(L"");
    ASSERT_TRUE(core.Init(CoreManagerSettings{}));
    CZAFTDataLinkManager* manager = core.GetDataLinkManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(dynamic_cast<CZAFTDataLinkManager_Redundacy*>(manager) != nullptr, flag != 0);
    // The variant takes its master flag from the link, which only the redundancy hand-over sets;
    // the plain manager's start marks this node active.
    EXPECT_EQ(manager->GetMasterMode(), flag != 0 ? 0 : 1);
    EXPECT_EQ(CNetworkComm::GetInstance()->IsActiveNode(), flag == 0);
  }
  config->SetRedundancyManagerFlagForTesting(0);
}

}  // namespace
}  // namespace mgrtest
