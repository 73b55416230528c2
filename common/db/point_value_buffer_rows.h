#pragma once
// The regular round's writes into point_value_buffer: the new value and time of each named row.
#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "common/db/database_session.h"
#include "common/db/realtime_data_entry.h"

namespace Zaftdatalink {

struct PointValueBufferRowsResult {
  // Entries sent, in name order from the first (the rest were not sent: a stop was asked for).
  size_t sent = 0;
  // False when a row was refused or a statement did not get through.
  bool allUpdated = true;
};

// Sets pointvalue and time of the rows of each entry's name (the entry's times must be valid),
// leaving the table as one "update ... where pointname = name" per entry in name order would.
// The entries go in as few statements as the server's packet limit allows (each one UPDATE joined
// with a table of the new rows); a statement the server refuses goes again one name per
// statement, so that a failing row is logged with context and the others still get their value.
// The caller holds the session's statement lock, has set the names to UTF-8 and opened the
// transaction. stopRequested (optional) is asked before each statement.
PointValueBufferRowsResult UpdatePointValueBufferRows(CDatabaseSeesion& session,
                                                      const std::map<std::string, CRealTimeDataEntry>& entries,
                                                      const char* context,
                                                      const std::function<bool()>& stopRequested = {});

// Caps the round's statements at this many bytes (0, the default: the server's packet limit alone);
// a statement always takes one entry. Tests use it to make a round of many statements.
void SetPointValueBufferStatementBytesForTesting(size_t bytes);

}  // namespace Zaftdatalink
