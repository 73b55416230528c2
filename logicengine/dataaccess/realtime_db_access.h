#pragma once
// The logic engine's real-time object: strategy inputs from realtimedata_input, outputs into
// realtimedata_output. Every statement holds the object's lock for its whole run.
#include <vector>

#include "common/db/realtime_data_entry.h"
#include "logicengine/dataaccess/access_object.h"

namespace qorlogic::Zaftdatalink {

using ::Zaftdatalink::CRealTimeDataEntry;

class CRealTimeDBAccess : public CAccessObject {
 public:
  // Appends every row of realtimedata_input (time, name as stored, value from UTF-8) behind what
  // the list holds. False, list unchanged, when the statement fails or the table is empty.
  bool ReadRealTimeData_Input(std::vector<CRealTimeDataEntry>& entries);
  // Inserts the value into realtimedata_output, or updates the point's row when the insert is
  // refused as a duplicate. True when the value is in the table; any other refused insert and a
  // failed update are logged and give false.
  bool WriteRealTimeData_Output(const CRealTimeDataEntry& entry);
  // The same for every record, in one transaction. Records that fail are logged and left out; the
  // others are committed. False for an empty list, when a record failed or when the commit failed.
  bool WriteRealTimeDatas_Output(const std::vector<CRealTimeDataEntry>& entries);

 private:
  bool WriteOneLocked(const CRealTimeDataEntry& entry);
};

}  // namespace qorlogic::Zaftdatalink
