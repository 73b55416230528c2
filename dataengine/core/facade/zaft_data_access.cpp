/*
 * Serves point values from a memory copy of the real-time input table and passes writes, warnings,
 * records, history and settings to three database connections. ConnectDatabases opens the
 * connections in turn and, once all are open, starts the worker. The worker fills the cache either
 * by reading the whole table or by applying the rows that the listener from CycleRowsListener has
 * queued. Getters look only at the cache; setters check there that the point exists and send a
 * request to the database, leaving the cached value as it is.
 */
#include "dataengine/core/facade/zaft_data_access.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/db/housekeeping.h"
#include "common/log/log_text.h"
#include "common/tools/path_functions.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

using Zaftdatalink::CRealTimeDataEntry;

// While a test clock is installed the worker looks at it at least this often while it waits for
// the next refresh, so a clock that is stepped (instead of running) is noticed soon. On the real
// clock it waits for the refresh in one wait, woken early by rows handed over and by a stop.
constexpr int64_t kClockPollMs = 250;
// Longest point name, in bytes, that goes into point_value_buffer.
constexpr size_t kMaxBufferNameBytes = 259;

// The UTF-8 text cut to at most maxBytes without splitting a character.
std::string CutUtf8(std::string text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // text[end] is the first byte dropped. While it is a continuation byte the cut would split a
  // character, so it moves back: for the bytes 61 C3 A9 and a limit of 2 it goes from 2 to 1 and
  // leaves "a".
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// Drops the fraction and limits the result to the int32_t range, because converting a double
// outside it is undefined in C++. -2.7 gives -2, 3000000000 gives 2147483647, and NaN gives 0.
int32_t TruncateToInt32(double number) {
  if (std::isnan(number)) return 0;
  constexpr double kLowest = static_cast<double>(std::numeric_limits<int32_t>::min());
  constexpr double kHighest = static_cast<double>(std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(std::clamp(std::trunc(number), kLowest, kHighest));
}

}  // namespace

CZAFTDataAccess::CZAFTDataAccess() {
  // The queue is shared with the listeners, which reach the worker only through this pointer.
  m_cycleRows->worker = &m_worker;
  std::wstring folder;
  GetModuleDirectory(folder);
  folder += L"/log";
  // If the folder cannot be made, m_logFolder stays empty and WriteErrLog writes nothing.
  if (CreateFolderIfMissing(folder)) m_logFolder = folder;
}

CZAFTDataAccess::CZAFTDataAccess(const DBConnectionSettings& settings) : CZAFTDataAccess() { m_settings = settings; }

CZAFTDataAccess::~CZAFTDataAccess() {
  StopWorkerThread();
  // Listeners handed out may outlive the worker: they wake nobody from now on.
  Project::Tools::ScopedLock guard(m_cycleRows->lock);
  // A listener calls Wake under this same lock, so a call in progress finishes before the pointer
  // is cleared and the worker is destroyed.
  m_cycleRows->worker = nullptr;
}

// ---- connection and worker

void CZAFTDataAccess::Report(const std::wstring& message) {
  platform::console::Write(message + L"\r\n");
  WriteErrLog(platform::time::OleDateTime::GetCurrentTime(), message);
}

// Returns at the first connection that fails. The worker is then not running, even if it was
// before the call, so the cache keeps its last values without being refreshed.
bool CZAFTDataAccess::ConnectDatabases() {
  using platform::text::Utf8ToWide;
  const std::wstring host = Utf8ToWide(m_settings.host);
  const std::wstring user = Utf8ToWide(m_settings.user);
  const std::wstring password = Utf8ToWide(m_settings.password);
  // All three connections open the common database.
  const std::wstring database = Utf8ToWide(m_settings.commonDbName);
  const int port = m_settings.port;
  // A repeated call reconnects: no refresh may run on the real-time connection meanwhile.
  StopWorkerThread();

  Report(L"INFO: Connect MySQL RealTime DB ...！");
  if (!m_realTime.Connect(host, user, password, database, port)) {
    Report(L"ERROR: Connect MySQL RealTime DB Failed！");
    return false;
  }
  Report(L"INFO: Connect MySQL RealTime DB Success！");
  m_realTime.SetPublisher(nullptr);

  if (!m_common.Connect(host, user, password, database, port)) {
    Report(L"ERROR: Connect MySQL Common DB Failed！");
    return false;
  }
  Report(L"INFO: Connect MySQL Common DB Success！");
  m_common.SetPublisher(nullptr);

  if (!m_log.Connect(host, user, password, database, port)) {
    Report(L"ERROR: Connect MySQL Log DB Fail！");
    return false;
  }
  Report(L"INFO: Connect MySQL Log DB Success！");

  // Started last, since the worker uses the real-time connection from its first pass on.
  m_worker.Start([this] { WorkerLoop(); });
  return true;
}

void CZAFTDataAccess::StopWorkerThread() {
  // The request has to come before Join: the loop runs until it is told to stop, and Join alone
  // would wait forever.
  m_worker.RequestStop();
  m_worker.Join();
}

void CZAFTDataAccess::WorkerLoop() {
  bool read = false;
  int64_t lastRead = 0;
  while (!m_worker.StopRequested()) {
    const FeedState feed = TakeFeedState();
    const int64_t now = platform::time::TickMs();
    // The whole table is read on the first pass, when no rows were handed over since the last
    // pass, when the queue overflowed, and when the last read is kFedReadPeriodMs old. In the
    // remaining case the queued rows are enough to keep the cache current.
    if (!read || !feed.fed || feed.overflowed || now - lastRead >= kFedReadPeriodMs) {
      // The rows queued so far are in the table already: the read brings them.
      {
        Project::Tools::ScopedLock guard(m_cycleRows->lock);
        // Clearing has to come before the read. Rows that arrive while the read runs stay queued
        // and are applied later; clearing afterwards would lose them.
        m_cycleRows->pending.Clear();
      }
      RefreshCache();
      read = true;
      lastRead = now;
    } else {
      ApplyCycleRows();
      // This pass counts as a refresh without a table read, so m_refreshCount can run ahead of
      // m_tableReadCount.
      m_refreshCount.fetch_add(1);
    }
    // The period is counted from the end of the pass, so a slow table read delays the next pass
    // and passes never pile up.
    const int64_t due = platform::time::TickMs() + kRefreshPeriodMs;
    while (due - platform::time::TickMs() > 0) {
      // A false result ends the thread. Otherwise the wait was cut short by a wake or ended by
      // time, and applying an empty queue costs little.
      if (!m_worker.WaitForWork(due, kClockPollMs)) return;
      ApplyCycleRows();
    }
  }
}

// Reads and resets both flags under one lock, so a batch that arrives in between cannot have its
// signal wiped out. Resetting overflowed also lets the listener queue rows again.
CZAFTDataAccess::FeedState CZAFTDataAccess::TakeFeedState() {
  Project::Tools::ScopedLock guard(m_cycleRows->lock);
  const FeedState state{m_cycleRows->fed, m_cycleRows->overflowed};
  m_cycleRows->fed = false;
  m_cycleRows->overflowed = false;
  return state;
}

Zaftdatalink::CRealTimeDBAccess::InputWrittenListener CZAFTDataAccess::CycleRowsListener() {
  // The listener holds the shared queue and not this object, so it can still be called after the
  // object is gone.
  std::shared_ptr<CCycleRows> target = m_cycleRows;
  return [target](const std::vector<Zaftdatalink::CRealTimeDBAccess::InputRowRef>& rows,
                  const std::vector<char>& written) {
    Project::Tools::ScopedLock guard(target->lock);
    // Set even when no row of the batch is queued: it tells the worker that the input cycle is
    // running and that a table read on every pass is not needed.
    target->fed = true;
    if (target->overflowed) return;
    // Beyond the limit the queue and this batch are both dropped, and the worker's next pass reads
    // the table instead. The test counts unwritten rows too, so it may trip a little early but
    // never late.
    if (target->pending.Count() + rows.size() > kMaxPendingCycleRows) {
      // Swapping with a temporary gives the storage back at once.
      CPackedRows().Swap(target->pending);
      target->overflowed = true;
      return;
    }
    const bool wasEmpty = target->pending.Empty();
    for (size_t i = 0; i < rows.size(); ++i) {
      // A row without a flag, or with a flag of 0, did not reach the table and must not reach the
      // cache.
      if (i >= written.size() || !written[i]) continue;
      target->pending.Add(*rows[i].name, *rows[i].value);
    }
    // The first rows after the worker took the list wake it; it takes the later ones with them.
    if (wasEmpty && !target->pending.Empty() && target->worker) target->worker->Wake();
  };
}

void CZAFTDataAccess::ApplyCycleRows() {
  // The cache lock first, as everywhere: the listener takes the queue's lock alone.
  Project::Tools::ScopedLock guard(m_cacheLock);
  {
    Project::Tools::ScopedLock queue(m_cycleRows->lock);
    if (m_cycleRows->pending.Empty()) return;
    // m_applying is empty here, as each call clears it at the end. Swapping keeps the queue lock
    // short, so the input cycle does not wait while the values are copied.
    m_applying.Swap(m_cycleRows->pending);
  }
  for (size_t row = 0; row < m_applying.Count(); ++row) {
    // Rows are applied in the order they came, so the latest value of a repeated point wins. A
    // name the cache does not know yet gets an entry.
    m_cache.ValueOf(m_applying.Name(row)).assign(m_applying.Value(row));
  }
  m_applying.Clear();
}

void CZAFTDataAccess::RefreshCache() {
  {
    // Held for the whole query, so getters and setters wait for it, and no queued row gets in
    // between BeginRows and EndRows. A point that has left the table keeps its last value, since
    // the cache removes nothing.
    Project::Tools::ScopedLock guard(m_cacheLock);
    // Straight from the query's rows into the cache: no copy of the table is kept.
    m_cache.BeginRows();
    m_realTime.VisitRealTimeData_Input(
        [this](std::string_view name, std::string_view value) { m_cache.SetRow(name, value); });
    m_cache.EndRows();
  }
  m_tableReadCount.fetch_add(1);
  m_refreshCount.fetch_add(1);
}

// ---- reads from the cache

const std::string* CZAFTDataAccess::FindCached(const std::wstring& pointName) const {
  // The caller must hold m_cacheLock for as long as it uses the result: the worker assigns new
  // text to the same string.
  return m_cache.Find(platform::text::WideToUtf8(pointName));
}

bool CZAFTDataAccess::GetStringValue(const std::wstring& pointName, std::wstring& value) {
  Project::Tools::ScopedLock guard(m_cacheLock);
  const std::string* cached = FindCached(pointName);
  // For an unknown point the caller's value stays untouched; the numeric getters behave the same
  // way.
  if (!cached) return false;
  platform::text::Utf8ToWideInto(*cached, value);
  return true;
}

// The shared path of the numeric getters: the cached text is converted on each call, and no number
// is stored beside it.
bool CZAFTDataAccess::ReadNumber(const std::wstring& pointName, double& number) {
  Project::Tools::ScopedLock guard(m_cacheLock);
  const std::string* cached = FindCached(pointName);
  if (!cached) return false;
  number = platform::text::WideToDouble(platform::text::Utf8ToWide(*cached));
  return true;
}

bool CZAFTDataAccess::GetDoubleValue(const std::wstring& pointName, double& value) {
  return ReadNumber(pointName, value);
}

bool CZAFTDataAccess::GetIntValue(const std::wstring& pointName, int32_t& value) {
  double number = 0.0;
  if (!ReadNumber(pointName, number)) return false;
  value = TruncateToInt32(number);
  return true;
}

bool CZAFTDataAccess::GetBoolValue(const std::wstring& pointName, bool& value) {
  double number = 0.0;
  if (!ReadNumber(pointName, number)) return false;
  // Compares the full number and not its integer part: a cached 0.4 is true here, while
  // GetIntValue gives 0 for it.
  value = number != 0.0;
  return true;
}

bool CZAFTDataAccess::IsPointExist(const std::wstring& pointName) {
  Project::Tools::ScopedLock guard(m_cacheLock);
  return FindCached(pointName) != nullptr;
}

// ---- write requests

bool CZAFTDataAccess::WriteOutput(const std::wstring& pointName, std::wstring valueText) {
  // The lock is held through the database call. Getters wait for it, but the request cannot
  // overlap the worker's table read, which uses the same m_realTime connection under this lock.
  Project::Tools::ScopedLock guard(m_cacheLock);
  // Only points already in the cache can be written, so every request is refused until the first
  // rows have arrived.
  if (!FindCached(pointName)) return false;
  const CRealTimeDataEntry request(platform::time::LocalNow(), platform::text::WideToUtf8(pointName),
                                   std::move(valueText));
  return m_realTime.WriteRealTimeData_Output(request);
}

bool CZAFTDataAccess::SetStringValue(const std::wstring& pointName, std::wstring value) {
  return WriteOutput(pointName, std::move(value));
}

bool CZAFTDataAccess::SetDoubleValue(const std::wstring& pointName, double value) {
  // The format keeps six decimals: 0.1234567 is sent as 0.123457, and 0.0000001 as 0.000000.
  return WriteOutput(pointName, platform::text::FormatW(L"%lf", value));
}

bool CZAFTDataAccess::SetIntValue(const std::wstring& pointName, int32_t value) {
  return WriteOutput(pointName, std::to_wstring(value));
}

bool CZAFTDataAccess::SetBoolValue(const std::wstring& pointName, bool value) {
  return WriteOutput(pointName, value ? L"1" : L"0");
}

// ---- warnings, records, history, log

bool CZAFTDataAccess::AddWarning(int32_t level, const std::wstring& info, const std::wstring& bindPointName,
                                 int32_t ruleId, const std::wstring& ofPosition, const std::wstring& ofSystem,
                                 const std::wstring& ofDepartment, const std::wstring& ofGroup,
                                 const std::wstring& tag, const std::wstring& infoDetail,
                                 const std::wstring& unitproperty01, const std::wstring& unitproperty02,
                                 const std::wstring& unitproperty03, const std::wstring& unitproperty04,
                                 const std::wstring& unitproperty05) {
  return m_common.AddWarningRecord(MakeWarningRecord(level, info, bindPointName, ruleId, ofPosition, ofSystem,
                                                    ofDepartment, ofGroup, tag, infoDetail, unitproperty01,
                                                    unitproperty02, unitproperty03, unitproperty04, unitproperty05));
}

bool CZAFTDataAccess::InsertOperationRecordNow(const std::wstring& user, const std::wstring& remark) {
  // The order of user and remark differs between the two methods. Both are wide strings, so the
  // compiler would not notice a swap.
  return InsertOperationRecord(platform::time::LocalNow(), remark, user);
}

bool CZAFTDataAccess::InsertOperationRecord(const SystemTime& time, const std::wstring& remark,
                                            const std::wstring& user) {
  return m_common.InsertOperationRecord(time, remark, user);
}

bool CZAFTDataAccess::ReadHistoryData(const std::wstring& pointName, const SystemTime& start, const SystemTime& end,
                                      int period, std::wstring& text) {
  return m_common.ReadHistoryData(pointName, start, end, period, text);
}

bool CZAFTDataAccess::ReadHistoryDataLastBefore(const std::wstring& pointName, const SystemTime& time, int period,
                                                std::wstring& value) {
  return m_common.ReadHistoryDataLastBefore(pointName, time, period, value);
}

// Level and source have no influence: one flag switches the log for all callers.
bool CZAFTDataAccess::IsLogEnabled(int /*level*/, const std::wstring& /*source*/) { return m_logEnabled.load(); }

bool CZAFTDataAccess::WriteLog(const std::wstring& text) {
  // With the log off or an empty text, false is returned without a database call.
  if (!m_logEnabled.load() || text.empty()) return false;
  return m_log.WriteCoreErrLog(text);
}

void CZAFTDataAccess::WriteErrLog(const platform::time::OleDateTime& time, const std::wstring& text) {
  // The folder is checked for every line, so one deleted while the program runs is made again.
  if (m_logFolder.empty() || !CreateFolderIfMissing(m_logFolder)) return;
  // The file is chosen by the given time and not by the moment of writing, so each day has its own
  // file.
  const std::wstring path = platform::text::FormatW(L"%ls/core_err_%d_%02d_%02d.log", m_logFolder.c_str(),
                                                    time.GetYear(), time.GetMonth(), time.GetDay());
  // A text-mode line: its end is CR LF in the file.
  const std::wstring line = platform::text::FormatW(L"%02d:%02d:%02d::%ls.\r\n", time.GetHour(), time.GetMinute(),
                                                    time.GetSecond(), logtext::ClipForLog(text).c_str());
  platform::files::AppendLineCp936(platform::text::WideToUtf8(path), line);
}

// ---- housekeeping

bool CZAFTDataAccess::CheckAndSaveWarningRecord() { return Zaftdatalink::CheckAndSaveWarningRecord(m_common); }

bool CZAFTDataAccess::CheckAndRepairHistoryDataTableHealthy() {
  // The namespace is needed: without it the name would find this member function and not the free
  // one.
  return Zaftdatalink::CheckAndRepairHistoryDataTableHealthy(m_common);
}

// ---- forwarders

bool CZAFTDataAccess::ResetPointValueBuffer(const std::wstring& pointName) {
  // The entry carries the value 0 and the current time. A name of three-byte characters is cut at
  // 258 bytes, 86 whole characters, because byte 259 would fall inside the next one.
  const CRealTimeDataEntry entry(platform::time::LocalNow(),
                                 CutUtf8(platform::text::WideToUtf8(pointName), kMaxBufferNameBytes), L"0");
  return m_realTime.UpdatePointValueBuffer(entry);
}

bool CZAFTDataAccess::DeleteLogicOutputPointRecord(const std::wstring& time) {
  return m_common.DeleteLogicOutputPointRecord(time);
}

// Like the other forwarders here that use m_common, this one does not take m_cacheLock, so a
// running table read does not hold it up.
bool CZAFTDataAccess::ReadUnit01(const std::wstring& key, std::wstring& value) { return m_common.ReadUnit01(key, value); }

bool CZAFTDataAccess::ReadUnit01Properties(const std::wstring& key, std::vector<std::wstring>& values) {
  return m_common.ReadUnit01Properties(key, values);
}

bool CZAFTDataAccess::ReadUnit01Property03(const std::wstring& owner, const std::wstring& subKey,
                                           std::wstring& value) {
  return m_common.ReadUnit01Property03(owner, subKey, value);
}

std::wstring CZAFTDataAccess::ReadUnit01OrInsertZero(const std::wstring& key) {
  return m_common.ReadUnit01OrInsertZero(key);
}

std::wstring CZAFTDataAccess::ReadOrCreateUnit01(const std::wstring& key, const std::wstring& defaultValue) {
  return m_common.ReadOrCreateUnit01(key, defaultValue);
}

bool CZAFTDataAccess::ReadMySQLVariable(const std::wstring& name, std::wstring& value) {
  return m_common.ReadMySQLVariable(name, value);
}
