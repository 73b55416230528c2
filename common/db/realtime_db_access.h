#pragma once
// Access object of the real-time tables: realtimedata_input (current value of every point),
// realtimedata_output (pending write requests), the per-kind table pairs of the outside collectors
// and point_value_buffer. Every table method holds the statement lock for its whole run; table
// names are qualified with the database of the connection; names and values go into statements as
// escaped UTF-8. Point names are UTF-8 bytes throughout.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/db/db_access_base.h"
#include "common/db/realtime_data_entry.h"

namespace Zaftdatalink {

class CRealTimeDBAccess : public CDBAccessBase {
 public:
  // (point name, value text) pairs read from a per-kind input table.
  using ValueSet = std::vector<std::pair<std::wstring, std::wstring>>;
  using Rows = std::vector<CRealTimeDataEntry>;

  CRealTimeDBAccess();
  virtual ~CRealTimeDBAccess();

  // --- realtimedata_input (realtime_db_access_input.cpp) ---
  // Upserts the rows without a transaction, at most limit rows per statement (limit <= 0: one
  // statement), every row with the time of the first. A name containing a blank is logged and
  // skipped. A batch whose statement the server refuses for a value (too long, a character the
  // table cannot hold) is sent again row by row: each refused row is logged (name, value length,
  // server error), left out and its index put into refused; the other rows are written. Then, when
  // the session has a publisher, queues one "rtdata_pv" package: the styled JSON object point name
  // -> plain value text of every accepted row ("null" when none). A batch before the last that
  // fails for another reason ends the call (earlier batches stay, nothing is published); such a
  // failure of the last batch is printed and the package still goes out. True with no rows.
  bool InsertRealTimeDatas_Input_v2(const Rows& rows, int limit, std::vector<size_t>* refused = nullptr);
  // A row held elsewhere: its point name (UTF-8) and value text.
  struct InputRowRef {
    const std::string* name;
    const std::wstring* value;
  };
  // The same for rows held elsewhere, all with the time given.
  bool InsertRealTimeDatas_Input_v2(const SystemTime& time, const std::vector<InputRowRef>& rows, int limit,
                                    std::vector<size_t>* refused = nullptr);
  // Told of every call of InsertRealTimeDatas_Input_v2 that returned true (also one without rows):
  // its rows and, for each, whether it went into the table (not skipped, not refused). Called on
  // the writing thread once the statement lock is released. An empty function: none.
  using InputWrittenListener =
      std::function<void(const std::vector<InputRowRef>& rows, const std::vector<char>& written)>;
  void SetInputWrittenListener(InputWrittenListener listener);
  // Asked between two batches of the upsert: when it says stop, the call ends there and returns
  // false (the batches before stay written, nothing is published). An empty function: never.
  void SetWriteStopCheck(std::function<bool()> stopRequested);
  // Replaces the whole table with the rows in one transaction (batches of limit rows, names with a
  // blank skipped, the time of the first row). On any failure the table keeps its former rows; so
  // it does when stopRequested says so between two batches (false then).
  bool InsertRealTimeDatas_Input(const Rows& rows, int limit, const std::function<bool()>& stopRequested = {});
  // Inserts the rows in one transaction and one statement; fails as a whole when a name already
  // has a row or repeats. False for no rows.
  bool AddRealTimeDatas_Input(const Rows& rows);
  // Deletes every row and inserts the rows, in one transaction. False for no rows.
  bool ReplaceRealTimeDatas_Input(const Rows& rows);
  // Sets the value of each existing row, one transaction; rows without a row in the table change
  // nothing. False when a statement or the commit failed (the successful updates are kept).
  bool UpdateRealTimeData_Input(const Rows& rows);
  // Sets the value of one row; true when the update ran (also when no row has the name).
  bool UpdateRealTimeData_InputPoint(const CRealTimeDataEntry& row);
  // Appends every row (time, name, value). False for a failed query and for an empty table.
  bool ReadRealTimeData_Input(Rows& rows);
  // Calls visit with the name and value bytes (UTF-8, valid during the call) of every row, without
  // keeping the rows. False for a failed query and for an empty table.
  bool VisitRealTimeData_Input(const std::function<void(std::string_view name, std::string_view value)>& visit);
  // Deletes every row; the full rewrite uses it under its own lock.
  bool DeleteRealTimeData_Input();
  // Queues the "rtdata_pv" package of the rows as the upsert does, without SQL and without the
  // lock. False without a publisher.
  bool PublishRealTimeDatas(const Rows& rows);

  // --- realtimedata_output (realtime_db_access_output.cpp) ---
  // Puts a write request, or replaces the value of the point's pending request.
  bool WriteRealTimeData_Output(const CRealTimeDataEntry& row);
  // Appends every pending request with the current local time; every apostrophe of a value reads
  // as a double quote. True with no rows; rows are not removed.
  bool ReadRealTimeData_Output(Rows& rows);
  // False without a statement when the session has no database.
  bool DeleteRealTimeData_Output(const std::string& pointName);
  bool ClearRealTimeData_Output();

  // --- per-kind tables of the outside collectors (realtime_db_access_perkind.cpp) ---
  // Readers append one pair per row of realtimedata_input_<kind> (the rows stay); false for a
  // failed query and for an empty table. Writers put or replace the point's request in
  // realtimedata_output_<kind>; a failure is logged once.
  bool ReadRealTimeData_Input_siemense_tcp(ValueSet& values);
  bool ReadRealTimeData_Input_core_station(ValueSet& values);
  bool ReadRealTimeData_Input_knx(ValueSet& values);
  bool ReadRealTimeData_Input_dlt645(ValueSet& values);
  bool ReadRealTimeData_Input_modbus_equipment(ValueSet& values);
  bool ReadRealTimeData_Input_bacnetpy(ValueSet& values);
  bool ReadRealTimeData_Input_opcua(ValueSet& values);
  bool ReadRealTimeData_Input_obix(ValueSet& values);
  bool ReadRealTimeData_Input_logix(ValueSet& values);
  bool ReadRealTimeData_Input_abslc(ValueSet& values);
  bool ReadRealTimeData_Input_MitsublishPLC(ValueSet& values);
  bool ReadRealTimeData_Input_MQTTEquipment(ValueSet& values);
  bool ReadRealTimeData_Input_dcim(ValueSet& values);
  bool ReadRealTimeData_Input_moxa_tcp_server(ValueSet& values);
  bool ReadRealTimeData_Input_persagy_controller(ValueSet& values);
  bool ReadRealTimeData_Input_thirdparty(ValueSet& values);

  bool WriteRealTimeData_Output_siemense_tcp(const CRealTimeDataEntry& row);
  bool WriteRealTimeData_Output_core_station(const CRealTimeDataEntry& row);
  bool WriteRealTimeData_Output_knx(const CRealTimeDataEntry& row);
  bool WriteRealTimeData_Output_dlt645(const CRealTimeDataEntry& row);
  bool WriteRealTimeData_Output_modbus_equipment(const CRealTimeDataEntry& row);
  bool WriteRealTimeData_Output_bacnetpy(const CRealTimeDataEntry& row);
  bool WriteRealTimeData_Output_opcua(const CRealTimeDataEntry& row);
  bool WriteRealTimeData_Output_obix(const CRealTimeDataEntry& row);
  bool WriteRealTimeData_Output_logix(const CRealTimeDataEntry& row);
  bool WriteRealTimeData_Output_abslc(const CRealTimeDataEntry& row);
  bool WriteRealTimeData_Output_MitsublishPLC(const CRealTimeDataEntry& row);
  bool WriteRealTimeData_Output_MQTTEquipment(const CRealTimeDataEntry& row);
  bool WriteRealTimeData_Output_dcim(const CRealTimeDataEntry& row);
  bool WriteRealTimeData_Output_moxa_tcp_server(const CRealTimeDataEntry& row);
  bool WriteRealTimeData_Output_persagy_controller(const CRealTimeDataEntry& row);
  bool WriteRealTimeData_Output_thirdparty(const CRealTimeDataEntry& row);
  // The wireless collector keeps its own table; without it every request fails and is logged.
  bool WriteRealTimeData_Output_wireless(const CRealTimeDataEntry& row);

  // --- point_value_buffer (realtime_db_access_point_buffer.cpp) ---
  // Inserts the point's row with the current time, or changes only the value of its row.
  bool UpdatePointValueBuffer(const CRealTimeDataEntry& entry);

 protected:
  // Sends one statement of the table methods above and discards any result; false when it
  // failed (GetLastError() then tells why). Tests override it to make a chosen statement fail.
  virtual bool RunStatement(const std::string& sql);

 private:
  // Appends text escaped for single quotes with the connection's character set.
  void AppendEscaped(std::string& out, std::string_view text);
  // Appends "('time','name', 'value')," with name and value escaped; returns where the escaped
  // value starts in sql.
  size_t AppendRowGroup(std::string& sql, const std::string& timeText, std::string_view name, std::string_view value);
  // "start transaction;"; a failure is logged with context (the connection is gone: carrying on
  // would run the steps one by one in autocommit).
  bool StartTransaction(const char* context);
  // "commit;"; a failure is logged with context and followed by a rollback.
  bool Commit(const char* context);
  // "rollback;" after a failed step of a transaction; its own result does not matter.
  void Rollback();
  // Rows the last update statement matched (not only those it changed).
  unsigned long long MatchedRowsOfLastUpdate();
  // Puts or replaces a request in the given output table; logs failures with context.
  bool PutOutputRequest(std::string_view table, const char* context, const CRealTimeDataEntry& row);
  bool ReadKindInput(std::string_view table, ValueSet& values);
  // The insert shared by the add and replace operations, inside their transaction.
  bool InsertAllRows(const Rows& rows);
  // The upsert of InsertRealTimeDatas_Input_v2 under the statement lock; written: per row,
  // whether it went into the table.
  bool WriteInputRows(const SystemTime& time, const std::vector<InputRowRef>& rows, int limit,
                      std::vector<size_t>* refused, std::vector<char>& written);

  InputWrittenListener m_inputWrittenListener;  // under the statement lock
  std::function<bool()> m_writeStopCheck;        // under the statement lock
};

}  // namespace Zaftdatalink
