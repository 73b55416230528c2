#pragma once
// Access object of the common tables: the unit01 key/value board, the operation records, the core
// status, the online users, the point value buffer, the report tables unit04/05/08/09, the logic
// output records and the DTU send buffer. One process-wide instance (GetInstance) besides the
// objects that the data engine and the data-access facade own. Every operation holds the statement lock for its
// whole run; failures come back as the results below, never as exceptions.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/db/db_access_base.h"
#include "common/db/db_records.h"
#include "common/db/dtu_records.h"
#include "common/db/realtime_data_entry.h"
#include "common/point/data_point_entry.h"
#include "platform/time/ole_date_time.h"
#include "platform/time/system_time.h"

class CDataPointManager;

// One unit05 row as read. The fields are named after the columns they carry; note the order of the
// last two (column 5 before column 4), which is the order the readers hand them on.
struct Unit05Row {
  std::wstring unitproperty01;
  std::wstring unitproperty02;
  std::wstring unitproperty03;
  std::wstring unitproperty05;
  std::wstring unitproperty04;
};

// One unit08 row: an error code and the time the debug log last recorded it.
struct ErrCodeTimeRow {
  int32_t errCode = 0;
  platform::time::OleDateTime time;
};

// One unit09 row: which point had which error, and when.
struct PointErrorRow {
  std::string pointName;  // UTF-8
  int32_t sourceKind = 0;  // PointSourceType code of the point
  int32_t errCode = 0;
  platform::time::OleDateTime time;
};

namespace Zaftdatalink {

class CCommonDBAccess : public CDBAccessBase {
 public:
  CCommonDBAccess();
  ~CCommonDBAccess();

  // The process-wide object, created unconnected on the first call; deleted at process exit.
  static CCommonDBAccess* GetInstance();
  static void DestroyInstance();

  // ---- unit01 key/value board (keys in unitproperty01, values in unitproperty02; two-key rows
  // keep owner, sub-key and value in unitproperty01 to 03). Texts are stored as UTF-8, exactly as
  // given; a NULL column reads as "". Failing writes go to the hourly error file.

  // The key's value; a missing key is inserted with the default, which is returned. A failing
  // select returns the default and writes nothing.
  std::wstring ReadOrCreateUnit01(const std::wstring& key, const std::wstring& defaultValue);
  // As ReadOrCreateUnit01 with the default "0", but "" when the select fails.
  std::wstring ReadUnit01OrInsertZero(const std::wstring& key);
  // True and value set when the key exists; value untouched otherwise.
  bool ReadUnit01(const std::wstring& key, std::wstring& value);
  // Appends unitproperty02 (always) and unitproperty03/04 (when not NULL) of the key's first row.
  bool ReadUnit01Properties(const std::wstring& key, std::vector<std::wstring>& values);
  bool ReadUnit01Property03(const std::wstring& owner, const std::wstring& subKey, std::wstring& value);
  // Updates every row of the key, or inserts one; true when that statement succeeded.
  bool WriteUnit01(const std::wstring& key, const std::wstring& value);
  bool WriteUnit01Property03(const std::wstring& value, const std::wstring& owner, const std::wstring& subKey);
  // Deletes every row of the key; deleting nothing is success.
  bool DeleteUnit01(const std::wstring& key);

  // ---- operation_record

  // One row (time, user, remark); a failure is logged as "insert operationrecord err".
  bool InsertOperationRecord(const SystemTime& time, const std::wstring& remark, const std::wstring& user);
  // Appends the rows after the time text, newest first; true only when at least one row was read.
  bool ReadOperationRecordsSince(std::vector<COperationRecord>& records, const std::wstring& time);
  // Appends the rows from..to (both included) with no NULL column, as the database returns them.
  // Always true.
  bool ReadOperationRecords(const platform::time::OleDateTime& from, const platform::time::OleDateTime& to,
                            std::vector<COperationRecordText>& records);

  // ---- core_status (one row per run of the data engine) and userlist_online

  // Creates core_status when the lookup finds it missing; false only when that create fails.
  bool CreateCoreStatusTable();
  // Replaces two or more rows of the engine by one fresh row; false (nothing changed) when there
  // are fewer than two or they cannot be counted.
  bool InsertCoreStatus();
  // Moves timeTo of the engine's newest row to now, or inserts a row when there is none. Always true.
  bool UpdateCoreStatus();
  // Deletes the rows of that user name and user type; not logged.
  bool DeleteUserOnline(const std::wstring& userName, const std::wstring& userType);

  // ---- point_value_buffer (the last value of each point across restarts; names are UTF-8)

  // One row per entry (its own time, name, value) in one transaction; a failing row is logged and
  // skipped. The rows go in multi-row statements; a statement the server refuses goes again one
  // row per statement, so that the table holds what single rows would give. True when the commit
  // succeeded; false for an empty list (nothing sent). stopRequested (optional) is asked between
  // statements: once it returns true, what was sent is committed and the result is false.
  bool InsertPointValueBuffer(const std::vector<CRealTimeDataEntry>& entries,
                              const std::function<bool()>& stopRequested = {});
  // Deletes the rows of the names, 500 names per statement, printing "Delete Batch Group n" per
  // statement. Stops at the first failing statement (earlier groups stay deleted) and returns
  // false; true otherwise, also for an empty list.
  bool DeletePointValueBuffer(const std::vector<std::string>& names);
  // Adds every row to values by name (a later row of a name replaces an earlier one; other entries
  // stay). False only when the select fails.
  bool ReadPointValueBuffer(std::map<std::string, CRealTimeDataEntry>& values);

  // ---- report tables

  // Rewrites unit04 with one row per point, in list order, in one transaction. True only when
  // every insert and the commit succeeded; failing inserts are logged and skipped.
  bool ReplaceUnit04PointList(const std::vector<DataPointEntry>& points);
  // The same with the loaded points of the table (call on the start-up thread). stopRequested
  // (optional) is asked between statements: once it returns true the rewrite is rolled back (the
  // table keeps its rows) and the result is false.
  bool ReplaceUnit04PointList(const CDataPointManager& pointTable, const std::function<bool()>& stopRequested = {});
  // Appends the unit05 rows whose unitproperty01 (compared as a time text) is at or after since,
  // newest first. True only when at least one row was read; queryFailed (when given) tells a
  // failed statement from an empty result.
  bool ReadUnit05Since(const SystemTime& since, std::vector<Unit05Row>& rows, bool* queryFailed = nullptr);

  // The object the two report writers below work on (the data engine's common access object,
  // registered through the debug log). nullptr withdraws it. The caller keeps ownership and
  // withdraws it before deleting it.
  static void RegisterReportAccess(CCommonDBAccess* access);
  static CCommonDBAccess* GetReportAccess();
  // Rewrite unit08 / unit09 with the list in one transaction on the registered object (an empty
  // list empties the table). True when the commit succeeded; false without a registered object.
  static bool ReplaceUnit08(const std::vector<ErrCodeTimeRow>& entries);
  static bool ReplaceUnit09(const std::vector<PointErrorRow>& entries);

  // Deletes the logic_output_point_record rows whose pointtime is at or before the time text
  // (compared as text). True when the statement succeeded; not logged.
  bool DeleteLogicOutputPointRecord(const std::wstring& time);

  // Replaces the dtu_send_buffer row of the item's file name with subtype 0 by the item (the
  // server numbers it). True when the insert succeeded; not logged.
  bool ReplaceDTUSendBuffer(const SaveRecordItem& item);

  // ---- general

  // Highest id of one of the caller's own tables: 0 for an empty table, 1 when the query fails.
  int GetMaxId(const std::string& table);
  // The server variable matching the name (the server's LIKE pattern); value is "" and the result
  // false when none matches or the statement fails.
  bool ReadMySQLVariable(const std::wstring& name, std::wstring& value);


  // --- history tables (common_db_access_history.cpp) ---
  // One family of tables per period code (POINT_STORE_CYCLE: 1 five seconds, 2 and 3 one minute,
  // 5 one hour, 6 one day, 8 one month, 9 one year; the names come from GetHistoryTableName), each
  // with the columns time, pointname, value (UTF-8). Codes without a table fail every operation.

  // True only when the table of the period and time was missing and has now been created; a
  // failing create is logged as "create table err".
  bool CreateHistoryTable(int period, const SystemTime& time);
  // Inserts every entry with its own time, at most batchSize rows per statement (<= 0: one
  // statement), in one transaction that is committed also after a failing statement (logged as
  // "InsertHistoryData_By_PointTime err"). Each row goes into the table of its own time; a table
  // other than the one of the first row's time is created when missing (a list that crosses
  // midnight). True when every statement succeeded; true at once for an empty list.
  bool InsertHistoryData_By_PointTime(const std::vector<CRealTimeDataEntry>& entries, int period, int batchSize);
  // The same with one common time for every row and its table (logged as "insert history err");
  // the table is not created here.
  bool InsertHistoryData(int period, const SystemTime& time, const std::vector<CRealTimeDataEntry>& entries,
                         int batchSize);
  // The value of the point's newest row at or before the time, in the table of that time; false
  // (value untouched) when there is none.
  bool ReadHistoryDataLastBefore(const std::wstring& pointName, const SystemTime& time, int period,
                                 std::wstring& value);
  // Appends to text one value per step of the period from start to end (both included, half a
  // second of tolerance), each followed by ",": the stored values, gaps and the stretch after the
  // last row up to end filled with the last known value. Reads every table of the period that the
  // range touches, plus the point's last row before start in the start's table. False (text
  // untouched) when end is before start, a statement fails or no row of the point was found, and
  // (with a log line) for a range of more than kMaxHistorySeriesValues steps or a series text that
  // would take more than kMaxHistorySeriesBytes.
  bool ReadHistoryData(const std::wstring& pointName, const SystemTime& start, const SystemTime& end, int period,
                       std::wstring& text);
  // Bounds of one series: ten million steps (19 years of minutes, 1.6 years of 5-second steps) and
  // 512 MiB of text.
  static constexpr int64_t kMaxHistorySeriesValues = 10'000'000;
  static constexpr uint64_t kMaxHistorySeriesBytes = 512ull << 20;
  // The latest value of every point in the minute table of that day, one entry per point in
  // ascending name order (output replaced; the entries carry the time of that row). True when not
  // empty.
  bool ReadHistoryTable(const SystemTime& day, std::vector<CRealTimeDataEntry>& entries);
  // Presence checks; false also when the statement fails. Minute table of the day: a row at or
  // before its 00:00:00. Day table of the year: a row at that day's 00:00:00. Hour table of the
  // month: a row at or before the first of the month, 00:00:00.
  bool CountHistoryRowsBeforeDay(const SystemTime& time);
  bool CountHistoryRowsAtTime(const SystemTime& time);
  bool CountHistoryRowsBeforeMonth(const SystemTime& time);

  // --- warnings (common_db_access_warning.cpp) ---
  // warning_config (definitions) and warningrecord (raised warnings, one open row per rule and
  // info). Texts are stored as UTF-8. Raising, refreshing and closing queue an "rtdata_warning"
  // package ("create", "update", "close" with the warning's JSON) through the session's publisher,
  // when one is set and the statement succeeded.

  // Appends every definition, ordered by point name; false when the query fails or finds none.
  bool ReadWarningConfig(std::vector<CWarningConfigEntry>& entries);
  // Raises the warning (entry.endtime is the raising time): inserts a row with the next id when no
  // open row of the same ruleId and info exists, or moves the open row's endtime when it is more
  // than 60 s old (a younger one: nothing, true). Failures are logged ("insert warningrecord err",
  // "update warningrecord err").
  bool AddWarningRecord(const CWarningRecordEntry& entry);
  // Sets closeOpTime to now on the newest row of that ruleId and info; true when the statement
  // succeeded. A failure is logged as "update warningrecord err".
  bool CloseWarningRecord(int ruleId, const std::wstring& info);
  // Appends the rows with time in from..to (both included), newest first: time, code, info, level
  // and endtime. True when rows were read.
  bool ReadWarningRecords(const SystemTime& from, const SystemTime& to, std::vector<CWarningRecordEntry>& records);
  // Appends the rows whose endtime is at or after the time: time, code, info, level, confirmed,
  // bound point name and endtime. True when rows were read; queryFailed (when given) tells a
  // failed statement from an empty result.
  bool ReadWarningRecordsSince(const platform::time::OleDateTime& since, std::vector<CWarningRecordEntry>& records,
                               bool* queryFailed = nullptr);
  // Deletes the rows with time in from..to; true when the statement succeeded. Not logged.
  bool DeleteWarningRecords(const SystemTime& from, const SystemTime& to);
  // Creates the monthly archive table of that month when missing ("create table err" on failure).
  bool CreateWarningRecordTable(const SystemTime& month);
  // Inserts each entry into the archive table of its own time, in one transaction; the first
  // failing insert is logged ("insert warningrecord history err") and rolls back all. True when
  // the commit succeeded.
  bool InsertWarningRecords(const std::vector<CWarningRecordEntry>& records);
  // The first day (00:00:00) of every month, ascending, that has rows with time in from..to.
  // False when the query fails (months untouched).
  bool ReadWarningRecordMonths(const SystemTime& from, const SystemTime& to, std::vector<SystemTime>& months);
  // Moves the rows with time in from..to, which must lie in one month, into that month's archive
  // table (created beforehand) with every column the two tables share, and deletes them, in one
  // transaction: either both happen or neither. False (logged) when a statement fails.
  bool MoveWarningRecordsToMonthTable(const SystemTime& from, const SystemTime& to);

  // The history table names that ReadHistoryData and ReadHistoryDataLastBefore read (a program's
  // edition may name its tables its own way); GetHistoryTableName unless set.
  using HistoryTableNames = std::string (*)(int period, const SystemTime& time);
  void SetHistoryTableNames(HistoryTableNames names) { m_historyTableNames = names; }

 private:
  HistoryTableNames m_historyTableNames = nullptr;
  std::string HistoryTableName(int period, const SystemTime& time) const;
  // In one transaction: deletes every row of the unit table, then inserts the rows (UTF-8 texts
  // for unitproperty01 onwards; missing columns get ""), many per statement; a statement the
  // server refuses goes again one row per statement, so that a failing row is logged and skipped.
  // allInserted tells whether every insert succeeded; the result is the commit's (false, rolled
  // back, when stopRequested returned true between two statements).
  bool ReplaceUnitTable(const char* table, const std::vector<std::vector<std::string>>& rows,
                        const char* insertContext, bool& allInserted,
                        const std::function<bool()>& stopRequested = {});
  // The same for rows given as their values groups ("('..', ..)", see UnitGroup).
  bool ReplaceUnitGroups(const char* table, const std::vector<std::string>& groups, const char* insertContext,
                         bool& allInserted, const std::function<bool()>& stopRequested = {});
  // The row's values group: kUnitColumns quoted texts, missing columns "".
  std::string UnitGroup(const std::vector<std::string>& row);
};

}  // namespace Zaftdatalink

// Appends one value tuple "('time','user','remark');" per operation record of the last 150 seconds,
// read through the process-wide common access object. False when that object is not connected;
// true otherwise, also when nothing was found.
bool BuildOperationRecordValues(std::string& text);
