// The common object's schedule and mode-calendar statements. The schedule tables are the logic
// engine's own and live in zaftdata; the calendar tables come with the real-time schema.
#include "logicengine/dataaccess/common_db_access.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

namespace qorlogic::Zaftdatalink {

namespace {

constexpr char kScheduleDatabase[] = "zaftdata";
constexpr char kCalendarCreator[] = "qorlogic_mode_setting";
// zaftinfo versions from this one carry the act-once column of mode_detail.
constexpr double kActOnceVersion = 4.0;

constexpr char kCreateScheduleList[] =
    "CREATE TABLE `zaftdata`.`schedule_list` ("
    "`id` int(10) unsigned NOT NULL AUTO_INCREMENT,"
    "`type` int(10) unsigned NOT NULL DEFAULT '0',"
    "`name` varchar(255) NOT NULL,"
    "`point` varchar(20000) NOT NULL,"
    "`loop` int(10) unsigned NOT NULL DEFAULT '0',"
    "`enable` int(10) unsigned NOT NULL DEFAULT '0',"
    "`author` varchar(255) NOT NULL,"
    "PRIMARY KEY (`id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8";

constexpr char kCreateScheduleWeekly[] =
    "CREATE TABLE `zaftdata`.`schedule_info_weeky` ("
    "`id` int(10) unsigned NOT NULL AUTO_INCREMENT,"
    "`weekday` int(10) unsigned NOT NULL,"
    "`timeFrom` varchar(255) NOT NULL,"
    "`timeTo` varchar(255) NOT NULL,"
    "`value` varchar(255) NOT NULL,"
    "`groupid` int(10) unsigned NOT NULL,"
    "`timeExecute` varchar(255) NOT NULL,"
    "PRIMARY KEY (`id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8";

// The day as "YYYY-MM-DD 00:00:00"; "" for a date that is not valid.
std::string DayText(const platform::time::OleDateTime& day) {
  if (day.GetStatus() != platform::time::OleDateTime::Status::valid) return std::string();
  return platform::text::Format("%04d-%02d-%02d", day.GetYear(), day.GetMonth(), day.GetDay()) + " 00:00:00";
}

}  // namespace

bool CCommonDBAccess::CreateScheduleTables() {
  Project::Tools::ScopedLock guard(m_objectLock);
  const auto ensure = [this](const char* table, const char* create) {
    CQueryResult rows;
    // The tables are created in zaftdata, so they are looked for there.
    if (!Query(std::string("SELECT * FROM information_schema.tables WHERE table_schema = '") + kScheduleDatabase +
                   "' AND table_name = '" + table + "'",
               rows)) {
      return false;
    }
    if (rows.RowCount() > 0) return true;
    rows.Reset();
    return Execute(create);
  };
  const bool list = ensure("schedule_list", kCreateScheduleList);
  const bool weekly = ensure("schedule_info_weeky", kCreateScheduleWeekly);
  return list && weekly;
}

bool CCommonDBAccess::ReadActiveSchedules(int weekday, const std::string& date, const std::string& fromTime,
                                          const std::string& toTime, std::vector<ScheduleItem>& items) {
  Project::Tools::ScopedLock guard(m_objectLock);
  SetNamesUtf8();
  CQueryResult rows;
  if (!Query("SELECT s.id,s.weekday, s.timeFrom, s.timeTo, s.value, s.groupid, s.timeExecute, l.point,l.loop,l.name,"
             "l.type FROM zaftdata.schedule_info_weeky s,zaftdata.schedule_list l where s.groupid = l.id and "
             "l.enable=1 and s.weekday=" +
                 std::to_string(weekday) + " and s.timeFrom <= '" + EscapeString(fromTime) + "' and s.timeTo >'" +
                 EscapeString(toTime) + "' and timeExecute !='" + EscapeString(date) + "' order by s.id;",
             rows)) {
    return false;
  }
  if (rows.RowCount() == 0) return true;
  items.clear();
  while (rows.Next()) {
    ScheduleItem& item = items.emplace_back();
    item.id = rows.Int(0);
    item.weekday = rows.Int(1);
    item.timeFrom = rows.Text(2);
    item.timeTo = rows.Text(3);
    item.value = rows.Text(4);
    item.groupId = rows.Int(5);
    item.point = rows.Text(7);
    item.loop = rows.Int(8);
    item.name = rows.WideText(9);
    item.type = rows.Int(10);
  }
  return true;
}

bool CCommonDBAccess::SetScheduleExecuted(int id, const std::string& date) {
  Project::Tools::ScopedLock guard(m_objectLock);
  SetNamesUtf8();
  return Execute("update " + DatabasePrefix() + "schedule_info_weeky" + " set timeExecute='" + EscapeString(date) +
                 "'" + " where id=" + std::to_string(id) + ";");
}

bool CCommonDBAccess::DeleteScheduleItem(int id) {
  Project::Tools::ScopedLock guard(m_objectLock);
  return Execute("delete from " + DatabasePrefix() + "schedule_info_weeky" + " where id=" + std::to_string(id));
}

bool CCommonDBAccess::ReadEnvPoints(int envId, std::vector<std::wstring>& names, std::vector<std::wstring>& values) {
  Project::Tools::ScopedLock guard(m_objectLock);
  SetNamesUtf8();
  CQueryResult rows;
  if (!Query("select pointname,pointvalue FROM zaftdata.env_detail where envid = " + std::to_string(envId) + ";",
             rows) ||
      rows.RowCount() == 0) {
    return false;
  }
  while (rows.Next()) {
    names.push_back(rows.WideText(0));
    values.push_back(rows.WideText(1));
  }
  return true;
}

bool CCommonDBAccess::WriteDayCalendar(int system, const platform::time::OleDateTime& day, int modeId) {
  const std::string dayText = DayText(day);
  if (dayText.empty()) return false;
  Project::Tools::ScopedLock guard(m_objectLock);
  SetNamesUtf8();
  if (!Execute("start transaction;")) return false;
  bool ok = Execute("delete from zaftdata.mode_calendar where ofDate = '" + dayText +
                    "' and ofSystem = " + std::to_string(system) + ";");
  if (ok && modeId >= 0) {
    ok = Execute("insert into  " + DatabasePrefix() + "mode_calendar" + " value " + "('" + dayText + "', '" +
                 std::to_string(modeId) + "', '" + kCalendarCreator + "', '" + std::to_string(system) + "')");
  }
  if (!ok) {
    // The day keeps its mode when the new one could not be written.
    Execute("rollback;");
    return false;
  }
  return Execute("commit;");
}

bool CCommonDBAccess::ReadDayCalendarModes(const platform::time::OleDateTime& day, std::vector<int>& modeIds,
                                           std::vector<int>& systems) {
  Project::Tools::ScopedLock guard(m_objectLock);
  modeIds.clear();
  systems.clear();
  const std::string dayText = DayText(day);
  if (dayText.empty()) return false;
  SetNamesUtf8();
  CQueryResult rows;
  if (!Query("select modeid,ofSystem from zaftdata.mode_calendar where ofDate = '" + dayText + "';", rows)) {
    return false;
  }
  while (rows.Next()) {
    modeIds.push_back(rows.Int(0));
    systems.push_back(rows.Int(1));
  }
  return true;
}

bool CCommonDBAccess::ReadModeTriggers(const std::vector<int>& modeIds, std::vector<ModeTrigger>& triggers) {
  if (modeIds.empty()) return true;
  Project::Tools::ScopedLock guard(m_objectLock);
  SetNamesUtf8();
  std::string ids;
  for (size_t i = 0; i < modeIds.size(); ++i) {
    if (i) ids += ",";
    ids += std::to_string(modeIds[i]);
  }
  const bool withActOnce = ReadZaftVersion() >= kActOnceVersion;
  const std::string sql =
      withActOnce ? "select modeid, triggerTime,triggerTimeType,triggerEnvId,actionOnce from zaftdata.mode_detail "
                    "where modeid in (" +
                        ids + ") order by triggerTurn;"
                  : "select modeid, triggerTime,triggerTimeType,triggerEnvId from zaftdata.mode_detail where modeid "
                    "in (" +
                        ids + ") order by triggerTurn;";
  CQueryResult rows;
  if (!Query(sql, rows)) {
    platform::console::WriteNarrow(sql);
    return false;
  }
  while (rows.Next()) {
    ModeTrigger& trigger = triggers.emplace_back();
    trigger.triggerTime = rows.Text(1);
    trigger.timeType = rows.Int(2);
    trigger.envId = rows.Int(3);
    trigger.actOnce = withActOnce && rows.Int(4) > 0;
  }
  return true;
}

}  // namespace qorlogic::Zaftdatalink
