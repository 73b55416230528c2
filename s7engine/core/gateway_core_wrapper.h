#pragma once
// The application object of qorSiemenseTCPCore: single instance per copy (the lock is named after
// the base name, so copies with other numbers run beside it), the project file of the parent
// folder, initialisation retried until it succeeds, the version and core_status rows of the copy,
// and the 500 ms main loop that writes the link's values and, after the start delay, executes the
// commands of this copy's points (before it, discards them).
//
// Threads: everything here runs on the thread that calls Run. Console signals only set the stop
// request, which every wait of the loop ends on; the close-event stop then runs on that thread.
// Periods: config.ini [testperiods] initretryms, instancepausems, inputretryms, reconnectms
// shorten the 30 s retry, the 10 s pause of a second instance, the 60 s pause after a failed
// input write and the link's 15 s reconnect pass; never written back.
#include <memory>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/signals/signals.h"
#include "platform/time/ole_date_time.h"
#include "platform/time/system_time.h"

namespace s7engine {

class CZAFTDataAccess;
class DataEngineCore;

// The text before the last '/' (or backslash) of the path.
std::wstring GetParentFolder(std::wstring path);

class GatewayCoreWrapper {
 public:
  static constexpr wchar_t kVersion[] = L"0.2.9";

  struct Timing {
    int initRetryMs = 30000;
    int instancePauseMs = 10000;
    int inputRetryMs = 60000;
    int reconnectMs = 15000;
    int loopMs = 500;
  };
  // The [testperiods] keys of that file; a missing key or one of 0 or less keeps the default.
  static Timing ReadTiming(const std::string& iniPath);

  // The base name: the executable file name without its last four characters.
  static std::wstring BaseName();
  // The number after the program's own 18 characters of the base name (as _wtoi); 0 for a base
  // name of 18 characters or fewer.
  static int ProcessRunningNumber(const std::wstring& baseName);

  GatewayCoreWrapper();
  // Stops whatever still runs.
  ~GatewayCoreWrapper();
  GatewayCoreWrapper(const GatewayCoreWrapper&) = delete;
  GatewayCoreWrapper& operator=(const GatewayCoreWrapper&) = delete;

  // Start-up and main loop; returns when a stop was requested (the stop has run) or a second
  // instance was refused.
  void Run();
  // qordb.4db of the parent of the program folder, or empty; creates log/ beside the program.
  std::wstring PrepareDBFile4db();
  // One initialisation attempt; what it created stays for StopEngine.
  bool Init(std::wstring projectFilePath);
  // One exchange: the input write, then commands executed or discarded. False when the input
  // write failed (after the input retry pause).
  bool UpdateInputOutput();
  // "version_" + base name.
  static std::wstring SaveVersionInfo(const std::wstring& baseName);
  // The version row of the copy and its core_status row (Run, after a successful Init).
  void WriteVersionAndStatus();

  void PrintLog(const std::wstring& text, bool save);
  // Appends the buffered lines to today's log/qorSiemenseCore_Y_MM_DD.log and empties the buffer.
  void SaveLogToFile();
  // Stops and frees the engine (warning scan, manager, link) and the data-access object.
  void StopEngine();
  // The close-event stop: exit flag, StopEngine, log buffer emptied.
  void CloseEventStop();

  // The stop request the waits end on (borrowed); without one the wrapper has its own.
  void SetStopRequest(platform::signals::CStopRequest* request);
  platform::signals::CStopRequest& StopRequest() { return *m_stopRequest; }
  void SetTimingForTesting(const Timing& timing) {
    m_timing = timing;
    m_timingFixed = true;
  }

  DataEngineCore* GetEngine() const { return m_engine.get(); }
  CZAFTDataAccess* GetDataAccess() const { return m_dataAccess.get(); }
  int GetStartDelay() const { return m_startDelay; }
  const std::vector<std::wstring>& GetIgnoreList() const { return m_ignoreList; }

 private:
  // Waits ms on the stop request; false when a stop was requested.
  bool Pause(int ms);
  std::string ConfigIniPath() const;

  std::unique_ptr<DataEngineCore> m_engine;
  std::unique_ptr<CZAFTDataAccess> m_dataAccess;
  bool m_writesPending = true;
  std::vector<SystemTime> m_logTimes;
  std::vector<std::wstring> m_logTexts;
  std::wstring m_projectFilePath;
  platform::time::OleDateTime m_startTime;
  int m_startDelay = 30;
  std::vector<std::wstring> m_ignoreList;
  Timing m_timing;
  bool m_timingFixed = false;
  platform::files::InstanceLock m_instance;
  platform::signals::CStopRequest m_ownStopRequest;
  platform::signals::CStopRequest* m_stopRequest = &m_ownStopRequest;
};

}  // namespace s7engine
