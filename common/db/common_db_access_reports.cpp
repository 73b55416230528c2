// The report tables (unit04, unit05, unit08, unit09), the logic output record purge, the DTU send
// buffer and the general helpers of CCommonDBAccess.
#include <atomic>

#include "common/db/common_db_access.h"
#include "common/db/common_db_access_sql.h"
#include "common/point/data_point_manager.h"
#include "common/tools/text_functions.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace Zaftdatalink {
namespace {

// Rewrites whole report tables from rows held in memory, and adds a few single-statement helpers
// on the same session. For a rewrite, each entry becomes a row of texts, UnitGroup turns the row
// into a quoted values group, and ReplaceUnitGroups empties the table and inserts the groups in
// batches within one transaction. The unit08 and unit09 writers go through the access object
// registered in g_reportAccess, so RegisterReportAccess has to run before they can store anything.
// Session work runs under m_lock, which is recursive, so these methods can call each other while
// holding it.
constexpr int kUnitColumns = 15;
constexpr char kUnit04[] = "unit04";
constexpr char kUnit05[] = "unit05";
constexpr char kUnit08[] = "unit08";
constexpr char kUnit09[] = "unit09";
constexpr char kLogicOutputPointRecord[] = "logic_output_point_record";
constexpr char kDtuSendBuffer[] = "dtu_send_buffer";
// unit04 columns beyond the first six.
constexpr int kUnit04AttributeColumn = 14;
// Both column numbers count from one, as in unitproperty15, so Unit04Row subtracts one to index
// its row.
constexpr int kUnit04StoreCycleColumn = 15;

// Holds a plain pointer without ownership; it is null until RegisterReportAccess sets it.
std::atomic<CCommonDBAccess*> g_reportAccess{nullptr};

// The history period of a point as the readers of the point list board name it.
const char* StoreCycleText(POINT_STORE_CYCLE cycle) {
  // Values 2 and 3 share one name, so the text cannot be turned back into the exact cycle. An
  // unlisted value gives the four-letter text "null", which is stored as text and not as an SQL
  // NULL.
  switch (static_cast<int>(cycle)) {
    case 1: return "s5";
    case 2:
    case 3: return "m1";
    case 4: return "m30";
    case 5: return "h1";
    case 6: return "d1";
    case 7: return "w1";
    case 8: return "Month1";
    case 9: return "Year1";
    default: return "null";
  }
}

// Fills indexes 0 to 5, 13 and 14; indexes 6 to 12 stay empty, so unitproperty07 to unitproperty13
// are written as empty texts.
std::vector<std::string> Unit04Row(const DataPointEntry& point) {
  std::vector<std::string> row(kUnitColumns);
  row[0] = std::to_string(point.id);
  row[1] = platform::text::WideToUtf8(point.name);
  row[2] = platform::text::WideToUtf8(point.sourceType);
  row[3] = point.GetValueTypeName();
  row[4] = platform::text::WideToUtf8(point.description);
  row[5] = point.readWrite == 1 ? "W" : "R";
  row[kUnit04AttributeColumn - 1] = std::to_string(point.extValue);
  row[kUnit04StoreCycleColumn - 1] = StoreCycleText(point.storeCycle);
  return row;
}

std::string TimeText(const platform::time::OleDateTime& time) {
  return platform::text::WideToUtf8(DateTimeToWideText(time));
}

}  // namespace

bool CCommonDBAccess::ReplaceUnitTable(const char* table, const std::vector<std::vector<std::string>>& rows,
                                       const char* insertContext, bool& allInserted,
                                       const std::function<bool()>& stopRequested) {
  // Taken before the quoting because UnitGroup escapes through the session; ReplaceUnitGroups
  // takes the same lock again.
  Project::Tools::ScopedLock guard(m_lock);
  std::vector<std::string> groups;
  groups.reserve(rows.size());
  for (const std::vector<std::string>& row : rows) groups.push_back(UnitGroup(row));
  return ReplaceUnitGroups(table, groups, insertContext, allInserted, stopRequested);
}

// Makes the number of values match the fixed column list whatever the row's length: missing values
// become '' and values past the fifteenth are dropped. A unit08 row of two texts therefore gives
// two quoted values followed by thirteen empty ones.
std::string CCommonDBAccess::UnitGroup(const std::vector<std::string>& row) {
  std::string values = "(";
  for (int index = 0; index < kUnitColumns; ++index) {
    if (index > 0) values += ", ";
    values += index < static_cast<int>(row.size()) ? sql::Quoted(*this, row[index]) : "''";
  }
  values += ")";
  // A caller keeps the groups of all rows at once, so the spare capacity left by appending would
  // add up over a large table.
  values.shrink_to_fit();
  return values;
}

// Reports two separate things: the return value says whether the transaction was committed,
// allInserted whether every row went in. When the server refuses one row, the rest are still
// committed and the result is true with allInserted false. An empty group list skips the loop and
// commits an emptied table.
bool CCommonDBAccess::ReplaceUnitGroups(const char* table, const std::vector<std::string>& groups,
                                        const char* insertContext, bool& allInserted,
                                        const std::function<bool()>& stopRequested) {
  allInserted = true;
  Project::Tools::ScopedLock guard(m_lock);
  const std::string qualified = QualifiedTable(table);
  sql::CTransaction transaction(*this);
  // Nothing has been deleted at this point, so a failed start leaves the table as it was.
  if (!transaction.Begin()) {
    allInserted = false;
    return false;
  }
  Execute("delete from " + qualified);
  std::string columns;
  for (int index = 1; index <= kUnitColumns; ++index) {
    columns += platform::text::Format("%sunitproperty%02d", index > 1 ? ", " : "", index);
  }
  const std::string head = "insert into " + qualified + " (" + columns + ") values ";
  std::string statement;
  for (size_t start = 0; start < groups.size();) {
    // Asked once before each batch, so a stop request waits for the running statement, including
    // its row-by-row repeat. The delete belongs to the same transaction, so the rollback covers it
    // along with the batches already sent.
    if (stopRequested && stopRequested()) {
      Execute("rollback;");
      allInserted = false;
      return false;
    }
    statement = head;
    size_t end = start;
    // The size is tested before a group is added, so a statement can pass the byte limit by its
    // last group. The head alone is far below the limit, so at least one group is taken and the
    // outer loop moves on. 2500 groups of 100 bytes go out as 1000, 1000 and 500; groups of 1000
    // bytes reach the byte limit after about 262.
    while (end < groups.size() && end - start < sql::kInsertGroupRows && statement.size() < sql::kInsertGroupBytes) {
      if (end > start) statement += ", ";
      statement += groups[end];
      ++end;
    }
    if (!Execute(statement)) {
      const unsigned code = GetLastErrorNumber();
      if (sql::IsClientError(code)) {
        // The statement did not get through: the transaction is gone, the commit says so.
        LogError(insertContext, GetLastError());
        allInserted = false;
      } else {
        // A failing row is logged and the others still go in.
        for (size_t i = start; i < end; ++i) {
          // Repeating from the batch's first row counts on the refused multi-row statement having
          // left none of its rows behind, as a transactional engine ensures; otherwise rows would
          // be doubled.
          if (!sql::RunLogged(*this, head + groups[i], insertContext)) allInserted = false;
        }
      }
    }
    start = end;
  }
  return transaction.Commit((std::string("commit ") + table + " err").c_str());
}

// Stricter than the ReplaceUnitTable result: false also when the table was committed but a row was
// refused.
bool CCommonDBAccess::ReplaceUnit04PointList(const std::vector<DataPointEntry>& points) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(points.size());
  for (const DataPointEntry& point : points) rows.push_back(Unit04Row(point));
  bool allInserted = false;
  const bool committed = ReplaceUnitTable(kUnit04, rows, "insert unit04 err", allInserted);
  return committed && allInserted;
}

bool CCommonDBAccess::ReplaceUnit04PointList(const CDataPointManager& pointTable,
                                             const std::function<bool()>& stopRequested) {
  // Each point's values group is made at once: a large site's rows are not held as fifteen texts
  // each.
  Project::Tools::ScopedLock guard(m_lock);
  // The lock is held from the walk over the points to the commit, so other locked operations on
  // this object wait that long.
  std::vector<std::string> groups;
  groups.reserve(static_cast<size_t>(pointTable.GetAllPointCount()));
  pointTable.ForEachPoint([this, &groups](const DataPointEntry& point) { groups.push_back(UnitGroup(Unit04Row(point))); });
  bool allInserted = false;
  const bool committed = ReplaceUnitGroups(kUnit04, groups, "insert unit04 err", allInserted, stopRequested);
  return committed && allInserted;
}

// Appends to rows, newest first, without clearing it. False means either no matching row or a
// failed query; only queryFailed tells the two apart.
bool CCommonDBAccess::ReadUnit05Since(const SystemTime& since, std::vector<Unit05Row>& rows, bool* queryFailed) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  CQueryResult result;
  const bool ran = Query("select * from " + QualifiedTable(kUnit05) + " where unitproperty01 >= '" +
                             SystemTimeToText(since) + "' order by unitproperty01 desc",
                         result);
  if (queryFailed != nullptr) *queryFailed = !ran;
  if (!ran || result.RowCount() == 0) return false;
  rows.reserve(rows.size() + result.RowCount());
  while (result.Next()) {
    Unit05Row row;
    row.unitproperty01 = result.WideText(0);
    row.unitproperty02 = result.WideText(1);
    row.unitproperty03 = result.WideText(2);
    row.unitproperty04 = result.WideText(3);
    row.unitproperty05 = result.WideText(4);
    rows.push_back(std::move(row));
  }
  return true;
}

void CCommonDBAccess::RegisterReportAccess(CCommonDBAccess* access) { g_reportAccess.store(access); }

CCommonDBAccess* CCommonDBAccess::GetReportAccess() { return g_reportAccess.load(); }

// Loads the pointer once, so the null check and the use see the same object, which must stay alive
// until the call ends. The result is the commit alone: a refused row is logged but still gives
// true, unlike unit04.
bool CCommonDBAccess::ReplaceUnit08(const std::vector<ErrCodeTimeRow>& entries) {
  CCommonDBAccess* access = g_reportAccess.load();
  if (!access) return false;
  std::vector<std::vector<std::string>> rows;
  rows.reserve(entries.size());
  for (const ErrCodeTimeRow& entry : entries) rows.push_back({std::to_string(entry.errCode), TimeText(entry.time)});
  bool allInserted = false;
  return access->ReplaceUnitTable(kUnit08, rows, "insert unit08 err", allInserted);
}

bool CCommonDBAccess::ReplaceUnit09(const std::vector<PointErrorRow>& entries) {
  CCommonDBAccess* access = g_reportAccess.load();
  if (!access) return false;
  std::vector<std::vector<std::string>> rows;
  rows.reserve(entries.size());
  for (const PointErrorRow& entry : entries) {
    rows.push_back({entry.pointName, TimeText(entry.time), std::to_string(entry.errCode),
                    std::to_string(entry.sourceKind)});
  }
  bool allInserted = false;
  return access->ReplaceUnitTable(kUnit09, rows, "insert unit09 err", allInserted);
}

// The bound is inclusive: records stamped exactly with the given time go too.
bool CCommonDBAccess::DeleteLogicOutputPointRecord(const std::wstring& time) {
  Project::Tools::ScopedLock guard(m_lock);
  return Execute("delete from " + QualifiedTable(kLogicOutputPointRecord) +
                 " where pointtime <= " + sql::Quoted(*this, platform::text::WideToUtf8(time)));
}

// Clears only the subtype 0 rows of this filename, whatever subtype the new item has, so rows with
// other subtypes stay beside it. The content is converted from code page 936 to UTF-8, while time
// and filename are quoted as they come.
bool CCommonDBAccess::ReplaceDTUSendBuffer(const SaveRecordItem& item) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  // Named without the database: the session's default database holds the buffer.
  const std::string table = QuoteIdentifier(kDtuSendBuffer);
  const std::string filename = sql::Quoted(*this, item.filename);
  Execute("delete from " + table + " where filename = " + filename + " and subtype = 0");
  return Execute("insert into " + table + " (time, filename, subtype, trycount, content) values (" +
                 sql::Quoted(*this, item.time) + ", " + filename + ", " + std::to_string(item.subtype) + ", " +
                 std::to_string(item.trycount) + ", " +
                 sql::Quoted(*this, platform::text::WideToUtf8(platform::text::Cp936ToWide(item.content))) + ")");
}

// An empty table gives 0 and a failed query gives 1, so a caller that adds one starts at 1 or 2.
int CCommonDBAccess::GetMaxId(const std::string& table) {
  // Callers run it inside their own locked operation; the lock is recursive.
  Project::Tools::ScopedLock guard(m_lock);
  CQueryResult rows;
  if (!Query("select max(id) from " + QualifiedTable(table), rows) || !rows.Next()) return 1;
  if (rows.IsNull(0)) return 0;
  return rows.Int(0);
}

bool CCommonDBAccess::ReadMySQLVariable(const std::wstring& name, std::wstring& value) {
  Project::Tools::ScopedLock guard(m_lock);
  // Cleared first, so a failed lookup leaves an empty text and not the caller's old one.
  value.clear();
  SetNamesUtf8();
  CQueryResult rows;
  // LIKE treats the name as a pattern in which an underscore matches any one character. Only the
  // first row is read; its column 0 is the variable's name and column 1 its value.
  if (!Query("show variables like " + sql::Quoted(*this, platform::text::WideToUtf8(name)), rows) || !rows.Next()) {
    return false;
  }
  value = rows.WideText(1);
  return true;
}

}  // namespace Zaftdatalink
