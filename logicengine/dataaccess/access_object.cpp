#include "logicengine/dataaccess/access_object.h"

#include "platform/text/text.h"
#include "platform/time/date_parse.h"

namespace qorlogic::Zaftdatalink {

bool CAccessObject::ReadRealTimeData_InputByNames(const std::vector<std::string>& names,
                                                  std::map<std::string, std::string>& out) {
  if (names.empty()) return false;
  Project::Tools::ScopedLock guard(m_objectLock);
  std::string sql = "select * from " + DatabasePrefix() + "realtimedata_input" + " where pointname in ('";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) sql += "','";
    sql += EscapeString(names[i]);
  }
  sql += "')";
  CQueryResult rows;
  if (!Query(sql, rows) || rows.RowCount() == 0) return false;
  out.clear();
  while (rows.Next()) out[rows.Text(1)] = rows.Text(2);
  return true;
}

std::string CAccessObject::TimeText(const SystemTime& time) {
  return platform::text::Format("%04d-%02d-%02d %02d:%02d:%02d", time.wYear, time.wMonth, time.wDay, time.wHour,
                                time.wMinute, time.wSecond);
}

SystemTime CAccessObject::ParseTimeColumn(const std::string& text) {
  SystemTime time{};
  if (!platform::time::ParseDateText(std::string_view(text), time)) return SystemTime{};
  return time;
}

std::string CAccessObject::Escaped(const std::wstring& text) { return EscapeString(platform::text::WideToUtf8(text)); }

}  // namespace qorlogic::Zaftdatalink
