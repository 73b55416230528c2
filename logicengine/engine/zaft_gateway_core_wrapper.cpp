// The engine object: construction, periods, the process-name table, the run log and the ends.
#include "logicengine/engine/zaft_gateway_core_wrapper.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "common/tools/path_functions.h"
#include "logicengine/dataaccess/data_engine_core.h"
#include "logicengine/dataaccess/helper_functions.h"
#include "logicengine/dataaccess/zaft_data_access.h"
#include "logicengine/engine/strategy_fault.h"
#include "logicengine/logic/logic_dll_thread.h"
#include "logicengine/logic/logic_manager.h"
#include "logicengine/plugin/dll_object.h"
#include "platform/console/console.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace qorlogic {

namespace {

using platform::text::FormatW;
using platform::text::Utf8ToWide;
using platform::text::WideToUtf8;

constexpr wchar_t kTimingSection[] = L"testperiods";
constexpr wchar_t kThreadSection[] = L"Thread";
// Counts wchar_t units, not bytes; ReadThreadPrefixes cuts a longer value at this length.
constexpr size_t kMaxIniValue = 1024;
constexpr int kThreadGroups = 10;
constexpr wchar_t kCopyPrefix[] = L"qorlogic";
constexpr wchar_t kExeExtension[] = L".exe";
// The constructor sets the last housekeeping back by this much before the start time. That is far
// more than the default period of 60000 ms, so the first housekeeping does not have to wait a full
// period.
constexpr int64_t kHourMs = 3600000;

// Zero is passed as the fallback, so a missing key and a stored 0 take the same path as a negative
// value: loopms=-5 gives 10000, loopms=200 gives 200.
int PeriodOrDefault(const std::string& iniPath, const wchar_t* key, int defaultMs) {
  const int value = platform::ini::GetPrivateProfileInt(kTimingSection, key, 0, iniPath);
  return value > 0 ? value : defaultMs;
}

std::wstring TimeText(const SystemTime& t) {
  return FormatW(L"%04d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

}  // namespace

// ---------------------------------------------------------------- periods and process names

CZaftGatewayCoreWrapper::Timing CZaftGatewayCoreWrapper::ReadTiming(const std::string& iniPath) {
  // Starts from the in-class defaults, and each field is handed in as its own fallback, so the
  // defaults are kept in the struct alone.
  Timing timing;
  timing.loopMs = PeriodOrDefault(iniPath, L"loopms", timing.loopMs);
  timing.housekeepingMs = PeriodOrDefault(iniPath, L"housekeepingms", timing.housekeepingMs);
  timing.instancePauseMs = PeriodOrDefault(iniPath, L"instancepausems", timing.instancePauseMs);
  timing.initFailPauseMs = PeriodOrDefault(iniPath, L"initfailpausems", timing.initFailPauseMs);
  timing.brokerPauseMs = PeriodOrDefault(iniPath, L"brokerpausems", timing.brokerPauseMs);
  timing.stopWaitMs = PeriodOrDefault(iniPath, L"stopwaitms", timing.stopWaitMs);
  return timing;
}

std::string LogicIniPath() { return platform::files::ProgramFolder() + "/qorlogic.ini"; }

// Compares with each built name exactly, case and both digits included: "qorlogic03.exe" gives 3,
// while "qorlogic3.exe", "Qorlogic03.exe" and the main "qorlogic.exe" give 0.
int ThreadGroupOfFileName(const std::wstring& fileName) {
  for (int group = 1; group <= kThreadGroups; ++group) {
    if (fileName == FormatW(L"%ls%02d%ls", kCopyPrefix, group, kExeExtension)) return group;
  }
  return 0;
}

std::wstring ReadThreadPrefixes(int group) {
  std::wstring value =
      platform::ini::GetPrivateProfileString(kThreadSection, FormatW(L"Thread%02d", group), L"", LogicIniPath());
  if (value.size() > kMaxIniValue) value.resize(kMaxIniValue);
  return value;
}

// The file name decides before the arguments do. A numbered copy ignores its arguments, and a name
// outside the table gets neither prefixes nor a test load.
ProcessChoice ChoosePrefixes(const std::wstring& fileName, const std::vector<std::wstring>& arguments) {
  ProcessChoice choice;
  if (const int group = ThreadGroupOfFileName(fileName); group > 0) {
    // The value goes in as one entry, unsplit. A missing key therefore yields a list holding one
    // empty string, not an empty list.
    choice.prefixes.push_back(ReadThreadPrefixes(group));
    return choice;
  }
  if (fileName != kMainProcessFileName) return choice;
  // Exactly one argument means a test load, and that argument is not kept in the choice. With
  // none, or with two or more, the arguments themselves become the prefixes.
  if (arguments.size() == 1) {
    choice.testLoad = true;
    return choice;
  }
  choice.prefixes = arguments;
  return choice;
}

// ---------------------------------------------------------------- object

CZaftGatewayCoreWrapper::CZaftGatewayCoreWrapper(std::vector<std::wstring> prefixes)
    : m_startTime(platform::time::LocalNow()),
      m_prefixes(std::move(prefixes)),
      m_programFileName(GetExeFileName()),
      m_lastHousekeeping(platform::time::FromEpochMs(platform::time::ToEpochMs(m_startTime) - kHourMs)) {}

// After Unload or Release the pointers are null and this does nothing more. Otherwise threads end
// before their manager, and the core before the data access it points to. Unlike in Unload, each
// thread gets the full stop wait, so the waits can add up.
CZaftGatewayCoreWrapper::~CZaftGatewayCoreWrapper() {
  if (m_logicManager) {
    for (CLogicDllThread* thread : m_logicManager->GetThreads()) {
      // A thread given up here keeps the data access it may still use.
      if (!thread->StopThread(m_timing.stopWaitMs) && thread->IsAbandoned()) {
        m_abandonedThreads = true;
        m_keepDataAccess = true;
      }
    }
    m_logicManager->UnloadAll();
    m_logicManager.reset();
  }
  FreeCore();
  FreeDataAccess();
}

// The result is cached at the first call, so a program file name set later no longer changes it.
// "qorlogic03.exe" gives "qorlogic03"; a name without ".exe" is used whole.
std::wstring CZaftGatewayCoreWrapper::BaseName() const {
  if (m_baseName.empty()) {
    const size_t exe = m_programFileName.find(kExeExtension);
    m_baseName = exe == std::wstring::npos ? m_programFileName : m_programFileName.substr(0, exe);
  }
  return m_baseName;
}

bool CZaftGatewayCoreWrapper::Pause(int ms) { return !m_stopRequest->WaitForRequest(ms); }

// ---------------------------------------------------------------- run log

void CZaftGatewayCoreWrapper::PrintLog(std::wstring text, bool buffered) {
  platform::console::Write(text);
  // The time is taken when the line is printed, not when it is written. m_logTimes and m_logLines
  // run in parallel and must grow and be cleared together.
  m_logTimes.push_back(platform::time::LocalNow());
  m_logLines.push_back(std::move(text));
  // An unbuffered line also writes out those buffered before it, which keeps the file in printing
  // order.
  if (!buffered || m_logLines.size() >= kRunLogBatch) WriteErrorLog();
}

int CZaftGatewayCoreWrapper::WriteErrorLog() {
  const int count = static_cast<int>(m_logLines.size());
  if (count == 0) return 0;
  std::wstring text;
  // No line end is added between entries; the text given to PrintLog has to bring its own.
  for (size_t i = 0; i < m_logLines.size(); ++i) text += TimeText(m_logTimes[i]) + L"    " + m_logLines[i];
  std::wstring folder;
  GetModuleDirectory(folder);
  folder += L"/log";
  if (CreateFolderIfMissing(folder)) {
    // The file is chosen by the day of writing. A line buffered before midnight can land in the
    // next day's file, still carrying its own time.
    const SystemTime today = platform::time::LocalNow();
    const std::wstring path =
        FormatW(L"%ls/%ls_err_%d_%02d_%02d.log", folder.c_str(), BaseName().c_str(), today.wYear, today.wMonth, today.wDay);
    // Log files are code page 936 text, converted where they are written.
    platform::files::AppendLineCp936(WideToUtf8(path), text);
  }
  // Emptied whether or not the append worked, so an unwritable folder cannot make the buffer grow.
  // The returned count is therefore lines taken from the buffer, not lines known to be on disk.
  m_logTimes.clear();
  m_logLines.clear();
  return count;
}

// Goes straight to the file, past the buffer, so it can appear ahead of lines still waiting in
// PrintLog. The line end is added here, so the text must not bring one.
bool CZaftGatewayCoreWrapper::AppendRunLog(const std::wstring& text) {
  if (m_runLogPath.empty()) return false;
  return platform::files::AppendLineCp936(WideToUtf8(m_runLogPath),
                                          TimeText(platform::time::LocalNow()) + L" " + text + L"\r\n");
}

// ---------------------------------------------------------------- ends

bool CZaftGatewayCoreWrapper::FreeCore() {
  if (!m_core) return false;
  // The core's work ends cooperatively: its flags first, then its own threads are joined (the
  // destructor joins the redundancy reconnect thread), never terminated.
  m_core->m_connected = 0;
  m_core->m_stop = 1;
  // Joining a thread that was never started would throw, hence the test. The stop flag has to be
  // set before this wait.
  if (m_core->m_runtimeThread.joinable()) m_core->m_runtimeThread.join();
  // The core only borrows the data access, which FreeDataAccess handles after this method.
  m_core->m_dataAccess = nullptr;
  m_core->ExitEngine();
  m_core.reset();
  return true;
}

bool CZaftGatewayCoreWrapper::FreeDataAccess() {
  if (!m_dataAccess) return false;
  if (m_keepDataAccess) {
    // A strategy of this engine that did not stop still holds the object and may call it when it
    // comes back: its workers stop, the object stays for the rest of the process. The data access
    // of a later engine is not reachable from that thread and is freed as usual.
    m_keepDataAccess = false;
    m_dataAccess->StopWorkers();
    // release() gives up ownership without deleting, which leaves m_dataAccess empty and free for
    // a later engine's object.
    static_cast<void>(m_dataAccess.release());
    return true;
  }
  // The destructor stops the publisher and waits for the cache worker.
  m_dataAccess.reset();
  return true;
}

bool CZaftGatewayCoreWrapper::Unload() {
  PrintLog(L"Start Unloading Logic Threads...");
  bool allStopped = true;
  if (m_logicManager) {
    // All are told at once, so that the waits run side by side within one stop wait.
    const std::vector<CLogicDllThread*>& threads = m_logicManager->GetThreads();
    for (CLogicDllThread* thread : threads) thread->RequestStop();
    // One deadline is shared by all threads. With a stop wait of 10000 ms, if the first thread
    // takes 4000, the second has 6000 left; once the deadline has passed, the rest are asked with
    // a wait of 0.
    const int64_t deadline = platform::time::TickMs() + m_timing.stopWaitMs;
    for (CLogicDllThread* thread : threads) {
      const int64_t left = deadline - platform::time::TickMs();
      const bool stopped = thread->StopThread(static_cast<int>(left > 0 ? left : 0));
      PrintLog(L"Unloading Threads:" + thread->GetName() + (stopped ? L" Success.\r\n" : L" Failed ERROR!!!\r\n"));
      // Only an abandoned thread turns the result false, keeps the data access and is recorded as
      // a fault.
      if (!thread->IsAbandoned()) continue;
      allStopped = false;
      m_abandonedThreads = true;
      m_keepDataAccess = true;
      // May be null; the message then reads "strategy of logic thread <name> did not stop" and the
      // library field stays empty.
      CDLLObject* stuck = thread->GetStuckDll();
      const std::wstring name = stuck ? stuck->GetDllName() : L"of logic thread " + thread->GetName();
      PrintLog(FormatW(L"strategy %ls did not stop\r\n", name.c_str()));
      RecordStrategyFault(StrategyFaultPath(), name, stuck ? stuck->GetDllPath() : std::wstring(), L"did not stop");
    }
    PrintLog(L"Unloading logic Manager: ");
    // Comes after the waits, so threads that did stop are out of their strategies by now.
    const bool unloaded = m_logicManager->UnloadAll();
    PrintLog(unloaded ? L"Success. \r\n" : L"Failed ERROR!!! \r\n");
    m_logicManager.reset();
  } else {
    // Without a manager there are no threads to stop, but the core and the data access are still
    // freed below.
    PrintLog(L"ERROR.\r\n");
  }
  PrintLog(L"Exit DataEngineCore...");
  PrintLog(FreeCore() ? L"Successfully.\r\n" : L"ERROR.\r\n");
  PrintLog(L"Disconnect Database for Logic...");
  // "ERROR" here means there was no object to free. One kept for an abandoned thread is reported
  // as success.
  PrintLog(FreeDataAccess() ? L"Successfully\r\n" : L"ERROR.\r\n");
  return allStopped;
}

// Each step accepts a part that was never created, so a start can have failed at any point.
void CZaftGatewayCoreWrapper::Release() {
  if (m_logicManager) {
    m_logicManager->UnloadAll();
    m_logicManager.reset();
  }
  FreeCore();
  FreeDataAccess();
}

bool CZaftGatewayCoreWrapper::Shutdown() {
  m_exit = true;
  return true;
}

// ---------------------------------------------------------------- strategy faults

std::wstring CZaftGatewayCoreWrapper::StrategyFaultPath() const {
  std::wstring folder;
  GetModuleDirectory(folder);
  return folder + L"/log/" + BaseName() + L"_strategy_fault.log";
}

std::wstring CZaftGatewayCoreWrapper::StrategyBlockPath() const {
  std::wstring folder;
  GetModuleDirectory(folder);
  return folder + L"/log/" + BaseName() + L"_strategy_blocked.txt";
}

std::vector<std::wstring> CZaftGatewayCoreWrapper::TakeStrategyFaults() {
  std::vector<std::wstring> faults;
  const std::string path = WideToUtf8(StrategyFaultPath());
  // Binary mode leaves line ends untouched; a trailing carriage return is removed by hand below.
  std::ifstream in(path, std::ios::binary);
  if (!in) return faults;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> fields;
    size_t start = 0;
    // Cuts at the first two tabs only, so tabs inside the last field survive:
    // "A<TAB>B<TAB>C<TAB>D" gives "A", "B" and "C<TAB>D".
    for (size_t tab = line.find('\t'); fields.size() < 2 && tab != std::string::npos; tab = line.find('\t', start)) {
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    // A short line is then padded just after the name, so its last field still counts as what
    // happened: "A<TAB>C" becomes "A", an empty library and "C".
    fields.push_back(line.substr(start));
    while (fields.size() < 3) fields.emplace(fields.begin() + 1);
    faults.push_back(FormatW(L"ERROR in Logic: %ls, Info:%ls (library %ls)\r\n", Utf8ToWide(fields[0]).c_str(),
                             Utf8ToWide(fields[2]).c_str(), Utf8ToWide(fields[1]).c_str()));
  }
  // Closed before the removal, because Windows would refuse to delete a file that is still open.
  in.close();
  std::error_code ignored;
  // The error_code form does not throw. If removal fails, the lines are still returned and will be
  // read again by the next call.
  std::filesystem::remove(path, ignored);
  ForgetRecordedStrategyFaults();
  return faults;
}

// ---------------------------------------------------------------- the data access's owner

std::wstring CZaftGatewayCoreWrapper::ReadLocalConfig(const std::wstring& name) {
  // The data access can outlive the core while an engine is being ended, so a call arriving then
  // gets an empty text.
  return m_core ? m_core->ReadLocalConfig(name) : std::wstring();
}

bool CZaftGatewayCoreWrapper::AddPointCommand(const std::wstring& name, const std::wstring& description) {
  return m_core && m_core->AddPointCommand(name, description);
}

}  // namespace qorlogic
