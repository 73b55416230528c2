#include "logicengine/dataaccess/realtime_db_access.h"

#include "platform/text/text.h"

namespace qorlogic::Zaftdatalink {

namespace {

// ER_DUP_ENTRY: the point has its row already.
constexpr unsigned kDuplicateKey = 1062;

}  // namespace

bool CRealTimeDBAccess::ReadRealTimeData_Input(std::vector<CRealTimeDataEntry>& entries) {
  Project::Tools::ScopedLock guard(m_objectLock);
  CQueryResult rows;
  if (!Query("select * from " + DatabasePrefix() + "realtimedata_input", rows) || rows.RowCount() == 0) return false;
  entries.reserve(entries.size() + rows.RowCount());
  while (rows.Next()) {
    CRealTimeDataEntry& entry = entries.emplace_back();
    entry.m_time = ParseTimeColumn(rows.Text(0));
    entry.m_name = rows.Text(1);
    platform::text::Utf8ToWideInto(rows.Text(2), entry.m_value);
  }
  return true;
}

bool CRealTimeDBAccess::WriteRealTimeData_Output(const CRealTimeDataEntry& entry) {
  Project::Tools::ScopedLock guard(m_objectLock);
  return WriteOneLocked(entry);
}

bool CRealTimeDBAccess::WriteOneLocked(const CRealTimeDataEntry& entry) {
  const std::string value = Escaped(entry.m_value);
  const std::string name = Escaped(entry.m_name);
  const std::string table = DatabasePrefix() + "realtimedata_output";
  // The insert is refused when the point has a row already; that refusal is expected and silent.
  if (Execute("insert into  " + table + "(pointname, pointvalue) values" + "('" + name + "', '" + value + "')")) {
    return true;
  }
  // Any other refusal leaves the point without a row, so an update would match nothing.
  if (GetLastErrorNumber() != kDuplicateKey) {
    LogLastError("insert realtimedata_output err");
    return false;
  }
  if (Execute("update  " + table + " set pointvalue= '" + value + "' where pointname='" + name + "'")) return true;
  LogLastError("update realtimedata_output err");
  return false;
}

bool CRealTimeDBAccess::WriteRealTimeDatas_Output(const std::vector<CRealTimeDataEntry>& entries) {
  if (entries.empty()) return false;
  Project::Tools::ScopedLock guard(m_objectLock);
  Execute("start transaction;");
  bool allWritten = true;
  for (const CRealTimeDataEntry& entry : entries) {
    if (!WriteOneLocked(entry)) allWritten = false;
  }
  const bool committed = Execute("commit;");
  if (!committed) LogLastError("commit realtimedata_output err");
  return allWritten && committed;
}

}  // namespace qorlogic::Zaftdatalink
