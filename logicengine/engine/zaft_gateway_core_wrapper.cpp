// The engine object: construction, periods, the process-name table, the run log and the ends.
#include "logicengine/engine/zaft_gateway_core_wrapper.h"

#include <string>

#include "common/tools/path_functions.h"
#include "logicengine/dataaccess/data_engine_core.h"
#include "logicengine/dataaccess/helper_functions.h"
#include "logicengine/dataaccess/zaft_data_access.h"
#include "logicengine/logic/logic_dll_thread.h"
#include "logicengine/logic/logic_manager.h"
#include "platform/console/console.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace qorlogic {

namespace {

using platform::text::FormatW;
using platform::text::WideToUtf8;

constexpr wchar_t kTimingSection[] = L"testperiods";
constexpr wchar_t kThreadSection[] = L"Thread";
constexpr size_t kMaxIniValue = 1024;
constexpr int kThreadGroups = 10;
constexpr wchar_t kCopyPrefix[] = L"qorlogic";
constexpr wchar_t kExeExtension[] = L".exe";
constexpr int64_t kHourMs = 3600000;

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
  Timing timing;
  timing.loopMs = PeriodOrDefault(iniPath, L"loopms", timing.loopMs);
  timing.housekeepingMs = PeriodOrDefault(iniPath, L"housekeepingms", timing.housekeepingMs);
  timing.instancePauseMs = PeriodOrDefault(iniPath, L"instancepausems", timing.instancePauseMs);
  timing.initFailPauseMs = PeriodOrDefault(iniPath, L"initfailpausems", timing.initFailPauseMs);
  timing.brokerPauseMs = PeriodOrDefault(iniPath, L"brokerpausems", timing.brokerPauseMs);
  return timing;
}

std::string LogicIniPath() { return platform::files::ProgramFolder() + "/qorlogic.ini"; }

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

ProcessChoice ChoosePrefixes(const std::wstring& fileName, const std::vector<std::wstring>& arguments) {
  ProcessChoice choice;
  if (const int group = ThreadGroupOfFileName(fileName); group > 0) {
    choice.prefixes.push_back(ReadThreadPrefixes(group));
    return choice;
  }
  if (fileName != kMainProcessFileName) return choice;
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

CZaftGatewayCoreWrapper::~CZaftGatewayCoreWrapper() {
  if (m_logicManager) {
    for (CLogicDllThread* thread : m_logicManager->GetThreads()) thread->StopThread();
    m_logicManager->UnloadAll();
    m_logicManager.reset();
  }
  FreeCore();
  FreeDataAccess();
}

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
  m_logTimes.push_back(platform::time::LocalNow());
  m_logLines.push_back(std::move(text));
  if (!buffered || m_logLines.size() >= kRunLogBatch) WriteErrorLog();
}

int CZaftGatewayCoreWrapper::WriteErrorLog() {
  const int count = static_cast<int>(m_logLines.size());
  if (count == 0) return 0;
  std::wstring text;
  for (size_t i = 0; i < m_logLines.size(); ++i) text += TimeText(m_logTimes[i]) + L"    " + m_logLines[i];
  std::wstring folder;
  GetModuleDirectory(folder);
  folder += L"/log";
  if (CreateFolderIfMissing(folder)) {
    const SystemTime today = platform::time::LocalNow();
    const std::wstring path =
        FormatW(L"%ls/%ls_err_%d_%02d_%02d.log", folder.c_str(), BaseName().c_str(), today.wYear, today.wMonth, today.wDay);
    // Log files are code page 936 text, converted where they are written.
    platform::files::AppendLineCp936(WideToUtf8(path), text);
  }
  m_logTimes.clear();
  m_logLines.clear();
  return count;
}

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
  if (m_core->m_runtimeThread.joinable()) m_core->m_runtimeThread.join();
  m_core->m_dataAccess = nullptr;
  m_core->ExitEngine();
  m_core.reset();
  return true;
}

bool CZaftGatewayCoreWrapper::FreeDataAccess() {
  if (!m_dataAccess) return false;
  // The destructor stops the publisher and waits for the cache worker.
  m_dataAccess.reset();
  return true;
}

void CZaftGatewayCoreWrapper::Unload() {
  PrintLog(L"Start Unloading Logic Threads...");
  if (m_logicManager) {
    for (CLogicDllThread* thread : m_logicManager->GetThreads()) {
      const bool stopped = thread->StopThread();
      PrintLog(L"Unloading Threads:" + thread->GetName() + (stopped ? L" Success.\r\n" : L" Failed ERROR!!!\r\n"));
    }
    PrintLog(L"Unloading logic Manager: ");
    const bool unloaded = m_logicManager->UnloadAll();
    PrintLog(unloaded ? L"Success. \r\n" : L"Failed ERROR!!! \r\n");
    m_logicManager.reset();
  } else {
    PrintLog(L"ERROR.\r\n");
  }
  PrintLog(L"Exit DataEngineCore...");
  PrintLog(FreeCore() ? L"Successfully.\r\n" : L"ERROR.\r\n");
  PrintLog(L"Disconnect Database for Logic...");
  PrintLog(FreeDataAccess() ? L"Successfully\r\n" : L"ERROR.\r\n");
}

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

// ---------------------------------------------------------------- the data access's owner

std::wstring CZaftGatewayCoreWrapper::ReadLocalConfig(const std::wstring& name) {
  return m_core ? m_core->ReadLocalConfig(name) : std::wstring();
}

bool CZaftGatewayCoreWrapper::AddPointCommand(const std::wstring& name, const std::wstring& description) {
  return m_core && m_core->AddPointCommand(name, description);
}

}  // namespace qorlogic
