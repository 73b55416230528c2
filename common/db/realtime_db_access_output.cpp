// realtimedata_output of CRealTimeDBAccess: pending write requests, put by the facades and read,
// handed on and deleted by the output dispatcher. The request writer is shared with the per-kind
// output tables.
#include <algorithm>
#include <string>

#include "common/db/realtime_db_access.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace Zaftdatalink {
namespace {

constexpr char kOutputTable[] = "realtimedata_output";

}  // namespace

bool CRealTimeDBAccess::PutOutputRequest(std::string_view table, const char* context, const CRealTimeDataEntry& row) {
  Project::Tools::ScopedLock guard(m_lock);
  const std::string qualified = QualifiedTable(table);
  const std::string value = platform::text::WideToUtf8(row.m_value);
  std::string sql = "insert into  " + qualified + " value ('";
  AppendEscaped(sql, row.m_name);
  sql += "', '";
  AppendEscaped(sql, value);
  sql += "')";
  if (RunStatement(sql)) return true;

  // As a rule the insert failed because a request for the point is pending: the newer value
  // replaces it.
  sql = "update  " + qualified + " set pointvalue= '";
  AppendEscaped(sql, value);
  sql += "' where pointname='";
  AppendEscaped(sql, row.m_name);
  sql += "'";
  if (!RunStatement(sql)) {
    LogError(context, GetLastError());
    return false;
  }
  // The insert failed for another reason (a dropped connection, say) and nothing was pending:
  // the request is not stored.
  if (MatchedRowsOfLastUpdate() == 0) {
    LogError(context, "no request of point " + row.m_name + " stored");
    return false;
  }
  return true;
}

bool CRealTimeDBAccess::WriteRealTimeData_Output(const CRealTimeDataEntry& row) {
  return PutOutputRequest(kOutputTable, "update realtimedata_output err", row);
}

bool CRealTimeDBAccess::ReadRealTimeData_Output(Rows& rows) {
  Project::Tools::ScopedLock guard(m_lock);
  CQueryResult result;
  if (!Query("select * from " + QualifiedTable(kOutputTable), result)) return false;
  if (result.RowCount() == 0) return true;
  const SystemTime now = platform::time::LocalNow();
  rows.reserve(rows.size() + result.RowCount());
  constexpr unsigned kName = 0, kValue = 1;
  while (result.Next()) {
    CRealTimeDataEntry& entry = rows.emplace_back();
    entry.m_time = now;
    entry.m_name = result.Text(kName);
    entry.m_value = result.WideText(kValue);
    // The drivers take quoted texts with double quotes: every apostrophe of a request becomes one.
    std::replace(entry.m_value.begin(), entry.m_value.end(), L'\'', L'"');
  }
  return true;
}

bool CRealTimeDBAccess::DeleteRealTimeData_Output(const std::string& pointName) {
  Project::Tools::ScopedLock guard(m_lock);
  if (!IsConnected() || GetDatabaseName().empty()) return false;
  std::string sql = "delete from " + QualifiedTable(kOutputTable) + " where pointname = '";
  AppendEscaped(sql, pointName);
  sql += "'";
  return RunStatement(sql);
}

bool CRealTimeDBAccess::ClearRealTimeData_Output() {
  Project::Tools::ScopedLock guard(m_lock);
  if (!IsConnected() || GetDatabaseName().empty()) return false;
  return RunStatement("delete from " + QualifiedTable(kOutputTable));
}

}  // namespace Zaftdatalink
