#pragma once
// The logic engine's real-time object: strategy inputs from realtimedata_input, outputs into
// realtimedata_output. Every statement holds the object's lock for its whole run.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/db/realtime_data_entry.h"
#include "logicengine/dataaccess/access_object.h"

namespace qorlogic::Zaftdatalink {

using ::Zaftdatalink::CRealTimeDataEntry;

class CRealTimeDBAccess : public CAccessObject {
 public:
  // Appends every row of realtimedata_input (time, name as stored, value from UTF-8) behind what
  // the list holds, converted as the server sends them. False, list unchanged, when the statement
  // fails, the rows end early (a row refused by the server, a broken link) or the table is empty;
  // the connection is ready for the next statement in every case.
  bool ReadRealTimeData_Input(std::vector<CRealTimeDataEntry>& entries);
  // Inserts the value into realtimedata_output, or updates the point's row when the insert is
  // refused as a duplicate. True when the value is in the table; any other refused insert and a
  // failed update are logged and give false.
  bool WriteRealTimeData_Output(const CRealTimeDataEntry& entry);
  // The same for every record, in one transaction, as multi-row statements (insert, or update of
  // the point's row) as large as the server's packet limit allows; a later record of a point wins.
  // A statement the server refuses is written again row by row: records that fail then are logged
  // (their names too) and left out; the others are committed. False for an empty list, when a
  // record failed or when the commit failed.
  bool WriteRealTimeDatas_Output(const std::vector<CRealTimeDataEntry>& entries);

  // Caps the statement size of the batches below the server's limit (0: no cap).
  void SetStatementCapForTesting(size_t bytes) { m_statementCap = bytes; }

 private:
  // Used when the server's limit cannot be read; MySQL's smallest default packet, less the reserve.
  static constexpr size_t kDefaultStatementLimit = 1024 * 1024 - 1024;
  static constexpr unsigned long long kPacketReserve = 1024;

  bool WriteOneLocked(const CRealTimeDataEntry& entry);
  // Runs one multi-row statement of entries [first, last); when refused, writes them row by row.
  bool WriteBatchLocked(const std::string& statement, const std::vector<CRealTimeDataEntry>& entries, size_t first,
                        size_t last);
  // Appends the text escaped for single quotes with the connection's character set.
  void AppendEscaped(std::string& sql, std::string_view utf8);
  // The largest statement the server takes on the current connection (read once per connection),
  // with the session's strictness made the same for multi-row as for single-row statements; 0
  // sends one row per statement.
  size_t StatementLimitLocked();

  unsigned long m_settingsConnection = 0;
  size_t m_statementLimit = kDefaultStatementLimit;
  size_t m_statementCap = 0;
  // Rows of the last complete read of realtimedata_input: room reserved for the next one.
  size_t m_lastInputRows = 0;
};

}  // namespace qorlogic::Zaftdatalink
