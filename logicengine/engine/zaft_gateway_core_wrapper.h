#pragma once
// The one engine object of a qorlogic process: it owns the engine core, the logic-side data access
// and the strategy store with its logic threads, keeps the project file, the start time and the
// thread-name prefixes of the process, and keeps the run log through which every message passes.
// It runs the start-up, the supervision loop (10 s), the reset check and the change events of
// unit02, and describes the system strategies of qorpysite/syslogic in sys_logic.
//
// Threads: everything here runs on the thread that calls Run (the main thread). A console event
// only records a stop in the stop request; the loop's pause wakes on it and the main thread then
// sets the exit flag and unloads, so no other thread ever frees the core, the data access or the
// store while a loop pass uses them.
//
// Periods: the loop, the housekeeping and the quit pauses can be shortened for tests through the
// section [testperiods] of qorlogic.ini (see Timing); nothing is written back.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logicengine/dataaccess/connection_settings.h"
#include "logicengine/dataaccess/data_access_owner.h"
#include "platform/files/files.h"
#include "platform/signals/signals.h"
#include "platform/time/system_time.h"

namespace qorlogic {

class CDLLObject;
class CLogicManager;
class CZAFTDataAccess;
class DataEngineCore;
namespace Zaftdatalink {
class CCommonDBAccess;
}

// The logic engine's version: banner and unit01 keys.
inline constexpr wchar_t kLogicEngineVersion[] = L"2.10.4";
// The file name of the main process.
inline constexpr wchar_t kMainProcessFileName[] = L"qorlogic.exe";

class CZaftGatewayCoreWrapper : public IDataAccessOwner {
 public:
  // Periods in milliseconds. Read from qorlogic.ini section [testperiods], keys loopms,
  // housekeepingms, instancepausems, initfailpausems, brokerpausems, stopwaitms; a missing key or a
  // value of 0 or less keeps the default.
  struct Timing {
    int loopMs = 10000;           // pause of one supervision pass
    int housekeepingMs = 60000;   // core_status and the log-level re-read
    int instancePauseMs = 10000;  // pause before a second instance quits
    int initFailPauseMs = 30000;  // pause before a failed start quits
    int brokerPauseMs = 10000;    // the broker waits of the start-up check
    int stopWaitMs = 10000;       // how long an unload waits for the logic threads to end
  };
  static Timing ReadTiming(const std::string& iniPath);

  // How often a strategy that stays busy is named by the change events.
  static constexpr int64_t kBusyLogIntervalMs = 600000;
  // Lines buffered by the run log before they are written.
  static constexpr size_t kRunLogBatch = 100;
  // system_bad_logic_info is cut to its last kReportKeep units when it grows beyond kReportLimit.
  static constexpr size_t kReportLimit = 20000;
  static constexpr size_t kReportKeep = 15000;

  // Empty members, start time now, the prefixes of this process.
  explicit CZaftGatewayCoreWrapper(std::vector<std::wstring> prefixes);
  // Frees what still exists without messages.
  ~CZaftGatewayCoreWrapper() override;
  CZaftGatewayCoreWrapper(const CZaftGatewayCoreWrapper&) = delete;
  CZaftGatewayCoreWrapper& operator=(const CZaftGatewayCoreWrapper&) = delete;

  // ---- start-up and supervision
  // Start sequence and supervision loop until a stop request (or the test pass limit). Returns the
  // process exit status: 0 (second instance and failed start after their pauses too), or
  // kExitStrategyHung when the final unload had to give up a logic thread stuck in a strategy call
  // (the process must then end without running static destructors: the thread may still run).
  int Run(bool messageQueueMode);
  static constexpr int kExitStrategyHung = 2;
  // One supervision pass after the pause: housekeeping, reset check (no prefixes), the watch of
  // strategy calls, change events.
  void RunPass();
  // Names every strategy call that has not returned for longer than the stop wait (an ERROR line
  // and an entry of system_bad_logic_info, once per call) and names it again once it returned.
  void WatchStrategyCalls();
  // The housekeeping when due (core_status, and in minutes divisible by 5 the log-level re-read),
  // judged on the process clock.
  enum class Housekeeping { kNotDue, kDone, kDoneWithLogLevel };
  Housekeeping RunHousekeeping();
  // A start time as the unit01 start keys hold it: "%4d-%02d-%02d %02d:%02d:%02d".
  static std::wstring StartText(const SystemTime& time);
  // The next logicrestartcount from the stored text (empty counts as 0; 1000000000 becomes 0).
  static std::wstring NextRestartCount(const std::wstring& stored);
  // unit01 logic_log_level: "-1" turns strategy logs off ("Logic Log Disabled!!!"), else on.
  void ReadLogLevel();

  // ---- initialisation
  bool Init(std::wstring projectFile);
  // The project file in the program folder (name matched without regard to case; a .4db file is
  // renamed to its exact name); empty when there is none. Both create Temp/ and DBFileVersion/.
  std::wstring PrepareDbFile4db();
  std::wstring PrepareDbFileS3db();
  // Section core of qorcore.ini onto the settings: defaultdb (empty or "0": zaftdata, written back
  // owner-only), dbpassword (empty: the installation's password of the user), server, lang. True.
  bool ReadCoreIni(DBConnectionSettings& settings);
  // True for simulation mode: qorcore.ini and unit01 sitemode both "0" (unit01 created "1").
  bool ReadSiteMode();
  bool ReadLogic();
  bool StartLogicThreads();
  void ReportLastRunErrors();

  // ---- reset and change events
  bool CheckReset();
  void ProcessEvents();

  // ---- system strategies
  bool UpdateSystemLogicList();
  bool RegisterSystemLogic(const std::wstring& path);

  // ---- run log and ends
  // Prints the text and files it in the run log; unbuffered (or the 100th buffered line) writes.
  void PrintLog(std::wstring text, bool buffered = false);
  // Writes the buffered lines to log/<base name>_err_Y_MM_DD.log; the number of lines.
  int WriteErrorLog();
  // Appends "time text" to log/qorlogic_err_<date of the last Init>.log; false before Init or
  // when the file cannot be written.
  bool AppendRunLog(const std::wstring& text);
  // Stops the logic threads (all together, each given up after the stop wait with "strategy <name>
  // did not stop" in the run log and in the fault file for the next start's report), then frees
  // store, core and data access, with progress messages. What a given-up thread may still use (its
  // strategies, the data access) is kept for the rest of the process. False when a thread was
  // given up.
  bool Unload();
  // The same without messages and without stopping threads (after a failed start).
  void Release();
  // Sets the exit flag; the caller (the main thread) unloads. True.
  bool Shutdown();

  // ---- the data access's owner
  std::wstring ReadLocalConfig(const std::wstring& name) override;
  bool AddPointCommand(const std::wstring& name, const std::wstring& description) override;

  // ---- state
  // The stop request the loop waits on (borrowed, must outlive the object); own one by default.
  void SetStopRequest(platform::signals::CStopRequest* request) { m_stopRequest = request; }
  bool GetExitFlag() const { return m_exit; }
  // Whether some unload gave up a logic thread (stuck in a strategy call).
  bool HasAbandonedThreads() const { return m_abandonedThreads; }
  // log/<base name>_strategy_fault.log: one line "name<TAB>library<TAB>what" (UTF-8) per strategy
  // that hung a stop or ended the process with a fatal signal, taken by the next start.
  std::wstring StrategyFaultPath() const;
  // log/<base name>_strategy_blocked.txt: one line "name<TAB>fingerprint<TAB>what" (UTF-8) per
  // strategy that ended the process; it is not run while its library and parameters stay the same.
  // Removing its line (or the file) lets the next start or reset run it again.
  std::wstring StrategyBlockPath() const;
  // Appends the text to unit01 system_bad_logic_info (cut to its tail as the last-run report is).
  void AppendBadLogicInfo(const std::wstring& text);
  // Reads and removes the fault file; its lines as "ERROR in Logic: <name>, Info:<what> (library
  // <path>)".
  std::vector<std::wstring> TakeStrategyFaults();
  DataEngineCore* GetCore() const { return m_core.get(); }
  CZAFTDataAccess* GetDataAccess() const { return m_dataAccess.get(); }
  CLogicManager* GetLogicManager() const { return m_logicManager.get(); }
  const std::wstring& GetProjectFile() const { return m_projectFile; }
  const std::wstring& GetRunLogPath() const { return m_runLogPath; }
  const std::vector<std::wstring>& GetPrefixes() const { return m_prefixes; }
  const std::vector<std::wstring>& GetExcludedPrefixes() const { return m_excludedPrefixes; }
  size_t BufferedLines() const { return m_logLines.size(); }
  std::wstring BaseName() const;
  const std::wstring& ProgramFileName() const { return m_programFileName; }
  bool IsMainProcess() const { return m_programFileName == kMainProcessFileName; }

  // ---- tests
  // The file name the process goes by ("qorlogic.exe", "qorlogic03.exe"); the running program's
  // by default.
  void SetProgramFileNameForTesting(std::wstring name) { m_programFileName = std::move(name); }
  void SetTimingForTesting(const Timing& timing) {
    m_timing = timing;
    m_timingFixed = true;
  }
  // Run's loop ends (as after a stop) after that many passes; 0: no limit.
  void SetPassLimitForTesting(int passes) { m_passLimit = passes; }
  // The instance lock of Run is skipped (several objects in one test process).
  void SkipInstanceLockForTesting() { m_skipInstanceLock = true; }

 private:
  // Waits ms or until a stop request; false when stopped.
  bool Pause(int ms);
  // Stops and deletes the core without messages; true when there was one.
  bool FreeCore();
  bool FreeDataAccess();
  void WriteStartKeys(const std::wstring& startText);
  // The reset check while no data access exists (a reset whose start failed early): the signal is
  // read over a connection of its own with the settings of the last good start.
  bool CheckResetWithoutEngine();
  // Notes the paths the fatal-signal filter writes to (run log folder, base name, fault file).
  void PrepareFaultReport();
  // Takes the strategy locks of the hosts for a change event, waiting 2 s at most for each; false
  // (none held, a log line) when a strategy stays in a call.
  using StrategyLocks = std::vector<std::unique_lock<std::recursive_timed_mutex>>;
  bool LockStrategies(const std::vector<CDLLObject*>& hosts, StrategyLocks& locks, CDLLObject*& busy);
  // One change event: handled (and deleted), kept where it is (the rows after it wait), or passed
  // over because a strategy it touches is in a call (busy: those strategies, not waited for again).
  enum class EventOutcome { kHandled, kStays, kBusy };
  EventOutcome ProcessEvent(const std::array<std::wstring, 15>& event, std::vector<CDLLObject*>& busy);
  // "strategy X is busy, ..." at most once per strategy every kBusyLogIntervalMs while it stays busy.
  void ReportBusy(const std::wstring& name);
  // Marks the strategies named in the block file whose fingerprint is unchanged as blocked; drops
  // the lines of strategies that changed.
  void ApplyStrategyBlocks();
  void DecideRunFlags();
  void RestoreFatalSignalHandler();

  std::unique_ptr<DataEngineCore> m_core;
  std::unique_ptr<CZAFTDataAccess> m_dataAccess;
  std::unique_ptr<CLogicManager> m_logicManager;
  bool m_exit = false;
  std::vector<SystemTime> m_logTimes;
  std::vector<std::wstring> m_logLines;
  std::wstring m_projectFile;
  std::wstring m_runLogPath;
  mutable std::wstring m_baseName;
  SystemTime m_startTime{};
  std::vector<std::wstring> m_prefixes;
  std::vector<std::wstring> m_excludedPrefixes;

  std::wstring m_programFileName;
  SystemTime m_lastHousekeeping{};
  Timing m_timing;
  bool m_timingFixed = false;
  platform::signals::CStopRequest m_ownStopRequest;
  platform::signals::CStopRequest* m_stopRequest = &m_ownStopRequest;
  platform::files::InstanceLock m_instanceLock;
  bool m_skipInstanceLock = false;
  int m_passLimit = 0;
  // Some unload of this process gave up a logic thread (the exit status says so).
  bool m_abandonedThreads = false;
  // A thread of the engine being unloaded now was given up: its data access stays for it.
  bool m_keepDataAccess = false;
  std::vector<std::wstring> m_lastRunFaults;
  // The connection settings of the last start that connected; the reset watch's connection.
  DBConnectionSettings m_lastGoodSettings;
  bool m_haveGoodSettings = false;
  std::unique_ptr<Zaftdatalink::CCommonDBAccess> m_resetWatch;
  // When each busy strategy was last named (process clock).
  std::map<std::wstring, int64_t> m_busyLogged;
  // The strategy calls named as not returning, by call id.
  struct NamedCall {
    std::wstring name;
    std::wstring library;
    std::wstring description;
    int64_t startMs = 0;
  };
  std::map<uint64_t, NamedCall> m_namedCalls;
};

// The prefix list of a process from its file name and arguments (argv[1..]).
struct ProcessChoice {
  bool testLoad = false;               // qorlogic.exe with exactly one argument: load it and quit
  std::vector<std::wstring> prefixes;  // the thread-name prefixes otherwise
};
// The process-name table: 1 to 10 for "qorlogic01.exe" to "qorlogic10.exe" (exact), else 0.
int ThreadGroupOfFileName(const std::wstring& fileName);
// qorlogic.ini beside the program, section Thread, key "Thread%02d" of group (at most 1024
// characters); empty when missing.
std::wstring ReadThreadPrefixes(int group);
ProcessChoice ChoosePrefixes(const std::wstring& fileName, const std::vector<std::wstring>& arguments);
// qorlogic.ini in the program folder.
std::string LogicIniPath();

}  // namespace qorlogic
