#pragma once
// The database access of qorSiemenseTCPCore: its real-time access (the S7 per-kind tables, values
// in and commands out), its log access (daily tables log_Y_MM_DD of the log database), and its
// edition of the common access (the core_status heart-beat of one copy, warning rows extended for
// 15 minutes). Every object is one connection tried once per connect, never with another account,
// with its error lines in log/mysql_err_… and log/mysqlsql_err_… (each line ending in a bare CR).
// Each operation holds the object's statement lock for its whole run.
#include <span>
#include <string>
#include <vector>

#include "common/db/common_db_access.h"
#include "common/db/db_access_base.h"
#include "common/db/db_records.h"
#include "common/db/realtime_data_entry.h"
#include "platform/time/system_time.h"

namespace s7engine {

using Zaftdatalink::CRealTimeDataEntry;

// Gives a session this program's connect policy and error files.
void UseS7SessionSettings(CDatabaseSeesion& session);

// Sets value to the date-time of a UTF-8 text; leaves it unchanged when the text is no date.
void ParseDateTimeText(SystemTime& value, const std::string& text);

// The history table of a store-cycle code for that time ("" for a code without one).
std::string GetHistoryTableName(const SystemTime& time, int storeCycle);

// Sets pointvalue of one row of realtimedata_input_siemense_tcp; shared by the real-time and the
// common object (the S7 link updates through its common object). False for an empty name or a
// failing statement; a name without a row is success.
bool UpdateS7InputPoint(CDBAccessBase& access, const std::wstring& name, const std::wstring& value);

class CRealTimeDBAccess : public CDBAccessBase {
 public:
  CRealTimeDBAccess();

  // One REPLACE of every entry into realtimedata_input_siemense_tcp, all rows carrying the first
  // entry's time, in one transaction (committed also after a failure, which is logged with the
  // statement). False for an empty list (nothing sent) or a failing statement.
  bool InsertRealTimeDatas_Input_NoClear(const std::vector<CRealTimeDataEntry>& entries);
  // The same for a part of a list.
  bool InsertRealTimeDataRows(std::span<const CRealTimeDataEntry> entries);
  bool UpdateRealTimeData_InputPoint(const std::wstring& name, const std::wstring& value);
  // Appends every pending command (all with one local time; ' in values read as "). False when
  // the query fails.
  bool ReadRealTimeData_Output(std::vector<CRealTimeDataEntry>& entries);
  // Inserts the command, or updates the pending one of that name; false when both fail (logged).
  bool WriteRealTimeData_Output(const CRealTimeDataEntry& entry);
  // Deletes the commands of the entries (name and value as read) in one transaction; a newer
  // command of the same name stays. False when never connected or the commit fails. A failing
  // delete is logged and the others still run.
  bool DeleteRealTimeData_Output(const std::vector<CRealTimeDataEntry>& entries);
};

class CLogDBAccess : public CDBAccessBase {
 public:
  CLogDBAccess();

  // Longest statement of one log line of WriteCoreErrLogs, in bytes.
  static constexpr std::size_t kMaxLineStatementBytes = 1000;

  // One row (now, text) into today's table of the log database, created when missing.
  bool WriteCoreErrLog(const std::wstring& text);
  // One row per text with its time, into the table of today's date, in one transaction. A text
  // whose statement would exceed 1000 bytes is cut at a character boundary. False only when the
  // table cannot be created.
  bool WriteCoreErrLogs(const std::vector<SystemTime>& times, const std::vector<std::wstring>& texts);

  // The log database ("qorlog").
  void SetLogDatabase(std::string name) { m_logDatabase = std::move(name); }
  const std::string& GetLogDatabase() const { return m_logDatabase; }
  // The table of that date, qualified with the log database.
  std::string LogTable(const SystemTime& date) const;

 private:
  bool CreateLogTable(const std::string& table);
  std::string m_logDatabase = "qorlog";
};

class CCommonDBAccess : public Zaftdatalink::CCommonDBAccess {
 public:
  CCommonDBAccess();

  // Moves timeTo of the newest core_status row of that process to now, or inserts a new row
  // (next id, now, now, process, 1). Always true.
  bool UpdateCoreStatus(const std::wstring& process);
  // Extends the newest unconfirmed row of the record's ruleId and info when its end time is less
  // than 15 minutes before the record's time; else inserts a row with the next id. Publishes
  // nothing. False when the update or insert fails (logged).
  bool AddWarningRecord(const CWarningRecordEntry& record);
  bool UpdateRealTimeData_InputPoint(const std::wstring& name, const std::wstring& value);
};

}  // namespace s7engine
