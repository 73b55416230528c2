#include "common/log/debug_log.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "common/tools/path_functions.h"
#include "common/tools/text_functions.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"

using platform::time::OleDateTime;

namespace {

// Guards the instance, both tables, the queue and every file write of the log.
Project::Tools::Mutex& LogLock() {
  static Project::Tools::Mutex lock;
  return lock;
}
std::atomic<CDebugLog*> g_instance{nullptr};

// The folder "log" beside the program (created when missing); empty when it cannot be created.
std::wstring LogFolder() {
  std::wstring folder;
  GetModuleDirectory(folder);
  folder += L"/log";
  return CreateFolderIfMissing(folder) ? folder : std::wstring();
}

std::string DayFile(const wchar_t* prefix, const OleDateTime& day) {
  std::wstring folder = LogFolder();
  if (folder.empty()) return {};
  return platform::text::WideToUtf8(platform::text::FormatW(L"%ls/%ls_%d_%02d_%02d.log", folder.c_str(), prefix,
                                                             day.GetYear(), day.GetMonth(), day.GetDay()));
}

// Text-mode append of the Windows build: line feeds become CR LF on disk.
std::wstring ToCrLf(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size() + 8);
  for (wchar_t c : text) {
    if (c == L'\n') out += L'\r';
    out += c;
  }
  return out;
}

}  // namespace

CDebugLog* CDebugLog::GetInstance() {
  CDebugLog* instance = g_instance.load(std::memory_order_acquire);
  if (instance) return instance;
  Project::Tools::ScopedLock guard(LogLock());
  instance = g_instance.load(std::memory_order_acquire);
  if (instance) return instance;
  instance = new CDebugLog();
  instance->ReadDebugSettings();
  g_instance.store(instance, std::memory_order_release);
  instance->m_writer.Start([instance] { instance->WriterThread(); });
  static bool registered = false;
  if (!registered) {
    registered = true;
    std::atexit(&CDebugLog::ReleaseInstance);
  }
  return instance;
}

void CDebugLog::ReleaseInstance() {
  CDebugLog* instance = g_instance.load(std::memory_order_acquire);
  if (!instance) return;
  instance->m_writer.RequestStop();
  instance->m_writer.Join();  // its last report and flush run before the instance goes
  {
    Project::Tools::ScopedLock guard(LogLock());
    g_instance.store(nullptr, std::memory_order_release);
  }
  delete instance;
}

CDebugLog::CDebugLog() = default;
CDebugLog::~CDebugLog() = default;

bool CDebugLog::ReadDebugSettings() {
  // Without the common access object every filter is off.
  m_debugType = 0;
  m_debugLevel = 0;
  m_debugOut = 0;
  return true;
}

bool CDebugLog::DebugLog(int type, const std::wstring& message, int level) {
  if (level == 2) {
    WriteDebugFile(message);
    return true;
  }
  const int typeFilter = m_debugType;
  const int levelFilter = m_debugLevel;
  if (typeFilter == 0 || levelFilter == 0) return false;
  if ((typeFilter == 1 || typeFilter == type) && (levelFilter == 1 || levelFilter == level)) WriteDebugFile(message);
  return true;
}

void CDebugLog::WriteDebugFile(const std::wstring& message) {
  platform::console::Write(message);
  if (m_debugOut == 0) return;
  Project::Tools::ScopedLock guard(LogLock());
  OleDateTime now = OleDateTime::GetCurrentTime();
  std::string path = DayFile(L"debug", now);
  if (path.empty()) return;
  platform::files::AppendLineCp936(path, ToCrLf(DateTimeToWideText(now) + L" - " + message));
}

void CDebugLog::AddDebugRecord(const std::wstring& text) {
  Project::Tools::ScopedLock guard(LogLock());
  m_debugQueue.emplace_back(OleDateTime::GetCurrentTime(), text);
}

bool CDebugLog::SetErrCode(int errCode, bool writeNow) {
  Project::Tools::ScopedLock guard(LogLock());
  OleDateTime now = OleDateTime::GetCurrentTime();
  m_errCodes[errCode] = now;
  if (writeNow) WriteErrCodeLog(now, errCode);
  return true;
}

bool CDebugLog::SetPointError(int errCode, const DataPointEntry& point) {
  return SetNamedPointError(point.GetPointName(), point.GetPointSourceType(), errCode);
}

bool CDebugLog::SetPointsError(int errCode, const std::vector<DataPointEntry>& points) {
  Project::Tools::ScopedLock guard(LogLock());
  for (const auto& point : points) SetPointError(errCode, point);
  return true;
}

bool CDebugLog::SetNamedPointError(const std::wstring& pointName, int sourceKind, int errCode) {
  Project::Tools::ScopedLock guard(LogLock());
  OleDateTime now = OleDateTime::GetCurrentTime();
  m_pointErrors[pointName] = PointErrorInfo{errCode, now, pointName, sourceKind};
  m_errCodes[errCode] = now;
  return true;
}

void CDebugLog::SetCommonDBAccess(Zaftdatalink::CCommonDBAccess* access) {
  Project::Tools::ScopedLock guard(LogLock());
  m_commonAccess = access;
}

void CDebugLog::WriterThread() {
  for (;;) {
    for (int i = 0; i < 61; ++i) {
      if (!m_writer.SleepFor(1000)) break;
    }
    ReportErrors();
    FlushDebugRecords();
    if (m_writer.StopRequested()) return;
  }
}

void CDebugLog::ReportErrors() {}
void CDebugLog::ReportErrorCodes(int) {}
void CDebugLog::ReportPointErrors(int) {}

void CDebugLog::FlushDebugRecords() {
  Project::Tools::ScopedLock guard(LogLock());
  // Records are filed only when the database says "debug" is on; without it they are dropped.
  m_debugQueue.clear();
}

void CDebugLog::WriteErrCodeLog(const OleDateTime& time, int errCode) {
  std::string path = DayFile(L"core_err", time);
  if (path.empty()) return;
  platform::files::AppendLineCp936(
      path, platform::text::FormatW(L"%02d:%02d:%02d ErrCode::%d.\r\n", time.GetHour(), time.GetMinute(),
                                    time.GetSecond(), errCode));
}
