#include "common/log/debug_log.h"

#include <cstdlib>
#include <mutex>

#include "common/db/common_db_access.h"
#include "common/tools/path_functions.h"
#include "common/tools/text_functions.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

using platform::time::OleDateTime;

namespace {

// Guards the instance, both tables, the queue and every file write of the log.
Project::Tools::Mutex& LogLock() {
  static Project::Tools::Mutex lock;
  return lock;
}
std::atomic<CDebugLog*> g_instance{nullptr};
// Serialises releases, so that two of them never delete the same instance. Never taken with the
// log lock held: the writer thread needs the log lock to finish while a release waits for it.
std::mutex g_releaseLock;

// unit01 switches and their defaults.
constexpr wchar_t kKeyDebugType[] = L"debugtype";
constexpr wchar_t kKeyDebugLevel[] = L"debuglevel";
constexpr wchar_t kKeyDebugOut[] = L"debugout";
constexpr wchar_t kKeyDebug[] = L"debug";
constexpr wchar_t kKeyOutputErrCode[] = L"outputerrcode";
constexpr wchar_t kKeyOutputErrPoint[] = L"outputerrpoint";
constexpr wchar_t kKeyOutputErrMinute[] = L"outputerrminute";
constexpr wchar_t kDefaultOff[] = L"0";
constexpr wchar_t kDefaultWindowMinutes[] = L"10";
// Time between two passes of the writer thread, measured on the process clock.
constexpr int64_t kWriterPeriodMs = 61'000;
std::atomic<int64_t> g_writerPeriodMs{kWriterPeriodMs};
// Level that every filter lets pass.
constexpr int kAlwaysShownLevel = 2;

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

// The files are read as Windows text files: every line feed is stored as CR LF.
using platform::text::ToCrLf;

// Whether an entry recorded at time is recent enough for a report: its whole age, in minutes
// (rounded to the second), is at most the window.
bool WithinWindow(const OleDateTime& now, const OleDateTime& time, int minutes) {
  return (now - time).GetTotalMinutes() <= minutes;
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
  std::lock_guard<std::mutex> release(g_releaseLock);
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

Zaftdatalink::CCommonDBAccess* CDebugLog::ConnectedAccess() {
  Zaftdatalink::CCommonDBAccess* access = nullptr;
  {
    Project::Tools::ScopedLock guard(LogLock());
    access = m_commonAccess;
  }
  return access && access->IsConnected() ? access : nullptr;
}

Zaftdatalink::CCommonDBAccess* CDebugLog::GetCommonDBAccess() {
  Project::Tools::ScopedLock guard(LogLock());
  return m_commonAccess;
}

bool CDebugLog::ReadDebugSettings() {
  Zaftdatalink::CCommonDBAccess* access = nullptr;
  {
    Project::Tools::ScopedLock guard(LogLock());
    access = m_commonAccess;
  }
  if (!access) {
    m_debugType = 0;
    m_debugLevel = 0;
    m_debugOut = 0;
    return true;
  }
  m_debugType = platform::text::WideToInt(access->ReadOrCreateUnit01(kKeyDebugType, kDefaultOff));
  m_debugLevel = platform::text::WideToInt(access->ReadOrCreateUnit01(kKeyDebugLevel, kDefaultOff));
  m_debugOut = platform::text::WideToInt(access->ReadOrCreateUnit01(kKeyDebugOut, kDefaultOff));
  // Read here too so that the switch of the queued records appears on the board with the others.
  access->ReadOrCreateUnit01(kKeyDebug, kDefaultOff);
  return true;
}

bool CDebugLog::DebugLog(int type, const std::wstring& message, int level) {
  if (level == kAlwaysShownLevel) {
    WriteDebugFile(message);
    return true;
  }
  const int typeFilter = m_debugType;
  const int levelFilter = m_debugLevel;
  if (typeFilter == 0 || levelFilter == 0) return false;
  if ((typeFilter == 1 || typeFilter == type) && (levelFilter == 1 || levelFilter == level)) {
    // Chosen by the unit01 switches: shown at any console level but error.
    WriteDebugFile(message, platform::console::Level::kWarning);
  }
  return true;
}

void CDebugLog::WriteDebugFile(const std::wstring& message) {
  WriteDebugFile(message, platform::console::LevelOfText(message));
}

void CDebugLog::WriteDebugFile(const std::wstring& message, platform::console::Level level) {
  platform::console::Write(level, message);
  if (m_debugOut == 0) return;
  Project::Tools::ScopedLock guard(LogLock());
  const OleDateTime now = OleDateTime::GetCurrentTime();
  const std::string path = DayFile(L"debug", now);
  if (path.empty()) return;
  platform::files::AppendLineCp936(path, ToCrLf(DateTimeToWideText(now) + L" - " + message));
}

void CDebugLog::AddDebugRecord(const std::wstring& text) {
  Project::Tools::ScopedLock guard(LogLock());
  m_debugQueue.emplace_back(OleDateTime::GetCurrentTime(), text);
}

bool CDebugLog::SetErrCode(int errCode, bool writeNow) {
  Project::Tools::ScopedLock guard(LogLock());
  const OleDateTime now = OleDateTime::GetCurrentTime();
  m_errCodes[errCode] = now;
  if (writeNow) WriteErrCodeLog(now, errCode);
  return true;
}

bool CDebugLog::SetPointError(int errCode, const DataPointEntry& point) {
  return SetNamedPointError(point.GetPointName(), static_cast<int>(point.GetPointSourceType()), errCode);
}

bool CDebugLog::SetPointsError(int errCode, const std::vector<DataPointEntry>& points) {
  Project::Tools::ScopedLock guard(LogLock());
  for (const auto& point : points) SetPointError(errCode, point);
  return true;
}

bool CDebugLog::SetNamedPointError(const std::wstring& pointName, int sourceKind, int errCode) {
  Project::Tools::ScopedLock guard(LogLock());
  const OleDateTime now = OleDateTime::GetCurrentTime();
  m_pointErrors[pointName] = PointErrorInfo{errCode, now, pointName, sourceKind};
  m_errCodes[errCode] = now;
  return true;
}

void CDebugLog::SetCommonDBAccess(Zaftdatalink::CCommonDBAccess* access) {
  Project::Tools::ScopedLock guard(LogLock());
  m_commonAccess = access;
  Zaftdatalink::CCommonDBAccess::RegisterReportAccess(access);
}

void CDebugLog::RunWriterPassForTesting() {
  ReportErrors();
  FlushDebugRecords();
}

void CDebugLog::SetWriterPeriodMsForTesting(int64_t periodMs) {
  g_writerPeriodMs.store(periodMs > 0 ? periodMs : kWriterPeriodMs);
}

void CDebugLog::WriterThread() {
  for (;;) {
    int64_t start = platform::time::TickMs();
    ++m_writerWaits;
    for (;;) {
      const int64_t elapsed = platform::time::TickMs() - start;
      const int64_t period = g_writerPeriodMs.load();
      if (elapsed >= period) break;
      if (elapsed < 0) start = platform::time::TickMs();  // another clock was installed meanwhile
      // One wait for the rest of the period on the real clock; steps while a test clock is installed.
      if (!m_writer.WaitForWork(start + period, kWriterStepMs)) break;
    }
    ReportErrors();
    FlushDebugRecords();
    ++m_writerPasses;
    if (m_writer.StopRequested()) return;
  }
}

void CDebugLog::ReportErrors() {
  Zaftdatalink::CCommonDBAccess* access = ConnectedAccess();
  if (!access) return;
  const std::wstring codes = access->ReadOrCreateUnit01(kKeyOutputErrCode, kDefaultOff);
  const std::wstring points = access->ReadOrCreateUnit01(kKeyOutputErrPoint, kDefaultOff);
  const int minutes = platform::text::WideToInt(access->ReadOrCreateUnit01(kKeyOutputErrMinute, kDefaultWindowMinutes));
  if (codes == L"1") ReportErrorCodes(minutes);
  if (points == L"1") ReportPointErrors(minutes);
}

void CDebugLog::ReportErrorCodes(int minutes) {
  std::vector<ErrCodeTimeRow> rows;
  {
    Project::Tools::ScopedLock guard(LogLock());
    const OleDateTime now = OleDateTime::GetCurrentTime();
    for (const auto& [code, time] : m_errCodes) {
      if (WithinWindow(now, time, minutes)) rows.push_back(ErrCodeTimeRow{code, time});
    }
  }
  Zaftdatalink::CCommonDBAccess::ReplaceUnit08(rows);
}

void CDebugLog::ReportPointErrors(int minutes) {
  std::vector<PointErrorRow> rows;
  {
    Project::Tools::ScopedLock guard(LogLock());
    const OleDateTime now = OleDateTime::GetCurrentTime();
    for (const auto& [name, info] : m_pointErrors) {
      if (!WithinWindow(now, info.time, minutes)) continue;
      // The table is written as UTF-8, the character set of the connection.
      rows.push_back(PointErrorRow{platform::text::WideToUtf8(info.pointName), info.sourceKind, info.errCode, info.time});
    }
  }
  Zaftdatalink::CCommonDBAccess::ReplaceUnit09(rows);
}

void CDebugLog::FlushDebugRecords() {
  std::vector<std::pair<OleDateTime, std::wstring>> records;
  {
    Project::Tools::ScopedLock guard(LogLock());
    if (m_debugQueue.empty()) return;
    records.swap(m_debugQueue);  // the queue is emptied whether or not the records get filed
  }
  Zaftdatalink::CCommonDBAccess* access = ConnectedAccess();
  if (!access) return;
  if (platform::text::WideToInt(access->ReadOrCreateUnit01(kKeyDebug, kDefaultOff)) == 0) return;
  std::wstring text;
  for (const auto& [time, record] : records) text += DateTimeToWideText(time) + L" - " + record + L"\n";
  Project::Tools::ScopedLock guard(LogLock());
  const std::string path = DayFile(L"debug", OleDateTime::GetCurrentTime());
  if (path.empty()) return;
  platform::files::AppendLineCp936(path, ToCrLf(text));
}

void CDebugLog::WriteErrCodeLog(const OleDateTime& time, int errCode) {
  const std::string path = DayFile(L"core_err", time);
  if (path.empty()) return;
  platform::files::AppendLineCp936(
      path, ToCrLf(platform::text::FormatW(L"%02d:%02d:%02d ErrCode::%d.\n", time.GetHour(), time.GetMinute(),
                                           time.GetSecond(), errCode)));
}
