#pragma once
// The application object of qorcore: start-up (crash handler, single instance, project file, engine
// initialisation retried until it succeeds), the main loop with its value cycle and timed tasks
// (30 s signal checks, 10 s virtual-point commands, hourly housekeeping), engine restarts inside
// the process, and the wrapper's own log buffer and watch log.
//
// Threads: everything here runs on the thread that calls Run (the main thread). Other threads only
// set the stop request (console signals), which the main loop polls; the stop itself, which frees
// the engine, always runs on the main thread between cycles, so no cycle ever sees a freed core.
//
// Periods: the loop interval comes from qorcore.ini core/interval; the 30 s, 10 s and hourly timers
// are measured on the process clock (platform/time/clock.h), and the periods themselves, the 30 s
// start-up retry and the 10 s pause of a second instance can be shortened for tests through the
// section [testperiods] of qorcore.ini (see Timing) or SetTimingForTesting.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dataengine/core/data_engine_core.h"
#include "platform/files/files.h"
#include "platform/signals/signals.h"
#include "platform/time/ole_date_time.h"
#include "platform/time/system_time.h"

class CCoreFileTransfer;
class CFacadeTransferOwner;
class CZAFTDataAccess;
class CZAFTDataLinkManager;

class GatewayCoreWrapper {
 public:
  // Periods in milliseconds. Read from qorcore.ini section [testperiods], keys initretryms,
  // signalcheckms, vpointcheckms, housekeepingms, instancepausems, mysqladminwaitms,
  // pointbufferms; a missing key or a value of 0 or less keeps the default. Never written back.
  struct Timing {
    int initRetryMs = 30000;        // wait before a failed initialisation is tried again
    int signalCheckMs = 30000;      // server time, log switches, reset/file/upload/mode checks
    int vpointCheckMs = 10000;      // virtual-point add/remove requests
    int housekeepingMs = 3600000;   // warning archive, history repair, logic record clean-up
    int instancePauseMs = 10000;    // pause before a second instance gives up
    int mysqladminWaitMs = 5000;    // longest wait for the root-password command of the database check
    int pointBufferMs = 45000;      // history writer's step of point_value_buffer and the BOOL changes
  };
  static Timing ReadTiming(const std::string& iniPath);

  // Consecutive failed input-table updates that end the main loop.
  static constexpr int kMaxInputFailures = 10;

  GatewayCoreWrapper();
  // Stops whatever still runs (engine, transfers, facade) without printing.
  ~GatewayCoreWrapper();
  GatewayCoreWrapper(const GatewayCoreWrapper&) = delete;
  GatewayCoreWrapper& operator=(const GatewayCoreWrapper&) = delete;

  // Start-up and main loop. Returns true when the loop ended (stop request, ten failed input
  // updates, or the test cycle limit), false when a second instance was refused or the start-up
  // retries were ended by a stop request. After a stop request the close-event stop has run before
  // it returns. The caller exits with ExitStatus().
  bool Run(bool messageQueueMode);
  // Process exit status after Run: 0 for an orderly stop (stop request, test cycle limit),
  // kExitFailure when the program gives up (ten failed input updates, a second instance).
  static constexpr int kExitFailure = 1;
  int ExitStatus() const { return m_exitStatus; }
  // One main-loop cycle: the loop-interval pause (ended early by a stop request), the value cycle
  // and the timed tasks that are due. Run calls it while the exit flag is clear.
  void RunCycle();
  // One value cycle; false when the site-mode input update failed.
  bool UpdateInputOutput();

  // ---- start-up
  // Brings the engine up on the project file; false when any step failed (what was created stays
  // for StopEngine).
  bool Init(std::wstring projectFilePath);
  // Init, and after a failure StopEngine, two console lines, the retry pause and Init again, until
  // it succeeds (true) or a stop is requested (false).
  bool InitWithRetry(const std::wstring& projectFilePath);
  // Creates the download listener and the upload object, or hands the current facade to them.
  bool StartDownloadMonitoring();
  // The database check of the first start: exists, built when allowed, upgraded, updated.
  bool CheckMySQLDatabase(std::wstring host, std::wstring databaseName);
  // The project file beside the program: qordb.4db (possibly built from the demonstration file) or
  // qordb.s3db; empty when there is none.
  std::wstring PrepareDBFile4db();
  std::wstring PrepareDBFileS3db();

  // ---- restart signals (every signal-check period) and engine stops
  bool CheckResetSignal();
  bool CheckDBFileChanged();
  bool CheckUploadRequest();
  bool CheckSiteMode();
  // Stop with console lines (restarts); StopEngine is the silent one (failed start-up attempts).
  bool ExitEngine();
  bool StopEngine();
  // What a console close event does, on the calling (main) thread: exit flag, redundancy stop
  // event, the engine's orderly stop, log buffer emptied; then the transfers and the facade end.
  void CloseEventStop();

  // ---- timed tasks of the main loop; now is the cycle's date-time.
  void CheckVPointCommands(const platform::time::OleDateTime& now);
  void RunHousekeeping(const platform::time::OleDateTime& now);

  // ---- log buffer and watch log
  // Prints text; with save, buffers it with the local time and writes the buffer to the day's
  // log/core_err_Y_MM_DD.log.
  void PrintLog(const std::wstring& text, bool save);
  void SaveLogToFile();
  // Sets the facade's log switch from unit01 SaveLogTable; false without a facade.
  bool SaveLogTable();
  // Appends "<local time> <text>\n" to qorwatch.log beside the program.
  bool AppendWatchLog(const std::wstring& text);

  // ---- stop request and exit flag
  // The stop request the main loop polls (borrowed; it must outlive the wrapper). Without one the
  // wrapper uses a request of its own (StopRequest()).
  void SetStopRequest(platform::signals::CStopRequest* request);
  platform::signals::CStopRequest& StopRequest() { return *m_stopRequest; }
  bool GetExitFlag() const { return m_exit.load(); }

  // ---- state
  DataEngineCore* GetCore() const { return m_core.get(); }
  CZAFTDataAccess* GetDataAccess() const { return m_dataAccess.get(); }
  CCoreFileTransfer* GetDownloadTransfer() const { return m_downloadTransfer.get(); }
  CCoreFileTransfer* GetUploadTransfer() const { return m_uploadTransfer.get(); }
  CoreRedundancyRecord* GetRedundancyRecord() const { return m_redundancy.get(); }
  const std::wstring& GetProjectFilePath() const { return m_projectFilePath; }
  int GetProjectFileKind() const { return m_projectFileKind; }
  int GetLoopIntervalMs() const { return m_loopIntervalMs; }
  int GetSetValueDelay() const { return m_setValueDelay; }
  int GetLogicRecordReserveHours() const { return m_logicRecordReserveHours; }
  bool IsFirstStart() const { return m_firstStart; }
  int GetInputFailures() const { return m_inputFailures; }
  const Timing& GetTiming() const { return m_timing; }

  // ---- tests
  // Run's loop ends after that many cycles (0: no limit).
  void SetCycleLimitForTesting(int cycles) { m_cycleLimit = cycles; }
  // Replaces the periods read from qorcore.ini (kept across Init).
  void SetTimingForTesting(const Timing& timing);
  // Ports of the transfer objects (0 lets the system choose) and the peer port of an upload.
  void SetTransferPortsForTesting(int downloadPort, int uploadPort, int uploadDestinationPort);
  // Receives every console text the wrapper prints, after it was printed.
  void SetConsoleObserverForTesting(std::function<void(const std::wstring&)> observer);
  // Marks the next signal check, virtual-point check or housekeeping as due.
  void ExpireTimersForTesting();

 private:
  // Console output of the wrapper (and the observer).
  void Print(const std::wstring& text);
  // Waits up to ms, ending early on a stop request (which sets the exit flag). False when stopped.
  bool PauseUnlessStopped(int64_t ms);
  bool StopRequested();
  // Periods from the ini file unless a test fixed them.
  void LoadTiming();
  // Whether at least periodMs have passed from last to now, counted the way elapsed whole seconds
  // are counted (half a second rounds up) for periods of whole seconds.
  static bool Due(const platform::time::OleDateTime& last, const platform::time::OleDateTime& now,
                  int64_t periodMs);

  // Init's pieces.
  bool ReadIniSettings(DBConnectionSettings& connection);
  bool ConnectDataAccess(const DBConnectionSettings& connection);
  void WriteStartKeys();
  void SetUpRedundancy();
  void UpdateActiveAddress();
  void ReadSiteMode();
  CoreManagerSettings ReadManagerSettings();
  bool LoadPoints();
  // Step after every successful Init (start and restarts): message queue in message-queue mode.
  void AfterInit();
  // Run's unit01 records after the first successful Init.
  void WriteRestartRecords();
  // The re-initialisation of a restart (retried like the first start).
  void Reinitialise();

  // Stop pieces shared by ExitEngine, StopEngine and CloseEventStop.
  void DestroyCore();
  void FreeTransfers();
  void DestroyDataAccess();
  void FreeRedundancy();

  // Sets the root password with mysqladmin when core/dbsetrootpassword is "1".
  void RunRootPasswordCommand();

  // qorcore.ini access (written owner-only: the file holds secrets).
  std::wstring IniValue(const wchar_t* section, const wchar_t* key) const;
  bool WriteIni(const wchar_t* section, const wchar_t* key, const std::wstring& value) const;
  std::string IniPath() const;

  CZAFTDataLinkManager* Manager() const;

  std::unique_ptr<DataEngineCore> m_core;
  std::unique_ptr<CZAFTDataAccess> m_dataAccess;
  std::unique_ptr<CoreRedundancyRecord> m_redundancy;
  // The transfers report through the owner, which forwards to the current facade.
  std::unique_ptr<CFacadeTransferOwner> m_transferOwner;
  std::unique_ptr<CCoreFileTransfer> m_downloadTransfer;
  std::unique_ptr<CCoreFileTransfer> m_uploadTransfer;

  bool m_firstStart = true;
  std::atomic<bool> m_exit{false};
  bool m_firstCycle = true;
  std::vector<SystemTime> m_logTimes;
  std::vector<std::wstring> m_logTexts;
  std::wstring m_projectFilePath;
  int m_projectFileKind = 0;
  std::wstring m_iniPath;
  std::wstring m_watchLogPath;
  SystemTime m_cycleTime;
  platform::time::OleDateTime m_setValueReference;
  platform::time::OleDateTime m_signalTimer;
  platform::time::OleDateTime m_housekeepingTimer;
  platform::time::OleDateTime m_vpointTimer;
  int m_setValueDelay = 30;
  int m_inputFailures = 0;
  int m_exitStatus = 0;
  int m_loopIntervalMs = 500;
  bool m_messageQueueMode = false;
  int m_logicRecordReserveHours = 4;
  std::wstring m_startTimeText;
  // The database password of the connection settings (a secret: never printed or logged).
  std::string m_databasePassword;

  Timing m_timing;
  bool m_timingFixed = false;
  platform::signals::CStopRequest m_ownStopRequest;
  platform::signals::CStopRequest* m_stopRequest = &m_ownStopRequest;
  bool m_stopHandled = false;
  platform::files::InstanceLock m_instanceLock;
  int m_cycleLimit = 0;
  int m_cycles = 0;
  int m_downloadPort;
  int m_uploadPort;
  int m_uploadDestinationPort;
  std::function<void(const std::wstring&)> m_consoleObserver;
};
