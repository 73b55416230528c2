// The wrapper's life: construction, Run (start-up and main loop), the value cycle, the log buffer,
// the watch log and the periods.
#include "dataengine/core/wrapper/gateway_core_wrapper.h"

#include <algorithm>
#include <map>
#include <utility>

#include "common/db/common_db_access.h"
#include "common/db/realtime_db_access.h"
#include "common/log/log_text.h"
#include "common/tools/path_functions.h"
#include "common/tools/text_functions.h"
#include "common/tools/tools_function.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "dataengine/core/facade/zaft_data_access.h"
#include "dataengine/core/file_transfer/core_file_transfer.h"
#include "dataengine/core/project_file_selection.h"
#include "dataengine/core/version.h"
#include "dataengine/core/wrapper/facade_transfer_owner.h"
#include "platform/console/console.h"
#include "platform/crash/crash.h"
#include "platform/ini/ini_file.h"
#include "platform/supervisor/supervisor_notify.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

using platform::text::FormatW;
using platform::time::OleDateTime;
using platform::time::OleDateTimeSpan;

// The single-instance lock carries the name of the system's named mutex.
constexpr char kInstanceName[] = "qorcore";
// The system error-report dialog is switched off for the user, as the installations expect.
constexpr char kErrorReportingKey[] = "Software\\Microsoft\\Windows\\Windows Error Reporting";
constexpr char kDontShowUi[] = "DontshowUI";

// The 10 s and hourly timers start this far in the past, so both tasks run in the first cycle.
constexpr int kTimerHeadStartDays = 100;

constexpr wchar_t kTimingSection[] = L"testperiods";
// Due uses this to turn a time span, which is counted in days, into milliseconds.
constexpr int64_t kMsPerDay = 86'400'000;

// Zero, negative and missing values all give the default, so a period cannot be switched off by
// setting it to 0.
int ReadPeriod(const std::string& iniPath, const wchar_t* key, int defaultValue) {
  const int value = platform::ini::GetPrivateProfileInt(kTimingSection, key, 0, iniPath);
  return value > 0 ? value : defaultValue;
}

std::wstring LogFolder() {
  std::wstring folder;
  GetModuleDirectory(folder);
  return folder + L"/log";
}

}  // namespace

// Each field is passed in as its own default, so the initial values of Timing apply wherever the
// ini file gives no positive number.
GatewayCoreWrapper::Timing GatewayCoreWrapper::ReadTiming(const std::string& iniPath) {
  Timing timing;
  timing.initRetryMs = ReadPeriod(iniPath, L"initretryms", timing.initRetryMs);
  timing.signalCheckMs = ReadPeriod(iniPath, L"signalcheckms", timing.signalCheckMs);
  timing.vpointCheckMs = ReadPeriod(iniPath, L"vpointcheckms", timing.vpointCheckMs);
  timing.housekeepingMs = ReadPeriod(iniPath, L"housekeepingms", timing.housekeepingMs);
  timing.instancePauseMs = ReadPeriod(iniPath, L"instancepausems", timing.instancePauseMs);
  timing.mysqladminWaitMs = ReadPeriod(iniPath, L"mysqladminwaitms", timing.mysqladminWaitMs);
  timing.pointBufferMs = ReadPeriod(iniPath, L"pointbufferms", timing.pointBufferMs);
  return timing;
}

GatewayCoreWrapper::GatewayCoreWrapper()
    : m_transferOwner(std::make_unique<CFacadeTransferOwner>()),
      m_cycleTime(platform::time::LocalNow()),
      m_downloadPort(CCoreFileTransfer::kDownloadListenPort),
      m_uploadPort(CCoreFileTransfer::kUploadObjectPort),
      m_uploadDestinationPort(CCoreFileTransfer::kUploadDestinationPort) {
  const OleDateTime now = OleDateTime::GetCurrentTime();
  m_setValueReference = now;
  // Unlike the two timers below, this one starts at the present, so the first signal check comes
  // one full period later.
  m_signalTimer = now;
  m_housekeepingTimer = now - OleDateTimeSpan(kTimerHeadStartDays, 0, 0, 0);
  m_vpointTimer = m_housekeepingTimer;
}

// After CloseEventStop the members are already empty and this does nothing. It matters when Run
// ends without a stop request.
GatewayCoreWrapper::~GatewayCoreWrapper() { StopEngine(); }

// ---- start-up and main loop

bool GatewayCoreWrapper::Run(bool messageQueueMode) {
  m_messageQueueMode = messageQueueMode;
  platform::crash::InstallCrashDumpHandler();

  std::string shown;
  // The registry is written only when the value is missing or differs from "1".
  if (!ReadRegistryString(kErrorReportingKey, kDontShowUi, shown) || shown != "1") {
    WriteRegistryString(kErrorReportingKey, "1", kDontShowUi);
  }

  // The periods are needed before the lock is tried, because the failure path below already uses
  // one of them.
  LoadTiming();
  if (!m_instanceLock.TryAcquire(kInstanceName)) {
    // Printed to the console only, so a second instance adds nothing to the log file.
    Print(L"ERROR: Another qorcore is running, Start failed.\r\n");
    m_exitStatus = kExitFailure;
    // Holds the program open for a while after the message; a stop request cuts the wait short.
    PauseUnlessStopped(m_timing.instancePauseMs);
    return false;
  }

  PrintLog(FormatW(L"---- qorcore(%ls) starting ----\r\n", kCoreVersion), true);
  PrintLog(messageQueueMode ? L"INFO: Message Queue Exist, so use to send command.\r\n"
                            : L"INFO: Message Queue Not Exist, so use output table to send command.\r\n",
           true);

  // The second search runs only when the first finds nothing, and the kind records which of them
  // supplied the path.
  m_projectFilePath = PrepareDBFile4db();
  m_projectFileKind = 0;
  if (m_projectFilePath.empty()) {
    m_projectFilePath = PrepareDBFileS3db();
    m_projectFileKind = 1;
  }

  if (!InitWithRetry(m_projectFilePath)) {
    // A start can end because of a stop request or for another reason. Only a stop takes the close
    // path here; otherwise the destructor does the teardown.
    if (StopRequested()) {
      platform::supervisor::CSupervisorNotify::Instance().Stopping();
      CloseEventStop();
    }
    return false;
  }
  // A supervisor that waits for the start hears it now; the main loop's turns keep it informed.
  platform::supervisor::CSupervisorNotify::Instance().Ready();
  // Named by the program's own file name (qorcore, or the name of a copy).
  AppendWatchLog(platform::text::Utf8ToWide(platform::files::ProgramFileName()) + L" start");
  // Cleared only after the first successful start, so failed attempts before it still count as the
  // first.
  m_firstStart = false;
  WriteRestartRecords();
  AfterInit();

  while (!m_exit.load() && (m_cycleLimit <= 0 || m_cycles < m_cycleLimit)) RunCycle();
  // The loop also ends when the cycle limit is reached (zero or less means no limit) or when
  // m_exit is set after too many failed reads. Those ends skip the close path and leave the
  // teardown to the destructor.
  if (StopRequested()) {
    platform::supervisor::CSupervisorNotify::Instance().Stopping();
    CloseEventStop();
  }
  return true;
}

void GatewayCoreWrapper::RunCycle() {
  // Counted at the start, so a cycle that returns early still counts towards the limit.
  ++m_cycles;
  platform::supervisor::CSupervisorNotify::Instance().Pulse();
  // A stop during this pause sets m_exit, which is why the flag is tested before the values are
  // updated.
  PauseUnlessStopped(m_loopIntervalMs);
  // One time for the whole cycle: simulated rows and newly added virtual points both carry it.
  m_cycleTime = platform::time::LocalNow();
  if (!m_exit.load()) UpdateInputOutput();
  // A console stop ends the loop at once; the stop itself runs after the loop.
  if (StopRequested()) return;

  // All three timers are compared with this one moment and set to it afterwards. Periods therefore
  // run from start to start, and the time a task takes does not lengthen them.
  const OleDateTime now = OleDateTime::GetCurrentTime();
  if (Due(m_signalTimer, now, m_timing.signalCheckMs)) {
    if (m_dataAccess) {
      m_dataAccess->GetCommonDBAccess().WriteUnit01(L"servertime", DateTimeToWideText(now));
      if (m_dataAccess->ReadUnit01OrInsertZero(L"alwayslog") == L"1") SaveLogToFile();
    }
    // m_exit may already be set by failed reads in UpdateInputOutput, and it can change while a
    // check restarts the engine. It is tested before each step so that no further restart begins
    // once the program is ending.
    if (!m_exit.load()) SaveLogTable();
    // This check and those after it may replace the engine and the data access, so each one looks
    // at the members afresh instead of keeping pointers from an earlier step.
    if (!m_exit.load()) CheckResetSignal();
    if (!m_exit.load()) CheckDBFileChanged();
    if (!m_exit.load()) CheckUploadRequest();
    if (!m_exit.load()) CheckSiteMode();
    m_signalTimer = now;
  }
  if (Due(m_vpointTimer, now, m_timing.vpointCheckMs)) {
    CheckVPointCommands(now);
    m_vpointTimer = now;
  }
  if (Due(m_housekeepingTimer, now, m_timing.housekeepingMs)) {
    RunHousekeeping(now);
    m_housekeepingTimer = now;
  }
}

bool GatewayCoreWrapper::UpdateInputOutput() {
  CZAFTDataLinkManager* manager = Manager();
  // A manager exists only together with an engine, so m_core needs no test of its own below.
  if (manager == nullptr) return false;

  if (m_core->GetSiteMode() != 0) {
    if (manager->UpdateInputTable()) {
      // The limit is on failures in a row: one good read sets the count back to zero.
      m_inputFailures = 0;
    } else {
      if (++m_inputFailures >= kMaxInputFailures) {
        PrintLog(L"ERROR: UpdateInputTable Failed Continious for 10 times, Will quit application...\r\n", true);
        // A supervisor restarts a program that ends with a failure status.
        m_exitStatus = kExitFailure;
        m_exit.store(true);
      }
      // A failed read also skips the output part, so no set values are sent in this cycle.
      return false;
    }
  } else {
    // Simulation: the values are the rows other tools keep in realtimedata_input.
    CZAFTDataLinkManager::Entries rows;
    if (Zaftdatalink::CRealTimeDBAccess* realTime = m_core->GetRealTimeDBAccess()) realTime->ReadRealTimeData_Input(rows);
    // The time stored with each row is replaced, so all rows of one cycle share the same stamp.
    for (Zaftdatalink::CRealTimeDataEntry& row : rows) row.m_time = m_cycleTime;
    manager->UpdateRedis(platform::time::LocalNow(), rows);

    // Published only when a value really changed against the previous cycle's list.
    CZAFTDataLinkManager::Entries previous;
    // Must be copied before SetLatestValues below; afterwards the rows would be compared with
    // themselves and no change would be seen.
    manager->CopyLatestValues(previous);
    std::map<std::string, std::wstring> before;
    for (const Zaftdatalink::CRealTimeDataEntry& row : previous) before[row.m_name] = row.m_value;
    bool changed = false;
    for (const Zaftdatalink::CRealTimeDataEntry& row : rows) {
      // With A=1 before, A=1 now is no change, while A=2 or a new row B=0 is. One difference is
      // enough, so the search stops there.
      const auto it = before.find(row.m_name);
      if (it == before.end() || it->second != row.m_value) {
        changed = true;
        break;
      }
    }
    // The rows go to the point buffer, so point_value_buffer keeps what the other tools wrote and a
    // restart puts it back; the latest value list serves the history writers and the next change test.
    manager->QueuePointBufferEntries(rows);
    manager->SetLatestValues(rows);
    // The full list is published, not just the rows that differ.
    if (changed && !rows.empty() && m_dataAccess) m_dataAccess->GetRealTimeDBAccess().PublishRealTimeDatas(rows);
  }

  const int64_t seconds =
      static_cast<int64_t>((OleDateTime::GetCurrentTime() - m_setValueReference).GetTotalSeconds());
  // With a delay of 30, a cycle at 12 seconds falls through, announces 18 more seconds and clears
  // the table. From 30 seconds on requests are carried out, except in the first cycle, which
  // clears the table once whatever the time.
  if (!m_firstCycle && seconds >= m_setValueDelay) {
    std::wstring report;
    if (!manager->UpdateOutputTable(report)) {
      Print(L"ERROR: Update Output Values Failed.\r\n");
    } else if (!report.empty()) {
      Print(report);
    }
    return true;
  }
  // Write requests that arrive before the delay has run out, and whatever waits in the table at
  // the first cycle after a start, are thrown away.
  if (seconds < m_setValueDelay) {
    Print(FormatW(L"INFO : Core will enable set value after %d seconds.\r\n", static_cast<int>(m_setValueDelay - seconds)));
  }
  if (Zaftdatalink::CRealTimeDBAccess* realTime = manager->GetRealTimeDBAccess()) realTime->ClearRealTimeData_Output();
  // Cleared only on this path, so requests are not carried out before the table has been through
  // one clearing turn.
  m_firstCycle = false;
  return true;
}

// ---- log buffer and watch log

void GatewayCoreWrapper::Print(const std::wstring& text) {
  // The observer gets the same text after the console, including lines that are not kept in the
  // log.
  platform::console::Write(text);
  if (m_consoleObserver) m_consoleObserver(text);
}

// With save false the text goes to the console only. Otherwise it is buffered with its time and
// written out at once, so saved lines do not wait for the next signal check.
void GatewayCoreWrapper::PrintLog(const std::wstring& text, bool save) {
  Print(text);
  if (!save) return;
  m_logTimes.push_back(platform::time::LocalNow());
  m_logTexts.push_back(text);
  SaveLogToFile();
}

void GatewayCoreWrapper::SaveLogToFile() {
  if (m_logTexts.empty()) return;
  std::wstring text;
  // Times and texts are matched by index; the shorter list sets the limit, so neither is read past
  // its end.
  const size_t count = std::min(m_logTimes.size(), m_logTexts.size());
  for (size_t i = 0; i < count; ++i) {
    const SystemTime& t = m_logTimes[i];
    text += FormatW(L"%04d-%02d-%02d %02d:%02d:%02d    ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    // The clipped text goes to the file, while the console has already shown it in full.
    text += logtext::ClipForLog(m_logTexts[i]);
  }
  const std::wstring folder = LogFolder();
  if (CreateDirectoryChain(folder)) {
    // The file is chosen by the day of writing, which gives one file a day; each line keeps the
    // time at which it was logged.
    const SystemTime today = platform::time::LocalNow();
    const std::wstring path = FormatW(L"%ls/core_err_%d_%02d_%02d.log", folder.c_str(), today.wYear, today.wMonth, today.wDay);
    platform::files::AppendLineCp936(platform::text::WideToUtf8(path), text);
  }
  // Lines that could not be written are dropped, not kept for later.
  m_logTimes.clear();
  m_logTexts.clear();
}

bool GatewayCoreWrapper::SaveLogTable() {
  if (!m_dataAccess) return false;
  // A missing row is created as "1", so the log table is on until someone sets the row to "0".
  const std::wstring value = m_dataAccess->ReadOrCreateUnit01(L"SaveLogTable", L"1");
  m_dataAccess->SetLogEnabled(platform::text::WideToInt(value) != 0);
  return true;
}

bool GatewayCoreWrapper::AppendWatchLog(const std::wstring& text) {
  // A path set beforehand wins; otherwise the file lies in the module's folder.
  std::wstring path = m_watchLogPath;
  if (path.empty()) {
    GetModuleDirectory(path);
    path += L"/qorwatch.log";
  }
  const std::wstring line = OleDateTime::GetCurrentTime().Format(L"%Y-%m-%d %H:%M:%S ") + text + L"\n";
  return platform::files::AppendLineCp936(platform::text::WideToUtf8(path), line);
}

// ---- stop request, periods

void GatewayCoreWrapper::SetStopRequest(platform::signals::CStopRequest* request) {
  // Passing null goes back to the wrapper's own request object, since the methods below use the
  // pointer without testing it.
  m_stopRequest = request != nullptr ? request : &m_ownStopRequest;
}

// Not a plain query: a request is also copied into m_exit, so code that looks only at that flag
// sees the stop too.
bool GatewayCoreWrapper::StopRequested() {
  if (!m_stopRequest->StopRequested()) return false;
  m_exit.store(true);
  return true;
}

// Returns true when the full time has passed and false when a stop cut it short, in which case
// m_exit is set as well.
bool GatewayCoreWrapper::PauseUnlessStopped(int64_t ms) {
  if (m_stopRequest->WaitForRequest(ms)) {
    m_exit.store(true);
    return false;
  }
  return true;
}

void GatewayCoreWrapper::LoadTiming() {
  // Run calls this at start-up; periods fixed by a test are not overwritten from the ini file.
  if (!m_timingFixed) m_timing = ReadTiming(IniPath());
}

void GatewayCoreWrapper::SetTimingForTesting(const Timing& timing) {
  m_timing = timing;
  m_timingFixed = true;
}

// The destination port is read at each upload request, so a change to it applies from the next
// request on.
void GatewayCoreWrapper::SetTransferPortsForTesting(int downloadPort, int uploadPort, int uploadDestinationPort) {
  m_downloadPort = downloadPort;
  m_uploadPort = uploadPort;
  m_uploadDestinationPort = uploadDestinationPort;
}

void GatewayCoreWrapper::SetConsoleObserverForTesting(std::function<void(const std::wstring&)> observer) {
  m_consoleObserver = std::move(observer);
}

// Puts all three timers 100 days back, so the next cycle finds every task with a shorter period
// due.
void GatewayCoreWrapper::ExpireTimersForTesting() {
  const OleDateTime past = OleDateTime::GetCurrentTime() - OleDateTimeSpan(kTimerHeadStartDays, 0, 0, 0);
  m_signalTimer = past;
  m_vpointTimer = past;
  m_housekeepingTimer = past;
}

bool GatewayCoreWrapper::Due(const OleDateTime& last, const OleDateTime& now, int64_t periodMs) {
  const OleDateTimeSpan elapsed = now - last;
  // Whole-second periods count elapsed whole seconds, half a second rounding up.
  if (periodMs % 1000 == 0) return elapsed.GetTotalSeconds() >= static_cast<double>(periodMs / 1000);
  // Other periods compare exact milliseconds. For a period of 250 ms, a span of 0.000003 days
  // times 86,400,000 gives 259.2, so the task is due.
  return elapsed.GetSpan() * static_cast<double>(kMsPerDay) >= static_cast<double>(periodMs);
}

// ---- helpers

std::string GatewayCoreWrapper::IniPath() const {
  // An explicitly set path comes first; otherwise the file beside the program is used.
  if (!m_iniPath.empty()) return platform::text::WideToUtf8(m_iniPath);
  return platform::files::ProgramFolder() + "/qorcore.ini";
}

std::wstring GatewayCoreWrapper::IniValue(const wchar_t* section, const wchar_t* key) const {
  // A missing key gives empty text rather than an error, and CheckSiteMode relies on telling that
  // apart from "0".
  return platform::ini::GetPrivateProfileString(section, key, L"", IniPath());
}

bool GatewayCoreWrapper::WriteIni(const wchar_t* section, const wchar_t* key, const std::wstring& value) const {
  // Writes to the same file that IniValue reads, with the mode that limits the file to its owner.
  return platform::ini::WritePrivateProfileString(section, key, value, IniPath(), platform::ini::IniFileMode::kOwnerOnly);
}

// Returns null while there is no engine, as during a restart, so callers test the result before
// using it.
CZAFTDataLinkManager* GatewayCoreWrapper::Manager() const { return m_core ? m_core->GetDataLinkManager() : nullptr; }

std::wstring GatewayCoreWrapper::PrepareDBFile4db() {
  // The leading :: selects the free function, because the plain name would find this member. The
  // callback sends the search's messages to the saved log.
  return ::PrepareDBFile4db([this](const std::wstring& text) { PrintLog(text, true); });
}

// Without the leading :: this would call itself without end, since the member and the free
// function take the same arguments.
std::wstring GatewayCoreWrapper::PrepareDBFileS3db() { return ::PrepareDBFileS3db(); }
