// point_value_buffer operations of CCommonDBAccess.
#include <algorithm>

#include "common/db/common_db_access.h"
#include "common/db/common_db_access_sql.h"
#include "common/tools/text_functions.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

namespace Zaftdatalink {
namespace {

constexpr char kPointValueBuffer[] = "point_value_buffer";
// Names per delete statement, so that a large clean-up never builds one huge statement.
constexpr size_t kDeleteGroupSize = 500;
// Column positions of "select *".
constexpr unsigned kColTime = 0;
constexpr unsigned kColName = 1;
constexpr unsigned kColValue = 2;

}  // namespace

bool CCommonDBAccess::InsertPointValueBuffer(const std::vector<CRealTimeDataEntry>& entries,
                                             const std::function<bool()>& stopRequested) {
  if (entries.empty()) return false;
  Project::Tools::ScopedLock guard(m_lock);
  sql::CTransaction transaction(*this);
  if (!transaction.Begin()) return false;
  const std::string head = "insert into " + QualifiedTable(kPointValueBuffer) + " (time, pointname, pointvalue) values ";
  std::string statement;
  std::string row;
  // One "(time, name, value)" group of an entry.
  auto group = [&](const CRealTimeDataEntry& entry) {
    row = "('" + SystemTimeToText(entry.m_time) + "', " + sql::Quoted(*this, entry.m_name) + ", " +
          sql::Quoted(*this, platform::text::WideToUtf8(entry.m_value)) + ")";
    return row;
  };
  bool stopped = false;
  for (size_t start = 0; start < entries.size();) {
    if (stopRequested && stopRequested()) {
      stopped = true;
      break;
    }
    statement = head;
    size_t end = start;
    while (end < entries.size() && end - start < sql::kInsertGroupRows && statement.size() < sql::kInsertGroupBytes) {
      if (end > start) statement += ", ";
      statement += group(entries[end]);
      ++end;
    }
    if (!Execute(statement)) {
      const unsigned code = GetLastErrorNumber();
      if (sql::IsClientError(code)) {
        // The statement did not get through (the link was lost or timed out): the transaction is gone,
        // and the commit below says so.
        LogError("insert point_value_buffer err", GetLastError());
      } else {
        // Refused by the server (a row it does not take): the rows go again one by one, so that a
        // failing row is logged and the others still go in.
        for (size_t i = start; i < end; ++i) {
          if (i > start && stopRequested && stopRequested()) {
            stopped = true;
            break;
          }
          sql::RunLogged(*this, head + group(entries[i]), "insert point_value_buffer err");
        }
      }
    }
    start = end;
    if (stopped) break;
  }
  const bool committed = transaction.Commit("commit point_value_buffer err");
  return committed && !stopped;
}

bool CCommonDBAccess::DeletePointValueBuffer(const std::vector<std::string>& names) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  const std::string prefix = "delete from " + QualifiedTable(kPointValueBuffer) + " where pointname in (";
  int group = 0;
  for (size_t start = 0; start < names.size(); start += kDeleteGroupSize) {
    ++group;
    platform::console::Write(platform::text::FormatW(L"Delete Batch Group %d \r\n", group));
    const size_t end = std::min(names.size(), start + kDeleteGroupSize);
    std::string statement = prefix;
    for (size_t i = start; i < end; ++i) {
      if (i > start) statement += ", ";
      statement += sql::Quoted(*this, names[i]);
    }
    statement += ")";
    if (!Execute(statement)) return false;
  }
  return true;
}

bool CCommonDBAccess::ReadPointValueBuffer(std::map<std::string, CRealTimeDataEntry>& values) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  CQueryResult rows;
  if (!Query("select * from " + QualifiedTable(kPointValueBuffer), rows)) return false;
  while (rows.Next()) {
    CRealTimeDataEntry entry;
    ParseDateTimeText(entry.m_time, rows.Text(kColTime));
    entry.m_name = rows.Text(kColName);
    entry.m_value = rows.WideText(kColValue);
    values[entry.m_name] = std::move(entry);
  }
  return true;
}

}  // namespace Zaftdatalink
