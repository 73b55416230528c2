#pragma once
// The logic engine's core object: its MySQL settings and connections (real-time, common, the
// redundancy peer's common and the log object), the project-file path and the point table. Built,
// loaded and connected on the runtime's thread; the add-point command and the local-option read come
// from strategy threads.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logicengine/dataaccess/common_db_access.h"
#include "logicengine/dataaccess/connection_settings.h"
#include "logicengine/dataaccess/data_access_owner.h"
#include "logicengine/dataaccess/data_point_manager.h"
#include "logicengine/dataaccess/log_db_access.h"
#include "logicengine/dataaccess/realtime_db_access.h"

namespace qorlogic {

class CZAFTDataAccess;

class DataEngineCore : public IDataAccessOwner {
 public:
  // Settings at their defaults; with a path, ReadDatabaseConfig fills them.
  explicit DataEngineCore(const std::wstring& projectFile);
  // Stops and waits for the reconnect thread, then deletes the point table and the access objects.
  ~DataEngineCore() override;
  DataEngineCore(const DataEngineCore&) = delete;
  DataEngineCore& operator=(const DataEngineCore&) = delete;

  // project_config of the project file, then section "core" of qorcore.ini.
  ProjectDBConfig ReadDatabaseConfig();
  // Section "core" of qorcore.ini beside the program onto config. Always true.
  bool ReadCoreIni(ProjectDBConfig& config);
  // The runtime's connection record from project_config; databaseName replaces the database when a
  // row was read. The ini file is not read.
  void ReadProjectConfig(DBConnectionSettings& settings, const std::wstring& databaseName);
  // Loads the point table on the first call; in simulation mode (site mode 0) every point is
  // served as a virtual point. False when the load failed.
  bool InitPointManager();
  // Creates the four access objects. Always true.
  bool CreateSessions();
  // Connects real-time, common, the redundancy peer (only for a redundancy host of 7 characters or
  // more; a failure there starts the reconnect thread and does not stop the sequence), log and the
  // process-wide common object, one attempt each. False at the first other failure.
  bool ConnectDatabases();
  // The redundancy reconnect: every 5 s until connected or stopped; each attempt gives up after
  // 5 s and the pause after it ends on the stop flag, so a stop waits for it 5 s at most. Returns 0.
  static unsigned ThreadFuncReconnectRedundancyDB(DataEngineCore* core);
  // Adds a virtual point to the project file and reloads the point table. False when the name is
  // in the table already or the row could not be written. Serialised by its own lock.
  bool AddPointCommand(const std::wstring& name, const std::wstring& description) override;
  // The content of the last local_config row of that name with a content; empty when none.
  std::wstring ReadLocalConfig(const std::wstring& name) override;
  // Empties the point table, prints the exit and removes the engine's online-user row. True.
  bool ExitEngine();

  // Milliseconds between redundancy reconnect attempts (5000; tests shorten it).
  static void SetReconnectPeriodMsForTesting(int ms);

  // ---- state the runtime reads and sets
  std::unique_ptr<CDataPointManager> m_pointManager;
  std::unique_ptr<Zaftdatalink::CRealTimeDBAccess> m_realTimeAccess;
  std::unique_ptr<Zaftdatalink::CCommonDBAccess> m_commonAccess;
  std::unique_ptr<Zaftdatalink::CCommonDBAccess> m_redundancyAccess;
  std::unique_ptr<Zaftdatalink::CLogDBAccess> m_logAccess;
  CZAFTDataAccess* m_dataAccess = nullptr;  // lent by the runtime, never freed here
  std::thread m_runtimeThread;              // kept for the runtime, which joins it at unload
  std::wstring m_projectFile;
  ProjectDBConfig m_settings;
  int m_siteMode = 0;  // 1 site mode, 0 simulation mode
  std::atomic<uint8_t> m_stop{0};
  std::atomic<uint8_t> m_reconnectFinished{0};
  std::atomic<uint8_t> m_connected{0};

  // Whether the reconnect thread was started.
  bool ReconnectThreadStarted() const { return m_reconnectThread.joinable(); }

 private:
  // Loads, parses and, in simulation mode, makes every point virtual: the first load and every
  // reload alike.
  bool LoadPointTable();
  std::string ProjectFileUtf8() const;
  void StopReconnectThread();

  std::thread m_reconnectThread;
  std::mutex m_stopLock;
  std::condition_variable m_stopSignal;
  std::mutex m_addPointLock;
};

}  // namespace qorlogic
