// Schedule and mode-calendar statements and the calendar day planning against the live MySQL
// server. Their statements name zaftdata: it is built when missing (and dropped again afterwards);
// the tests use their own ids (9031xx) and 2031 dates and remove their rows.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/db/schema/schema_manager.h"
#include "logicengine/dataaccess/common_db_access.h"
#include "logicengine/schedule/schedule_calendar.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/logicengine/logic_live_fixture.h"
#include "tests/support/test_env.h"

namespace {

using platform::time::FakeClock;
using platform::time::MakeSystemTime;
using platform::time::OleDateTime;
using platform::time::OleDateTimeSpan;
using qorlogic::ScheduleCalendar;
using qorlogic::Zaftdatalink::CCommonDBAccess;
using qorlogic::Zaftdatalink::ModeTrigger;
using qorlogic::Zaftdatalink::ScheduleItem;

constexpr char kZaft[] = "zaftdata";
const char* const kAccounts[] = {"'qorpysite'@'%'",
                                 "'qorpysite01'@'%'",
                                 "'qorpysite02'@'%'",
                                 "'qorcore'@'%'",
                                 "'qorlogic'@'%'",
                                 "'qortask'@'%'",
                                 "'qorjobs'@'%'",
                                 "'qorpysite'@'localhost'",
                                 "'qorpysite01'@'localhost'",
                                 "'qorpysite02'@'localhost'",
                                 "'qorcore'@'localhost'",
                                 "'qorlogic'@'localhost'",
                                 "'qortask'@'localhost'",
                                 "'qorjobs'@'localhost'"};

class LiveLogicScheduleTest : public logictest::LiveLogicDbFixture {
 protected:
  LiveLogicScheduleTest() { m_db = "qorlogic_test_schedule"; }

  void SetUp() override {
    LiveLogicDbFixture::SetUp();
    CreateTables({"zaftinfo"});
    Admin("insert into " + m_db + ".zaftinfo (infoname, incocontent) values ('version', '2.4')");
    m_builtZaft = !SchemaExists(kZaft);
    if (m_builtZaft) {
      m_builtQorlog = !SchemaExists("qorlog");
      m_accountsExisted = AdminValue("select count(*) from mysql.user where user = 'qorcore'") != "0";
      const testenv::ServerSettings& servers = testenv::Servers();
      CSchemaManager schema(SchemaConnection::FromInstallSettings(servers.mysqlHost, servers.mysqlPort));
      schema.CreateDatabase(platform::text::Utf8ToWide(kZaft));
      schema.UpdateDatabaseSchema(platform::text::Utf8ToWide(kZaft));
      ASSERT_TRUE(SchemaExists(kZaft));
    }
    RemoveOwnRows();
    ASSERT_TRUE(Connect(m_zaft, kZaft));
    ASSERT_TRUE(Connect(m_own));
  }

  void TearDown() override {
    platform::time::SetClock(nullptr);
    if (m_admin.IsConnected()) {
      RemoveOwnRows();
      if (m_builtZaft) {
        m_admin.Execute(std::string("drop database if exists ") + kZaft);
        if (m_builtQorlog) m_admin.Execute("drop database if exists qorlog");
        if (!m_accountsExisted) {
          for (const char* account : kAccounts) m_admin.Execute(std::string("drop user if exists ") + account);
        }
      }
    }
    LiveLogicDbFixture::TearDown();
  }

  bool SchemaExists(const std::string& name) {
    return AdminValue("select count(*) from information_schema.schemata where schema_name = '" + name + "'") != "0";
  }
  bool TableExists(const std::string& table) {
    return AdminValue(
               "select count(*) from information_schema.tables where table_schema = 'zaftdata' and "
               "table_name = '" +
               table + "'") != "0";
  }
  void RemoveOwnRows() {
    const std::string z = std::string(kZaft) + ".";
    m_admin.Execute("delete from " + z + "mode_calendar where ofDate >= '2031-01-01' and ofDate < '2032-01-01'");
    m_admin.Execute("delete from " + z + "mode_detail where modeid between 903100 and 903199");
    m_admin.Execute("delete from " + z + "env_detail where envid between 903100 and 903199");
    m_admin.Execute("delete from " + z + "realtimedata_input where pointname like 'qorlogic\\_test\\_%'");
    if (TableExists("schedule_list"))
      m_admin.Execute("delete from " + z + "schedule_list where id between 903100 and 903199");
    if (TableExists("schedule_info_weeky")) {
      m_admin.Execute("delete from " + z + "schedule_info_weeky where id between 903100 and 903199");
    }
  }
  std::vector<int> ActiveIds(int weekday, const std::string& date, const std::string& time) {
    std::vector<ScheduleItem> items;
    EXPECT_TRUE(m_zaft.ReadActiveSchedules(weekday, date, time, time, items));
    std::vector<int> ids;
    for (const ScheduleItem& item : items) {
      if (item.id >= 903100 && item.id < 903200) ids.push_back(item.id);
    }
    return ids;
  }

  CCommonDBAccess m_zaft;  // on zaftdata
  CCommonDBAccess m_own;   // on the test database, schema version 2.4
  bool m_builtZaft = false;
  bool m_builtQorlog = false;
  bool m_accountsExisted = true;
};

TEST_F(LiveLogicScheduleTest, ScheduleWindowsAreActiveFromTheirStartUntilExecutedOrOver) {
  ASSERT_TRUE(m_zaft.CreateScheduleTables());
  EXPECT_TRUE(TableExists("schedule_list"));
  EXPECT_TRUE(TableExists("schedule_info_weeky"));
  ASSERT_TRUE(m_own.CreateScheduleTables()) << "found in zaftdata, nothing created";
  EXPECT_EQ(AdminValue("select count(*) from information_schema.tables where table_schema = '" + m_db + "'"), "1");
  CCommonDBAccess idle;
  EXPECT_FALSE(idle.CreateScheduleTables()) << "the lookup failed";

  Admin(
      "insert into zaftdata.schedule_list (id, type, name, point, `loop`, enable, author) values "
      "(903101, 0, '空调 it''s', 'P1,P2', 1, 1, 't'), (903102, 0, 'off', 'P3', 0, 0, 't')");
  Admin(
      "insert into zaftdata.schedule_info_weeky (id, weekday, timeFrom, timeTo, value, groupid, timeExecute) values "
      "(903111, 3, '08:00:00', '09:00:00', '21', 903101, ''), "
      "(903112, 3, '08:00:00', '09:00:00', 'x', 903102, ''), "
      "(903113, 4, '08:00:00', '09:00:00', 'y', 903101, '')");
  std::vector<ScheduleItem> items;
  ASSERT_TRUE(m_zaft.ReadActiveSchedules(3, "2031-05-06", "08:00:00", "08:00:00", items));
  ASSERT_FALSE(items.empty());
  const ScheduleItem& item = items.front();
  EXPECT_EQ(item.id, 903111);
  EXPECT_EQ(item.weekday, 3);
  EXPECT_EQ(item.groupId, 903101);
  EXPECT_EQ(item.loop, 1);
  EXPECT_EQ(item.type, 0);
  EXPECT_EQ(item.timeFrom, "08:00:00");
  EXPECT_EQ(item.timeTo, "09:00:00");
  EXPECT_EQ(item.value, "21");
  EXPECT_EQ(item.point, "P1,P2");
  EXPECT_EQ(item.name, L"空调 it's");
  EXPECT_FALSE(item.executed);

  EXPECT_EQ(ActiveIds(3, "2031-05-06", "08:59:00"), std::vector<int>{903111});
  EXPECT_EQ(ActiveIds(3, "2031-05-06", "09:00:00"), std::vector<int>{});
  ASSERT_TRUE(m_zaft.SetScheduleExecuted(903111, "2031-05-06"));
  EXPECT_EQ(ActiveIds(3, "2031-05-06", "08:30:00"), std::vector<int>{});
  EXPECT_EQ(ActiveIds(3, "2031-05-13", "08:30:00"), std::vector<int>{903111}) << "next week";
  ASSERT_TRUE(m_zaft.DeleteScheduleItem(903111));
  EXPECT_EQ(ActiveIds(3, "2031-05-13", "08:30:00"), std::vector<int>{});
}

TEST_F(LiveLogicScheduleTest, DayModesAreReplacedPerSystemAndAFailedWriteKeepsTheOldMode) {
  const OleDateTime day(2031, 5, 6, 14, 30, 0);
  ASSERT_TRUE(m_zaft.WriteDayCalendar(1, day, 903101));
  ASSERT_TRUE(m_zaft.WriteDayCalendar(1, day, 903103));
  ASSERT_TRUE(m_zaft.WriteDayCalendar(2, day, 903102));
  EXPECT_EQ(AdminRows("select ofDate, modeid, creator, ofSystem from zaftdata.mode_calendar where ofDate like "
                      "'2031-%' order by ofSystem"),
            (std::vector<std::vector<std::string>>{{"2031-05-06 00:00:00", "903103", "qorlogic_mode_setting", "1"},
                                                   {"2031-05-06 00:00:00", "903102", "qorlogic_mode_setting", "2"}}));
  std::vector<int> modes = {7};
  std::vector<int> systems = {7};
  ASSERT_TRUE(m_zaft.ReadDayCalendarModes(day, modes, systems));
  EXPECT_EQ(modes.size(), 2u);
  ASSERT_TRUE(m_zaft.WriteDayCalendar(2, day, -1));
  ASSERT_TRUE(m_zaft.ReadDayCalendarModes(day, modes, systems));
  EXPECT_EQ(modes, std::vector<int>{903103});
  EXPECT_EQ(systems, std::vector<int>{1});
  ASSERT_TRUE(m_zaft.ReadDayCalendarModes(OleDateTime(2031, 5, 7, 0, 0, 0), modes, systems));
  EXPECT_TRUE(modes.empty());

  // The insert goes to the connection's database, which has no calendar table: rolled back.
  EXPECT_FALSE(m_own.WriteDayCalendar(1, day, 903104));
  ASSERT_TRUE(m_zaft.ReadDayCalendarModes(day, modes, systems));
  EXPECT_EQ(modes, std::vector<int>{903103});
}

TEST_F(LiveLogicScheduleTest, TriggersAndEnvironments) {
  Admin(
      "insert into zaftdata.mode_detail (modeid, triggerTime, triggerTimeType, triggerTurn, triggerEnvId, "
      "actionOnce) values (903101, '9:00', 1, 2, 903111, 1), (903101, 'pt', 0, 1, 903112, NULL), "
      "(903102, '25:00', 1, 3, 903113, 0)");
  Admin(
      "insert into zaftdata.env_detail (envid, pointname, pointvalue) values (903111, 'P', '开'), (903111, 'Q', '2')");
  std::vector<ModeTrigger> triggers;
  EXPECT_TRUE(m_zaft.ReadModeTriggers({}, triggers));
  EXPECT_TRUE(triggers.empty());
  ASSERT_TRUE(m_zaft.ReadModeTriggers({903101, 903102}, triggers));
  ASSERT_EQ(triggers.size(), 3u);
  const bool actOnceColumn = m_zaft.ReadZaftVersion() >= 4.0;
  EXPECT_EQ(triggers[0].triggerTime, "pt");
  EXPECT_EQ(triggers[0].timeType, 0);
  EXPECT_FALSE(triggers[0].actOnce);
  EXPECT_EQ(triggers[1].envId, 903111);
  EXPECT_EQ(triggers[1].actOnce, actOnceColumn);
  EXPECT_EQ(triggers[1].fireTime, OleDateTime(2000, 1, 1, 0, 0, 0));

  std::vector<ModeTrigger> old;
  ASSERT_TRUE(m_own.ReadModeTriggers({903101}, old)) << "version 2.4 reads without the act-once column";
  ASSERT_EQ(old.size(), 2u);
  EXPECT_FALSE(old[1].actOnce);

  std::vector<std::wstring> names = {L"kept"};
  std::vector<std::wstring> values = {L"k"};
  ASSERT_TRUE(m_zaft.ReadEnvPoints(903111, names, values));
  EXPECT_EQ(names, (std::vector<std::wstring>{L"kept", L"P", L"Q"}));
  EXPECT_EQ(values, (std::vector<std::wstring>{L"k", L"开", L"2"}));
  EXPECT_FALSE(m_zaft.ReadEnvPoints(903199, names, values));
}

TEST_F(LiveLogicScheduleTest, ACalendarDayGivesThePointValuesOfTheDueTriggers) {
  Admin(
      "insert into zaftdata.mode_calendar (ofDate, modeid, creator, ofSystem) values "
      "('2031-05-05 00:00:00', 903102, 't', 1), ('2031-05-06 00:00:00', 903101, 't', 1)");
  Admin(
      "insert into zaftdata.mode_detail (modeid, triggerTime, triggerTimeType, triggerTurn, triggerEnvId, "
      "actionOnce) values (903101, '8:30', 1, 1, 903111, 0), (903101, '6:00', 1, 2, 903112, 0), "
      "(903101, 'qorlogic_test_cal_point', 0, 3, 903113, 0), (903101, 'qorlogic_test_missing', 0, 4, 903114, 0), "
      "(903101, '9:00', 1, 5, 903115, 1), (903102, '25:00', 1, 1, 903116, 0), (903102, 'qorlogic_test_cal_late', 0, 2, "
      "903117, 0)");
  Admin(
      "insert into zaftdata.env_detail (envid, pointname, pointvalue) values (903111, 'P', 'on'), "
      "(903112, 'P', 'off'), (903112, 'Q', 'q6'), (903113, 'R', 'r'), (903114, 'S', 's'), (903115, 'T', 't'), "
      "(903116, 'Y', 'y'), (903117, 'Z', 'z')");
  Admin(
      "insert into zaftdata.realtimedata_input (pointname, pointvalue) values ('qorlogic_test_cal_point', '7:15'), "
      "('qorlogic_test_cal_late', '26:00')");

  FakeClock clock(MakeSystemTime(2031, 5, 6, 0, 30, 0));
  platform::time::SetClock(&clock);
  using Values = std::map<std::wstring, std::wstring>;
  const auto step = [&](int hour, int minute, int second, std::string* console = nullptr) {
    clock.Set(MakeSystemTime(2031, 5, 6, hour, minute, second));
    const OleDateTime now = OleDateTime::GetCurrentTime();
    std::vector<int> modes;
    std::vector<int> systems;
    Values values = {{L"stale", L"1"}};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(
        ScheduleCalendar::RunCalendarDay(m_zaft, now - OleDateTimeSpan(0, 0, 0, 10), now, modes, systems, values));
    const std::string out = testing::internal::GetCapturedStdout();
    if (console) *console = out;
    EXPECT_EQ(modes, std::vector<int>{903101});
    EXPECT_EQ(systems, std::vector<int>{1});
    return values;
  };

  std::string console;
  EXPECT_EQ(step(0, 30, 0, &console), Values{});
  EXPECT_EQ(console.find("昨日"), std::string::npos);
  EXPECT_EQ(step(1, 0, 0, &console), (Values{{L"Y", L"y"}})) << "yesterday's 25:00";
  EXPECT_NE(console.find(
                "日程模式中的场景指令(modeId:903116, 执行时间:2031-05-06 01:00:00)昨日延续至今日仍有效，将被执行 \r\n"),
            std::string::npos)
      << console;
  // Yesterday's point-timed 26:00 is carried as a fixed time.
  EXPECT_EQ(step(5, 30, 0, &console), (Values{{L"Y", L"y"}, {L"Z", L"z"}}));
  EXPECT_NE(console.find("日程模式即将在30分钟后执行场景设定(ID: 903112)\r\n"), std::string::npos) << console;
  EXPECT_EQ(step(7, 15, 0), (Values{{L"Y", L"y"}, {L"Z", L"z"}, {L"P", L"off"}, {L"Q", L"q6"}, {L"R", L"r"}}));
  const bool actOnce = m_zaft.ReadZaftVersion() >= 4.0;
  Values at9 = {{L"Y", L"y"}, {L"Z", L"z"}, {L"P", L"on"}, {L"Q", L"q6"}, {L"R", L"r"}, {L"T", L"t"}};
  EXPECT_EQ(step(9, 0, 0), at9) << "the 08:30 value wins over the 06:00 one";
  // Without the act-once column (schema before 4.0) the trigger stays like any other.
  if (actOnce) at9.erase(L"T");
  EXPECT_EQ(step(9, 0, 20), at9) << "an act-once trigger acts in one step only";

  // A failed read ends the step and leaves the map.
  CCommonDBAccess idle;
  std::vector<int> modes;
  std::vector<int> systems;
  Values values = {{L"stale", L"1"}};
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ScheduleCalendar::RunCalendarDay(idle, OleDateTime(2031, 5, 6, 0, 0, 0),
                                                OleDateTime(2031, 5, 6, 0, 0, 10), modes, systems, values));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[SYS_Calendar]ERROR: GetDayCalendarModeList yesterday failed\r\n");
  EXPECT_EQ(values, (Values{{L"stale", L"1"}}));
}

TEST_F(LiveLogicScheduleTest, AnActOnceTriggerOfYesterdayEveningDueAcrossMidnightActsOnce) {
  if (m_zaft.ReadZaftVersion() < 4.0) GTEST_SKIP() << "the schema has no act-once column";
  Admin("insert into zaftdata.mode_calendar (ofDate, modeid, creator, ofSystem) values "
        "('2031-07-14 00:00:00', 903121, 't', 1), ('2031-07-15 00:00:00', 903122, 't', 1)");
  Admin("insert into zaftdata.mode_detail (modeid, triggerTime, triggerTimeType, triggerTurn, triggerEnvId, "
        "actionOnce) values (903121, '23:59', 1, 1, 903131, 1), (903122, '23:59', 1, 1, 903132, 1)");
  Admin("insert into zaftdata.env_detail (envid, pointname, pointvalue) values (903131, 'night', 'on'), "
        "(903132, 'night', 'today')");
  FakeClock clock(MakeSystemTime(2031, 7, 14, 23, 59, 0));
  platform::time::SetClock(&clock);
  using Values = std::map<std::wstring, std::wstring>;
  // Calendar steps around midnight; 23:59 lies between the last one before it and the first after.
  const auto step = [&](const SystemTime& previous, const SystemTime& now) {
    clock.Set(now);
    std::vector<int> modes;
    std::vector<int> systems;
    Values values;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(ScheduleCalendar::RunCalendarDay(m_zaft, OleDateTime(previous), OleDateTime(now), modes, systems,
                                                 values));
    testing::internal::GetCapturedStdout();
    return values;
  };
  const SystemTime lastBefore = MakeSystemTime(2031, 7, 14, 23, 58, 50);
  const SystemTime firstAfter = MakeSystemTime(2031, 7, 15, 0, 0, 10);
  const SystemTime next = MakeSystemTime(2031, 7, 15, 0, 1, 10);
  EXPECT_EQ(step(MakeSystemTime(2031, 7, 14, 23, 57, 50), lastBefore), Values{});
  EXPECT_EQ(step(lastBefore, firstAfter), (Values{{L"night", L"on"}})) << "yesterday's 23:59 falls in this step";
  EXPECT_EQ(step(firstAfter, next), Values{}) << "and only in this one";
}

}  // namespace
