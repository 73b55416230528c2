// The history tables of CCommonDBAccess: naming, creation, batch inserts, reads and presence checks.
#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "common/db/common_db_access.h"
#include "common/db/history_series.h"
#include "common/db/table_names.h"
#include "common/tools/text_functions.h"
#include "platform/text/text.h"

namespace Zaftdatalink {
namespace {

constexpr char kHistoryPrefix[] = "historydata";
constexpr char kCreateTableErr[] = "create table err";
constexpr char kInsertByTimeErr[] = "InsertHistoryData_By_PointTime err";
constexpr char kInsertByTimeErrData[] = "InsertHistoryData_By_PointTime err data";
constexpr char kInsertErr[] = "insert history err";
constexpr char kInsertErrData[] = "insert history err data";

constexpr int kPeriodFiveSeconds = 1;
constexpr int kPeriodMinute = 2;
constexpr int kPeriodMinuteToo = 3;
constexpr int kPeriodHour = 5;
constexpr int kPeriodDay = 6;
constexpr int kPeriodMonth = 8;
constexpr int kPeriodYear = 9;

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kMsPerSecond = 1000;
// Two times less than half a second apart count as equal when a read picks the values of its range.
constexpr int64_t kEqualWithinMs = 499;

using platform::time::FromEpochMs;
using platform::time::ToEpochMs;

std::string Quoted(CDatabaseSeesion& session, const std::string& utf8) {
  return "'" + session.EscapeString(utf8) + "'";
}

// The condition that picks the session's database in information_schema.
std::string SchemaCondition(CDatabaseSeesion& session) {
  const std::string& database = session.GetDatabaseName();
  return database.empty() ? std::string("table_schema = database()") : "table_schema = " + Quoted(session, database);
}

// exists tells whether the table is there; false when the lookup failed.
bool TableExists(CDatabaseSeesion& session, const std::string& table, bool& exists) {
  CQueryResult rows;
  if (!session.Query("select table_name from information_schema.tables where " + SchemaCondition(session) +
                         " and table_name = " + Quoted(session, table),
                     rows)) {
    return false;
  }
  exists = rows.RowCount() > 0;
  return true;
}

std::string CreateTableSql(CDatabaseSeesion& session, const std::string& table) {
  return "create table if not exists " + session.QualifiedTable(table) +
         " (`time` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,"
         " `pointname` varchar(255) NOT NULL,"
         " `value` varchar(20000) NOT NULL,"
         " KEY `Index_t_n` (`time`, `pointname`)"
         ") ENGINE=InnoDB DEFAULT CHARSET=utf8";
}

SystemTime Midnight(const SystemTime& time) {
  return platform::time::MakeSystemTime(time.wYear, time.wMonth, time.wDay);
}

// Sends the rows in multi-row statements of batchSize rows (<= 0: one statement). A failing
// statement is logged and the rest still go out; only the statement that carries the tail after
// the last full batch is logged a second time with its text. rowTime, when not null, replaces the
// rows' own times.
bool InsertRows(CDatabaseSeesion& session, const std::string& table, const std::vector<const CRealTimeDataEntry*>& rows,
                const std::string* rowTime, int batchSize, const char* context, const char* dataContext) {
  const std::string head = "insert into " + session.QualifiedTable(table) + " (`time`, `pointname`, `value`) values ";
  bool ok = true;
  std::string sql;
  int inStatement = 0;
  auto send = [&](bool tail) {
    if (session.Execute(sql)) return;
    ok = false;
    session.LogError(context, session.GetLastError());
    if (tail) session.LogError(dataContext, sql);
  };
  for (const CRealTimeDataEntry* row : rows) {
    sql += inStatement == 0 ? head : std::string(",");
    const std::string time = rowTime ? *rowTime : SystemTimeToText(row->m_time);
    sql += "(" + Quoted(session, time) + "," + Quoted(session, row->m_name) + "," +
           Quoted(session, platform::text::WideToUtf8(row->m_value)) + ")";
    if (++inStatement == batchSize) {
      send(false);
      sql.clear();
      inStatement = 0;
    }
  }
  if (inStatement > 0) send(true);
  return ok;
}

bool CountRows(CDatabaseSeesion& session, const std::string& table, const std::string& condition) {
  if (table.empty()) return false;
  session.SetNamesUtf8();
  CQueryResult rows;
  if (!session.Query("select count(*) from " + session.QualifiedTable(table) + " where " + condition, rows) ||
      !rows.Next()) {
    return false;
  }
  return rows.Int(0) != 0;
}

// ---- range reads

// Every table of the period from the table of from to the table of to, in time order, by the names
// given.
std::vector<std::string> TablesBetween(int period, const SystemTime& from, const SystemTime& to,
                                       std::string (*tableName)(int, const SystemTime&)) {
  std::vector<std::string> names;
  switch (period) {
    case kPeriodFiveSeconds:
    case kPeriodMinute:
    case kPeriodMinuteToo: {
      const int64_t last = platform::time::DaysFromCivil(to.wYear, to.wMonth, to.wDay);
      for (int64_t day = platform::time::DaysFromCivil(from.wYear, from.wMonth, from.wDay); day <= last; ++day) {
        int year, month, dayOfMonth;
        platform::time::CivilFromDays(day, year, month, dayOfMonth);
        names.push_back(tableName(period, platform::time::MakeSystemTime(year, month, dayOfMonth)));
      }
      break;
    }
    case kPeriodHour: {
      const int last = to.wYear * 12 + (to.wMonth - 1);
      for (int index = from.wYear * 12 + (from.wMonth - 1); index <= last; ++index) {
        names.push_back(tableName(period, platform::time::MakeSystemTime(index / 12, index % 12 + 1, 1)));
      }
      break;
    }
    case kPeriodDay:
    case kPeriodMonth:
      for (int year = from.wYear; year <= to.wYear; ++year) {
        names.push_back(tableName(period, platform::time::MakeSystemTime(year, 1, 1)));
      }
      break;
    case kPeriodYear:
      names.push_back(tableName(period, from));
      break;
    default:
      break;
  }
  return names;
}

// The names of the list that exist in the session's database; false when the lookup failed.
bool ExistingTables(CDatabaseSeesion& session, const std::vector<std::string>& names, std::vector<std::string>& found) {
  if (names.empty()) return true;
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ",") + Quoted(session, name);
  CQueryResult rows;
  if (!session.Query("select table_name from information_schema.tables where " + SchemaCondition(session) +
                         " and table_name in (" + list + ")",
                     rows)) {
    return false;
  }
  std::vector<std::string> present;
  while (rows.Next()) present.push_back(rows.Text(0));
  for (const std::string& name : names) {
    if (std::find(present.begin(), present.end(), name) != present.end()) found.push_back(name);
  }
  return true;
}

// Appends (time, value) of every row of the result; rows whose time cannot be read are skipped.
void CollectSamples(CQueryResult& rows, std::vector<CHistorySample>& samples) {
  while (rows.Next()) {
    SystemTime time;
    if (!ParseDateTimeText(time, rows.Text(0))) continue;
    samples.push_back({ToEpochMs(time), rows.WideText(1)});
  }
}

}  // namespace

std::string GetHistoryTableName(int period, const SystemTime& time) {
  switch (period) {
    case kPeriodFiveSeconds:
      return platform::text::Format("%s_5second_%d_%02d_%02d", kHistoryPrefix, time.wYear, time.wMonth, time.wDay);
    case kPeriodMinute:
    case kPeriodMinuteToo:
      return platform::text::Format("%s_minute_%d_%02d_%02d", kHistoryPrefix, time.wYear, time.wMonth, time.wDay);
    case kPeriodHour:
      return platform::text::Format("%s_hour_%d_%02d", kHistoryPrefix, time.wYear, time.wMonth);
    case kPeriodDay:
      return platform::text::Format("%s_day_%d", kHistoryPrefix, time.wYear);
    case kPeriodMonth:
      // One table per year holds the monthly rows of that year.
      return platform::text::Format("%s_month_%02d", kHistoryPrefix, time.wYear);
    case kPeriodYear:
      return platform::text::Format("%s_year", kHistoryPrefix);
    default:
      return {};
  }
}

int64_t GetHistoryStepSeconds(int period) {
  switch (period) {
    case kPeriodFiveSeconds:
      return 5;
    case kPeriodMinute:
    case kPeriodMinuteToo:
      return 60;
    case kPeriodHour:
      return 3600;
    case kPeriodDay:
      return kSecondsPerDay;
    case kPeriodMonth:
      return 30 * kSecondsPerDay;
    case kPeriodYear:
      return 365 * kSecondsPerDay;
    default:
      return 0;
  }
}

bool CCommonDBAccess::CreateHistoryTable(int period, const SystemTime& time) {
  Project::Tools::ScopedLock guard(m_lock);
  const std::string table = GetHistoryTableName(period, time);
  if (table.empty()) {
    LogError(kCreateTableErr, platform::text::Format("no history table for period %d", period));
    return false;
  }
  bool exists = false;
  if (!TableExists(*this, table, exists) || exists) return false;
  if (Execute(CreateTableSql(*this, table))) return true;
  LogError(kCreateTableErr, GetLastError());
  return false;
}

bool CCommonDBAccess::InsertHistoryData_By_PointTime(const std::vector<CRealTimeDataEntry>& entries, int period,
                                                     int batchSize) {
  if (entries.empty()) return true;
  Project::Tools::ScopedLock guard(m_lock);
  // A list that crosses midnight (or a month or year end) holds rows of two tables; each row goes
  // into the table of its own time, in the order of first appearance.
  std::vector<std::pair<std::string, std::vector<const CRealTimeDataEntry*>>> groups;
  for (const CRealTimeDataEntry& entry : entries) {
    const std::string table = GetHistoryTableName(period, entry.m_time);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& group) { return group.first == table; });
    if (it == groups.end()) {
      groups.push_back({table, {}});
      it = groups.end() - 1;
    }
    it->second.push_back(&entry);
  }
  // The writers create the table of the first row's time; the others are the new day's, which may
  // not exist yet. Created before the transaction: a create would commit it early.
  for (std::size_t i = 1; i < groups.size(); ++i) {
    if (groups[i].first.empty()) continue;
    if (!Execute(CreateTableSql(*this, groups[i].first))) LogError(kCreateTableErr, GetLastError());
  }
  Execute("start transaction;");
  bool ok = true;
  for (const auto& [table, rows] : groups) {
    ok = InsertRows(*this, table, rows, nullptr, batchSize, kInsertByTimeErr, kInsertByTimeErrData) && ok;
  }
  Execute("commit;");
  return ok;
}

bool CCommonDBAccess::InsertHistoryData(int period, const SystemTime& time,
                                        const std::vector<CRealTimeDataEntry>& entries, int batchSize) {
  if (entries.empty()) return true;
  Project::Tools::ScopedLock guard(m_lock);
  std::vector<const CRealTimeDataEntry*> rows;
  rows.reserve(entries.size());
  for (const CRealTimeDataEntry& entry : entries) rows.push_back(&entry);
  const std::string rowTime = SystemTimeToText(time);
  Execute("start transaction;");
  const bool ok =
      InsertRows(*this, GetHistoryTableName(period, time), rows, &rowTime, batchSize, kInsertErr, kInsertErrData);
  Execute("commit;");
  return ok;
}

std::string CCommonDBAccess::HistoryTableName(int period, const SystemTime& time) const {
  return m_historyTableNames != nullptr ? m_historyTableNames(period, time) : GetHistoryTableName(period, time);
}

bool CCommonDBAccess::ReadHistoryDataLastBefore(const std::wstring& pointName, const SystemTime& time, int period,
                                                std::wstring& value) {
  Project::Tools::ScopedLock guard(m_lock);
  const std::string table = HistoryTableName(period, time);
  if (table.empty()) return false;
  CQueryResult rows;
  const std::string sql = "select `value` from " + QualifiedTable(table) +
                          " where `pointname` = " + Quoted(*this, platform::text::WideToUtf8(pointName)) +
                          " and `time` <= " + Quoted(*this, SystemTimeToText(time)) + " order by `time` desc limit 1";
  if (!Query(sql, rows) || !rows.Next()) return false;
  value = rows.WideText(0);
  return true;
}

bool CCommonDBAccess::ReadHistoryData(const std::wstring& pointName, const SystemTime& start, const SystemTime& end,
                                      int period, std::wstring& text) {
  const int64_t stepMs = GetHistoryStepSeconds(period) * kMsPerSecond;
  if (stepMs <= 0) return false;
  if (!platform::time::IsValidSystemTime(start) || !platform::time::IsValidSystemTime(end)) return false;
  const int64_t startMs = ToEpochMs(start);
  const int64_t endMs = ToEpochMs(end);
  if (endMs < startMs) return false;
  const int64_t steps = (endMs - startMs) / stepMs + 1;
  if (steps > kMaxHistorySeriesValues) {
    LogError("ReadHistoryData refused", platform::text::Format("%lld steps of period %d asked for point %s",
                                                               static_cast<long long>(steps), period,
                                                               platform::text::WideToUtf8(pointName).c_str()));
    return false;
  }

  // The times that count as inside the range, and the whole seconds around them that rows can have.
  const int64_t lowMs = startMs - kEqualWithinMs;
  const int64_t highMs = endMs + kEqualWithinMs;
  const SystemTime rowsFrom = FromEpochMs(FloorDiv(lowMs, kMsPerSecond) * kMsPerSecond);
  const SystemTime rowsTo = FromEpochMs(CeilDiv(highMs, kMsPerSecond) * kMsPerSecond);
  const std::string name = platform::text::WideToUtf8(pointName);

  Project::Tools::ScopedLock guard(m_lock);
  std::vector<std::string> tables;
  if (!ExistingTables(*this,
                      TablesBetween(period, start, rowsTo,
                                    m_historyTableNames != nullptr ? m_historyTableNames : &GetHistoryTableName),
                      tables)) {
    return false;
  }
  std::vector<CHistorySample> samples;
  const std::string pointCondition = " where `pointname` = " + Quoted(*this, name);
  // The value in force at the start: the point's last row before the range, as far back as the
  // start's own table reaches.
  const std::string startTable = HistoryTableName(period, start);
  if (!tables.empty() && tables.front() == startTable) {
    CQueryResult rows;
    if (!Query("select `time`, `value` from " + QualifiedTable(startTable) + pointCondition + " and `time` < " +
                   Quoted(*this, SystemTimeToText(rowsFrom)) + " order by `time` desc limit 1",
               rows)) {
      return false;
    }
    CollectSamples(rows, samples);
  }
  for (const std::string& table : tables) {
    CQueryResult rows;
    if (!Query("select `time`, `value` from " + QualifiedTable(table) + pointCondition +
                   " and `time` >= " + Quoted(*this, SystemTimeToText(rowsFrom)) +
                   " and `time` <= " + Quoted(*this, SystemTimeToText(rowsTo)) + " order by `time`",
               rows)) {
      return false;
    }
    CollectSamples(rows, samples);
  }
  if (samples.empty()) return false;
  // Every step repeats one of the values read: the longest bounds the text.
  size_t longest = 0;
  for (const CHistorySample& sample : samples) longest = std::max(longest, sample.value.size());
  const uint64_t bytes = static_cast<uint64_t>(steps) * (longest + 1) * sizeof(wchar_t);
  if (bytes > kMaxHistorySeriesBytes) {
    LogError("ReadHistoryData refused",
             platform::text::Format("%lld steps of values up to %zu characters (%llu bytes) for point %s",
                                    static_cast<long long>(steps), longest, static_cast<unsigned long long>(bytes),
                                    name.c_str()));
    return false;
  }
  // A table can hold a stray row of a neighbouring day; the series needs one time order.
  std::stable_sort(samples.begin(), samples.end(),
                   [](const CHistorySample& a, const CHistorySample& b) { return a.ms < b.ms; });
  text += BuildHistorySeries(samples, stepMs, lowMs, highMs, endMs);
  return true;
}

bool CCommonDBAccess::ReadHistoryTable(const SystemTime& day, std::vector<CRealTimeDataEntry>& entries) {
  Project::Tools::ScopedLock guard(m_lock);
  entries.clear();
  const std::string table = QualifiedTable(GetHistoryTableName(kPeriodMinute, day));
  // The newest row of every point, picked by the server so that a busy day's table is not carried
  // over whole; among rows of the same time the later one in the result wins.
  const std::string sql = "select h.`time`, h.`pointname`, h.`value` from " + table +
                          " h join (select `pointname`, max(`time`) as t from " + table +
                          " group by `pointname`) m on h.`pointname` = m.`pointname` and h.`time` = m.t";
  CQueryResult rows;
  if (!Query(sql, rows)) return false;
  std::map<std::string, CRealTimeDataEntry> latest;
  while (rows.Next()) {
    CRealTimeDataEntry entry;
    ParseDateTimeText(entry.m_time, rows.Text(0));
    entry.m_name = rows.Text(1);
    entry.m_value = rows.WideText(2);
    latest[entry.m_name] = std::move(entry);
  }
  entries.reserve(latest.size());
  for (auto& [name, entry] : latest) entries.push_back(std::move(entry));
  return !entries.empty();
}

bool CCommonDBAccess::CountHistoryRowsBeforeDay(const SystemTime& time) {
  Project::Tools::ScopedLock guard(m_lock);
  return CountRows(*this, GetHistoryTableName(kPeriodMinute, time),
                   "`time` <= " + Quoted(*this, SystemTimeToText(Midnight(time))));
}

bool CCommonDBAccess::CountHistoryRowsAtTime(const SystemTime& time) {
  Project::Tools::ScopedLock guard(m_lock);
  return CountRows(*this, GetHistoryTableName(kPeriodDay, time),
                   "`time` = " + Quoted(*this, SystemTimeToText(Midnight(time))));
}

bool CCommonDBAccess::CountHistoryRowsBeforeMonth(const SystemTime& time) {
  Project::Tools::ScopedLock guard(m_lock);
  const SystemTime monthStart = platform::time::MakeSystemTime(time.wYear, time.wMonth, 1);
  return CountRows(*this, GetHistoryTableName(kPeriodHour, time),
                   "`time` <= " + Quoted(*this, SystemTimeToText(monthStart)));
}

}  // namespace Zaftdatalink
