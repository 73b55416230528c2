// realtimedata_input of CRealTimeDBAccess: the cycle's batch upsert with its "rtdata_pv" package,
// the full rewrite at start, insert, replace, value updates and reading.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/db/message_publisher.h"
#include "common/db/realtime_db_access.h"
#include "common/db/values_package.h"
#include "common/tools/text_functions.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

namespace Zaftdatalink {
namespace {

constexpr char kInputTable[] = "realtimedata_input";
constexpr char kValuesQueue[] = "rtdata_pv";
constexpr char kUpsertTail[] = " ON DUPLICATE KEY UPDATE time = VALUES(time), pointvalue = VALUES(pointvalue);";
// Escaped values of this length or more are listed when a rewrite batch fails: the rows most
// likely to have broken it.
constexpr size_t kLongValueBytes = 64;
// Room per row in a batch statement before it has to grow: quotes, commas, the time text and a
// short name and value.
constexpr size_t kRowReserveBytes = 96;

// Point names with a blank are refused by the batch writers and the publication.
bool HasBlank(const std::string& name) { return name.find(' ') != std::string::npos; }

// Server errors that refuse one row's value under strict mode (too long for the column, a
// character the column's character set cannot hold, a value out of range), as opposed to errors
// of the statement or the connection.
bool IsRefusedValueError(unsigned code) {
  switch (code) {
    case 1048:  // column cannot be null
    case 1264:  // out of range
    case 1265:  // data truncated
    case 1292:  // incorrect value
    case 1366:  // incorrect string value (a character outside the column's character set)
    case 1406:  // data too long
      return true;
    default:
      return false;
  }
}

}  // namespace

size_t CRealTimeDBAccess::AppendRowGroup(std::string& sql, const std::string& timeText, std::string_view name,
                                         std::string_view value) {
  sql += "('";
  sql += timeText;
  sql += "','";
  AppendEscaped(sql, name);
  sql += "', '";
  const size_t valueStart = sql.size();
  AppendEscaped(sql, value);
  sql += "'),";
  return valueStart;
}

bool CRealTimeDBAccess::InsertRealTimeDatas_Input_v2(const Rows& rows, int limit, std::vector<size_t>* refused) {
  if (refused) refused->clear();
  if (rows.empty()) return true;
  std::vector<InputRowRef> refs;
  refs.reserve(rows.size());
  for (const CRealTimeDataEntry& row : rows) refs.push_back({&row.m_name, &row.m_value});
  return InsertRealTimeDatas_Input_v2(rows.front().m_time, refs, limit, refused);
}

void CRealTimeDBAccess::SetInputWrittenListener(InputWrittenListener listener) {
  Project::Tools::ScopedLock guard(m_lock);
  m_inputWrittenListener = std::move(listener);
}

void CRealTimeDBAccess::SetWriteStopCheck(std::function<bool()> stopRequested) {
  Project::Tools::ScopedLock guard(m_lock);
  m_writeStopCheck = std::move(stopRequested);
}

bool CRealTimeDBAccess::InsertRealTimeDatas_Input_v2(const SystemTime& time, const std::vector<InputRowRef>& rows,
                                                     int limit, std::vector<size_t>* refused) {
  std::vector<char> written;
  const bool result = WriteInputRows(time, rows, limit, refused, written);
  if (!result) return false;
  InputWrittenListener listener;
  {
    Project::Tools::ScopedLock guard(m_lock);
    if (m_inputWrittenListener) listener = m_inputWrittenListener;
  }
  if (listener) listener(rows, written);
  return true;
}

bool CRealTimeDBAccess::WriteInputRows(const SystemTime& time, const std::vector<InputRowRef>& rows, int limit,
                                       std::vector<size_t>* refused, std::vector<char>& publishable) {
  if (refused) refused->clear();
  // Nothing to send: no round trip to the server either.
  if (rows.empty()) return true;
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();

  // Read once: the link is handed over at start-up without a lock.
  IMessagePublisher* const publisher = GetPublisher();
  const std::string timeText = SystemTimeToText(time);
  const std::string head = "insert into " + QualifiedTable(kInputTable) + "(time,pointname,pointvalue) values";
  const size_t batchRows = limit > 0 ? std::min(rows.size(), static_cast<size_t>(limit)) : rows.size();

  std::string sql;
  sql.reserve(head.size() + batchRows * kRowReserveBytes + sizeof(kUpsertTail));
  sql = head;
  std::string value;
  // Rows of the current batch, and whether each row may be published (not skipped, not refused).
  std::vector<size_t> batch;
  batch.reserve(batchRows);
  publishable.assign(rows.size(), 0);

  // Sends the batch. When the server refuses a value of it, the rows go again one by one, so one
  // refused value costs only its own row. False when a statement failed for any other reason.
  const auto sendBatch = [&]() {
    sql.pop_back();
    sql += kUpsertTail;
    if (RunStatement(sql)) return true;
    if (!IsRefusedValueError(GetLastErrorNumber())) return false;
    std::string single;
    for (const size_t index : batch) {
      const InputRowRef& row = rows[index];
      platform::text::WideToUtf8Into(*row.value, value);
      single.assign(head);
      AppendRowGroup(single, timeText, *row.name, value);
      single.pop_back();
      single += kUpsertTail;
      if (RunStatement(single)) continue;
      const unsigned code = GetLastErrorNumber();
      if (!IsRefusedValueError(code)) return false;
      // The value itself stays out of the log: it may be very long.
      LogError("refused value of point " + *row.name + " (" + std::to_string(value.size()) + " bytes):",
               GetLastError());
      platform::console::WriteNarrow("ERROR: realtimedata_input refused the value of " + *row.name + " (" +
                                     std::to_string(value.size()) + " bytes): " + GetLastError() + "\r\n");
      publishable[index] = 0;
      if (refused) refused->push_back(index);
    }
    return true;
  };

  int count = 0;
  for (size_t index = 0; index < rows.size(); ++index) {
    const InputRowRef& row = rows[index];
    if (HasBlank(*row.name)) {
      LogError("err pointname:", *row.name);
      continue;
    }
    platform::text::WideToUtf8Into(*row.value, value);
    AppendRowGroup(sql, timeText, *row.name, value);
    publishable[index] = 1;
    batch.push_back(index);
    if (++count == limit) {
      // The batches before stay written; the values of this call are not published. A stop asked
      // for meanwhile ends a large upsert here.
      if (!sendBatch()) return false;
      if (index + 1 < rows.size() && m_writeStopCheck && m_writeStopCheck()) return false;
      sql.assign(head);
      batch.clear();
      count = 0;
    }
  }

  bool result = true;
  if (count > 0 && !sendBatch()) {
    platform::console::WriteNarrow(GetLastError() + "\r\n");
    result = false;
  }
  if (publisher) {
    // The package carries the plain value texts: the JSON writer does its own escaping.
    CValuesPackage published;
    published.Reserve(rows.size());
    for (size_t index = 0; index < rows.size(); ++index) {
      if (!publishable[index]) continue;
      platform::text::WideToUtf8Into(*rows[index].value, value);
      published.Set(*rows[index].name, value);
    }
    publisher->AddPackage(kValuesQueue, published.StyledJson(), "", "", "", "");
  }
  return result;
}

bool CRealTimeDBAccess::InsertRealTimeDatas_Input(const Rows& rows, int limit,
                                                   const std::function<bool()>& stopRequested) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  if (rows.empty()) return DeleteRealTimeData_Input();

  const std::string table = QualifiedTable(kInputTable);
  if (!StartTransaction("insert realtimedata_input err in start transaction:")) return false;
  if (!RunStatement("delete from " + table)) {
    LogError("insert realtimedata_input err in delete:", GetLastError());
    Rollback();
    return false;
  }

  const std::string timeText = SystemTimeToText(rows.front().m_time);
  const std::string head = "insert into " + table + " values";
  const size_t batchRows = limit > 0 ? std::min(rows.size(), static_cast<size_t>(limit)) : rows.size();
  std::string sql;
  sql.reserve(head.size() + batchRows * kRowReserveBytes);
  sql = head;
  std::string value;
  // Time and escaped value of each long value of the current batch.
  std::string longValues;
  int count = 0;
  const auto failBatch = [&](const char* context) {
    LogError(context, GetLastError());
    LogError("err suspicious points info:", longValues);
    Rollback();
    return false;
  };
  for (const CRealTimeDataEntry& row : rows) {
    if (HasBlank(row.m_name)) {
      LogError("err pointname:", row.m_name);
      continue;
    }
    platform::text::WideToUtf8Into(row.m_value, value);
    const size_t valueStart = AppendRowGroup(sql, timeText, row.m_name, value);
    const size_t escapedLength = sql.size() - 3 - valueStart;  // without "'),"
    if (escapedLength >= kLongValueBytes) {
      longValues += timeText;
      longValues += ',';
      longValues.append(sql, valueStart, escapedLength);
      longValues += ";\t";
    }
    if (++count == limit) {
      sql.pop_back();
      if (stopRequested && stopRequested()) {
        Rollback();
        return false;
      }
      if (!RunStatement(sql)) return failBatch("insert realtimedata_input err in process insert:");
      sql.assign(head);
      count = 0;
      longValues.clear();
    }
  }
  if (count > 0) {
    sql.pop_back();
    if (!RunStatement(sql)) return failBatch("insert realtimedata_input err in last insert:");
  }
  return Commit("insert realtimedata_input err in commit:");
}

bool CRealTimeDBAccess::InsertAllRows(const Rows& rows) {
  const std::string timeText = SystemTimeToText(rows.front().m_time);
  std::string sql = "insert into " + QualifiedTable(kInputTable) + " values";
  sql.reserve(sql.size() + rows.size() * kRowReserveBytes);
  std::string value;
  for (const CRealTimeDataEntry& row : rows) {
    platform::text::WideToUtf8Into(row.m_value, value);
    AppendRowGroup(sql, timeText, row.m_name, value);
  }
  sql.pop_back();
  if (RunStatement(sql)) return true;
  LogErrorWithData("insert realtimedata_input err", GetLastError(), sql);
  return false;
}

bool CRealTimeDBAccess::AddRealTimeDatas_Input(const Rows& rows) {
  if (rows.empty()) return false;
  Project::Tools::ScopedLock guard(m_lock);
  if (!StartTransaction("insert realtimedata_input err")) return false;
  if (!InsertAllRows(rows)) {
    Rollback();
    return false;
  }
  return Commit("insert realtimedata_input err in commit:");
}

bool CRealTimeDBAccess::ReplaceRealTimeDatas_Input(const Rows& rows) {
  if (rows.empty()) return false;
  Project::Tools::ScopedLock guard(m_lock);
  if (!StartTransaction("insert realtimedata_input err")) return false;
  if (!RunStatement("delete from " + QualifiedTable(kInputTable)) || !InsertAllRows(rows)) {
    Rollback();
    return false;
  }
  return Commit("insert realtimedata_input err in commit:");
}

bool CRealTimeDBAccess::UpdateRealTimeData_Input(const Rows& rows) {
  Project::Tools::ScopedLock guard(m_lock);
  if (!StartTransaction("update realtimedata_input err")) return false;
  const std::string head = "update  " + QualifiedTable(kInputTable) + " set pointvalue= '";
  std::string sql;
  std::string value;
  bool result = true;
  for (const CRealTimeDataEntry& row : rows) {
    platform::text::WideToUtf8Into(row.m_value, value);
    sql.assign(head);
    AppendEscaped(sql, value);
    sql += "' where pointname='";
    AppendEscaped(sql, row.m_name);
    sql += "'";
    if (!RunStatement(sql)) {
      LogError("update realtimedata_input err", GetLastError());
      result = false;
    }
  }
  return Commit("update realtimedata_input err") && result;
}

bool CRealTimeDBAccess::UpdateRealTimeData_InputPoint(const CRealTimeDataEntry& row) {
  Project::Tools::ScopedLock guard(m_lock);
  const std::string table = QualifiedTable(kInputTable);
  std::string sql = "select * from " + table + " where pointname =  '";
  AppendEscaped(sql, row.m_name);
  sql += "'";
  CQueryResult found;
  if (!Query(sql, found)) return false;
  found.Reset();

  sql = "update  " + table + " set pointvalue= '";
  AppendEscaped(sql, platform::text::WideToUtf8(row.m_value));
  sql += "' where pointname='";
  AppendEscaped(sql, row.m_name);
  sql += "'";
  if (RunStatement(sql)) return true;
  LogError("update realtimedata_input err", GetLastError());
  return false;
}

bool CRealTimeDBAccess::ReadRealTimeData_Input(Rows& rows) {
  Project::Tools::ScopedLock guard(m_lock);
  CQueryResult result;
  if (!Query("select * from " + QualifiedTable(kInputTable), result) || result.RowCount() == 0) return false;
  rows.reserve(rows.size() + result.RowCount());
  constexpr unsigned kTime = 0, kName = 1, kValue = 2;
  while (result.Next()) {
    CRealTimeDataEntry& entry = rows.emplace_back();
    ParseDateTimeText(entry.m_time, result.Text(kTime));
    entry.m_name = result.Text(kName);
    entry.m_value = result.WideText(kValue);
  }
  return true;
}

bool CRealTimeDBAccess::VisitRealTimeData_Input(
    const std::function<void(std::string_view name, std::string_view value)>& visit) {
  Project::Tools::ScopedLock guard(m_lock);
  CQueryResult result;
  // Row by row: a copy of a large table would stay with the process long after the visit.
  if (!QueryRowByRow("select pointname, pointvalue from " + QualifiedTable(kInputTable), result)) return false;
  constexpr unsigned kName = 0, kValue = 1;
  size_t rows = 0;
  for (; result.Next(); ++rows) visit(result.View(kName), result.View(kValue));
  // Read before the result is freed: an end of the rows by a lost link shows here.
  const bool complete = GetLastErrorNumber() == 0;
  result.Reset();
  return rows > 0 && complete;
}

bool CRealTimeDBAccess::DeleteRealTimeData_Input() {
  Project::Tools::ScopedLock guard(m_lock);
  return RunStatement("delete from " + QualifiedTable(kInputTable));
}

bool CRealTimeDBAccess::PublishRealTimeDatas(const Rows& rows) {
  CValuesPackage published;
  published.Reserve(rows.size());
  std::string value;
  for (const CRealTimeDataEntry& row : rows) {
    if (HasBlank(row.m_name)) {
      LogError("err pointname:", row.m_name);
      continue;
    }
    platform::text::WideToUtf8Into(row.m_value, value);
    published.Set(row.m_name, value);
  }
  IMessagePublisher* const publisher = GetPublisher();
  if (!publisher) return false;
  return publisher->AddPackage(kValuesQueue, published.StyledJson(), "", "", "", "");
}

}  // namespace Zaftdatalink
