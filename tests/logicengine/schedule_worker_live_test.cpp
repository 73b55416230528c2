// The schedule and calendar worker against the live MySQL server, with a fake clock and shortened
// waits. The schedule and calendar statements name zaftdata: it is built when missing (and dropped
// afterwards); the tests use their own ids (9032xx), 2032 dates and point names, and remove them.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/db/schema/schema_manager.h"
#include "logicengine/dataaccess/zaft_data_access.h"
#include "logicengine/schedule/schedule_calendar.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/logicengine/logic_live_fixture.h"
#include "tests/support/test_env.h"

namespace qorlogic {
namespace {

using platform::time::FakeClock;
using platform::time::MakeSystemTime;

constexpr char kZaft[] = "zaftdata";
// Wednesday: weekday 4.
const SystemTime kNow = MakeSystemTime(2032, 3, 3, 8, 30, 10);

class LiveLogicScheduleWorkerTest : public logictest::LiveLogicDbFixture {
 protected:
  void SetUp() override {
    LiveLogicDbFixture::SetUp();
    platform::console::SetEnabled(false);
    m_builtZaft = AdminValue("select count(*) from information_schema.schemata where schema_name = 'zaftdata'") == "0";
    if (m_builtZaft) {
      m_builtQorlog =
          AdminValue("select count(*) from information_schema.schemata where schema_name = 'qorlog'") == "0";
      const testenv::ServerSettings& servers = testenv::Servers();
      CSchemaManager schema(SchemaConnection::FromInstallSettings(servers.mysqlHost, servers.mysqlPort));
      schema.CreateDatabase(platform::text::Utf8ToWide(kZaft));
      schema.UpdateDatabaseSchema(platform::text::Utf8ToWide(kZaft));
    }
    platform::time::SetClock(&m_clock);
    m_access = std::make_unique<CZAFTDataAccess>(nullptr);
    const testenv::ServerSettings& servers = testenv::Servers();
    DBConnectionSettings& s = m_access->Settings();
    s.host = servers.mysqlHost;
    s.user = servers.adminUser;
    s.password = servers.adminPassword;
    s.database = kZaft;
    s.port = servers.mysqlPort;
    ASSERT_TRUE(m_access->ConnectDatabases(true, true));
    ASSERT_TRUE(m_access->Common().CreateScheduleTables());
    RemoveOwnRows();
  }
  void TearDown() override {
    m_worker.reset();
    m_access.reset();
    platform::time::SetClock(nullptr);
    if (m_admin.IsConnected()) {
      RemoveOwnRows();
      if (m_builtZaft) {
        m_admin.Execute("drop database if exists zaftdata");
        if (m_builtQorlog) m_admin.Execute("drop database if exists qorlog");
      }
    }
    platform::console::SetEnabled(true);
    LiveLogicDbFixture::TearDown();
  }
  void RemoveOwnRows() {
    const char* points = "(pointname like 'qorlogic\\_test\\_w\\_%' or pointname like 'qor\\_system\\_mode%')";
    m_admin.Execute(std::string("delete from zaftdata.realtimedata_input where ") + points);
    m_admin.Execute(std::string("delete from zaftdata.realtimedata_output where ") + points);
    m_admin.Execute("delete from zaftdata.schedule_list where id between 903200 and 903299");
    m_admin.Execute("delete from zaftdata.schedule_info_weeky where id between 903200 and 903299");
    m_admin.Execute("delete from zaftdata.env_detail where envid between 903200 and 903299");
    m_admin.Execute("delete from zaftdata.mode_detail where modeid between 903200 and 903299");
    m_admin.Execute("delete from zaftdata.mode_calendar where ofDate >= '2032-01-01' and ofDate < '2033-01-01'");
    m_admin.Execute("delete from zaftdata.operation_record where user = 'Schedule' and OptRemark like '%qorlogic%'");
  }
  void Inputs(const std::vector<std::pair<std::string, std::string>>& rows) {
    for (const auto& [name, value] : rows) {
      Admin("replace into zaftdata.realtimedata_input (time, pointname, pointvalue) values (now(), '" + name + "', '" +
            value + "')");
    }
    m_access->UpdateInputCache();
  }
  std::string Output(const std::string& name) {
    return AdminValue("select pointvalue from zaftdata.realtimedata_output where pointname = '" + name + "'");
  }
  std::string RecordFile(const std::string& point) {
    std::ifstream in(m_folder + "/log/oprecord-2032-03-03/" + point + ".txt", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return platform::text::WideToUtf8(platform::text::Cp936ToWide(s.str()));
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Waits of a worker that turns at once, with its first calendar pass in the first turn.
  static ScheduleCalendar::Waits TurningWaits() {
    ScheduleCalendar::Waits waits;
    waits.startMs = 1;
    waits.napStepMs = 1;
    waits.checkPauseMs = 1;
    waits.calendarGapS = 30;
    return waits;
  }
  // The point's output once it has one (about 5 s at most).
  std::string AwaitOutput(const std::string& name) {
    for (int i = 0; i < 500 && Output(name).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Output(name);
  }
  ScheduleCalendar& Worker(ScheduleCalendar::Waits waits) {
    m_worker = std::make_unique<ScheduleCalendar>(m_access.get(), std::map<std::wstring, std::wstring>{});
    m_worker->SetWaits(waits);
    return *m_worker;
  }

  FakeClock m_clock{kNow};
  std::unique_ptr<CZAFTDataAccess> m_access;
  std::unique_ptr<ScheduleCalendar> m_worker;
  bool m_builtZaft = false;
  bool m_builtQorlog = false;
};

TEST_F(LiveLogicScheduleWorkerTest, ScheduleRowsRunOnceAndAreCompletedInTheNextTurn) {
  Admin("insert into zaftdata.schedule_list (id, type, name, point, `loop`, enable, author) values "
        "(903201, 0, '照明', 'qorlogic_test_w_a,qorlogic_test_w_b', 1, 1, 't'), "
        "(903202, 1, 'scene', '903211', 0, 1, 't')");
  Admin("insert into zaftdata.schedule_info_weeky (id, weekday, timeFrom, timeTo, value, groupid, timeExecute) "
        "values (903221, 4, '08:00:00', '09:00:00', '7', 903201, ''), "
        "(903222, 4, '08:30:00', '08:31:00', '', 903202, ''), "
        "(903223, 4, '08:30:00', '08:30:00', '8', 903201, '')");
  Admin("insert into zaftdata.env_detail (envid, pointname, pointvalue) values (903211, 'qorlogic_test_w_c', '5')");
  Inputs({{"qorlogic_test_w_a", "0"}, {"qorlogic_test_w_b", "0"}, {"qorlogic_test_w_c", "0"}});

  ScheduleCalendar::Waits waits;
  waits.readBackAttempts = 0;
  ScheduleCalendar& worker = Worker(waits);
  ASSERT_TRUE(worker.RunSchedules());
  EXPECT_EQ(Output("qorlogic_test_w_a"), "7");
  EXPECT_EQ(Output("qorlogic_test_w_b"), "7");
  EXPECT_EQ(Output("qorlogic_test_w_c"), "5");
  // The second row's batch sends the first row's points again: own write, then two batches.
  EXPECT_EQ(Count(RecordFile("qorlogic_test_w_a"), "\tSYS_Schedule\t7\r\n"), 3);
  EXPECT_EQ(Count(RecordFile("qorlogic_test_w_c"), "\tSYS_Schedule\t5\r\n"), 2);
  EXPECT_EQ(worker.GetPendingCount(), 2u);

  ASSERT_TRUE(worker.WriteScheduleLog());
  EXPECT_EQ(worker.GetPendingCount(), 0u);
  EXPECT_EQ(AdminRows("select user, OptRemark, RecordTime from zaftdata.operation_record where user = 'Schedule' "
                      "and OptRemark like '%qorlogic_test_w_a%'"),
            (std::vector<std::vector<std::string>>{
                {"Schedule", "系统配置日程(照明)生效. 设置qorlogic_test_w_a,qorlogic_test_w_b为7", "2032-03-03 08:30:10"}}));
  EXPECT_EQ(AdminValue("select timeExecute from zaftdata.schedule_info_weeky where id = 903221"), "2032-03-03");
  EXPECT_EQ(AdminValue("select count(*) from zaftdata.schedule_info_weeky where id = 903222"), "0");

  // Not selected again that day.
  Admin("delete from zaftdata.realtimedata_output where pointname like 'qorlogic\\_test\\_w\\_%'");
  ASSERT_TRUE(worker.RunSchedules());
  EXPECT_EQ(Output("qorlogic_test_w_a"), "");
  EXPECT_EQ(worker.GetPendingCount(), 0u);
}

TEST_F(LiveLogicScheduleWorkerTest, ReadBackSendsAgainUntilThePointShowsTheValue) {
  Admin("insert into zaftdata.schedule_list (id, type, name, point, `loop`, enable, author) values "
        "(903201, 0, 'one', 'qorlogic_test_w_a', 1, 1, 't')");
  Admin("insert into zaftdata.schedule_info_weeky (id, weekday, timeFrom, timeTo, value, groupid, timeExecute) "
        "values (903221, 4, '08:00:00', '09:00:00', '7', 903201, '')");
  Inputs({{"qorlogic_test_w_a", "0"}});
  ScheduleCalendar::Waits waits;
  waits.readBackMs = 1;
  waits.readBackAttempts = 3;
  ScheduleCalendar& worker = Worker(waits);
  ASSERT_TRUE(worker.RunSchedules());
  // Own write, one batch, then three sends again.
  EXPECT_EQ(Count(RecordFile("qorlogic_test_w_a"), "\tSYS_Schedule\t7\r\n"), 5);

  Admin("delete from zaftdata.schedule_info_weeky where id = 903221");
  Admin("insert into zaftdata.schedule_info_weeky (id, weekday, timeFrom, timeTo, value, groupid, timeExecute) "
        "values (903222, 4, '08:00:00', '09:00:00', '9', 903201, '')");
  Inputs({{"qorlogic_test_w_a", "9"}});
  ASSERT_TRUE(worker.RunSchedules());
  EXPECT_EQ(Count(RecordFile("qorlogic_test_w_a"), "\tSYS_Schedule\t9\r\n"), 2);
}

TEST_F(LiveLogicScheduleWorkerTest, CalendarMirrorsModesTakesTheChosenModeAndSkipsReachedCommands) {
  Admin("insert into zaftdata.mode_calendar (ofDate, modeid, creator, ofSystem) values "
        "('2032-03-03 00:00:00', 903231, 'x', 1), ('2032-03-03 00:00:00', 903232, 'x', 2), "
        "('2032-03-03 00:00:00', 903233, 'x', 12)");
  Admin("insert into zaftdata.mode_detail (modeid, triggerTime, triggerTimeType, triggerTurn, triggerEnvId, "
        "actionOnce) values (903232, '8:00', 1, 1, 903241, 0)");
  Admin("insert into zaftdata.env_detail (envid, pointname, pointvalue) values (903241, 'qorlogic_test_w_d', '20')");
  Inputs({{"qor_system_mode_of_sys1", "0"},
          {"qor_system_mode_setting_of_sys1", "3"},
          {"qor_system_mode_of_sys2", "0"},
          {"qorlogic_test_w_d", "20.000001"}});
  ScheduleCalendar::Waits waits;
  waits.checkPauseMs = 1;
  ScheduleCalendar& worker = Worker(waits);
  const auto previous = platform::time::OleDateTime::GetCurrentTime() - platform::time::OleDateTimeSpan(0, 0, 0, 30);

  ASSERT_TRUE(worker.RunCalendar(previous));
  // The mode in force goes out in this pass; the chosen mode replaces today's row of system 1.
  EXPECT_EQ(Output("qor_system_mode_of_sys1"), "903231");
  EXPECT_EQ(Output("qor_system_mode_of_sys2"), "903232");
  EXPECT_EQ(AdminRows("select modeid, creator from zaftdata.mode_calendar where ofDate = '2032-03-03' and "
                      "ofSystem = 1"),
            (std::vector<std::vector<std::string>>{{"3", "qorlogic_mode_setting"}}));
  // The first pass sends the command even though the point shows the value within the tolerance.
  EXPECT_EQ(Output("qorlogic_test_w_d"), "20");
  EXPECT_EQ(worker.GetLastCalendarCommands(), (std::map<std::wstring, std::wstring>{{L"qorlogic_test_w_d", L"20"}}));

  // The next pass: the command was the same last time and the point is within 0.00001 of it.
  Admin("delete from zaftdata.realtimedata_output where pointname like 'qor%'");
  ASSERT_TRUE(worker.RunCalendar(previous));
  EXPECT_EQ(Output("qorlogic_test_w_d"), "");
  EXPECT_EQ(Output("qor_system_mode_of_sys1"), "3");
  // A negative text never takes the tolerance.
  Admin("update zaftdata.env_detail set pointvalue = '-20' where envid = 903241");
  Inputs({{"qorlogic_test_w_d", "-20.000001"}});
  ASSERT_TRUE(worker.RunCalendar(previous));
  ASSERT_TRUE(worker.RunCalendar(previous));
  EXPECT_EQ(Output("qorlogic_test_w_d"), "-20");
  // Both passes send it (in the check, as no batch of 50 filled up).
  EXPECT_EQ(Count(RecordFile("qorlogic_test_w_d"), "\tSYS_Calendar\t-20\r\n"), 2);
}

TEST_F(LiveLogicScheduleWorkerTest, AFailedDayReadKeepsTheModesAndSendsNothing) {
  Admin("insert into zaftdata.mode_calendar (ofDate, modeid, creator, ofSystem) values "
        "('2032-03-03 00:00:00', 903231, 'x', 1)");
  Inputs({{"qor_system_mode_of_sys1", "0"}, {"qor_system_mode_setting_of_sys1", "903231"}});
  ScheduleCalendar::Waits waits;
  waits.checkPauseMs = 1;
  ScheduleCalendar& worker = Worker(waits);
  const auto previous = platform::time::OleDateTime::GetCurrentTime() - platform::time::OleDateTimeSpan(0, 0, 0, 30);
  ASSERT_TRUE(worker.RunCalendar(previous));
  EXPECT_EQ(Output("qor_system_mode_of_sys1"), "903231");

  Admin("delete from zaftdata.realtimedata_output where pointname like 'qor%'");
  Admin("rename table zaftdata.mode_calendar to zaftdata.mode_calendar_qorlogic_hidden");
  const bool ran = worker.RunCalendar(previous);
  Admin("rename table zaftdata.mode_calendar_qorlogic_hidden to zaftdata.mode_calendar");
  EXPECT_FALSE(ran);
  EXPECT_EQ(Output("qor_system_mode_of_sys1"), "") << "no mode -1 mirrored";
  EXPECT_EQ(AdminValue("select modeid from zaftdata.mode_calendar where ofDate = '2032-03-03' and ofSystem = 1"),
            "903231");
}

TEST_F(LiveLogicScheduleWorkerTest, TheCalendarCadenceGoesOnWhenTheWallClockIsSetBack) {
  Admin("insert into zaftdata.mode_calendar (ofDate, modeid, creator, ofSystem) values "
        "('2032-03-03 00:00:00', 903231, 'x', 1)");
  Inputs({{"qor_system_mode_of_sys1", "0"}});
  ScheduleCalendar& worker = Worker(TurningWaits());
  ASSERT_TRUE(worker.Start());
  ASSERT_EQ(AwaitOutput("qor_system_mode_of_sys1"), "903231");
  // No further pass while the steady clock stands still.
  Admin("delete from zaftdata.realtimedata_output where pointname like 'qor%'");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(Output("qor_system_mode_of_sys1"), "");
  // The autumn change: the wall clock goes back an hour, then 31 s pass.
  m_clock.Set(MakeSystemTime(2032, 3, 3, 7, 30, 10));
  m_clock.AdvanceMs(31000);
  EXPECT_EQ(AwaitOutput("qor_system_mode_of_sys1"), "903231");
  worker.Stop();
}

TEST_F(LiveLogicScheduleWorkerTest, ThreadRunsTurnsAndStopsAtOnceInItsWaits) {
  Admin("insert into zaftdata.mode_calendar (ofDate, modeid, creator, ofSystem) values "
        "('2032-03-03 00:00:00', 903231, 'x', 1)");
  Inputs({{"qor_system_mode_of_sys1", "0"}});
  ScheduleCalendar::Waits waits = TurningWaits();
  ScheduleCalendar& worker = Worker(waits);
  ASSERT_TRUE(worker.Start());
  EXPECT_EQ(AwaitOutput("qor_system_mode_of_sys1"), "903231");
  EXPECT_TRUE(worker.TablesReady());

  waits.napStepMs = 600000;
  ScheduleCalendar& sleeper = Worker(waits);
  ASSERT_TRUE(sleeper.Start());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  sleeper.Stop();
  EXPECT_FALSE(sleeper.IsRunning());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(ScheduleCalendar::ThreadFunc(nullptr), 0u);
}

}  // namespace
}  // namespace qorlogic
