#pragma once
// The engine object of qorSiemenseTCPCore: owns the point table of this process, the four
// database access objects and the data-link manager; loads the process's points, starts the
// manager and the warning scan (every 2 s), and stops them.
//
// The warning scan checks the values of the data-access facade's cache, which nothing in this
// program fills: it reads warning_config and raises nothing (qorcore's scan already checks these
// values in realtimedata_input). Tests fill the cache through its hook.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/db/core_db_settings.h"
#include "common/db/db_records.h"
#include "platform/sync/thread.h"

class CDatabaseSeesion;

namespace s7engine {

class CCommonDBAccess;
class CDataPointManager;
class CLogDBAccess;
class CRealTimeDBAccess;
class CZAFTDataAccess;
class CZAFTDataLinkManager;
class GatewayCoreWrapper;

class DataEngineCore {
 public:
  static constexpr int kWarningScanPeriodMs = 2000;

  // With a path, the connection settings come from the project file and qorcore.ini.
  explicit DataEngineCore(const std::wstring& projectFilePath);
  // Ends the warning scan, then deletes the manager, the point table and the access objects.
  ~DataEngineCore();
  DataEngineCore(const DataEngineCore&) = delete;
  DataEngineCore& operator=(const DataEngineCore&) = delete;

  // Creates the point table, the four access objects (unconnected) and the manager. Always true;
  // a second call keeps what the first created.
  bool Init();
  // Connects the real-time, common, (redundancy,) and log objects; false with a console line.
  bool ConnectDatabases();
  // Loads the points of this process (names in skip left out); conflict lines are printed and
  // logged through the owner.
  bool InitPointList(const std::vector<std::wstring>& skip, int processNumber);
  // The manager's Init, then the warning scan thread.
  bool InitEngine();
  // Empties the point table, stops the manager, removes the engine's online-user row. The S7
  // output table is left for the other copies. Always true.
  bool ExitEngine();
  // Sets the exit flag and waits for the warning scan to end.
  void StopThreads();

  static void ThreadFuncScanWarning(DataEngineCore* engine);
  // One pass of the scan on the calling thread (no sleep).
  void ScanWarningsOnce();

  void SetOwner(GatewayCoreWrapper* owner) { m_owner = owner; }
  void SetDataAccess(CZAFTDataAccess* access) { m_dataAccess.store(access); }
  void SetHost(const std::string& host) { m_settings.host = host; }
  void SetExitFlag(bool on) { m_exit.store(on); }
  bool GetExitFlag() const { return m_exit.load(); }
  void SetWarningScanEnabled(bool on) { m_warningScanEnabled.store(on); }
  bool IsWarningScanEnabled() const { return m_warningScanEnabled.load(); }
  bool IsWarningThreadEnded() const { return m_warningThreadEnded.load(); }
  void SetReconnectPauseMs(int ms) { m_reconnectPauseMs = ms; }
  // The program's stop; the manager's S7 link ends its start-up and threads on it.
  void SetStopCheck(std::function<bool()> stopRequested) { m_stopCheck = std::move(stopRequested); }

  const CoreDBSettings& GetSettings() const { return m_settings; }
  const std::wstring& GetProjectFilePath() const { return m_projectFilePath; }
  CDataPointManager* GetPointManager() const { return m_points.get(); }
  CZAFTDataLinkManager* GetDataLinkManager() const { return m_manager.get(); }
  CRealTimeDBAccess* GetRealTimeDBAccess() const { return m_realTime.get(); }
  CCommonDBAccess* GetCommonDBAccess() const { return m_common.get(); }
  CLogDBAccess* GetLogDBAccess() const { return m_log.get(); }

 private:
  bool Connect(CDatabaseSeesion& session, const std::string& host);
  void CheckLimits(const CWarningConfigEntry& row, const std::wstring& value);
  void CheckBoolean(const CWarningConfigEntry& row, const std::wstring& value);
  void Raise(const CWarningConfigEntry& row, int level, const std::wstring& info, const std::wstring& detail,
             const std::wstring& limitText, const std::wstring& value);

  std::unique_ptr<CDataPointManager> m_points;
  std::unique_ptr<CRealTimeDBAccess> m_realTime;
  std::unique_ptr<CCommonDBAccess> m_common;
  std::unique_ptr<CRealTimeDBAccess> m_redundancy;
  std::unique_ptr<CLogDBAccess> m_log;
  std::atomic<CZAFTDataAccess*> m_dataAccess{nullptr};
  std::unique_ptr<CZAFTDataLinkManager> m_manager;
  std::wstring m_projectFilePath;
  CoreDBSettings m_settings;
  GatewayCoreWrapper* m_owner = nullptr;
  std::atomic<bool> m_exit{false};
  std::atomic<bool> m_warningThreadEnded{false};
  std::atomic<bool> m_warningScanEnabled{false};
  bool m_debugLogHasCommonAccess = false;
  int m_reconnectPauseMs = 15000;
  std::function<bool()> m_stopCheck;
  // Declared last: it ends before anything it uses goes.
  platform::sync::StoppableThread m_warningThread;
};

}  // namespace s7engine
