// point_value_buffer writes of CRealTimeDBAccess.
#include "common/db/common_db_access_sql.h"
#include "common/db/realtime_db_access.h"
#include "common/tools/text_functions.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace Zaftdatalink {
namespace {

constexpr char kPointValueBuffer[] = "point_value_buffer";

}  // namespace

bool CRealTimeDBAccess::UpdatePointValueBuffer(const CRealTimeDataEntry& entry) {
  Project::Tools::ScopedLock guard(m_lock);
  const std::string now = SystemTimeToText(platform::time::LocalNow());
  const std::string name = sql::Quoted(*this, entry.GetPointName());
  const std::string value = sql::Quoted(*this, platform::text::WideToUtf8(entry.m_value));
  const std::string table = QualifiedTable(kPointValueBuffer);
  bool exists = false;
  {
    CQueryResult rows;
    if (!Query("select * from " + table + " where pointname = " + name, rows)) return false;
    exists = rows.RowCount() > 0;
  }
  // Only the value changes; the row keeps the time it was first written with.
  if (exists) {
    return sql::RunLogged(*this, "update " + table + " set pointvalue = " + value + " where pointname = " + name,
                          "update point_value_buffer err");
  }
  return sql::RunLogged(*this,
                        "insert into " + table + " (time, pointname, pointvalue) values ('" + now + "', " + name +
                            ", " + value + ")",
                        "insert point_value_buffer err");
}

}  // namespace Zaftdatalink
