#pragma once
// Room core/manager/: the data-link manager, split by concern into datalink_manager_*.cpp, and its
// redundancy variant. It may use common/, platform/, the engine adapters of core/engines/, the
// message-queue links of core/messaging/ and the upper-machine link object of remote/.
//
// The data-link manager of the data engine: it owns one engine per field source and the
// virtual-point store, reads its settings from unit01, collects every engine's values into
// realtimedata_input and Redis once per main-loop cycle, dispatches write requests back to the
// engines, keeps the value buffers that the history threads and the redundancy copy read, and
// stops everything in Exit.
//
// Point names in Zaftdatalink::CRealTimeDataEntry are UTF-8, as the tables store them.
//
// Threads: the main loop (Init, input collection, output dispatch, Exit), the message-queue
// consumers (ChangeValue_VPoint / ChangeValue_Modbus), the manager's own diagnose, record and two
// history threads, and the engines' threads. The shared buffers each have a lock of their own;
// none is held together with another one, nor around database work.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <tuple>
#include <vector>

#include "common/db/dtu_records.h"
#include "common/db/realtime_data_entry.h"
#include "common/db/realtime_data_text.h"
#include "common/mq/realtime_data_store.h"
#include "common/point/data_point_entry.h"
#include "common/point/data_point_manager.h"
#include "common/point/memory_link.h"
#include "dataengine/core/messaging/command_sink.h"
#include "dataengine/core/messaging/message_queue_links.h"
#include "common/mq/redis_manager.h"
#include "platform/console/console.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/sync/thread.h"
#include "platform/time/system_time.h"

namespace Zaftdatalink {
class CRealTimeDBAccess;
class CCommonDBAccess;
class CLogDBAccess;
}  // namespace Zaftdatalink

class CDBAccessBase;
class CRabbitMQPublisher;

// Engine adapters of the field sources. Each kind joins the manager with its driver; until then
// its map stays empty and its collection and write operations find no engine.
class CDTUSender;
class CModbusEngine;
class CCO3PEngine;
class CFCbusEngine;
class CProtocol104Engine;
class CMysqlEngine;
class CSqlServerEngine;
class CSqliteEngine;
class COPCEngine;
struct OPCEngineSettings;

// The host of the OPC servers from unit01 OPCServerIP: a dotted address as it is, other texts of up
// to 7 characters "localhost".
std::wstring OPCServerHost(const std::wstring& serverText);
class CWebEngine;
class CBacnetEngine;

// The enable condition of one equipment (project file, local_config "option_equipment_enable").
struct EquipmentOption {
  std::wstring name;
  std::wstring type = L"const";
  std::wstring value = L"1";
};

struct DriverValueRef;
struct DriverValueChanges;

class CZAFTDataLinkManager : public ICommandSink {
 public:
  // (point name, value text) pairs, in collection order.
  using ValueSet = std::vector<std::pair<std::wstring, std::wstring>>;
  using Entries = std::vector<Zaftdatalink::CRealTimeDataEntry>;
  // Point name (UTF-8) -> value text last passed on for one history period; byte order of names.
  using HistoryMap = std::map<std::string, std::wstring>;
  using EntryMap = std::map<std::string, Zaftdatalink::CRealTimeDataEntry>;

  // The unit01 settings read by Init; the initial values are the ones used when they are not read.
  // Field names are the unit01 keys.
  struct Settings {
    int opcclientmaxpoint = 10000;
    bool opcclientthread = false;
    int opcmutilcount = 20;
    int opccmdsleep = 5;
    int opcupdaterate = 500;
    bool opcasync20mode = false;
    int opcasync20interval = 60;
    int opclanguageid = 0;
    int opcmultiadd = 1000;
    int opccmdsleepfromdevice = 50;
    int opcpollsleep = 5;
    int opcpollsleepfromdevice = 60;
    int opcreconnectignore = 0;
    bool enableSecurity = false;
    bool disableCheckQuality = false;
    int opcmainpollsleep = 2;
    int precision = 6;          // decimals of value texts
    int maxinsertlimit = 10000;  // rows per INSERT statement of the table writers
    int remotesetopc = 0;
    int remotesetmodbus = 0;
    int remotesetbacnet = 0;
    int remotesetsimens = 0;
    int remotesetmysql = 0;
    int remotesetsqlserver = 0;
    int remotesetsqlite = 0;
    int debugopc = 0;
    int opcreconnect = 10;
    int opccheckreconnect = 5;
    int modbusmutilcount = 99;
    int modbusidinterval = 500;
    int modbustimeout = 5000;
    int modbuspollinterval = 2000;
    int remotesetinterval = 20;
    bool modbusdissingleread = false;
    bool modbussavelog = false;
    int co3pcmdinterval = 2000;
    int co3ptimeout = 2000;
    int co3prollinterval = 2000;
    // "host[,port[,password]]" of the second Redis server; empty: not used. Holds a secret: never
    // logged.
    std::wstring deep_logic_redis_address;
  };

  // The DTU and TCP-sender values of the start-up; kept, not acted on by the data engine.
  struct StartupValues {
    bool dtuEnabled = false;
    bool dtuChecked = false;
    bool dtuEnabled2 = false;
    int dtuMinType = 0;
    int dtuComPort = 0;
    bool dtuDisableSendAll = false;
    bool tcpSenderEnabled = false;
    std::wstring tcpSenderName;
    std::wstring tcpSenderIP;
    int tcpSenderPort = 0;
    int sendAll = 0;
  };

  // pointTable and realTimeAccess are borrowed and must outlive the manager. siteMode: true when
  // the engine runs against real devices. recordThread: start the record-saving thread (site mode).
  // Connects nothing and starts nothing.
  CZAFTDataLinkManager(CDataPointManager* pointTable, Zaftdatalink::CRealTimeDBAccess* realTimeAccess, bool siteMode,
                       bool dtuEnabled = false, bool dtuChecked = false, bool dtuEnabled2 = false, int dtuMinType = 0,
                       int dtuComPort = 0, bool modbusReadOneByOne = false, int modbusReadIntervalMs = 0,
                       bool dtuDisableSendAll = false, bool tcpSenderEnabled = false, std::wstring tcpSenderName = {},
                       std::wstring tcpSenderIP = {}, int tcpSenderPort = 0, int sendAll = 0,
                       bool recordThread = false);
  // Ends whatever still runs (threads joined, consumers and publisher stopped) before the engines
  // and buffers go. The orderly stop is Exit, which the owner calls first.
  ~CZAFTDataLinkManager() override;
  CZAFTDataLinkManager(const CZAFTDataLinkManager&) = delete;
  CZAFTDataLinkManager& operator=(const CZAFTDataLinkManager&) = delete;

  // ---- set-up and exit

  // Restores the point value buffer, connects the local Redis server, reads the settings (when the
  // common access is connected), creates the engines, starts the diagnose, record and history
  // threads. False without a point table or when the point value buffer cannot be restored. Once
  // per object.
  virtual bool Init();
  // Stops the consumers, the manager's threads (joined), every engine, the debug log and the
  // watchdog client, and empties the lists. Always true; safe on a manager that never ran Init.
  virtual bool Exit();
  // The DTU sender slot: empty, since the data engine creates no sender. A sender placed here is
  // owned by the manager: Exit calls its Exit and deletes it (so does the destructor).
  void SetDTUSender(CDTUSender* sender);
  CDTUSender* GetDTUSender() const { return m_dtuSender; }
  // Creates and starts the OPC engines (site mode, after Init). The engines connect on their own
  // threads, all at once; this waits for them at most a few seconds in all (less when the stop is
  // asked for), so that a bridge that does not answer holds back neither the first cycle nor the
  // stop. True when every engine is connected by then; the others go on trying on their keepers.
  virtual bool InitOPCEngine();
  // The start-up's test of a stop request: long start-up work (the point buffer fill, the wait for
  // the OPC engines) gives up once it returns true. Set by the owner before Init.
  void SetStartStopCheck(std::function<bool()> stopRequested) { m_startStopCheck = std::move(stopRequested); }
  bool StartStopRequested() const { return m_startStopCheck && m_startStopCheck(); }
  // Creates and starts the BACnet engine of these points; true at once when there are none.
  virtual bool InitBacnetEngine(const std::vector<DataPointEntry>& points);
  // Loads point_value_buffer, sets the history level and rewrites realtimedata_input with the
  // buffered values of the virtual points (new ones "0", also added to the buffer), which it keeps
  // for SeedEngineValues. False when the buffer cannot be read or realtimedata_input not rewritten.
  virtual bool ReadPointBuffer();

  // One input collection cycle: every engine and per-kind table into realtimedata_input (changed
  // values only), the latest value list, the history buffers and Redis. False when the write
  // failed or the BACnet health rule fired; true when not master.
  virtual bool UpdateInputTable();
  // One output dispatch cycle over realtimedata_output; report receives the change report (left
  // untouched when there are no rows). False without real-time access, when not master, or when
  // the table cannot be read.
  virtual bool UpdateOutputTable(std::wstring& report);

  // ---- value collection: each appends the pairs of its engines or its per-kind table, never
  // removes anything; an empty engine map appends nothing.
  virtual void GetOPCValueSets(ValueSet& values);
  virtual void GetSiemensTCPValueSets(ValueSet& values);
  // The Modbus drivers' current values, one list per driver, kept by the drivers until the next
  // call (see IFieldDriver::CurrentValues).
  virtual void GetModbusValueLists(std::vector<const std::vector<DriverValueRef>*>& lists);
  virtual void GetCO3PValueSets(ValueSet& values);
  virtual void GetProtocol104ValueSets(ValueSet& values);
  virtual void GetMysqlValueSets(ValueSet& values);
  virtual void GetSqlServerValueSets(ValueSet& values);
  virtual void GetSqliteValueSets(ValueSet& values);
  virtual void GetBacnetValueSets(ValueSet& values);
  virtual void GetFCbusValueSets(ValueSet& values);
  virtual void GetWebValueSets(ValueSet& values);
  virtual void GetModbusEquipmentValueSets(ValueSet& values);
  virtual void GetCoreStationValueSets(ValueSet& values);
  virtual void GetKNXValueSets(ValueSet& values);
  virtual void GetDLT645ValueSets(ValueSet& values);
  virtual void GetPersagyControllerValueSets(ValueSet& values);
  virtual void GetObixValueSets(ValueSet& values);
  virtual void GetLogixValueSets(ValueSet& values);
  virtual void GetMoxaTCPServerValueSets(ValueSet& values);
  virtual void GetThirdPartyValueSets(ValueSet& values);
  virtual void GetOPCUAValueSets(ValueSet& values);
  virtual void GetBacnetPyValueSets(ValueSet& values);
  virtual void GetABSLCValueSets(ValueSet& values);
  virtual void GetDCIMValueSets(ValueSet& values);
  virtual void GetMitsublishPLCValueSets(ValueSet& values);
  virtual void GetMQTTEquipmentValueSets(ValueSet& values);

  // ---- write operations: one command (point name UTF-8, value text), a copy. True when it was
  // handed to its engine or stored in its per-kind output table; callable from several threads.
  virtual bool SetOPCValue(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetModbusValue(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetCO3PValue(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetMemoryValue(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetBacnetValue(Zaftdatalink::CRealTimeDataEntry entry);
  // param3: the point's third parameter, filled by the caller.
  virtual bool SetSiemensTCPValue(std::wstring param3, Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetFCbusValue(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetMysqlValue(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetSqlServerValue(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetSqliteValue(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetWebValue(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetWirelessValue(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetModbusEquipmentValue(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetPersagyControllerValue(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetKNXValue(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetDLT645Value(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetOPCUAValue(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetBacnetPyValue(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetThirdPartyValue(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetObixValue(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetLogixValue(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetCoreStationValue(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetABSLCValue(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetMoxaTCPServerValue(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetDCIMValue(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetMitsublishPLCValue(Zaftdatalink::CRealTimeDataEntry entry);
  virtual bool SetMQTTEquipmentValue(Zaftdatalink::CRealTimeDataEntry entry);

  // The number a command's value text starts with; false for a text that holds none, which the
  // writes refuse rather than write 0.
  static bool ParseCommandNumber(const std::wstring& text, double& number);

  // Refreshes the master flag; nothing in this class (the redundancy variant copies the
  // active-node flag).
  virtual void UpdateMasterMode();

  // ---- run time

  // Writes Redis: realtime_data and realtime_data_update_time on the local server, one
  // ACQDATA_R_<name> key per entry on the second one. time: the write time (local). False only for
  // an empty list. All writes of one call share one write deadline (RedisManager::WriteDeadlineMs)
  // and end at the stop check.
  bool UpdateRedis(const SystemTime& time, const Entries& entries);
  // The same for entries held elsewhere, in list order.
  using EntryList = std::vector<const Zaftdatalink::CRealTimeDataEntry*>;
  // changed: given by the input cycle for its latest value list, the positions whose value
  // changed since the last cycle's list (see CRealtimeDataText::UpdateChanged).
  bool UpdateRedisList(const SystemTime& time, const EntryList& entries,
                       const std::vector<uint32_t>* changed = nullptr);
  // Dispatches the output list read by UpdateOutputTable; report is cleared first.
  void SetChangedOutputValues(std::wstring& report);
  // Commands of the queues (consumer threads); report is cleared and left empty.
  void ChangeValue_VPoint(std::vector<Zaftdatalink::CRealTimeDataEntry>& commands, std::wstring& report) override;
  void ChangeValue_Modbus(std::vector<Zaftdatalink::CRealTimeDataEntry>& commands, std::wstring& report) override;

  // The manager's log line: the core error file of the log access (when set), then the console and
  // the day's debug file through the debug log. Any thread.
  void AddLog(const std::wstring& text);
  // The same with the console level given (the log files are written whatever the console shows).
  void AddLog(platform::console::Level level, const std::wstring& text);

  // Puts the last values stored in realtimedata_input into the engines' value caches and the
  // virtual points; nothing is sent to devices. Right after ReadPointBuffer, the rows it wrote go
  // into the virtual points (the table holds only those), without reading the table back.
  void SeedEngineValues();
  // Stops and replaces the message-queue objects: the vpoint and modbus command consumers and the
  // publisher, which is handed to the real-time access. Message-queue mode only.
  void StartMessageQueue();
  // The publisher of StartMessageQueue; null before. Valid until the next StartMessageQueue or the
  // manager's destruction; whoever hands it on withdraws it before that.
  CRabbitMQPublisher* GetMessagePublisher() const;
  const CMessageQueueLinks& GetMessageQueueLinks() const { return m_messageQueue; }

  // ---- value buffers (history threads, redundancy). Each takes only its own lock.

  // Appends the entries to the history queue of the 5-second writer (the BOOL changes); an empty
  // list takes no lock.
  void AppendHistoryQueue(const Entries& entries);
  // Per point keeps the entry with the smallest and the one with the largest number seen since
  // the last TakeMinMaxValues (text that is no number reads 0; equal numbers keep the older entry).
  void UpdateMinMaxValues(const Entries& entries);
  // out is emptied, then receives the history queue in arrival order; the queue is emptied.
  void TakeHistoryQueue(Entries& out);
  // out is emptied, then receives the minimum entries, then the maximum entries (each in name
  // order); both maps are emptied.
  void TakeMinMaxValues(Entries& out);
  // out is emptied, then receives the latest entries whose point's store cycle is not 0 and not
  // greater than period.
  void SelectValuesByPeriod(Entries& out, int period);
  // out is emptied, then receives the latest entries whose point has a store cycle other than 0,
  // and those of engine status points.
  void SelectStoredValues(Entries& out);
  // Appends to out the entries that are new to history or whose value text differs from it, and
  // records their values there.
  void CollectChangedValues(Entries& out, const Entries& in, HistoryMap& history);
  // Records every entry of in into history, then appends one entry per history member (name
  // order) stamped with the local time taken once.
  void RefreshLastValues(const Entries& in, Entries& out, HistoryMap& history);
  // Updates the change-time map from the stored latest values (store cycle not 0, or a status
  // point): a new name keeps its own time, a changed value takes time. History-data thread only.
  void UpdateChangeTimes(const SystemTime& time);
  // Copy of the change-time map (same thread as UpdateChangeTimes).
  EntryMap GetValueChangeTimes() const { return m_valueChangeTimes; }
  // Rewrites the redundancy peer's realtimedata_input with the latest values. True when there is
  // no connected peer or the copy was attempted; false when there was nothing to copy.
  bool UpdateRedundancy();

  // The latest value list: replaced as a whole by input collection (or the simulation), copied
  // out by the readers. Under the latest-values lock.
  void SetLatestValues(Entries entries);
  void CopyLatestValues(Entries& out) const;

  // ---- point value buffer

  // Queues the entries of virtual-point writes for the point value buffer, leaving out names that
  // contain "heart_beat_time", "MBSDropAlarm_" or "ControlHint". The list keeps one entry per
  // point, the last one queued, so it never holds more entries than there are points. Any thread.
  void QueuePointBufferEntries(const Entries& entries);
  // Copy of the point-buffer list, in name order.
  Entries CopyPointBufferEntries() const;
  // Writes the queued entries into point_value_buffer in one transaction, and to the redundancy
  // peer when connected. A failing update is logged and the others still go in. The thread stop
  // flag is checked between statements: a stop commits what was sent and drops the rest. True
  // when the list was empty, or every update and the commit succeeded.
  bool UpdatePointBuffer();
  // The final round of Exit, after the manager's threads ended: everything the list holds (also
  // what a cut round put back) in grouped statements within the final-round time (2000 ms); a log
  // line names what was not written. True when everything was written.
  bool WriteFinalPointBufferRound();
  void SetFinalPointBufferRoundMsForTesting(int ms) { m_finalPointBufferRoundMs = ms; }
  // Seconds between two point value buffer rounds (45; tests shorten it). Before Init.
  void SetPointBufferStepSeconds(int seconds) { m_pointBufferStepSeconds = seconds > 0 ? seconds : 1; }
  // True for names kept out of the point value buffer.
  static bool IsUnbufferedName(std::string_view name);
  static bool IsUnbufferedName(std::wstring_view name);

  // ---- threads. The procedures take the object they serve; each returns when its stop flag is set.

  struct CDiagnose {
    CZAFTDataLinkManager* manager = nullptr;
    Zaftdatalink::CCommonDBAccess* commonAccess = nullptr;
    platform::sync::StoppableThread thread;  // its stop flag is the diagnose stop flag
    std::vector<std::wstring> list;
  };
  static void ThreadFuncDiagnose(CDiagnose* diagnose);
  static void ThreadFuncSaveRecords(CZAFTDataLinkManager* manager);
  static void ThreadFuncHistoryData(CZAFTDataLinkManager* manager);
  static void ThreadFuncUpdateHistoryTable(CZAFTDataLinkManager* manager);

  // The stop flag of the manager's record and history threads (set by Exit).
  bool ThreadStopRequested() const { return m_stopThreads.load(); }
  // Waits up to ms for the stop flag; true as soon as it is set. For the pauses of the threads.
  bool WaitForThreadStop(int64_t ms);
  // True while one of the manager's threads (diagnose, record, history) runs.
  bool AnyThreadRunning() const;

  // ---- access objects, borrowed; DataEngineCore sets the last three after construction.

  void SetCommonDBAccess(Zaftdatalink::CCommonDBAccess* access) { m_commonAccess = access; }
  void SetRedundancyRealTimeDBAccess(Zaftdatalink::CRealTimeDBAccess* access) { m_redundancyAccess = access; }
  void SetLogDBAccess(Zaftdatalink::CLogDBAccess* access) { m_logAccess = access; }
  Zaftdatalink::CRealTimeDBAccess* GetRealTimeDBAccess() const { return m_realTimeAccess; }
  Zaftdatalink::CCommonDBAccess* GetCommonDBAccess() const { return m_commonAccess; }
  Zaftdatalink::CRealTimeDBAccess* GetRedundancyRealTimeDBAccess() const { return m_redundancyAccess; }
  Zaftdatalink::CLogDBAccess* GetLogDBAccess() const { return m_logAccess; }
  CDataPointManager* GetPointTable() const { return m_pointTable; }

  // ---- state

  const Settings& GetSettings() const { return m_settings; }
  bool IsSettingsLoaded() const { return m_settingsLoaded.load(); }
  bool IsSiteMode() const { return m_siteMode; }
  int GetHistoryLevel() const { return m_historyLevel.load(); }
  const StartupValues& GetStartupValues() const { return m_startup; }
  // 1 when this manager is master. Under the master-flag lock.
  int GetMasterMode() const;
  void SetMasterMode(int mode);
  // The virtual-point store; null before Init, then present (empty without virtual points).
  CMemoryLink* GetMemoryLink() const { return m_memoryLink.get(); }
  // Engine name -> enable condition; filled by the start-up before Init.
  // Taking it counts as a change: the points' enabled flags are marked again with the next cycle.
  std::map<std::wstring, EquipmentOption>& EquipmentOptions() {
    ++m_equipmentOptionsVersion;
    return m_equipmentOptions;
  }
  // The local Redis server and the one of deep_logic_redis_address (main loop only).
  RedisManager& GetLocalRedis() { return m_redis; }
  RedisManager& GetDeepLogicRedis() { return m_deepLogicRedis; }
  // The program's stop request, looked at by the Redis writes while they wait and by the
  // realtimedata_input upsert between its batches.
  void SetStopCheck(const std::function<bool()>& stopped);

 protected:
  // Reads the settings table from unit01 and configures the second Redis connection.
  void ReadSettings();
  // Configures and connects the second Redis connection from "host[,port[,password]]".
  void ConnectDeepLogicRedis(const std::wstring& address);
  // Sends the updates of the point-buffer entries on one access object under its lock, ending
  // early when the thread stop flag is set; true when every update and the commit succeeded.
  // A cut round puts what it did not send back into the list when requeueOnStop is set.
  bool WritePointBufferUpdates(CDBAccessBase& access, const EntryMap& entries, bool requeueOnStop);
  void RequeuePointBufferEntries(const EntryMap& entries);
  // Sets the stop flag and ends the manager's own threads (history, record, diagnose), waiting for
  // each.
  void StopThreads();
  void StartThreads();

  // ---- members

  bool m_siteMode;
  StartupValues m_startup;
  bool m_modbusReadOneByOne;
  int m_modbusReadIntervalMs;
  bool m_recordThreadEnabled;
  Settings m_settings;
  std::atomic<bool> m_settingsLoaded{false};

  std::map<std::wstring, EquipmentOption> m_equipmentOptions;

  RedisManager m_redis;           // local server
  RedisManager m_deepLogicRedis;  // deep_logic_redis_address

  // Borrowed.
  CDataPointManager* m_pointTable;
  Zaftdatalink::CRealTimeDBAccess* m_realTimeAccess;
  Zaftdatalink::CCommonDBAccess* m_commonAccess = nullptr;
  Zaftdatalink::CRealTimeDBAccess* m_redundancyAccess = nullptr;
  Zaftdatalink::CLogDBAccess* m_logAccess = nullptr;

  // Engines, owned. shared_ptr only so that the maps can be declared before the adapter classes
  // are complete; nothing else holds them.
  template <class Engine>
  using EngineRef = std::shared_ptr<Engine>;
  std::map<std::wstring, EngineRef<CModbusEngine>> m_modbusEngines;        // TCP: param5 + "_" + param10; RTU: "COM<n>"
  std::map<std::wstring, EngineRef<CCO3PEngine>> m_co3pEngines;            // param1
  // (param1, param2): the texts run together would join "10.0.0.1" + "15050" and "10.0.0.11" + "5050".
  std::map<std::pair<std::wstring, std::wstring>, EngineRef<CFCbusEngine>> m_fcbusEngines;
  std::map<std::wstring, EngineRef<CProtocol104Engine>> m_protocol104Engines;  // param1
  std::map<std::pair<std::wstring, std::wstring>, EngineRef<CMysqlEngine>> m_mysqlEngines;  // (param3, param8)
  std::map<std::pair<std::wstring, std::wstring>, EngineRef<CSqlServerEngine>> m_sqlServerEngines;  // (param3, param8)
  std::map<std::pair<std::wstring, std::wstring>, EngineRef<CSqliteEngine>> m_sqliteEngines;  // (param1, param3)
  std::map<int, EngineRef<COPCEngine>> m_opcEngines;                       // OPC client index
  using WebKey = std::tuple<std::wstring, std::wstring, std::wstring>;  // param3, param5, param6
  std::map<WebKey, EngineRef<CWebEngine>> m_webEngines;
  EngineRef<COPCEngine> m_opcEngine;  // single OPC engine
  bool m_opcMultiEngine = false;      // OPC points served by m_opcEngines
  EngineRef<CBacnetEngine> m_bacnetEngine;
  std::unique_ptr<CMemoryLink> m_memoryLink;
  std::unique_ptr<CDiagnose> m_diagnose;

  // Group keys of the engine creation; the position of a key is its engine's index.
  using KeyPair = std::pair<std::wstring, std::wstring>;
  struct KeyTriple {
    std::wstring first, second, third;
  };
  struct CountedKeyPair {
    std::wstring first, second;
    int count = 0;
  };
  std::vector<std::wstring> m_co3pHosts;
  std::vector<std::wstring> m_protocol104Hosts;
  std::vector<KeyPair> m_mysqlKeys;
  std::vector<KeyTriple> m_webKeys;
  std::vector<KeyPair> m_sqlServerKeys;
  std::vector<KeyPair> m_sqliteKeys;
  std::vector<KeyPair> m_fcbusKeys;
  std::vector<CountedKeyPair> m_opcKeys;

  // OPC engines (datalink_manager_opc.cpp).
 public:
  // Groups by (param6 or defaultServer, param3), at most limit points a group; points without
  // param3 are left out.
  std::vector<std::vector<DataPointEntry>> GroupOPCPoints(const std::vector<DataPointEntry>& points,
                                                          const std::wstring& defaultServer, int limit);
  // The OPC engines for tests: the single one and the indexed ones.
  COPCEngine* GetSingleOPCEngine() const { return m_opcEngine.get(); }
  const std::map<int, EngineRef<COPCEngine>>& GetOPCEngines() const { return m_opcEngines; }

 protected:
  OPCEngineSettings MakeOPCEngineSettings(const std::wstring& host) const;
  // Creates the engine and starts it without waiting for its server; started is false when it has
  // nothing to connect.
  std::shared_ptr<COPCEngine> StartOPCEngine(const std::vector<DataPointEntry>& points, const std::wstring& host,
                                             int index, bool& started);
  // Waits for the started engines together (one bound for all, ends early on a stop request);
  // true when each one is connected.
  bool WaitForOPCEngines(const std::vector<std::shared_ptr<COPCEngine>>& engines, std::vector<bool>& connected);
  void StoreOPCLiveSettings();
  void ExitOPCEngines();

  // Points of these kinds exist (their per-kind tables are read); set by Init.
  bool m_hasModbusEquipment = false;
  bool m_hasThirdParty = false;
  bool m_hasPersagyController = false;
  bool m_hasOPCUA = false;
  bool m_hasBacnetPy = false;
  bool m_hasObix = false;
  bool m_hasLogix = false;
  bool m_hasABSLC = false;
  bool m_hasMoxaTCPServer = false;
  bool m_hasCoreStation = false;
  bool m_hasKNX = false;
  bool m_hasDLT645 = false;
  bool m_hasDCIM = false;
  bool m_hasMitsublishPLC = false;
  bool m_hasMQTTEquipment = false;
  // The Siemens TCP table is read each cycle only for a point list that has such points.
  bool m_hasSiemensTCP = false;

  // Threads of the manager; m_stopThreads is their stop flag, m_stopEvent wakes their pauses.
  std::atomic<bool> m_stopThreads{false};
  std::function<bool()> m_startStopCheck;
  platform::sync::Event m_stopEvent{platform::sync::Event::Mode::kManualReset, false};
  platform::sync::StoppableThread m_recordThread;
  platform::sync::StoppableThread m_historyDataThread;
  platform::sync::StoppableThread m_historyTableThread;

  // Master flag (1: master).
  mutable Project::Tools::Mutex m_masterLock;
  int m_masterMode = 1;

  // Rows of realtimedata_output read in the current dispatch cycle (main loop).
  Entries m_outputList;
  // Input collection (main loop): the number of BACnet pairs of each recent cycle.
  std::deque<int> m_bacnetRecentCounts;

  mutable Project::Tools::Mutex m_pointBufferLock;
  EntryMap m_pointBuffer;  // point name -> its last queued write
  // The virtual points' start values ReadPointBuffer kept, until SeedEngineValues takes them.
  Entries m_startValues;
  bool m_startValuesHeld = false;
  static constexpr std::size_t kFinalRoundGroup = 500;
  static constexpr std::size_t kFinalRoundGroupBytes = 512 * 1024;
  int m_finalPointBufferRoundMs = 2000;

  mutable Project::Tools::Mutex m_latestLock;
  // The latest value list: after a successful input cycle the entries of its input slots (each
  // slot's entry holds the point's stored value), else entries of m_latestValues.
  EntryList m_latestList;
  Entries m_latestValues;
  // A list of slot entries carries the time of its cycle for every entry (the entries themselves
  // hold it only where their value changed); other lists carry their entries' own times.
  bool m_latestOfSlots = false;
  SystemTime m_latestTime{};

  mutable Project::Tools::Mutex m_boolChangesLock;
  Entries m_boolChanges;

  mutable Project::Tools::Mutex m_minMaxLock;
  EntryMap m_minValues;
  EntryMap m_maxValues;

  // History-data thread only.
  EntryMap m_valueChangeTimes;
  HistoryMap m_minuteHistory;
  HistoryMap m_hourHistory;

  // Smallest store cycle that has history, capped at 2; seeded with DTUMinType.
  std::atomic<int> m_historyLevel;
  // Time of construction: the last minute pass of the history-data thread and the start of the
  // BACnet settings saver.
  SystemTime m_lastMinuteTime;
  SystemTime m_bacnetStartTime;
  bool m_bacnetSettingsSaved = false;

  // Message-queue consumers and publisher.
  CMessageQueueLinks m_messageQueue;

  // --- input collection and output dispatch ---
 public:
  // The enable condition of one equipment: "const" enables when the value reads as the integer 1;
  // "point" takes the named virtual point as a flag (a missing point, or no store, enables); any
  // other type enables.
  bool CheckEngineEnableCondition(const EquipmentOption& option) const;
  // Sets each point's enabled flag from its equipment's option (first extension text); points
  // without an option are enabled. For the point lists of the OPC and Modbus engines.
  void MarkEnabledPoints(std::vector<DataPointEntry>& points) const;
  // MarkEnabledPoints once per list and change of the options; in the cycles between, only the
  // points whose condition is a virtual point are marked again.
  void KeepEnabledMarks(std::vector<DataPointEntry>& points);

 protected:
  // What input collection keeps per point name (main loop only).
  struct CInputSlot {
    uint64_t seenCycle = 0;  // the last cycle that reported the name
    // Of the current cycle: the index of the name's write, or one of these.
    static constexpr uint32_t kNoWrite = UINT32_MAX;      // listed with the slot's value
    static constexpr uint32_t kDropped = UINT32_MAX - 1;  // left out of the list
    uint32_t write = kNoWrite;
    bool recorded = false;  // false until a write of the name succeeded
    // The server refused the name's last new value (kept in m_refusedValues): while the name
    // keeps reporting it, it is neither written nor logged again.
    bool refused = false;
    uint32_t listPosition = 0;  // the slot's position in the latest value list, while it is listed
    // The name as UTF-8 (viewed by the slot map's key), the value text last written (meaningful
    // when recorded) and, while the slot is listed, the time of the list. Placed after the fields
    // above so that a cycle's look at an unchanged point and its time share a cache line.
    Zaftdatalink::CRealTimeDataEntry entry;
  };
  // The slot of a name, made when the name is new.
  CInputSlot& SlotOf(const std::wstring& pointName);
  // Of a virtual point's position: its slot holds the text of the cell's change count k
  // (Settled(k)), or it may not (kUnsettled).
  static constexpr uint64_t kUnsettled = 0;
  static constexpr uint64_t Settled(uint32_t changes) { return (uint64_t{1} << 32) | changes; }
  // A virtual point whose cell's text its slot may not hold: the text copied from the cell
  // ([textBegin, textEnd) of m_memoryTexts) with its change count, and the cell's point record.
  struct CMemoryChange {
    uint32_t position = 0;
    uint32_t changes = 0;
    uint32_t textBegin = 0;
    uint32_t textEnd = 0;
    CMemoryLink::PointRecord record;
  };
  // A virtual point written this cycle: settled at changes when the write of that index held.
  struct CPendingSettle {
    size_t position;
    uint32_t changes;
    uint32_t write;
  };
  // After a write in which the server refused the values of the writes at the indexes refused:
  // each such point keeps its last stored value (its slot remembers the refused value; the latest
  // list carries the stored value or leaves the point out when it has none) and its change leaves
  // the history buffers' lists. writeSlots: the slot of each write.
  void KeepStoredValues(const std::vector<size_t>& refused, const std::vector<CInputSlot*>& writeSlots,
                        const std::vector<std::wstring>& writes, Entries& boolChanges, Entries& numericChanges);
  // Makes the latest value list that of the slots listed this cycle (m_cycleSlots), each with the
  // value of its write or its slot's value, all stamped with cycleTime. After a successful write
  // (written) the slots take their written values and the list is their entries.
  void PublishLatestValues(const SystemTime& cycleTime, const std::vector<std::wstring>& writes,
                           const std::vector<CInputSlot*>& writeSlots,
                           bool written);
  // Output report: one buffer per section, each headed once before its first point line.
  struct CReportSection {
    std::wstring text;
    bool headed = false;
  };
  using ReportSections = std::array<CReportSection, 21>;
  // Per-kind table reader of the real-time access.
  using KindTableReader = bool (Zaftdatalink::CRealTimeDBAccess::*)(ValueSet&);
  using KindTableWriter = bool (Zaftdatalink::CRealTimeDBAccess::*)(const Zaftdatalink::CRealTimeDataEntry&);

  // Appends the rows of a per-kind input table whose points are of kind (or kind2). countLabel:
  // the operation's name for the console count line, or null for none.
  void AppendKindTableValues(KindTableReader reader, PointSourceType kind, PointSourceType kind2,
                             const wchar_t* countLabel, ValueSet& values);
  // Stores a command in a per-kind output table under the point's own name; false without a
  // real-time access or for a name that is not a point.
  bool WriteKindTable(KindTableWriter writer, const Zaftdatalink::CRealTimeDataEntry& entry);
  // The point record of a UTF-8 name; an empty record when there is no point table or no point.
  DataPointEntry FindPoint(const std::string& utf8Name) const;
  // Records the BACnet pairs of this cycle; false when BACnet delivered before but not in the newest
  // 100 cycles.
  bool CheckBacnetHealth(int added);
  // Writes one output row to the point's engine or table and records the outcome in the report.
  void DispatchOutputRow(const Zaftdatalink::CRealTimeDataEntry& row, ReportSections& sections, Entries& changedMemory);

  // Keyed by the UTF-8 name the slot's entry carries; a name is converted only when it is looked up.
  std::deque<CInputSlot> m_slotStore;
  std::unordered_map<std::string_view, CInputSlot*> m_inputSlots;
  std::unordered_map<const CInputSlot*, std::wstring> m_refusedValues;
  std::string m_slotName;  // conversion buffer of the name looked up
  // The slot of each position of the last value set: engines report in the same order every cycle,
  // so a name is mostly found by one comparison at its old position.
  std::vector<CInputSlot*> m_slotOrder;
  uint64_t m_inputCycle = 0;
  ValueSet m_cycleValues;        // the value set of the current cycle; its capacity is kept
  std::vector<const std::vector<DriverValueRef>*> m_modbusLists;  // the Modbus part of it
  // What each of those lists tells of its changes (null, or missing: it does not tell).
  std::vector<const DriverValueChanges*> m_modbusChanges;
  // The slots of a Modbus list's positions, bound while its driver keeps the list's names (the
  // same changes object and list version), and per position whether its slot holds the position's
  // text; a position the driver does not name as changed is then listed without a look at its texts.
  struct CBoundList {
    const DriverValueChanges* changes = nullptr;
    uint64_t version = 0;
    std::vector<CInputSlot*> slots;
    std::vector<uint8_t> settled;
  };
  std::vector<CBoundList> m_modbusBound;
  // Whether no slot is bound at two positions of the first lists (after the last binding).
  bool BoundSlotsDistinct(size_t lists);
  bool m_boundDistinct = false;
  // m_cycleSlots holds every position of the m_keptLists bound lists in order, and nothing else:
  // a cycle of the same lists keeps it.
  bool m_listedKept = false;
  size_t m_keptLists = 0;
  // A position of a Modbus list written this cycle: settled when the write of that index held.
  struct CListSettle {
    uint32_t list;
    uint32_t position;
    uint32_t write;
  };
  std::vector<CListSettle> m_modbusSettles;
  // The enabled marks of each engine point list (keyed by the list): the options' version they
  // were made with, and the points whose condition is a virtual point.
  struct CEnabledMarks {
    uint64_t optionsVersion = 0;
    const void* data = nullptr;  // of the list's storage: a list made anew is marked anew
    std::size_t size = 0;
    std::vector<std::pair<uint32_t, const EquipmentOption*>> followers;
  };
  std::unordered_map<const void*, CEnabledMarks> m_enabledMarks;
  uint64_t m_equipmentOptionsVersion = 1;
  ValueSet m_cycleRest;          // the part collected after the Modbus drivers
  // The virtual points, by their position among the store's listed cells: the slot of each and
  // whether the slot holds the cell's text; valid while the list version stays.
  uint64_t m_memoryListVersion = 0;
  std::vector<CInputSlot*> m_memorySlots;
  std::vector<uint64_t> m_memorySettled;
  std::vector<CMemoryChange> m_memoryChanges;  // of the current cycle, in position order
  std::wstring m_memoryTexts;
  std::wstring m_memoryText;  // copy buffer of a cell's text
  std::wstring m_memoryName;  // of a cell's name
  std::vector<CPendingSettle> m_pendingSettles;
  ValueSet m_cycleTail;          // the part collected after the virtual points
  std::vector<CInputSlot*> m_cycleSlots;   // the slots listed in the current cycle
  std::vector<CInputSlot*> m_writeSlots;   // the slot of each write of the current cycle
  bool m_trimAfterBurst = false;           // free pages go back after the next quiet cycle
  // The next cycle writes every listed point, not only the changed ones: set after a failed write
  // (a table dropped and built again under the program, the server away) and when the write went
  // over another server connection than the last one (rebuilt: the server may have lost rows).
  bool m_rewriteInput = false;
  unsigned long m_inputConnectionId = 0;  // of the last cycle's write; 0 before the first
  Zaftdatalink::CRealtimeDataText m_realtimeText;  // the realtime_data text of the last cycle
  CRealtimeDataStore m_realtimeStore;              // keeps the key equal to it
  // The positions of the latest value list that changed in its cycle (known after a written
  // cycle), and the cycle whose list the text was last brought up to date with (0: none).
  std::vector<uint32_t> m_latestChanged;
  bool m_latestChangedKnown = false;
  uint64_t m_realtimeTextCycle = 0;
  std::vector<std::string> m_redisKeys;    // ACQDATA_R_ keys and values of the second Redis
  std::vector<std::string> m_redisValues;

  // --- history writers ---
 public:
  // Points per request of the hourly hand-over to the local web service.
  static constexpr size_t kWebHourChunkPoints = 5000;

  // Writes the entries into the history table of the period (POINT_STORE_CYCLE code), every row
  // stamped with time, at most maxinsertlimit rows per statement. True for an empty list; false
  // without a common access, or when a statement failed (then logged with AddLog).
  bool UpdateHistoryData(const SystemTime& time, int period, const Entries& entries);
  // Writes the entries into the 5-second table, each row with its own time (the table of the first
  // entry's day). True for an empty list; false as UpdateHistoryData.
  bool UpdateHistoryTable_S5_With_PointTime(const Entries& entries);
  // Hands minute values to the local web service ("redis/updateHistoryDataMinutes") in one
  // request; true for an empty list or when a reply came.
  bool UpdateHistoryDataMinutesToWeb(const SystemTime& time, const Entries& entries);
  // Hands hour values over ("redis/updateHistoryData") in requests of at most kWebHourChunkPoints
  // points, all with the same time. Failed requests are not reported: always true.
  bool UpdateHistoryDataToWeb(const SystemTime& time, const Entries& entries);
  // Re-reads the debug switches (debugbacnet, debugmodbus, debugopc) and the OPC keep-alive
  // settings from unit01; the minute writer calls it once a minute. Nothing without a connected
  // common access.
  void ReadDebugSettings();
  int GetDebugBacnet() const { return m_debugBacnet.load(); }
  int GetDebugModbus() const { return m_debugModbus.load(); }

  // The two history threads in steps: Begin once, then a pass every second. "Now" comes from the
  // process clock. Tests drive a writer by calling these directly on a manager whose history
  // threads do not run (no Init); a writer's state belongs to whoever drives it.
  // 5-second writer: ticks set, core status row inserted.
  void BeginHistoryTableWriter();
  void RunHistoryTablePass();
  // Minute writer: start lines and core status row; false when the stop flag is already set.
  bool BeginHistoryDataWriter();
  void RunHistoryDataPass();

 protected:
  // State of the 5-second writer (its thread only).
  struct CHistoryTableWriter {
    SystemTime lastBeat;
    SystemTime lastBoolStep;
    SystemTime lastMinMaxStep;
    SystemTime tableDay;  // the day whose 5-second table was last made sure of
    HistoryMap lastWritten;
  };
  // Creates the 5-second table of the row time's day unless that day's table was made already.
  void EnsureFiveSecondTable(const SystemTime& rowTime);

  CHistoryTableWriter m_historyTableWriter;
  int64_t m_pointBufferStepSeconds = 45;
  std::atomic<int> m_debugBacnet{0};
  std::atomic<int> m_debugModbus{0};

  // --- Modbus engines ---
 public:
  // The points that have param1, param3, param2 and param5; each other one is logged invalid.
  std::vector<DataPointEntry> CheckModbusPoints(const std::vector<DataPointEntry>& points);
  // One group per (param5, param10) pair, in first-met order; points without param5 are skipped.
  std::vector<std::vector<DataPointEntry>> GroupModbusPoints(std::vector<DataPointEntry> points);
  // One engine per group, started and filed under param5 + "_" + param10 of its first point
  // (also when it did not start). False for an empty list.
  bool InitModbusEngines(std::vector<DataPointEntry> points, int readIntervalMs, int multiCount, int idIntervalMs,
                         int timeoutMs, int pollIntervalS, int precision, bool disableSingleRead, bool saveLog);
  // The engine of a key; null when none.
  CModbusEngine* FindModbusEngine(const std::wstring& key) const;

 protected:
  // Init's step: the table's Modbus points, checked, into engines with the manager's settings.
  void CreateModbusEngines();
  void SeedModbusEngines(const std::wstring& name, const std::wstring& value);
  void SetModbusDebugLevel(int level);
  void ExitModbusEngines();

  // --- CO3P and FC-protocol engines ---
 public:
  using FCbusKey = std::pair<std::wstring, std::wstring>;
  // One group per param1, in first-met order; points without param1 are skipped.
  std::vector<std::vector<DataPointEntry>> GroupCO3PPoints(std::vector<DataPointEntry> points);
  // One engine per group, started when its connection is TCP and filed under param1 of its first
  // point (also when it did not start). False for an empty list.
  bool InitCO3PEngines(std::vector<DataPointEntry> points, int cmdIntervalMs, int rollIntervalS, int timeoutMs,
                       int precision);
  CCO3PEngine* FindCO3PEngine(const std::wstring& key) const;
  // One group per (param1, param2) pair, in first-met order; points without either are skipped.
  std::vector<std::vector<DataPointEntry>> GroupFCbusPoints(std::vector<DataPointEntry> points);
  // One engine per group, started and filed under (param1, param2) of its first point (also when
  // it did not start). False for an empty list.
  bool InitFCbusEngines(std::vector<DataPointEntry> points, int requestGapMs, int precision);
  CFCbusEngine* FindFCbusEngine(const std::wstring& host, const std::wstring& port) const;

 protected:
  // Init's steps: the table's points of the kind into engines.
  void CreateCO3PEngines();
  void CreateFCbusEngines();
  void SeedFCbusEngines(const std::wstring& name, const std::wstring& value);
  void ExitCO3PEngines();
  void ExitFCbusEngines();
  // --- IEC 60870-5-104 engines ---
 public:
  // One group per param1 (the station), in first-met order; points without param1 are skipped.
  // Each new host joins the manager's host list.
  std::vector<std::vector<DataPointEntry>> GroupProtocol104Points(std::vector<DataPointEntry> points);
  // One engine per station, started and filed under its host (also when it did not connect).
  // False for an empty list.
  bool InitProtocol104Engines(std::vector<DataPointEntry> points);
  CProtocol104Engine* FindProtocol104Engine(const std::wstring& host) const;

 protected:
  // Init's step: the table's IEC 104 points into engines.
  void CreateProtocol104Engines();
  void ExitProtocol104Engines();
  // --- web engines ---
 public:
  // One group per (param3, param5, param6) triple, in first-met order; points lacking any of them
  // are skipped.
  std::vector<std::vector<DataPointEntry>> GroupWebPoints(std::vector<DataPointEntry> points);
  // One engine per group, started and filed under its triple (also when it did not start). False
  // for an empty list.
  bool InitWebEngines(std::vector<DataPointEntry> points);

 protected:
  void CreateWebEngines();
  void ExitWebEngines();
  // --- BACnet engine ---
 public:
  // Writes every entry of the driver's network status to unit01 while the common access is
  // connected.
  void WriteBacnetNetworkStatus();
  // The network status, once per run: when the whole minutes since the start, modulo 60, exceed
  // 4. True when it wrote; false before that, after it, or without a BACnet engine.
  bool WriteBacnetStatusOnce();
  // The BACnet engine; null when the project has no BACnet points.
  CBacnetEngine* GetBacnetEngine() const { return m_bacnetEngine.get(); }

 protected:
  // Init's step: the table's BACnet points into the engine.
  void CreateBacnetEngine();
  void SeedBacnetEngine(const std::wstring& name, const std::wstring& value);
  void ExitBacnetEngine();

  // --- record saving (datalink_manager_records.cpp) ---
 public:
  // Package types of dtu_send_buffer.
  static constexpr int kRecordTypeWarnings = 5;
  static constexpr int kRecordTypeWarningOperations = 7;
  static constexpr int kRecordTypeUserOperations = 9;
  // A dtu_send_buffer package: content = the styled JSON {"content": prefix + "time:" + the time +
  // ";" + text, "id": "", "type": type} (non-ASCII escaped), file name and time = the time.
  static SaveRecordItem MakeRecordPackage(int type, const char* prefix, const SystemTime& time,
                                          const std::string& text);
  // Each packs its records into one package and stores it in dtu_send_buffer. Warnings (by end
  // time) and warning operations (unit05, by unitproperty01) are read since their mark: first one
  // minute back, then the first second the last stored package left (now when it took all).
  // User operations are read after lastoperationtime (unit01; missing: "0", empty: six minutes
  // back), which moves to the newest packed record once its package was stored. A package holds
  // the oldest whole seconds before the current one up to kMaxRecordPackageBytes; the next cycle
  // goes on from there. A package the database refuses for its data moves the mark past it with a
  // log line. Result: the store's result when a package was built (false also when refused), else
  // true. Record thread (tests: any one thread).
  bool SaveWarnings();
  bool SaveWarningOperations();
  bool SaveUserOperations();
  // Cycles the record thread has begun (tests).
  int GetRecordCycles() const { return m_recordCycles.load(); }
  bool IsRecordThreadRunning() const { return m_recordThread.Running(); }

 protected:
  // The mark of a since-read: readTime becomes the new mark when the read found nothing or its
  // package was stored.
  struct CRecordMark {
    bool set = false;
    SystemTime time;
  };
  SystemTime RecordMarkTime(CRecordMark& mark, const SystemTime& now) const;
  // Builds, prints and stores one package; true when stored.
  // part: the package's number within the cycle; from 2 on the file name carries it ("_2", ...),
  // so that it does not replace the first.
  bool StoreRecordPackage(int type, const char* prefix, const wchar_t* label, const SystemTime& now,
                          const std::string& text, int part = 1);

 public:
  // A package's whole content stays below this: dtu_send_buffer.content is a TEXT column (65,535
  // bytes).
  static constexpr std::size_t kMaxRecordPackageBytes = 60000;
  // One record of a package: the second it is read by ("YYYY-MM-DD HH:MM:SS") and its text.
  struct CRecordPiece {
    std::string second;
    std::string text;
  };
  // The records of one package: the oldest seconds before `before`, whole, as many as fit budget
  // bytes of escaped text. A first second that alone is larger goes in part (skipped counts the
  // rest). first/last: the seconds packed; next: the first second left for a later package.
  struct CRecordChoice {
    std::vector<bool> packed;
    std::size_t count = 0;
    std::size_t skipped = 0;
    std::string first, last, next, skippedSecond;
  };
  static CRecordChoice ChooseRecordPackage(const std::vector<CRecordPiece>& pieces, const std::string& before,
                                           std::size_t budget);

 protected:
  enum class RecordStore { kNothing, kStored, kRefused, kFailed };
  // Chooses, packs (text), prints and stores one package of pieces; the rest of a second larger
  // than one package follows in further packages of the same cycle. kRefused: the database refused
  // a package for its data, or a record is larger than a package alone; those records are skipped
  // with a log line. kFailed: a package could not be stored (the marks stay).
  RecordStore SaveRecordPieces(int type, const char* prefix, const wchar_t* label, const SystemTime& now,
                               const std::vector<CRecordPiece>& pieces, std::string& text, CRecordChoice& choice);
  static void MoveRecordMark(CRecordMark& mark, const CRecordChoice& choice, const SystemTime& now);

  std::string m_warningText;
  std::string m_warningOperationText;
  std::string m_userOperationText;
  std::wstring m_lastOperationTime;
  CRecordMark m_warningMark;
  CRecordMark m_warningOperationMark;
  std::atomic<int> m_recordCycles{0};

  // --- database sources (MySQL, SQLite, SQL Server) ---
 public:
  // Groups by (param3, param8) / (param1, param3); points with an empty part are in no group.
  std::vector<std::vector<DataPointEntry>> GroupMysqlPoints(std::vector<DataPointEntry> points);
  std::vector<std::vector<DataPointEntry>> GroupSqlitePoints(std::vector<DataPointEntry> points);
  std::vector<std::vector<DataPointEntry>> GroupSqlServerPoints(std::vector<DataPointEntry> points);
  // False for an empty list; otherwise one engine per group, filed also when its start failed.
  bool InitMysqlEngines(std::vector<DataPointEntry> points);
  bool InitSqliteEngines(std::vector<DataPointEntry> points);
  bool InitSqlServerEngines(std::vector<DataPointEntry> points);
  CSqlServerEngine* FindSqlServerEngine(const std::wstring& server, const std::wstring& database) const;
  CMysqlEngine* FindMysqlEngine(const std::wstring& host, const std::wstring& database) const;
  CSqliteEngine* FindSqliteEngine(const std::wstring& path, const std::wstring& table) const;

 protected:
  void CreateDatabaseEngines();
  void ExitDatabaseEngines();

 private:
  CDTUSender* m_dtuSender = nullptr;  // owned; see SetDTUSender
};
