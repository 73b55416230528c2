#pragma once
// The data-link manager of qorSiemenseTCPCore: reads its unit01 settings, groups the process's S7
// points by controller into one SiemensLink, and in every main-loop cycle writes the link's values
// into realtimedata_input_siemense_tcp (in groups of maxinsertlimit rows) and executes, or before
// the start delay discards, the commands of realtimedata_output_siemense_tcp for its own points.
// Rows of other copies' points are left alone. Runs on the main-loop thread only.
//
// The table of operations keeps the order of the data engine's manager; the slots of engines this
// program does not have are inert.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/db/realtime_data_entry.h"
#include "common/s7/s7_address.h"

namespace s7engine {

class CCommonDBAccess;
class CDataPointManager;
class CLogDBAccess;
class CRealTimeDBAccess;
class SiemensLink;

class CZAFTDataLinkManager final {
 public:
  using ValueSet = std::vector<std::pair<std::wstring, std::wstring>>;
  using Entry = Zaftdatalink::CRealTimeDataEntry;
  static constexpr int kDefaultMaxInsertLimit = 10000;

  // Borrows both (neither owned). Master mode, maxinsertlimit 10000, no link.
  CZAFTDataLinkManager(CDataPointManager* points, CRealTimeDBAccess* realTime);
  ~CZAFTDataLinkManager();
  CZAFTDataLinkManager(const CZAFTDataLinkManager&) = delete;
  CZAFTDataLinkManager& operator=(const CZAFTDataLinkManager&) = delete;

  // Reads the settings (when the common object is connected), creates the link over this
  // process's S7 points and starts it. False only without a point table; no S7 point: no link.
  virtual bool Init();
  // Stops the link and releases the process-wide debug log. Always true.
  virtual bool Exit();
  virtual bool InitOPCEngine();
  virtual bool ReadPointBuffer();
  // One write of the link's values; false when a group failed or there was no value.
  virtual bool UpdateInputTable();
  // Executes this process's pending commands and deletes them (failed ones too); false when the
  // table cannot be read.
  virtual bool UpdateOutputTable(std::wstring& report);
  // Cuts rows into consecutive groups of limit rows; one group of all rows (also of none) when the
  // limit is at least their number, or below 1.
  virtual void SplitValueSet(const std::vector<Entry>& rows, std::vector<std::vector<Entry>>& groups, int limit);
  virtual void GetOPCValueSets(ValueSet& values);
  virtual void GetSiemensTCPValueSets(ValueSet& values);
  virtual void GetModbusValueSets(ValueSet& values);
  virtual void GetCO3PValueSets(ValueSet& values);
  virtual void GetProtocol104ValueSets(ValueSet& values);
  virtual void GetMysqlValueSets(ValueSet& values);
  virtual void GetSqlServerValueSets(ValueSet& values);
  virtual void GetSqliteValueSets(ValueSet& values);
  virtual void GetBacnetValueSets(ValueSet& values);
  virtual void GetFCbusValueSets(ValueSet& values);
  virtual void GetWebValueSets(ValueSet& values);
  // Readers of the per-kind input tables of outside collectors.
  virtual void GetModbusEquipmentValueSets(ValueSet& values);
  virtual void GetPersagyControllerValueSets(ValueSet& values);
  virtual void GetLogixValueSets(ValueSet& values);
  virtual void GetCoreStationValueSets(ValueSet& values);
  virtual void GetThirdPartyValueSets(ValueSet& values);
  virtual bool SetOPCValue(Entry entry);
  virtual bool SetModbusValue(Entry entry);
  virtual bool SetCO3PValue(Entry entry);
  virtual bool SetMemoryValue(Entry entry);
  virtual bool SetBacnetValue(Entry entry);
  // The value is read as a number and written by the controller that holds the point (the address
  // is not used); false without a link or when no controller wrote it.
  virtual bool SetSiemensTCPValue(std::wstring address, Entry entry);
  virtual bool SetFCbusValue(Entry entry);
  virtual bool SetMysqlValue(Entry entry);
  virtual bool SetSqlServerValue(Entry entry);
  virtual bool SetSqliteValue(Entry entry);
  virtual bool SetWebValue(Entry entry);
  // Writers of the per-kind output tables of outside collectors.
  virtual bool SetModbusEquipmentValue(Entry entry);
  virtual bool SetPersagyControllerValue(Entry entry);
  virtual bool SetLogixValue(Entry entry);
  virtual bool SetCoreStationValue(Entry entry);
  virtual bool SetThirdPartyValue(Entry entry);
  virtual bool SetOPCUAValue(Entry entry);
  // Nothing: this program always runs as master.
  virtual void UpdateMasterMode();

  // Deletes, unexecuted, the pending commands of this process's points (each logged).
  void DiscardOutputCommands();
  // Writes the executed commands to the controllers; report gets the lines of those written.
  void SetChangedOutputValues(std::wstring& report);

  void SetCommonDBAccess(CCommonDBAccess* common) { m_common = common; }
  void SetRedundancyDBAccess(CRealTimeDBAccess* access) { m_redundancy = access; }
  void SetLogDBAccess(CLogDBAccess* log) { m_log = log; }
  // 0: the manager's errors never reach the log database.
  void SetDatabaseLogSwitch(int on) { m_databaseLog = on; }
  int GetMaxInsertLimit() const { return m_maxInsertLimit; }
  bool IsMasterMode() const { return m_masterMode; }
  SiemensLink* GetLink() const { return m_link.get(); }
  const std::vector<s7address::S7PlcEntry>& GetPlcEntries() const { return m_plcs; }
  // Pause of the link's reconnect thread (tests shorten it).
  void SetReconnectPauseMs(int ms) { m_reconnectPauseMs = ms; }
  // The program's stop, handed to the link so that its start-up and threads end on it.
  void SetStopCheck(std::function<bool()> stopRequested) { m_stopCheck = std::move(stopRequested); }
  // Tests: whether the link starts its threads.
  void SetStartLinkThreadsForTesting(bool start) { m_startLinkThreads = start; }

 private:
  void ReadSettings();
  void InputError(std::size_t pairs);
  bool BelongsHere(const std::string& utf8Name);

  CDataPointManager* m_points;
  CRealTimeDBAccess* m_realTime;
  CCommonDBAccess* m_common = nullptr;
  CRealTimeDBAccess* m_redundancy = nullptr;
  CLogDBAccess* m_log = nullptr;
  int m_databaseLog = 1;
  bool m_masterMode = true;
  std::unique_ptr<SiemensLink> m_link;
  std::vector<s7address::S7PlcEntry> m_plcs;
  int m_maxInsertLimit = kDefaultMaxInsertLimit;
  std::vector<Entry> m_executed;
  bool m_startLinkThreads = true;
  int m_reconnectPauseMs = 15000;
  std::function<bool()> m_stopCheck;
};

}  // namespace s7engine
