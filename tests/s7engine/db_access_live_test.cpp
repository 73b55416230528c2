/*
 * Runs the S7 engine's database classes against a real MySQL server, using two databases that are
 * created for each fixture test and dropped afterwards. The fixture's admin session prepares
 * tables and reads rows back, while the code under test opens its own connections when a test
 * calls ConnectDatabases. A FakeClock starting at 2024-03-07 10:00:00 makes time stamps, daily
 * table names and log file names predictable. Program folder, install settings, retry pause and
 * clock are process-wide, so SetUp replaces them and TearDown puts them back. The last two tests
 * use no fixture and need no server.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/settings/install_settings.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "s7engine/db/data_access.h"
#include "s7engine/db/s7_db_access.h"
#include "tests/common/db/warning_tables.h"
#include "tests/support/admin_queries.h"
#include "tests/support/schema_tables.h"
#include "tests/support/server_install.h"
#include "tests/support/test_env.h"

namespace {

using platform::time::FakeClock;
using platform::time::MakeSystemTime;
using Table = std::vector<std::vector<std::string>>;
using s7engine::CRealTimeDataEntry;

// Serves as both the real-time and the common database, so either access object works on the same
// tables.
constexpr char kDb[] = "qortest_s7engine";
constexpr char kLogDb[] = "qortest_s7engine_log";
const std::wstring kPump = L"\u6cf5\u4e00";  // a Chinese point name

std::string U8(const std::wstring& text) { return platform::text::WideToUtf8(text); }

class LiveS7DbAccess : public testing::Test {
 protected:
  void SetUp() override {
    // The program folder has to be set before m_data is created further down, or error files would
    // go to the wrong place.
    m_folder = testenv::ScratchDir("s7engine_db").string();
    platform::files::SetProgramFolderForTesting(m_folder);
    const testenv::ServerSettings& servers = testenv::Servers();
    settings::SetInstallSettingsForTesting(testenv::WithTestServers());
    // Keeps failed connection attempts short, as in the wrong password test.
    CDatabaseSeesion::SetRetryPauseMsForTesting(10);
    // No database is named, because the test databases do not exist until the loop below has run.
    ASSERT_TRUE(m_admin.RealConnect(servers.mysqlHost, servers.adminUser, servers.adminPassword, "", servers.mysqlPort))
        << m_admin.GetLastError();
    for (const char* db : {kDb, kLogDb}) {
      // Clears what an interrupted earlier run may have left behind.
      Admin(std::string("drop database if exists ") + db);
      Admin(std::string("create database ") + db + " default character set utf8");
    }
    ASSERT_TRUE(dbtest::CreateSchemaTables(
        m_admin, kDb,
        {"realtimedata_input_siemense_tcp", "realtimedata_output_siemense_tcp", "unit01"}));
    for (const std::string& sql : dbtest::WarningTableStatements(kDb)) Admin(sql);
    // The id has neither a key nor an auto increment, so the ids 1 and 2 in the status test must
    // be supplied by the code that inserts the rows.
    Admin(std::string("create table ") + kDb +
          ".core_status (id int(10) NOT NULL, timeFrom timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,"
          " timeTo timestamp NOT NULL, process varchar(255) NOT NULL DEFAULT '', status int(10) NOT NULL DEFAULT 1)");
    platform::time::SetClock(&m_clock);
    // Made here: it takes its error folder from the program folder set above.
    m_data = std::make_unique<s7engine::CZAFTDataAccess>();
    m_data->GetLogDBAccess().SetLogDatabase(kLogDb);
    // A reference into m_data: the test can still change these settings, for example the password,
    // until it calls ConnectDatabases.
    DBConnectionSettings& settings = m_data->ConnectionSettings();
    settings.host = servers.mysqlHost;
    settings.user = servers.adminUser;
    settings.password = servers.adminPassword;
    settings.realTimeDbName = settings.commonDbName = kDb;
    settings.port = servers.mysqlPort;
  }
  void TearDown() override {
    // googletest calls TearDown even when an ASSERT in SetUp failed, so the connection may be
    // missing here.
    if (m_admin.IsConnected()) {
      m_admin.Execute(std::string("drop database if exists ") + kDb);
      m_admin.Execute(std::string("drop database if exists ") + kLogDb);
    }
    // m_clock is a member and dies with the fixture, so the global pointer to it must be cleared
    // first.
    platform::time::SetClock(nullptr);
    CDatabaseSeesion::SetRetryPauseMsForTesting(3000);
    settings::ReloadInstallSettings();
    platform::files::SetProgramFolderForTesting("");
  }

  void Admin(const std::string& sql) { dbtest::Execute(m_admin, sql); }
  std::vector<std::vector<std::string>> Rows(const std::string& sql) { return dbtest::QueryRows(m_admin, sql, "NULL"); }
  // The read result is not checked; callers compare the content, so a log that was not written
  // fails there.
  std::string File(const std::string& name) {
    std::string content;
    platform::files::ReadWholeFile(m_folder + "/log/" + name, content);
    return content;
  }

  std::string m_folder;
  CDatabaseSeesion m_admin;
  // Declared before m_data and therefore destroyed after it.
  FakeClock m_clock{MakeSystemTime(2024, 3, 7, 10, 0, 0)};
  std::unique_ptr<s7engine::CZAFTDataAccess> m_data;
};


TEST_F(LiveS7DbAccess, ValuesInAndCommandsOut) {
  ASSERT_TRUE(m_data->ConnectDatabases());
  s7engine::CRealTimeDBAccess& rt = m_data->GetRealTimeDBAccess();
  // An empty batch counts as a failure, not as a success with nothing to do.
  EXPECT_FALSE(rt.InsertRealTimeDatas_Input_NoClear({}));
  // The second entry is five seconds later, yet both rows are expected with 10:00:00: the batch
  // shares one time. The apostrophe in the name checks the quoting of the SQL text.
  const std::vector<CRealTimeDataEntry> values = {
      {MakeSystemTime(2024, 3, 7, 10, 0, 0), U8(kPump), L"12.50"},
      {MakeSystemTime(2024, 3, 7, 10, 0, 5), "it's", L"\u6e29"}};
  ASSERT_TRUE(rt.InsertRealTimeDatas_Input_NoClear(values));
  EXPECT_EQ(Rows(std::string("select time, pointname, pointvalue from ") + kDb +
                 ".realtimedata_input_siemense_tcp order by pointname"),
            (Table{{"2024-03-07 10:00:00", "it's", "\xE6\xB8\xA9"}, {"2024-03-07 10:00:00", U8(kPump), "12.50"}}));

  // Goes through the common access object and changes the row that the real-time object inserted,
  // since both point at kDb.
  EXPECT_TRUE(m_data->GetCommonDBAccess().UpdateRealTimeData_InputPoint(kPump, L"13"));
  EXPECT_TRUE(rt.UpdateRealTimeData_InputPoint(L"nobody", L"1"));  // no row: still success
  EXPECT_FALSE(rt.UpdateRealTimeData_InputPoint(L"", L"1"));
  EXPECT_EQ(Rows(std::string("select pointvalue from ") + kDb +
                 ".realtimedata_input_siemense_tcp where pointname = '" + U8(kPump) + "'"),
            (Table{{"13"}}));

  // Commands: stored, replaced, read with ' turned into ", deleted by name and value as read.
  EXPECT_TRUE(rt.WriteRealTimeData_Output({{}, U8(kPump), L"1"}));
  EXPECT_TRUE(rt.WriteRealTimeData_Output({{}, U8(kPump), L"say 'hi'"}));
  EXPECT_TRUE(rt.WriteRealTimeData_Output({{}, "it's", L"2"}));
  std::vector<CRealTimeDataEntry> commands;
  ASSERT_TRUE(rt.ReadRealTimeData_Output(commands));
  // Three writes for two points leave two rows, because the second pump command replaced the
  // first.
  ASSERT_EQ(commands.size(), 2u);
  for (const auto& c : commands) {
    if (c.m_name == U8(kPump)) {
      EXPECT_EQ(c.m_value, L"say \"hi\"");
    }
  }
  // A newer command for a point arrives after the read: only what was read is deleted.
  EXPECT_TRUE(rt.WriteRealTimeData_Output({{}, "it's", L"3"}));
  // "it's" was read with value 2 and holds 3 by now, so it does not match and survives. The pump
  // row must still be found, although its value was read with changed quotes.
  ASSERT_TRUE(rt.DeleteRealTimeData_Output(commands));
  EXPECT_EQ(Rows(std::string("select pointname, pointvalue from ") + kDb + ".realtimedata_output_siemense_tcp"),
            (Table{{"it's", "3"}}));
  std::vector<CRealTimeDataEntry> newer;
  ASSERT_TRUE(rt.ReadRealTimeData_Output(newer));
  ASSERT_TRUE(rt.DeleteRealTimeData_Output(newer));
  EXPECT_EQ(Rows(std::string("select count(*) from ") + kDb + ".realtimedata_output_siemense_tcp"), (Table{{"0"}}));

  // An object that was never connected must report failure even for a list that is not empty.
  s7engine::CRealTimeDBAccess never;
  EXPECT_FALSE(never.DeleteRealTimeData_Output(commands));
}

TEST_F(LiveS7DbAccess, LogLinesGoToTheDaysTable) {
  ASSERT_TRUE(m_data->ConnectDatabases());
  // Holds both kinds of quotes, a line break, a backslash and a Chinese character; each of them
  // would come back changed, or break the statement, if escaping were wrong.
  const std::wstring text = L"line 'one'\r\n\"two\" \\ \u6e29";
  ASSERT_TRUE(m_data->WriteLog(text));
  EXPECT_FALSE(m_data->WriteLog(L""));
  EXPECT_EQ(Rows(std::string("select time, loginfo, source, level from ") + kLogDb + ".log_2024_03_07"),
            (Table{{"2024-03-07 10:00:00", U8(text), "", "0"}}));
  // The server returns one row per indexed column, so 2 means two columns over all indexes of the
  // table.
  EXPECT_EQ(Rows(std::string("show index from ") + kLogDb + ".log_2024_03_07").size(), 2u);  // Index_t_s

  // A batch after midnight goes into the new day's table, each line with its own time; a long
  // text is cut to a whole character.
  m_clock.Set(MakeSystemTime(2024, 3, 8, 0, 0, 1));
  const std::wstring longText(2000, L'\u6e29');
  // Both lines are from 7 March but land in the table of 8 March: the clock at the time of writing
  // picks the table, not the line's own time.
  ASSERT_TRUE(m_data->WriteLogs({MakeSystemTime(2024, 3, 7, 23, 59, 58), MakeSystemTime(2024, 3, 7, 23, 59, 59)},
                               {L"a", longText}));
  const Table rows = Rows(std::string("select time, loginfo from ") + kLogDb + ".log_2024_03_08 order by time");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"2024-03-07 23:59:58", "a"}));
  const std::wstring stored = platform::text::Utf8ToWide(rows[1][1]);
  // Each of these characters takes three bytes in UTF-8, so the bounds allow roughly 750 to 990
  // bytes of the original 6000.
  EXPECT_GT(stored.size(), 250u);
  EXPECT_LT(stored.size(), 330u);
  // A character cut in the middle would decode to U+FFFD and break the match with the original
  // prefix.
  EXPECT_EQ(stored, longText.substr(0, stored.size()));

  m_data->SetLogEnabled(false);
  EXPECT_FALSE(m_data->WriteLogs({m_clock.LocalNow()}, {L"x"}));
}

TEST_F(LiveS7DbAccess, CoreStatusRowPerProcess) {
  ASSERT_TRUE(m_data->ConnectDatabases());
  s7engine::CCommonDBAccess& common = m_data->GetCommonDBAccess();
  EXPECT_TRUE(common.UpdateCoreStatus(L"qorSiemenseTCPCore"));
  m_clock.AdvanceMs(60000);
  EXPECT_TRUE(common.UpdateCoreStatus(L"qorSiemenseTCPCore"));
  // The new name begins with the old one, so this also shows that processes are matched by their
  // full name. The row of the first process keeps its timeFrom and only timeTo has moved.
  EXPECT_TRUE(common.UpdateCoreStatus(L"qorSiemenseTCPCore2"));
  EXPECT_EQ(Rows(std::string("select id, timeFrom, timeTo, process, status from ") + kDb +
                 ".core_status order by id"),
            (Table{{"1", "2024-03-07 10:00:00", "2024-03-07 10:01:00", "qorSiemenseTCPCore", "1"},
                  {"2", "2024-03-07 10:01:00", "2024-03-07 10:01:00", "qorSiemenseTCPCore2", "1"}}));
}

TEST_F(LiveS7DbAccess, WarningsExtendWithinFifteenMinutes) {
  ASSERT_TRUE(m_data->ConnectDatabases());
  // The arguments are the same for each call, so only the clock and the confirmed flag decide
  // between extending a row and adding one.
  auto raise = [&] {
    return m_data->AddWarning(2, L"\u9ad8\u6e29", kPump, 7, L"", L"", L"", L"", L"", L"detail", L"", L"", L"", L"", L"");
  };
  const std::string ids = std::string("select id, time, endtime from ") + kDb + ".warningrecord order by id";
  ASSERT_TRUE(raise());
  m_clock.AdvanceMs(10 * 60000);
  ASSERT_TRUE(raise());  // 10 minutes after the end time: extended
  EXPECT_EQ(Rows(ids), (Table{{"1", "2024-03-07 10:00:00", "2024-03-07 10:10:00"}}));
  m_clock.AdvanceMs(20 * 60000);
  ASSERT_TRUE(raise());  // 20 minutes: a new row
  // Row 2 ended at 10:30 and the next call comes at 10:31, well within the 15 minutes, so only the
  // confirmation can cause the new row.
  Admin(std::string("update ") + kDb + ".warningrecord set confirmed = 1 where id = 2");
  m_clock.AdvanceMs(60000);
  ASSERT_TRUE(raise());  // newest row confirmed: a new row a minute later
  EXPECT_EQ(Rows(ids), (Table{{"1", "2024-03-07 10:00:00", "2024-03-07 10:10:00"},
                             {"2", "2024-03-07 10:30:00", "2024-03-07 10:30:00"},
                             {"3", "2024-03-07 10:31:00", "2024-03-07 10:31:00"}}));
  EXPECT_EQ(Rows(std::string("select bindpointname, infodetail, ruleId from ") + kDb + ".warningrecord where id = 3"),
            (Table{{U8(kPump), "detail", "7"}}));
}

TEST_F(LiveS7DbAccess, WrongPasswordStopsAtTheFirstObject) {
  m_data->ConnectionSettings().password = "not-the-password";
  // The error is also printed to the console; the capture ends before the checks so that their own
  // messages are not swallowed.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(m_data->ConnectDatabases());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR: Connect Mysql RealTime DB Fail"), std::string::npos) << out;
  // The real-time connection is tried first, and its failure must keep the common and log objects
  // from being opened.
  EXPECT_FALSE(m_data->GetCommonDBAccess().IsConnected());
  EXPECT_FALSE(m_data->GetLogDBAccess().IsConnected());
  const std::string err = File("err_2024_03_07.log");
  // rfind with position 0 tests whether the text starts with the pattern. The lines carry only the
  // time, as the date is in the file name.
  EXPECT_EQ(err.rfind("10:00:00::ERROR: Connect Mysql RealTime DB Fail", 0), 0u) << err;
}

TEST_F(LiveS7DbAccess, ErrorLinesEndInABareCarriageReturn) {
  ASSERT_TRUE(m_data->ConnectDatabases());
  // Dropping the table makes the statement fail while the connection stays good, which leads to
  // the SQL error file and not to the connection error file.
  Admin(std::string("drop table ") + kDb + ".realtimedata_input_siemense_tcp");
  EXPECT_FALSE(m_data->GetRealTimeDBAccess().InsertRealTimeDatas_Input_NoClear({{m_clock.LocalNow(), "p", L"1"}}));
  const std::string line = File("mysqlsql_err_2024_03_07_Hour10.log");
  EXPECT_EQ(line.rfind("2024-03-07 10:00:00::insert realtimedata_input err(", 0), 0u) << line;
  ASSERT_GE(line.size(), 4u);
  // Checking the last four characters also rules out a line feed after the carriage return.
  EXPECT_EQ(line.substr(line.size() - 4), "...\r");
}

// The facade's history readers use this program's table names: store cycle 3 reads the 5-minute
// table, where the shared names would look for the minute table.
TEST_F(LiveS7DbAccess, HistoryReadersUseTheProgramsOwnTableNames) {
  ASSERT_TRUE(m_data->ConnectDatabases());
  // Both tables exist, so picking the wrong one would return the value -1 instead of an error that
  // could be mistaken for something else.
  for (const char* table : {"historydata_5minute_2024_03_07", "historydata_minute_2024_03_07"}) {
    Admin(std::string("create table ") + kDb + "." + table +
          " (`time` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP, `pointname` varchar(255) NOT NULL,"
          " `value` varchar(20000) NOT NULL)");
  }
  Admin(std::string("insert into ") + kDb +
        ".historydata_5minute_2024_03_07 values ('2024-03-07 09:55:00', 'p5', '5.5'), ('2024-03-07 10:00:00', 'p5', '6.5')");
  Admin(std::string("insert into ") + kDb + ".historydata_minute_2024_03_07 values ('2024-03-07 09:55:00', 'p5', '-1')");
  std::wstring value;
  // Of the rows at 09:55 and 10:00 only the first lies before 09:58, so 5.5 is expected and not
  // 6.5.
  ASSERT_TRUE(m_data->ReadHistoryDataLastBefore(L"p5", MakeSystemTime(2024, 3, 7, 9, 58, 0), 3, value));
  EXPECT_EQ(value, L"5.5");
  std::wstring series;
  ASSERT_TRUE(m_data->ReadHistoryData(L"p5", MakeSystemTime(2024, 3, 7, 9, 55, 0), MakeSystemTime(2024, 3, 7, 9, 57, 0),
                                      3, series));
  EXPECT_EQ(series.substr(0, 4), L"5.5,");
  EXPECT_EQ(series.find(L"-1"), std::wstring::npos);
}

TEST(S7HistoryNames, ByStoreCycle) {
  const SystemTime t = MakeSystemTime(2024, 3, 7);
  // The cycle also decides how much time one table covers: cycles 1 and 3 have a table per day, 5
  // per month, 8 per year, and 9 a single one. Cycle 4 has no table and gives an empty name, which
  // callers must not put into a statement.
  EXPECT_EQ(s7engine::GetHistoryTableName(t, 1), "historydata_5second_2024_03_07");
  EXPECT_EQ(s7engine::GetHistoryTableName(t, 3), "historydata_5minute_2024_03_07");
  EXPECT_EQ(s7engine::GetHistoryTableName(t, 5), "historydata_hour_2024_03");
  EXPECT_EQ(s7engine::GetHistoryTableName(t, 8), "historydata_month_2024");
  EXPECT_EQ(s7engine::GetHistoryTableName(t, 9), "historydata_year");
  EXPECT_EQ(s7engine::GetHistoryTableName(t, 4), "");
}

TEST(S7DateText, ParsesOrLeavesAlone) {
  SystemTime t = MakeSystemTime(2000, 1, 1);
  // Text that is no date leaves the variable as it was, so a caller has to preset it with a usable
  // default.
  s7engine::ParseDateTimeText(t, "no date");
  EXPECT_EQ(t.wYear, 2000);
  s7engine::ParseDateTimeText(t, "2024-03-07 10:11:12");
  EXPECT_EQ(t.wYear, 2024);
  EXPECT_EQ(t.wSecond, 12);
}

}  // namespace
