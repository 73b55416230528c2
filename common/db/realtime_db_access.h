#pragma once
// Access object of the real-time tables (realtimedata_input, realtimedata_output and the per-kind
// tables of the outside collectors).
#include "common/db/db_access_base.h"
#include "common/db/realtime_data_entry.h"

namespace Zaftdatalink {

class CRealTimeDBAccess : public CDBAccessBase {
 public:
  CRealTimeDBAccess();
  ~CRealTimeDBAccess();

  // --- point_value_buffer (realtime_db_access_point_buffer.cpp) ---
  // Inserts the point's row with the current time, or changes only the value of its row.
  bool UpdatePointValueBuffer(const CRealTimeDataEntry& entry);
};

}  // namespace Zaftdatalink
