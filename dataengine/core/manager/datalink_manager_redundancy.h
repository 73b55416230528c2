#pragma once
// The data-link manager of a site whose OPC data comes from a pair of redundant controllers: OPC
// values are read from, and OPC writes go to, the controller that reports itself as main
// ("Is_Main_PLC1" / "Is_Main_PLC2", read afresh at every call), and the master flag follows the
// active-node flag of the upper-machine link. Everything else is the plain manager's.
#include <memory>

#include "dataengine/core/manager/datalink_manager.h"

class CZAFTDataLinkManager_Redundacy : public CZAFTDataLinkManager {
 public:
  // The server endpoint handed to the base construction; stored there, used by nothing.
  static constexpr wchar_t kDefaultServerEndpoint[] = L"127.0.0.1";
  static constexpr int kDefaultServerPort = 9500;

  // The same borrowed objects as the plain manager; the remaining construction values are fixed
  // (Modbus read-one-by-one off, command interval 100 ms, no record thread).
  CZAFTDataLinkManager_Redundacy(CDataPointManager* pointTable, Zaftdatalink::CRealTimeDBAccess* realTimeAccess,
                                 bool siteMode);
  // Deletes the second controller's engine and point table, then the base's parts go.
  ~CZAFTDataLinkManager_Redundacy() override;

  // The plain manager's Init.
  bool Init() override;
  // The main controller's values and status points; nothing without a main controller.
  void GetOPCValueSets(ValueSet& values) override;
  // The value (a text that must hold a number) to the point's item on the main controller; the
  // point name is UTF-8. False without a main controller or number, or when the write failed.
  bool SetOPCValue(Zaftdatalink::CRealTimeDataEntry entry) override;
  // Master flag = the active-node flag, under the master-flag lock.
  void UpdateMasterMode() override;

  // The engine of the controller that reads true in its main point, the first one when both do;
  // null when none does or none can be read. The first controller is the single OPC engine.
  COPCEngine* SelectMainPLC();

 protected:
  // The second controller; nothing in the data engine fills them, so only the first can be main.
  std::unique_ptr<CDataPointManager> m_secondPointTable;
  std::unique_ptr<COPCEngine> m_secondPLC;
};
