#pragma once
// What a command-queue consumer hands its commands to: the data-link manager's two write
// operations for the commands of one message. The consumers call them from their own threads;
// the implementation takes its own locks.
#include <string>
#include <vector>

#include "common/db/realtime_data_entry.h"

class ICommandSink {
 public:
  virtual ~ICommandSink() = default;
  // Writes commands to virtual points (queue vpoint_point_command); each entry holds the local
  // time the message was handled, the point name (UTF-8) and the value text. result is cleared;
  // the consumer does not use it.
  virtual void ChangeValue_VPoint(std::vector<Zaftdatalink::CRealTimeDataEntry>& commands, std::wstring& result) = 0;
  // Writes commands to Modbus points (queue modbus_point_command).
  virtual void ChangeValue_Modbus(std::vector<Zaftdatalink::CRealTimeDataEntry>& commands, std::wstring& result) = 0;
};
