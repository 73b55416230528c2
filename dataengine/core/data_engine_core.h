#pragma once
// The core object of the data engine: owns the point table, the four MySQL access objects and the
// data-link manager; reads the connection settings from the project file and qorcore.ini; keeps
// the redundancy database reconnecting in a thread of its own; runs the warning-scan thread; hands
// the message-queue publisher to the data-access facade's access objects; offers the schema
// operations of the start-up check.
//
// Lifecycle (start-up thread): construct (settings read) -> schema check -> Init (objects
// created, nothing connected) -> ConnectDatabases -> InitEngine (manager and warning scan
// running) -> optionally StartMessageQueue -> StopThreads -> ExitEngine -> delete. The destructor
// also ends both threads before it frees anything they use.
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "common/db/core_db_settings.h"
#include "common/db/db_records.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "platform/time/system_time.h"

class CDataPointManager;
class CDatabaseSeesion;
class CZAFTDataAccess;
class CZAFTDataLinkManager;

namespace Zaftdatalink {
class CRealTimeDBAccess;
class CCommonDBAccess;
class CLogDBAccess;
}  // namespace Zaftdatalink

// The manager settings that the start-up code reads from unit01 and passes through unchanged, in
// the order of the manager's constructor after its first three arguments.
struct CoreManagerSettings {
  bool dtuEnabled = false;
  bool dtuChecked = false;
  bool dtuEnabledAgain = false;
  int dtuMinType = 0;
  int dtuComPort = 0;
  bool modbusReadOneByOne = false;
  int modbusReadIntervalMs = 0;
  bool dtuDisableSendAll = false;
  bool tcpSenderEnabled = false;
  std::wstring tcpSenderName;
  std::wstring tcpSenderIP;
  int tcpSenderPort = 0;
  int sendAll = 0;
  bool recordThread = false;  // DTUType is not 0
  // Step of the point value buffer and BOOL change writes of the 5-second history writer; tests
  // shorten it.
  int pointBufferStepSeconds = 45;
};

// The start-up code's redundancy record: created once when a redundancy peer is configured and
// kept by the start-up code, which ends the thread and frees the record when it stops.
struct CoreRedundancyRecord {
  platform::sync::Event stopEvent{platform::sync::Event::Mode::kManualReset, false};
  platform::sync::StoppableThread thread;  // the start-up code's redundancy check
  int periodMs = 1000;
  int count = 60;
  std::wstring databaseHost;
  std::wstring peerAddress;
};

class DataEngineCore {
 public:
  // Defaults for everything; with a non-empty project-file path the settings are read from the
  // project file and qorcore.ini (ReadDatabaseConfig).
  explicit DataEngineCore(const std::wstring& projectFilePath);
  // Ends both threads (exit flag set, waited for), then deletes the manager, the point table and
  // the access objects. Call ExitEngine first for the orderly stop of the manager.
  ~DataEngineCore();
  DataEngineCore(const DataEngineCore&) = delete;
  DataEngineCore& operator=(const DataEngineCore&) = delete;

  // Creates the point table (path set, not loaded), the four access objects (unconnected) and the
  // manager: the redundancy variant when the redundancy settings' flag is set (its master flag
  // taken from the active-node flag), else the plain one, and this node is marked active. Lends
  // the common access to the debug log and the manager. Always true; a second call keeps what the
  // first created.
  bool Init(const CoreManagerSettings& managerSettings);
  // Connects the real-time, common, (redundancy,) log and the process-wide common access. False
  // (with a console line) when one of them fails, except the redundancy peer, which is retried by
  // a thread of its own every 5 s.
  bool ConnectDatabases();
  // The manager's Init, then empties realtimedata_output and starts the warning-scan thread.
  // False when the manager is missing or its Init fails.
  bool InitEngine();
  // The orderly stop: empties the point table and realtimedata_output, stops the manager, removes
  // the engine's online-user row. Does nothing without a point table. Always true.
  bool ExitEngine();
  // Starts the manager's message-queue objects and hands its publisher to the data-access
  // facade's access objects (SetFacadeAccessObjects). Nothing without a manager.
  void StartMessageQueue();

  // The settings from the project file and qorcore.ini, as the constructor reads them.
  CoreDBSettings ReadDatabaseConfig();
  // Fills the start-up code's connection settings from project_config; true when it had a row.
  bool ReadProjectConfig(DBConnectionSettings& target);
  // Fills the manager's equipment-option table from local_config "option_equipment_enable".
  void ReadEquipmentOption();

  // Schema operations with the host and port of the settings (see CSchemaManager).
  double ReadZaftInfo(const std::wstring& name);
  bool IsDatabaseExist(const std::wstring& name);
  bool CreateDatabase(const std::wstring& name);
  bool UpgradeDatabaseTo23(const std::wstring& name);
  bool UpgradeDatabaseTo24(const std::wstring& name);
  bool UpdateDatabaseSchema(const std::wstring& name);

  // Stores both texts in the redundancy record (when one is set), copies them into the process's
  // redundancy settings and marks this node active. Always true.
  bool SetRedundancyTexts(const std::wstring& databaseHost, const std::wstring& peerAddress);
  // The start-up code's record (borrowed; it must outlive this object or be withdrawn with null).
  void SetRedundancyRecord(CoreRedundancyRecord* record) { m_redundancyRecord = record; }

  // ---- threads
  // Sets the exit flag and wakes both threads; returns at once.
  void SetExitFlag();
  // SetExitFlag, then waits until both threads have ended.
  void StopThreads();
  bool GetExitFlag() const { return m_exit.load(); }
  // Set by a thread of this object when it leaves its loop.
  bool IsThreadFinished() const { return m_threadFinished.load(); }
  bool IsReconnectThreadRunning() const { return m_reconnectThread.Running(); }
  bool IsWarningScanThreadRunning() const { return m_warningScanThread.Running(); }
  // How many reconnect threads ConnectDatabases has started over the object's life.
  int GetReconnectThreadStarts() const { return m_reconnectThreadStarts; }

  // ---- state set by the start-up code
  void SetSiteMode(int siteMode) { m_siteMode = siteMode; }
  int GetSiteMode() const { return m_siteMode; }
  void SetWarningScanEnabled(bool enabled) { m_warningScanEnabled.store(enabled); }
  bool IsWarningScanEnabled() const { return m_warningScanEnabled.load(); }
  // Before Init or ConnectDatabases; not while the reconnect thread runs.
  void SetRedundancyHost(const std::string& host) { m_settings.redundancyHost = host; }
  // The database host the start-up settled (project file or core/server of qorcore.ini); before
  // the schema check and ConnectDatabases.
  void SetHost(const std::string& host) { m_settings.host = host; }
  // The user name under which the start-up code entered the engine's online-user row (default:
  // the installation's administrator user).
  void SetOnlineUserName(const std::wstring& name) { m_onlineUserName = name; }
  // The data-access facade's real-time and common access objects (borrowed), which get the
  // publisher in StartMessageQueue and lose it again in ExitEngine and the destructor. Either may
  // be null; they must outlive this object or be withdrawn (null) before they go.
  void SetFacadeAccessObjects(CDatabaseSeesion* realTime, CDatabaseSeesion* common) {
    m_facadeRealTime = realTime;
    m_facadeCommon = common;
  }

  const CoreDBSettings& GetSettings() const { return m_settings; }
  const std::wstring& GetProjectFilePath() const { return m_projectFilePath; }
  CDataPointManager* GetPointManager() const { return m_pointManager.get(); }
  CZAFTDataLinkManager* GetDataLinkManager() const { return m_manager.get(); }
  Zaftdatalink::CRealTimeDBAccess* GetRealTimeDBAccess() const { return m_realTimeAccess.get(); }
  Zaftdatalink::CCommonDBAccess* GetCommonDBAccess() const { return m_commonAccess.get(); }
  Zaftdatalink::CRealTimeDBAccess* GetRedundancyDBAccess() const { return m_redundancyAccess.get(); }
  Zaftdatalink::CLogDBAccess* GetLogDBAccess() const { return m_logAccess.get(); }

  // Tests: the wait of the reconnect thread between attempts (5000 ms) and the warning scan's
  // pass period (10000 ms).
  void SetThreadPeriodsForTesting(int reconnectMs, int warningScanMs) {
    m_reconnectPeriodMs = reconnectMs;
    m_warningScanPeriodMs = warningScanMs;
  }

 private:
  struct ManagerDeleter {
    void operator()(CZAFTDataLinkManager* manager) const;
  };

  void ThreadFuncReconnectRedundancyDB();
  void ThreadFuncScanWarning();
  // Connects an access object with the settings, to host.
  bool ConnectSession(CDatabaseSeesion& session, const std::string& host);
  // Takes the manager's publisher back from the facade's access objects.
  void WithdrawPublisher();
  // The first two node flags of the upper-machine link set, the third cleared.
  static void MarkActiveNode();

  std::unique_ptr<CDataPointManager> m_pointManager;
  std::unique_ptr<Zaftdatalink::CRealTimeDBAccess> m_realTimeAccess;
  std::unique_ptr<Zaftdatalink::CCommonDBAccess> m_commonAccess;
  std::unique_ptr<Zaftdatalink::CRealTimeDBAccess> m_redundancyAccess;
  std::unique_ptr<Zaftdatalink::CLogDBAccess> m_logAccess;
  CDatabaseSeesion* m_facadeRealTime = nullptr;
  CDatabaseSeesion* m_facadeCommon = nullptr;
  std::unique_ptr<CZAFTDataLinkManager, ManagerDeleter> m_manager;
  // Declared after everything the threads use, so that they end first even without StopThreads.
  platform::sync::StoppableThread m_warningScanThread;
  platform::sync::StoppableThread m_reconnectThread;
  int m_reconnectThreadStarts = 0;

  std::wstring m_projectFilePath;
  CoreDBSettings m_settings;
  int m_siteMode = 0;
  std::atomic<bool> m_exit{false};
  std::atomic<bool> m_threadFinished{false};
  std::atomic<bool> m_warningScanEnabled{false};
  // The common access is lent to the debug log until the manager's Exit withdraws it.
  bool m_debugLogHasCommonAccess = false;
  std::wstring m_onlineUserName;
  CoreRedundancyRecord* m_redundancyRecord = nullptr;
  int m_reconnectPeriodMs = 5000;
  int m_warningScanPeriodMs = 10000;

  // --- warning scan ---
 public:
  // The data-access facade (borrowed) through which the warning scan reads definitions and
  // values and raises and closes warnings. Set by the start-up code before InitEngine; while it is
  // null the scan only waits. It must outlive the scan thread or be withdrawn (null) first.
  // Also hands the facade the rows the input cycle writes (after Init; null withdraws that).
  void SetDataAccess(CZAFTDataAccess* dataAccess);
  CZAFTDataAccess* GetDataAccess() const { return m_dataAccess.load(); }
  // Decides a gating expression (UTF-8): "" and "1" are true and "0" false without asking
  // anybody; any other text is posted to the local web service ("tool/evalStringExpression").
  // Returns whether it was evaluated; value is set only then.
  static bool EvalStringExpression(const std::string& expression, bool& value);
  // One pass of the warning scan on the caller's thread, "now" from the process clock. False when
  // core_warning_scan_disabled is "1" (nothing scanned). The active warnings persist between
  // passes. Tests call it on a core whose scan thread does not run.
  bool RunWarningScanPass();

 private:
  enum WarningKind { kWarningHH, kWarningH, kWarningLL, kWarningL, kWarningBool, kWarningKinds };
  // Point name -> time of the latest raise of its active warning, one table per kind.
  using ActiveWarnings = std::map<std::wstring, SystemTime>;

  void ScanLimits(const CWarningConfigEntry& definition, const std::wstring& valueText, const SystemTime& now);
  void ScanBoolean(const CWarningConfigEntry& definition, const std::wstring& valueText, const SystemTime& now);
  // AddWarning through the facade; the active table takes the warning only when that succeeded.
  void RaiseWarning(WarningKind kind, const CWarningConfigEntry& definition, int level, const std::wstring& info,
                    const std::wstring& infoDetail, const std::wstring& unitproperty01,
                    const std::wstring& valueText, const SystemTime& now);
  // Closes an active warning whose latest raise is at least 60 s old; it stays active (and is
  // tried again next pass) when the close statement failed.
  void CloseWarningWhenDue(WarningKind kind, const CWarningConfigEntry& definition, const std::wstring& info,
                           const SystemTime& now);

  std::atomic<CZAFTDataAccess*> m_dataAccess{nullptr};
  std::array<ActiveWarnings, kWarningKinds> m_activeWarnings;
};
