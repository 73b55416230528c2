// core_status (the liveness rows of the data engine) and userlist_online of CCommonDBAccess.
#include "common/db/common_db_access.h"
#include "common/tools/text_functions.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace Zaftdatalink {
namespace {

// Keeps a row per run of the data engine in a table shared with other processes, and removes
// entries from the online user list. UpdateCoreStatus moves the end time of the engine's newest
// row forward, or starts a row when there is none, while InsertCoreStatus replaces several engine
// rows with a single new one. New ids are the highest id of any process plus one, read and used
// under the same object lock.
constexpr char kCoreStatus[] = "core_status";
constexpr char kUserlistOnline[] = "userlist_online";
// The process name of the data engine's rows.
constexpr char kCoreProcess[] = "qorcore";
// The id base used when the highest id cannot be read.
constexpr int kUnreadableMaxId = 10;

std::string CoreCondition() { return std::string(" where process = '") + kCoreProcess + "'"; }

// Highest id of any process; NULL (empty table) counts as 0.
int ReadMaxId(CDatabaseSeesion& session) {
  CQueryResult rows;
  if (!session.Query("select max(id) from " + session.QualifiedTable(kCoreStatus), rows) || !rows.Next()) {
    // The caller adds one, so a run inserted after a failed read gets id 11.
    return kUnreadableMaxId;
  }
  return rows.Int(0);
}

// Both times start equal, so a new run has no length until UpdateCoreStatus moves timeTo. The
// numbered status columns are not named and take their table default.
void InsertRun(CDatabaseSeesion& session, int id, const std::string& now) {
  session.Execute("insert into " + session.QualifiedTable(kCoreStatus) +
                  " (id, timeFrom, timeTo, process, status) values (" + std::to_string(id) + ", '" + now + "', '" +
                  now + "', '" + kCoreProcess + "', 1)");
}

}  // namespace

// Returns true without creating anything when the table exists and also when the lookup fails;
// only a failing CREATE gives false.
bool CCommonDBAccess::CreateCoreStatusTable() {
  Project::Tools::ScopedLock guard(m_lock);
  CQueryResult rows;
  const std::string lookup = "select table_name from information_schema.tables where table_schema = '" +
                             EscapeString(GetDatabaseName()) + "' and table_name = '" + kCoreStatus + "'";
  if (!Query(lookup, rows)) return true;
  if (rows.RowCount() > 0) return true;
  rows.Reset();
  // timeFrom has an explicit default and no ON UPDATE clause, so later updates of timeTo leave the
  // start of the run alone.
  std::string sql = "CREATE TABLE " + QualifiedTable(kCoreStatus) +
                    " (`id` int(10) NOT NULL,"
                    " `timeFrom` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,"
                    " `timeTo` timestamp NOT NULL,"
                    " `process` varchar(255) NOT NULL DEFAULT '',"
                    " `status` int(10) NOT NULL DEFAULT 1";
  for (int i = 1; i <= 15; ++i) sql += platform::text::Format(", `status%02d` int(10) NOT NULL DEFAULT 1", i);
  sql += ") ENGINE=InnoDB DEFAULT CHARSET=utf8";
  return Execute(sql);
}

// Acts only on two or more engine rows; with none or one it changes nothing and returns false.
bool CCommonDBAccess::InsertCoreStatus() {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  const std::string now = SystemTimeToText(platform::time::LocalNow());
  {
    CQueryResult rows;
    if (!Query("select count(*) from " + QualifiedTable(kCoreStatus) + CoreCondition(), rows) || !rows.Next()) {
      return false;
    }
    if (rows.Int(0) <= 1) return false;
  }
  Execute("delete from " + QualifiedTable(kCoreStatus) + CoreCondition());
  // The highest id is read after the delete, so the removed rows no longer count. With engine rows
  // 3 and 7 and another process at 9, the new row gets 10; with no other process it gets 1.
  InsertRun(*this, ReadMaxId(*this) + 1, now);
  return true;
}

bool CCommonDBAccess::UpdateCoreStatus() {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  const std::string now = SystemTimeToText(platform::time::LocalNow());
  CQueryResult rows;
  const bool found =
      Query("select id, timeFrom, timeTo from " + QualifiedTable(kCoreStatus) + CoreCondition() + " order by id desc",
            rows) &&
      rows.Next();
  if (!found) {
    rows.Reset();
    InsertRun(*this, ReadMaxId(*this) + 1, now);
    return true;
  }
  const int id = rows.Int(0);
  rows.Reset();
  // The id column has no unique key in the table created above, so the process is tested as well
  // to keep another process's row untouched.
  Execute("update " + QualifiedTable(kCoreStatus) + " set timeTo = '" + now + "' where id = " + std::to_string(id) +
          " and process = '" + kCoreProcess + "'");
  return true;
}

// Name and type must both match, so the same name under another type keeps its row.
bool CCommonDBAccess::DeleteUserOnline(const std::wstring& userName, const std::wstring& userType) {
  Project::Tools::ScopedLock guard(m_lock);
  return Execute("delete from " + QualifiedTable(kUserlistOnline) + " where username = '" +
                 EscapeString(platform::text::WideToUtf8(userName)) + "' and usertype = '" +
                 EscapeString(platform::text::WideToUtf8(userType)) + "'");
}

}  // namespace Zaftdatalink
