#include "logicengine/dataaccess/common_db_access.h"

#include <string>

#include "platform/time/ole_date_time.h"

namespace qorlogic::Zaftdatalink {

namespace {

// warningrecord columns as this statement reads them.
constexpr unsigned kColumnTime = 0;
constexpr unsigned kColumnEndTime = 4;
constexpr unsigned kColumnConfirmed = 5;

}  // namespace

std::mutex CCommonDBAccess::s_instanceLock;
CCommonDBAccess* CCommonDBAccess::s_instance = nullptr;

CCommonDBAccess* CCommonDBAccess::GetInstance() {
  std::lock_guard<std::mutex> guard(s_instanceLock);
  if (!s_instance) s_instance = new CCommonDBAccess();
  return s_instance;
}

void CCommonDBAccess::DestroyInstance() {
  std::lock_guard<std::mutex> guard(s_instanceLock);
  delete s_instance;
  s_instance = nullptr;
}

bool CCommonDBAccess::AddWarningRecord(const CWarningRecordEntry& record) {
  Project::Tools::ScopedLock guard(m_objectLock);
  SetNamesUtf8();
  const std::string timeText = TimeText(record.endTime);
  const std::string info = Escaped(record.info);
  const std::string table = DatabasePrefix() + "warningrecord";

  CQueryResult rows;
  if (!Query("select * from " + table + " where info = '" + info + "'  order by time desc limit 0,1;", rows)) {
    return false;
  }
  bool startNew = true;
  std::string openTimeText;
  if (rows.Next() && rows.Int(kColumnConfirmed) == 0) {
    const SystemTime openTime = ParseTimeColumn(rows.Text(kColumnTime));
    const SystemTime openEnd = ParseTimeColumn(rows.Text(kColumnEndTime));
    const platform::time::OleDateTimeSpan gap =
        platform::time::OleDateTime(record.endTime) - platform::time::OleDateTime(openEnd);
    startNew = gap.GetTotalMinutes() >= kJoinMinutes;
    openTimeText = TimeText(openTime);
  }
  rows.Reset();

  if (!startNew) {
    const bool updated = Execute("update " + table + " set endtime = '" + timeText + "' " + " where info = '" + info +
                                 "'  and time='" + openTimeText + "';");
    if (!updated) LogLastError("update warningrecord err");
    return updated;
  }
  const bool inserted =
      Execute("insert into " + table + "(time,code,info,level,endtime,confirmed,confirmeduser,bindpointname) values" +
              "('" + timeText + "'," + std::to_string(record.code) + ",'" + info + "'," + std::to_string(record.level) +
              ", '" + timeText + "', 0, '', '" + Escaped(record.bindPointName) + "')");
  if (!inserted) LogLastError("insert warningrecord err");
  return inserted;
}

bool CCommonDBAccess::InsertOperationRecord(const SystemTime& time, const std::wstring& user,
                                            const std::wstring& remark) {
  Project::Tools::ScopedLock guard(m_objectLock);
  SetNamesUtf8();
  // The columns are named: later schema versions append columns to the table.
  const bool inserted =
      Execute("insert into " + DatabasePrefix() + "operation_record" + " (RecordTime, user, OptRemark) values('" +
              TimeText(time) + "','" + Escaped(user) + "','" + Escaped(remark) + "')");
  if (!inserted) LogLastError("insert operationrecord err");
  return inserted;
}

bool CCommonDBAccess::DeleteUserOnline(const std::wstring& userName, const std::wstring& userType) {
  Project::Tools::ScopedLock guard(m_objectLock);
  return Execute("delete from " + DatabasePrefix() + "userlist_online" + " where username = '" + Escaped(userName) +
                 "' and usertype = '" + Escaped(userType) + "'");
}

}  // namespace qorlogic::Zaftdatalink
