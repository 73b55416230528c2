// Warning definitions (warning_config), warning rows (warningrecord) with their "rtdata_warning"
// packages, and the monthly archive tables of CCommonDBAccess.
#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/db/common_db_access.h"
#include "common/db/message_publisher.h"
#include "common/db/table_names.h"
#include "common/tools/text_functions.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "platform/json/guarded_json.h"

namespace Zaftdatalink {
namespace {

// Stores raised warnings as rows, tells listeners about them and moves old rows into one table per
// month. Each CCommonDBAccess method here holds m_lock while it builds its SQL as text and runs it
// through the session. AddWarningRecord and CloseWarningRecord work on the newest row of a rule
// and info text, and queue a package once their statement has succeeded. For archiving,
// ReadWarningRecordMonths yields the months, CreateWarningRecordTable makes the table of a month,
// and MoveWarningRecordsToMonthTable then copies a range there and deletes it from warningrecord.
// The month table must exist before rows are inserted or moved into it.
constexpr char kWarningConfig[] = "warning_config";
constexpr char kInsertWarningErr[] = "insert warningrecord err";
constexpr char kUpdateWarningErr[] = "update warningrecord err";
constexpr char kCreateTableErr[] = "create table err";
constexpr char kArchiveInsertErr[] = "insert warningrecord history err";
constexpr char kArchiveDeleteErr[] = "delete warningrecord err";

constexpr wchar_t kWarningQueue[] = L"rtdata_warning";
// The deal word names what happened to the row: create follows an insert, update a refresh of
// endtime, close the setting of closeOpTime.
constexpr wchar_t kDealCreate[] = L"create";
constexpr wchar_t kDealUpdate[] = L"update";
constexpr wchar_t kDealClose[] = L"close";

// An open warning is refreshed at most once a minute.
constexpr int64_t kRefreshAfterSeconds = 60;
// The server's zero date: a closeOpTime that was never set on servers that default to it.
constexpr char kZeroDate[] = "0000-00-00 00:00:00";

// Positions in "select *" of warningrecord.
constexpr unsigned kColTime = 0;
// These positions hold only while the table keeps its column order. A column added before one of
// them shifts what the readers below pick up, without any error from the server.
constexpr unsigned kColCode = 1;
constexpr unsigned kColInfo = 2;
constexpr unsigned kColLevel = 3;
constexpr unsigned kColEndtime = 4;
constexpr unsigned kColConfirmed = 5;
constexpr unsigned kColBindPointName = 7;
constexpr unsigned kColId = 8;
// Counting kArchiveColumns from 0 gives the same positions, id at 8 and closeOpTime at 31, so both
// lists have to change together.
constexpr unsigned kColCloseOpTime = 31;

// The columns of a monthly archive table, in order. notNullDefault is the value a NULL of
// warningrecord becomes when it is moved into a column that refuses NULL; nullptr where NULL is kept.
struct ArchiveColumn {
  // Matched against warningrecord without regard to case, so OfPosition here finds a column called
  // ofPosition.
  const char* name;
  const char* type;
  // A finished SQL literal, quotes included, because it is pasted unchanged into a coalesce call.
  const char* notNullDefault;
};

// This one list drives both the create statement and the move. A column added here reaches new
// month tables only, since an existing table is left as it is; a move into such a table would then
// name a column it lacks, fail and be rolled back.
constexpr ArchiveColumn kArchiveColumns[] = {
    {"time", "timestamp NOT NULL DEFAULT '2000-01-01 00:00:00'", "'2000-01-01 00:00:00'"},
    {"code", "int(10) unsigned NOT NULL DEFAULT '0'", "0"},
    {"info", "varchar(1024) NOT NULL DEFAULT ''", "''"},
    {"level", "int(10) unsigned NOT NULL DEFAULT '0'", "0"},
    {"endtime", "timestamp NOT NULL DEFAULT '2000-01-01 00:00:00'", "'2000-01-01 00:00:00'"},
    {"confirmed", "int(10) unsigned NOT NULL DEFAULT '0'", "0"},
    {"confirmeduser", "varchar(2000) NOT NULL DEFAULT ''", "''"},
    {"bindpointname", "varchar(255) DEFAULT NULL", nullptr},
    {"id", "INT", nullptr},
    {"ruleId", "int(10)", nullptr},
    {"OfPosition", "varchar(255) NOT NULL DEFAULT ''", "''"},
    {"ofSystem", "varchar(255) NOT NULL DEFAULT ''", "''"},
    {"ofDepartment", "varchar(255) NOT NULL DEFAULT ''", "''"},
    {"ofGroup", "varchar(255) NOT NULL DEFAULT ''", "''"},
    {"tag", "varchar(1024) NOT NULL DEFAULT ''", "''"},
    {"infodetail", "varchar(2000) NOT NULL DEFAULT ''", "''"},
    {"unitproperty01", "varchar(1024) NOT NULL DEFAULT ''", "''"},
    {"unitproperty02", "varchar(1024) NOT NULL DEFAULT ''", "''"},
    {"unitproperty03", "varchar(1024) NOT NULL DEFAULT ''", "''"},
    {"unitproperty04", "varchar(1024) NOT NULL DEFAULT ''", "''"},
    {"unitproperty05", "varchar(1024) NOT NULL DEFAULT ''", "''"},
    {"confirmRemark", "varchar(2000) NOT NULL DEFAULT ''", "''"},
    // Timestamps without a default are declared NULL explicitly: otherwise a server with
    // explicit_defaults_for_timestamp off makes them NOT NULL, and a NULL moved in would become
    // the current time.
    {"confirmOpTime", "timestamp NULL DEFAULT NULL", nullptr},
    {"ignoreStatus", "int(10)", nullptr},
    {"ignoreUser", "varchar(255)", nullptr},
    {"ignoreRemark", "varchar(2000)", nullptr},
    {"ignoreOpTime", "timestamp NULL DEFAULT NULL", nullptr},
    {"ignoreToTime", "timestamp NULL DEFAULT NULL", nullptr},
    {"closeStatus", "int(10)", nullptr},
    {"closeUser", "varchar(255)", nullptr},
    {"closeRemark", "varchar(2000)", nullptr},
    {"closeOpTime", "timestamp NULL DEFAULT NULL", nullptr},
};

// Builds a complete SQL string literal from UTF-8 text: it's becomes 'it\'s'. Text values go into
// the statements of this code through here, because a bare quote would end the literal early.
std::string Quoted(CDatabaseSeesion& session, const std::string& utf8) {
  return "'" + session.EscapeString(utf8) + "'";
}

// The connection talks utf8, so wide text is converted before it is escaped; escaping works on the
// bytes that are sent.
std::string QuotedWide(CDatabaseSeesion& session, const std::wstring& text) {
  return Quoted(session, platform::text::WideToUtf8(text));
}

std::string RecordTable(CDatabaseSeesion& session) { return session.QualifiedTable(GetWarningRecordBaseName()); }

// Both ends belong to the range: a row raised exactly at from or at to matches. Two ranges that
// share a bound would therefore both match a row on it. The text starts with a blank so that it
// can follow a table name directly.
std::string TimeRange(CDatabaseSeesion& session, const char* column, const SystemTime& from, const SystemTime& to) {
  const std::string quoted = CDatabaseSeesion::QuoteIdentifier(column);
  return " where " + quoted + " >= " + Quoted(session, SystemTimeToText(from)) + " and " + quoted +
         " <= " + Quoted(session, SystemTimeToText(to));
}

// Queues one warning package when the session has a publisher.
void QueueWarning(CDatabaseSeesion& session, const wchar_t* deal, const CWarningRecordEntry& entry, bool withTime) {
  // Without a publisher the package is simply dropped; the database change before it stands.
  IMessagePublisher* publisher = session.GetPublisher();
  if (!publisher) return;
  publisher->AddPackageW(kWarningQueue, deal, entry.ToJson(withTime), L"", L"", L"");
}

// A row is open while its closeOpTime is unset; a table without that column knows no open rows.
bool IsClosed(const CQueryResult& row) {
  // The last index is ColumnCount() - 1, so 31 columns or fewer have no position 31. Each row then
  // counts as closed, and AddWarningRecord inserts a new row instead of refreshing one.
  if (row.ColumnCount() <= kColCloseOpTime) return true;
  if (row.IsNull(kColCloseOpTime)) return false;
  const std::string closed = row.Text(kColCloseOpTime);
  // NULL, an empty text and the zero date all mean open; any other text is taken as a closing
  // time.
  return !closed.empty() && closed != kZeroDate;
}

// The enabling expressions of a definition from the JSON object of its script column.
void ReadScript(const std::string& script, CWarningConfigEntry& entry) {
  // An empty script, broken JSON or JSON that is not an object leaves the expressions of the entry
  // as they were. The object test has to precede the lookups below, because JsonCpp refuses a
  // lookup by name on an array or a plain value.
  if (script.empty()) return;
  Json::Value root;
  if (!platform::json::Parse(script, root) || !root.isObject()) return;
  const std::pair<const char*, std::string*> members[] = {
      {"EnabledScript_HH", &entry.hhExpression},     {"EnabledScript_H", &entry.hExpression},
      {"EnabledScript_L", &entry.lExpression},       {"EnabledScript_LL", &entry.llExpression},
      {"EnabledScript_BOOL", &entry.boolExpression},
  };
  for (const auto& [key, target] : members) {
    // A missing key yields a null value, which is not a string, so its expression stays unchanged.
    // The same goes for a number or a boolean under the key.
    const Json::Value& member = root[key];
    if (member.isString()) *target = member.asString();
  }
}

bool ParseTime(const CQueryResult& row, unsigned column, SystemTime& out) {
  return ParseDateTimeText(out, row.Text(column));
}

}  // namespace

std::string GetWarningRecordTableName(const platform::time::OleDateTime& time) {
  // March 2024 gives warningrecord_2024_03. Creating, inserting and moving all take the name from
  // here, which is what makes them meet in the same table.
  return platform::text::Format("warningrecord_%d_%02d", time.GetYear(), time.GetMonth());
}

// The bare name, without database or quotes: RecordTable adds those for statements, while GetMaxId
// and the information_schema lookup take it as it is.
std::string GetWarningRecordBaseName() { return "warningrecord"; }

// Appends to entries and leaves what is already there. A failed query and an empty table both
// return false, so the caller cannot tell them apart from the result.
bool CCommonDBAccess::ReadWarningConfig(std::vector<CWarningConfigEntry>& entries) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  CQueryResult rows;
  // The order of this list fixes the numbers used in the loop, from HHEnable at 0 to id at 27. A
  // new column belongs at the end, or the numbers after it must be moved too.
  const std::string sql =
      "select HHEnable, HEnable, LEnable, LLEnable, HHLimit, HLimit, LLimit, LLLimit, pointname, HHwarninginfo,"
      " Hwarninginfo, Lwarninginfo, LLwarninginfo, boolwarning, boolwarninginfo, boolwarninglevel,"
      " unitproperty01, unitproperty02, unitproperty03, unitproperty04, unitproperty05, script, ofPosition,"
      " ofSystem, ofDepartment, ofGroup, tag, id from " +
      QualifiedTable(kWarningConfig) + " order by pointname";
  if (!Query(sql, rows) || rows.RowCount() == 0) return false;
  entries.reserve(entries.size() + rows.RowCount());
  while (rows.Next()) {
    CWarningConfigEntry entry;
    // Just the value 1 enables a limit; 0 or 2 leaves it off. boolwarning below is kept as the
    // number itself.
    entry.hhEnable = rows.Int(0) == 1;
    entry.hEnable = rows.Int(1) == 1;
    entry.lEnable = rows.Int(2) == 1;
    entry.llEnable = rows.Int(3) == 1;
    entry.hhLimit = platform::text::NarrowToDouble(rows.Text(4));
    entry.hLimit = platform::text::NarrowToDouble(rows.Text(5));
    entry.lLimit = platform::text::NarrowToDouble(rows.Text(6));
    entry.llLimit = platform::text::NarrowToDouble(rows.Text(7));
    entry.pointName = rows.WideText(8);
    entry.hhWarningInfo = rows.WideText(9);
    entry.hWarningInfo = rows.WideText(10);
    entry.lWarningInfo = rows.WideText(11);
    entry.llWarningInfo = rows.WideText(12);
    entry.boolWarning = rows.Int(13);
    entry.boolWarningInfo = rows.WideText(14);
    entry.boolWarningLevel = rows.Int(15);
    entry.unitproperty01 = rows.WideText(16);
    entry.unitproperty02 = rows.WideText(17);
    entry.unitproperty03 = rows.WideText(18);
    entry.unitproperty04 = rows.WideText(19);
    entry.unitproperty05 = rows.WideText(20);
    ReadScript(rows.Text(21), entry);
    entry.ofPosition = rows.WideText(22);
    entry.ofSystem = rows.WideText(23);
    entry.ofDepartment = rows.WideText(24);
    entry.ofGroup = rows.WideText(25);
    entry.tag = rows.WideText(26);
    entry.id = rows.Int(27);
    entries.push_back(std::move(entry));
  }
  return true;
}

// Raises or refreshes a warning, with three outcomes. No row yet, or a closed newest row, leads to
// an insert; an open row refreshed within the last minute is left alone and counts as success; an
// older open row gets a new endtime. A caller can thus report a lasting warning again and again
// without adding rows.
bool CCommonDBAccess::AddWarningRecord(const CWarningRecordEntry& entry) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  // Quoted once and used in the lookup, the insert and the update, so that they all compare and
  // store the same text.
  const std::string info = QuotedWide(*this, entry.info);
  const std::string raisedText = SystemTimeToText(entry.endtime);
  // The endtime of the entry is the moment of this report. A new row gets it both as its raising
  // time and as its endtime; entry.time is not stored.
  const std::string raised = Quoted(*this, raisedText);
  const std::string table = RecordTable(*this);
  const std::string ruleId = std::to_string(entry.ruleId);

  // Rule and info text together identify a warning, and the newest row decides its state. Older
  // rows of the same pair are not looked at.
  CQueryResult rows;
  // The id breaks ties between rows raised within the same second (a close and a new raise).
  if (!Query("select * from " + table + " where ruleId = " + ruleId + " and info = " + info +
                 " order by `time` desc, id desc limit 1",
             rows)) {
    return false;
  }
  // Next comes first: without a row there is nothing that IsClosed could read.
  if (!rows.Next() || IsClosed(rows)) {
    rows.Reset();
    // With 41 as the highest id the new row gets 42. The lock is held from here to the insert, so
    // another call on this object cannot work out the same id in between.
    const int id = GetMaxId(GetWarningRecordBaseName()) + 1;
    // closeOpTime is not listed and takes the default of the column; a default of NULL or the zero
    // date makes the new row open for the next lookup. confirmed starts at 0 with an empty
    // confirmeduser.
    const std::string sql =
        "insert into " + table +
        " (`time`, code, info, level, endtime, confirmed, confirmeduser, bindpointname, id, ruleId, ofPosition,"
        " ofSystem, ofDepartment, ofGroup, tag, infodetail, unitproperty01, unitproperty02, unitproperty03,"
        " unitproperty04, unitproperty05) values (" +
        raised + ", " + std::to_string(entry.code) + ", " + info + ", " + std::to_string(entry.level) + ", " + raised +
        ", 0, '', " + QuotedWide(*this, entry.bindPointName) + ", " + std::to_string(id) + ", " + ruleId + ", " +
        Quoted(*this, entry.ofPosition) + ", " + Quoted(*this, entry.ofSystem) + ", " +
        Quoted(*this, entry.ofDepartment) + ", " + Quoted(*this, entry.ofGroup) + ", " + Quoted(*this, entry.tag) +
        ", " + QuotedWide(*this, entry.infoDetail) + ", " + Quoted(*this, entry.unitproperty01) + ", " +
        Quoted(*this, entry.unitproperty02) + ", " + Quoted(*this, entry.unitproperty03) + ", " +
        Quoted(*this, entry.unitproperty04) + ", " + Quoted(*this, entry.unitproperty05) + ")";
    if (!Execute(sql)) {
      LogError(kInsertWarningErr, GetLastError());
      return false;
    }
    // The package must show what was stored, so the copy takes the new id and the raising time,
    // which the caller's entry does not carry.
    CWarningRecordEntry created(entry);
    created.time = entry.endtime;
    created.id = id;
    QueueWarning(*this, kDealCreate, created, true);
    return true;
  }

  // An open row: refresh its endtime when the last refresh is more than a minute old.
  SystemTime rowTime = entry.time;
  // The update package reports when the row was first raised, so that time is read from the row
  // before the result is released.
  ParseTime(rows, kColTime, rowTime);
  SystemTime rowEnd;
  // If the stored endtime cannot be read, the age test is skipped and the row is refreshed.
  if (ParseTime(rows, kColEndtime, rowEnd)) {
    const double seconds =
        static_cast<double>(platform::time::ToEpochMs(entry.endtime) - platform::time::ToEpochMs(rowEnd)) / 1000.0;
    // The difference is rounded to whole seconds: 60.4 becomes 60 and returns here, 60.5 becomes
    // 61 and goes on to the update. A report older than the stored endtime gives a negative number
    // and returns as well, so endtime is not moved back.
    if (std::llround(seconds) <= kRefreshAfterSeconds) return true;
  }
  const bool hasId = !rows.IsNull(kColId);
  const int rowId = rows.Int(kColId);
  // Rows written before ids were kept are found by their rule, info and raising time.
  const std::string which = hasId ? " where id = " + std::to_string(rowId)
                                  : " where ruleId = " + ruleId + " and info = " + info +
                                        " and `time` = " + Quoted(*this, rows.Text(kColTime));
  // The result may be released only now: the id, the condition and the raising time were all taken
  // from it above.
  rows.Reset();
  // Only endtime changes. Code, level and the other texts in the row stay as they were when it was
  // inserted.
  if (!Execute("update " + table + " set endtime = " + raised + which)) {
    LogError(kUpdateWarningErr, GetLastError());
    return false;
  }
  CWarningRecordEntry updated(entry);
  updated.time = rowTime;
  updated.id = rowId;
  QueueWarning(*this, kDealUpdate, updated, true);
  return true;
}

// Sets closeOpTime on the newest row of the rule and info text. True means that the statement ran;
// the number of rows it matched is not looked at, and the package is queued either way.
bool CCommonDBAccess::CloseWarningRecord(int ruleId, const std::wstring& info) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  // The order and the limit are those of the lookup in AddWarningRecord, so both act on the same
  // row. The closing time is this machine's local time, not the server's clock.
  const std::string sql = "update " + RecordTable(*this) +
                          " set closeOpTime = " + Quoted(*this, SystemTimeToText(platform::time::LocalNow())) +
                          " where info = " + QuotedWide(*this, info) + " and ruleId = " + std::to_string(ruleId) +
                          " order by `time` desc, id desc limit 1";
  if (!Execute(sql)) {
    LogError(kUpdateWarningErr, GetLastError());
    return false;
  }
  CWarningRecordEntry closed;
  closed.ruleId = ruleId;
  closed.info = info;
  // The entry holds just the rule and the info text. It has no times to report, hence false for
  // withTime.
  QueueWarning(*this, kDealClose, closed, false);
  return true;
}

// Appends the rows raised in the range, newest first. Only time, code, info, level and endtime are
// filled in; the other members keep their initial values. An empty range returns false just like a
// failed query.
bool CCommonDBAccess::ReadWarningRecords(const SystemTime& from, const SystemTime& to,
                                         std::vector<CWarningRecordEntry>& records) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  CQueryResult rows;
  if (!Query("select * from " + RecordTable(*this) + TimeRange(*this, "time", from, to) + " order by `time` desc",
             rows) ||
      rows.RowCount() == 0) {
    return false;
  }
  records.reserve(records.size() + rows.RowCount());
  while (rows.Next()) {
    CWarningRecordEntry record;
    ParseTime(rows, kColTime, record.time);
    record.code = rows.Int(kColCode);
    record.info = rows.WideText(kColInfo);
    record.level = rows.Int(kColLevel);
    ParseTime(rows, kColEndtime, record.endtime);
    records.push_back(std::move(record));
  }
  return true;
}

// Selects by endtime, not by raising time, so a warning raised long before since is still found if
// it was refreshed after it. The statement has no order by, so callers must not count on any order
// of the rows.
bool CCommonDBAccess::ReadWarningRecordsSince(const platform::time::OleDateTime& since,
                                              std::vector<CWarningRecordEntry>& records, bool* queryFailed) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  CQueryResult rows;
  const std::string sql = "select * from " + RecordTable(*this) +
                          " where endtime >= " + Quoted(*this, platform::text::WideToUtf8(DateTimeToWideText(since)));
  const bool ran = Query(sql, rows);
  // Set before the first return, so that a caller who gets false can tell a failed query from one
  // without rows. The pointer may be null.
  if (queryFailed != nullptr) *queryFailed = !ran;
  if (!ran || rows.RowCount() == 0) return false;
  records.reserve(records.size() + rows.RowCount());
  while (rows.Next()) {
    CWarningRecordEntry record;
    ParseTime(rows, kColTime, record.time);
    record.code = rows.Int(kColCode);
    record.info = rows.WideText(kColInfo);
    record.level = rows.Int(kColLevel);
    record.confirmed = rows.Int(kColConfirmed);
    record.bindPointName = rows.WideText(kColBindPointName);
    ParseTime(rows, kColEndtime, record.endtime);
    records.push_back(std::move(record));
  }
  return true;
}

// Deletes without copying, both bounds included. A range without rows is also a success, and an
// error is not logged here.
bool CCommonDBAccess::DeleteWarningRecords(const SystemTime& from, const SystemTime& to) {
  Project::Tools::ScopedLock guard(m_lock);
  return Execute("delete from " + RecordTable(*this) + TimeRange(*this, "time", from, to));
}

// Only the year and month of the argument matter. An existing table is left untouched and counts
// as success, so this can be called before each move.
bool CCommonDBAccess::CreateWarningRecordTable(const SystemTime& month) {
  Project::Tools::ScopedLock guard(m_lock);
  std::string columns;
  for (const ArchiveColumn& column : kArchiveColumns) {
    if (!columns.empty()) columns += ", ";
    // Names are put in backticks so that none can be taken for a keyword of the server.
    columns += CDatabaseSeesion::QuoteIdentifier(column.name) + " " + column.type;
  }
  // InnoDB is needed by the two methods that write to these tables: with an engine without
  // transactions their rollback would leave rows behind.
  const std::string sql = "create table if not exists " +
                          QualifiedTable(GetWarningRecordTableName(platform::time::OleDateTime(month))) + " (" +
                          columns + ") ENGINE=InnoDB DEFAULT CHARSET=utf8";
  if (Execute(sql)) return true;
  LogError(kCreateTableErr, GetLastError());
  return false;
}

// Writes finished records straight into the month tables, all or none. The table of each month
// that occurs in records must exist. An empty list commits an empty transaction and returns true.
bool CCommonDBAccess::InsertWarningRecords(const std::vector<CWarningRecordEntry>& records) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  Execute("start transaction;");
  for (const CWarningRecordEntry& record : records) {
    // The table is chosen for each record from its own raising time, so one call may fill several
    // month tables. The confirm, ignore and close columns are not listed and take their defaults.
    const std::string sql =
        "insert into " + QualifiedTable(GetWarningRecordTableName(platform::time::OleDateTime(record.time))) +
        " (id, `time`, code, info, level, endtime, confirmed, confirmeduser, bindpointname, ruleId, ofPosition,"
        " ofSystem, ofDepartment, ofGroup, tag, infodetail, unitproperty01, unitproperty02, unitproperty03,"
        " unitproperty04, unitproperty05) values (" +
        std::to_string(record.id) + ", " + Quoted(*this, SystemTimeToText(record.time)) + ", " +
        std::to_string(record.code) + ", " + QuotedWide(*this, record.info) + ", " + std::to_string(record.level) +
        ", " + Quoted(*this, SystemTimeToText(record.endtime)) + ", " + std::to_string(record.confirmed) + ", '', " +
        QuotedWide(*this, record.bindPointName) + ", " + std::to_string(record.ruleId) + ", " +
        Quoted(*this, record.ofPosition) + ", " + Quoted(*this, record.ofSystem) + ", " +
        Quoted(*this, record.ofDepartment) + ", " + Quoted(*this, record.ofGroup) + ", " + Quoted(*this, record.tag) +
        ", " + QuotedWide(*this, record.infoDetail) + ", " + Quoted(*this, record.unitproperty01) + ", " +
        Quoted(*this, record.unitproperty02) + ", " + Quoted(*this, record.unitproperty03) + ", " +
        Quoted(*this, record.unitproperty04) + ", " + Quoted(*this, record.unitproperty05) + ")";
    if (!Execute(sql)) {
      // The error is read before the rollback, because the next statement replaces the last error
      // of the connection. The failure paths of the move below keep the same order.
      LogError(kArchiveInsertErr, GetLastError());
      Execute("rollback;");
      return false;
    }
  }
  if (Execute("commit;")) return true;
  LogError(kArchiveInsertErr, GetLastError());
  Execute("rollback;");
  return false;
}

// Appends the first day of each month that has rows in the range, oldest first. Unlike the record
// readers it returns true when there are none; false means that the query failed.
bool CCommonDBAccess::ReadWarningRecordMonths(const SystemTime& from, const SystemTime& to,
                                              std::vector<SystemTime>& months) {
  Project::Tools::ScopedLock guard(m_lock);
  CQueryResult rows;
  // The server reduces the rows to pairs of year and month, so a large table costs only a few
  // result rows. The order by counts the selected columns: 1 is the year, 2 the month.
  if (!Query("select distinct year(`time`), month(`time`) from " + RecordTable(*this) +
                 TimeRange(*this, "time", from, to) + " order by 1, 2",
             rows)) {
    return false;
  }
  std::vector<SystemTime> found;
  while (rows.Next()) {
    const int year = rows.Int(0);
    const int month = rows.Int(1);
    // A zero date has month 0, which no calendar date can hold.
    if (month < 1 || month > 12) continue;
    found.push_back(platform::time::MakeSystemTime(year, month, 1));
  }
  months.insert(months.end(), found.begin(), found.end());
  return true;
}

// Moves the rows of the range into the table of the month that from lies in. The range must stay
// within that month: with from in January and to in February, the February rows would land in the
// January table too.
bool CCommonDBAccess::MoveWarningRecordsToMonthTable(const SystemTime& from, const SystemTime& to) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  // The columns of warningrecord that the archive has too (older tables lack the later ones).
  CQueryResult present;
  // A session without a database name asks about the connection's current database instead.
  // database() is a function call and must not be quoted.
  const std::string schema = GetDatabaseName().empty() ? std::string("database()") : Quoted(*this, GetDatabaseName());
  if (!Query("select column_name from information_schema.columns where table_schema = " + schema +
                 " and table_name = " + Quoted(*this, GetWarningRecordBaseName()),
             present)) {
    LogError(kArchiveInsertErr, GetLastError());
    return false;
  }
  // Both sides are put in lower case, because the spelling of a column may differ between the
  // table and the list above.
  std::vector<std::wstring> names;
  while (present.Next()) names.push_back(platform::text::ToLower(present.WideText(0)));
  present.Reset();
  std::string columns;
  std::string values;
  for (const ArchiveColumn& column : kArchiveColumns) {
    const std::wstring lower = platform::text::ToLower(platform::text::Utf8ToWide(column.name));
    // A column that warningrecord lacks is left out of both lists, and the archive row gets the
    // default of its own column.
    if (std::find(names.begin(), names.end(), lower) == names.end()) continue;
    const std::string quoted = CDatabaseSeesion::QuoteIdentifier(column.name);
    if (!columns.empty()) {
      columns += ", ";
      values += ", ";
    }
    columns += quoted;
    // The two lists grow in step, so the nth value belongs to the nth column. For info the value
    // is coalesce(`info`, ''), for ruleId it is plain `ruleId`. Without the coalesce a NULL would
    // meet a column that refuses it.
    values += column.notNullDefault ? "coalesce(" + quoted + ", " + column.notNullDefault + ")" : quoted;
  }
  // A missing warningrecord table ends here too: information_schema answers with no rows rather
  // than with an error.
  if (columns.empty()) {
    LogError(kArchiveInsertErr, "warningrecord has no column to move");
    return false;
  }

  // The copy and the delete use the same text, so both select by exactly the same bounds.
  const std::string range = TimeRange(*this, "time", from, to);
  const std::string archive = QualifiedTable(GetWarningRecordTableName(platform::time::OleDateTime(from)));
  // Copy and delete commit together, so a failed run leaves every row where it was and the next
  // run copies nothing twice.
  if (!Execute("start transaction;")) {
    LogError(kArchiveInsertErr, GetLastError());
    return false;
  }
  if (!Execute("insert into " + archive + " (" + columns + ") select " + values + " from " + RecordTable(*this) +
               range)) {
    LogError(kArchiveInsertErr, GetLastError());
    Execute("rollback;");
    return false;
  }
  // Runs only after the copy has succeeded; deleting first would leave nothing to copy.
  if (!Execute("delete from " + RecordTable(*this) + range)) {
    LogError(kArchiveDeleteErr, GetLastError());
    Execute("rollback;");
    return false;
  }
  if (!Execute("commit;")) {
    LogError(kArchiveInsertErr, GetLastError());
    Execute("rollback;");
    return false;
  }
  return true;
}

}  // namespace Zaftdatalink
