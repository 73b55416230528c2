/*
 * Sends each OPC read or write to whichever of two controllers currently reports itself as main,
 * leaving the rest to the base manager. GetOPCValueSets and SetOPCValue both begin with
 * SelectMainPLC, which probes the two engines again on every call, so a switchover takes effect at
 * the next call with no state to reset. Without a main controller the read adds nothing and the
 * write returns false. UpdateMasterMode is separate: it follows the network link's active-node
 * flag, not the controllers' main points.
 */
#include "dataengine/core/manager/datalink_manager_redundancy.h"

#include <string>
#include <utility>

#include "common/point/data_point_manager.h"
#include "dataengine/remote/network_comm.h"
#include "dataengine/sources/opc/opc_engine.h"
#include "platform/text/text.h"

namespace {

constexpr wchar_t kMainPointOfFirst[] = L"Is_Main_PLC1";
constexpr wchar_t kMainPointOfSecond[] = L"Is_Main_PLC2";
constexpr int kDtuMinType = 3;
constexpr int kDtuComPort = 1;
constexpr int kCommandIntervalMs = 100;

// Whether the controller's main point reads true; a failed read counts as not main.
bool ReadsAsMain(COPCEngine* engine, const wchar_t* pointName) {
  // Not connected: the engine may still be putting its connection in place.
  if (engine == nullptr || !engine->IsConnected() || engine->GetConnection() == nullptr) return false;
  bool value = false;
  // The value counts only after a successful read, because && tests the call's result first.
  return engine->GetConnection()->ReadPointValue(value, pointName) && value;
}

}  // namespace

CZAFTDataLinkManager_Redundacy::CZAFTDataLinkManager_Redundacy(CDataPointManager* pointTable,
                                                               Zaftdatalink::CRealTimeDBAccess* realTimeAccess,
                                                               bool siteMode)
    : CZAFTDataLinkManager(pointTable, realTimeAccess, siteMode, false, false, false, kDtuMinType, kDtuComPort, false,
                           kCommandIntervalMs, false, false, std::wstring(), kDefaultServerEndpoint,
                           kDefaultServerPort, 1, false) {}

CZAFTDataLinkManager_Redundacy::~CZAFTDataLinkManager_Redundacy() {
  // The engine goes first, while the second point table still exists.
  m_secondPLC.reset();
  m_secondPointTable.reset();
}

bool CZAFTDataLinkManager_Redundacy::Init() { return CZAFTDataLinkManager::Init(); }

COPCEngine* CZAFTDataLinkManager_Redundacy::SelectMainPLC() {
  COPCEngine* first = m_opcEngine.get();
  COPCEngine* second = m_secondPLC.get();
  // Both are read, as the controllers expect, before the first one wins.
  const bool firstIsMain = ReadsAsMain(first, kMainPointOfFirst);
  const bool secondIsMain = ReadsAsMain(second, kMainPointOfSecond);
  // When both read true the second is passed over, so one call never mixes two controllers.
  if (firstIsMain) return first;
  if (secondIsMain) return second;
  return nullptr;
}

void CZAFTDataLinkManager_Redundacy::GetOPCValueSets(ValueSet& values) {
  COPCEngine* main = SelectMainPLC();
  if (main == nullptr) return;
  KeepEnabledMarks(main->PointList());
  OPCValueSet pairs;
  main->GetValueSet(pairs);
  // Appended, so what the caller already holds in values stays.
  for (auto& pair : pairs) values.push_back(std::move(pair));
}

bool CZAFTDataLinkManager_Redundacy::SetOPCValue(Zaftdatalink::CRealTimeDataEntry entry) {
  COPCEngine* main = SelectMainPLC();
  if (main == nullptr) return false;
  double number = 0.0;
  // Text that is no number ends here, before anything is written to the controller.
  if (!ParseCommandNumber(entry.m_value, number)) return false;
  return main->SetValue(platform::text::Utf8ToWide(entry.m_name), number);
}

void CZAFTDataLinkManager_Redundacy::UpdateMasterMode() {
  SetMasterMode(CNetworkComm::GetInstance()->IsActiveNode() ? 1 : 0);
}
