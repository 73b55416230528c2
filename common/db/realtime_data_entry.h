#pragma once
// One real-time row (time, point name, value text) passed between the database access, the queues
// and the remote link. A plain value.
#include <string>

#include "platform/time/system_time.h"

namespace Zaftdatalink {

class CRealTimeDataEntry {
 public:
  CRealTimeDataEntry() = default;
  CRealTimeDataEntry(const SystemTime& time, std::string name, std::wstring value)
      : m_time(time), m_name(std::move(name)), m_value(std::move(value)) {}

  std::string GetPointName() const { return m_name; }
  std::wstring GetValue() const { return m_value; }
  const SystemTime& GetTime() const { return m_time; }

  // Builders set the fields directly.
  SystemTime m_time{};
  std::string m_name;   // as stored in the tables (UTF-8)
  std::wstring m_value;
};

}  // namespace Zaftdatalink
