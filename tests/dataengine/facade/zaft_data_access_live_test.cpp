// The data-access object against the MariaDB server of scripts/services.sh, on a database of the
// tests' own built from the schema's statements. A fake clock drives the cache refresh and stamps
// warnings and records.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/db/database_session.h"
#include "common/db/message_publisher.h"
#include "common/db/query_result.h"
#include "common/db/schema/schema_plan.h"
#include "common/settings/install_settings.h"
#include "dataengine/core/facade/zaft_data_access.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/support/server_install.h"
#include "tests/support/test_env.h"

namespace {

using platform::time::MakeSystemTime;
using Rows = std::vector<std::vector<std::string>>;

// The fixture builds a fresh database, then a data-access object whose common connection points at
// it. Tests put rows in through a separate admin connection and read them back through the
// object's cache, or send requests through the object and inspect the tables with the admin
// connection. A worker thread fills the cache, so tests wait on its counters or call the refresh
// themselves. Clock, program folder, install settings, console and retry pause are process-wide:
// they are set before the object exists and put back after it is gone. Rows a test expects in the
// cache from the start must be written before Connect().
constexpr char kDatabase[] = "qortest_facade";
// Upper bound for the worker to react to a stepped clock; it normally takes a few hundred ms.
constexpr int kReactMs = 5000;
// Upper bound for the refresh after the clock reached the end of a period: half a real period.
constexpr int kClockStepReactMs = 1000;

// Holds the first three arguments of one AddPackage call; the remaining three are not recorded.
struct Package {
  std::string queue, deal, content;
};

// Keeps packages in call order and reports success for each, so a test can tell from the count
// whether a write led to a publish.
class CRecordingPublisher : public IMessagePublisher {
 public:
  bool AddPackage(std::string queue, std::string field1, std::string field2, std::string, std::string,
                  std::string) override {
    packages.push_back({queue, field1, field2});
    return true;
  }
  // Goes through the narrow version, so the recorded texts are UTF-8 whichever of the two is
  // called.
  bool AddPackageW(std::wstring queue, std::wstring field1, std::wstring field2, std::wstring field3,
                   std::wstring field4, std::wstring field5) override {
    using platform::text::WideToUtf8;
    return AddPackage(WideToUtf8(queue), WideToUtf8(field1), WideToUtf8(field2), WideToUtf8(field3),
                      WideToUtf8(field4), WideToUtf8(field5));
  }
  std::vector<Package> packages;
};

// Waits (bounded) for something another thread does.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = kReactMs) {
  // Uses the real steady clock: the fake one stands still unless a test moves it, and a deadline
  // on it would not arrive.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    // The deadline is looked at only after the condition has failed, so the condition is asked at
    // least once even with a timeout of 0.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class LiveZaftDataAccess : public testing::Test {
 protected:
  void SetUp() override {
    platform::console::SetEnabled(false);
    m_folder = testenv::ScratchDir("zaft_data_access_live").string();
    platform::files::SetProgramFolderForTesting(m_folder);
    const testenv::ServerSettings& servers = testenv::Servers();
    settings::SetInstallSettingsForTesting(testenv::WithTestServers());
    // Statements that fail and are retried cost 10 ms per pause here; TearDown sets 3000 ms again.
    CDatabaseSeesion::SetRetryPauseMsForTesting(10);
    platform::time::SetClock(&m_clock);

    // Connects without a default database, because the test database is dropped and created below.
    // Statements on this connection therefore name the database themselves, mostly through
    // Table().
    ASSERT_TRUE(m_admin.RealConnect(servers.mysqlHost, servers.adminUser, servers.adminPassword, "", servers.mysqlPort))
        << "the MySQL server of scripts/services.sh is not reachable: " << m_admin.GetLastError();
    Admin(std::string("drop database if exists ") + kDatabase);
    Admin(std::string("create database ") + kDatabase + " default character set utf8");
    BuildTables();

    // Both names go to one server. No database called not_used_by_the_facade is created here, so
    // the tables the tests look at belong to the common database.
    DBConnectionSettings settings;
    settings.host = servers.mysqlHost;
    settings.port = servers.mysqlPort;
    settings.user = servers.adminUser;
    settings.password = servers.adminPassword;
    settings.realTimeDbName = "not_used_by_the_facade";
    settings.commonDbName = kDatabase;
    // Built after the clock and settings are in place, but not connected yet: that is left to
    // Connect(), so a test can put its rows in first.
    m_access = std::make_unique<CZAFTDataAccess>(settings);
  }

  void TearDown() override {
    // Comes first because the object and its worker use the database, clock and settings that the
    // next lines take away.
    m_access.reset();
    // SetUp may have ended at a failed connection, in which case there is nothing to drop.
    if (m_admin.IsConnected()) m_admin.Execute(std::string("drop database if exists ") + kDatabase);
    // The process-wide clock pointer refers to a member of this fixture and must be cleared before
    // the fixture is destroyed.
    platform::time::SetClock(nullptr);
    CDatabaseSeesion::SetRetryPauseMsForTesting(3000);
    settings::ReloadInstallSettings();
    platform::files::SetProgramFolderForTesting("");
    platform::console::SetEnabled(true);
  }

  // The schema's own statements for the tables the tests use, in the test database; accounts and
  // other databases are left alone. Statements whose effect exists already fail, as they do at
  // every start.
  void BuildTables() {
    CQueryResult mode;
    // Derives a new mode from the one the session has and sets it for this connection alone. It
    // has to happen before the schema statements run; if the mode cannot be read, the session
    // keeps its own.
    if (m_admin.Query("SELECT @@SESSION.sql_mode", mode) && mode.Next()) {
      m_admin.Execute("SET SESSION sql_mode = '" +
                      m_admin.EscapeString(schema::SqlModeAllowingZeroDates(mode.Text(0))) + "'");
    }
    // With this variable off, the server gives a table's first TIMESTAMP column an automatic
    // default and update unless told otherwise. The result is not checked, so building goes on if
    // the server refuses the setting.
    m_admin.Execute("SET SESSION explicit_defaults_for_timestamp = 1");
    schema::PlanOptions options;
    options.database = kDatabase;
    // Escaping goes through the open admin connection, so the plans can be built only after
    // RealConnect has succeeded.
    options.escape = [this](const std::string& text) { return m_admin.EscapeString(text); };
    // Ends in an opening backtick. With the table name and the closing backtick added below, a
    // search for unit01 matches that whole name and not a longer one that begins with it.
    const std::string target = schema::QuoteDatabaseName(kDatabase) + ".`";
    const char* const tables[] = {"realtimedata_input", "realtimedata_output", "warningrecord", "operation_record",
                                  "unit01", "point_value_buffer", "logic_output_point_record"};
    // The creating plan runs before the updating one, since an ALTER TABLE needs its table to
    // exist.
    for (const auto build : {schema::BuildCreateDatabasePlan, schema::BuildUpdateSchemaPlan}) {
      for (const schema::StatementGroup& group : build(options)) {
        for (const schema::PlannedStatement& statement : group.statements) {
          const std::string& sql = statement.sql;
          // A find from position 0 tests the beginning of the statement; whatever is neither a
          // CREATE TABLE nor an ALTER TABLE is skipped.
          if (sql.rfind("CREATE TABLE", 0) != 0 && sql.rfind("ALTER TABLE", 0) != 0) continue;
          for (const char* table : tables) {
            if (sql.find(target + table + "`") != std::string::npos) {
              m_admin.Execute(sql);
              // Stops at the first match, so a statement that names two of the tables is still
              // executed once.
              break;
            }
          }
        }
      }
    }
    // The statements' results were ignored above, so this count is what reveals a table that could
    // not be built.
    for (const char* table : tables) {
      ASSERT_EQ(AdminValue("select count(*) from information_schema.tables where table_schema = '" +
                           std::string(kDatabase) + "' and table_name = '" + table + "'"),
                "1")
          << table;
    }
  }

  // A failed statement is a fatal failure, but it leaves only this helper; the calling test goes
  // on.
  void Admin(const std::string& sql) { ASSERT_TRUE(m_admin.Execute(sql)) << sql << ": " << m_admin.GetLastError(); }

  // Returns every column as text. A query that fails marks the test as failed and yields no rows.
  Rows AdminRows(const std::string& sql) {
    Rows out;
    CQueryResult rows;
    EXPECT_TRUE(m_admin.Query(sql, rows)) << sql << ": " << m_admin.GetLastError();
    while (rows.Next()) {
      std::vector<std::string> row;
      for (unsigned i = 0; i < rows.ColumnCount(); ++i) row.push_back(rows.Text(i));
      out.push_back(row);
    }
    return out;
  }

  // Gives the first column of the first row. An empty string can mean no row as well as an empty
  // value, so use AdminRows where that difference matters.
  std::string AdminValue(const std::string& sql) {
    const Rows rows = AdminRows(sql);
    return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
  }

  static std::string Table(const std::string& name) { return std::string(kDatabase) + "." + name; }

  // REPLACE lets a second call for the same point overwrite its row. The time is a constant, so
  // rows differ by name and value only.
  void PutInput(const std::string& name, const std::string& value) {
    Admin("replace into " + Table("realtimedata_input") + " (time, pointname, pointvalue) values ('2031-05-06 10:00:00', '" +
          m_admin.EscapeString(name) + "', '" + m_admin.EscapeString(value) + "')");
  }

  // Connects and waits for the worker's first refresh.
  void Connect() {
    ASSERT_TRUE(m_access->ConnectDatabases());
    // Without this wait the first refresh could arrive in the middle of a test and be mistaken for
    // one that the test caused.
    ASSERT_TRUE(WaitUntil([this] { return m_access->GetRefreshCount() >= 1; }));
  }

  // The file name carries the fake clock's date, and the bytes are decoded from code page 936. A
  // test that moves the clock past midnight would need another name.
  std::wstring DayLog() const {
    std::string bytes;
    platform::files::ReadWholeFile(m_folder + "/log/core_err_2031_05_06.log", bytes);
    return platform::text::Cp936ToWide(bytes);
  }

  // Stands at 10:15:00 until a test advances it. It is declared before m_access, and members are
  // destroyed in reverse order, so it outlives the object that reads it.
  platform::time::FakeClock m_clock{MakeSystemTime(2031, 5, 6, 10, 15, 0)};
  std::string m_folder;
  CDatabaseSeesion m_admin;
  std::unique_ptr<CZAFTDataAccess> m_access;
};

// Reads each stored text through all four typed getters, then repeats the calls for a point that
// does not exist.
TEST_F(LiveZaftDataAccess, ConnectsAndReadsEveryTypeFromTheCache) {
  PutInput("AHU_num", "3.9");
  PutInput("AHU_neg", "-3.9");
  PutInput("AHU_text", "abc");
  PutInput("AHU_lead", "12.5kW");
  PutInput("AHU_zero", "0");
  PutInput("AHU_huge", "1e12");
  PutInput("冷机_1", "1");
  Connect();
  // The four lines carry the same second because the fake clock has not moved since SetUp. The
  // comparison covers the whole file, so an extra log line during connecting fails it.
  EXPECT_EQ(DayLog(),
            L"10:15:00::INFO: Connect MySQL RealTime DB ...！.\r\n"
            L"10:15:00::INFO: Connect MySQL RealTime DB Success！.\r\n"
            L"10:15:00::INFO: Connect MySQL Common DB Success！.\r\n"
            L"10:15:00::INFO: Connect MySQL Log DB Success！.\r\n");

  // One stored text and what each typed getter must make of it.
  struct Case {
    const wchar_t* name;
    const wchar_t* text;
    double number;
    int32_t integer;
    bool flag;
  };
  // The integer is cut toward zero, so -3.9 gives -3. A leading number counts and its tail is
  // dropped: 12.5kW gives 12.5 and 12. Text without a number gives 0 and false. 1e12 does not fit
  // in 32 bits and stops at INT32_MAX, while the double keeps it. A negative number still reads as
  // true.
  const Case cases[] = {
      {L"AHU_num", L"3.9", 3.9, 3, true},          {L"AHU_neg", L"-3.9", -3.9, -3, true},
      {L"AHU_text", L"abc", 0.0, 0, false},        {L"AHU_lead", L"12.5kW", 12.5, 12, true},
      {L"AHU_zero", L"0", 0.0, 0, false},          {L"AHU_huge", L"1e12", 1e12, INT32_MAX, true},
      {L"冷机_1", L"1", 1.0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::text::WideToUtf8(c.name));
    std::wstring text;
    // The start values differ from each expected result, so a getter that returns true without
    // writing its argument is caught.
    double number = -1;
    int32_t integer = -1;
    bool flag = !c.flag;
    EXPECT_TRUE(m_access->IsPointExist(c.name));
    ASSERT_TRUE(m_access->GetStringValue(c.name, text));
    ASSERT_TRUE(m_access->GetDoubleValue(c.name, number));
    ASSERT_TRUE(m_access->GetIntValue(c.name, integer));
    ASSERT_TRUE(m_access->GetBoolValue(c.name, flag));
    EXPECT_EQ(text, c.text);
    EXPECT_DOUBLE_EQ(number, c.number);
    EXPECT_EQ(integer, c.integer);
    EXPECT_EQ(flag, c.flag);
  }

  // An unknown point leaves every out argument alone.
  std::wstring text = L"keep";
  double number = 7.5;
  int32_t integer = 7;
  bool flag = true;
  EXPECT_FALSE(m_access->IsPointExist(L"AHU_missing"));
  EXPECT_FALSE(m_access->GetStringValue(L"AHU_missing", text));
  EXPECT_FALSE(m_access->GetDoubleValue(L"AHU_missing", number));
  EXPECT_FALSE(m_access->GetIntValue(L"AHU_missing", integer));
  EXPECT_FALSE(m_access->GetBoolValue(L"AHU_missing", flag));
  EXPECT_EQ(text, L"keep");
  EXPECT_EQ(number, 7.5);
  EXPECT_EQ(integer, 7);
  EXPECT_TRUE(flag);
}

// Steps the fake clock in parts of a period and compares the refresh counter before and after,
// first with the worker running and then after it was stopped.
TEST_F(LiveZaftDataAccess, WorkerRefreshesEveryTwoSecondsOfTheClockAndStopsPromptly) {
  PutInput("AHU_1", "1");
  Connect();
  const uint64_t first = m_access->GetRefreshCount();
  PutInput("AHU_1", "2");
  PutInput("AHU_2", "5");

  // Half a period: the worker keeps waiting (it looks at the clock several times meanwhile).
  m_clock.AdvanceMs(CZAFTDataAccess::kRefreshPeriodMs / 2);
  // A refresh that does not happen gives no event to wait for, so the worker gets real time in
  // which it could wrongly start one.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(m_access->GetRefreshCount(), first);
  EXPECT_FALSE(m_access->IsPointExist(L"AHU_2"));

  // The rest of the period: the next refresh brings both changes, well before a real period
  // would have passed.
  m_clock.AdvanceMs(CZAFTDataAccess::kRefreshPeriodMs / 2);
  // The values are read once, straight after the counter moves. This holds only if the worker
  // raises the counter after the cache has been filled.
  ASSERT_TRUE(WaitUntil([&] { return m_access->GetRefreshCount() > first; }, kClockStepReactMs));
  std::wstring value;
  EXPECT_TRUE(m_access->GetStringValue(L"AHU_1", value));
  EXPECT_EQ(value, L"2");
  EXPECT_TRUE(m_access->IsPointExist(L"AHU_2"));
  // And again one period later, still without waiting for a real one.
  const uint64_t second = m_access->GetRefreshCount();
  m_clock.AdvanceMs(CZAFTDataAccess::kRefreshPeriodMs);
  ASSERT_TRUE(WaitUntil([&] { return m_access->GetRefreshCount() > second; }, kClockStepReactMs));

  // A stop is seen at once, without waiting for the period.
  const auto before = std::chrono::steady_clock::now();
  m_access->StopWorkerThread();
  // One second is less than a real period, so a worker that slept through its period before
  // looking at the stop request would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  // Read after the stop has returned, so a refresh that was still finishing is already included.
  // Five more periods on the clock must then leave the number unchanged.
  const uint64_t stopped = m_access->GetRefreshCount();
  m_clock.AdvanceMs(CZAFTDataAccess::kRefreshPeriodMs * 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(m_access->GetRefreshCount(), stopped);
}

// The rows the input cycle hands over reach the cache without a read of the table; while they
// come the worker leaves the table alone, and once they stop it reads the table again, with the
// rows other programs wrote.
TEST_F(LiveZaftDataAccess, CycleRowsFillTheCacheWithoutReadingTheTable) {
  // The waits end on the event: a deadline for a loaded machine.
  constexpr int kLoadedReactMs = 20'000;
  PutInput("AHU_1", "1");
  Connect();
  const auto listener = m_access->CycleRowsListener();
  // The number of table reads so far, kept apart from the refresh count: a refresh can take place
  // without a read.
  const uint64_t reads = m_access->GetTableReadCount();
  const std::string names[] = {"AHU_1", "AHU_new", "AHU_refused"};
  const std::wstring values[] = {L"5", L"\u6e29\u5ea6", L"9"};
  // Rows are pairs of pointers to name and value, and the second list holds one flag per row in
  // the same order. The flags 1, 1, 0 mean that AHU_1 becomes 5 and AHU_new is added, while
  // AHU_refused must not enter the cache.
  listener({{&names[0], &values[0]}, {&names[1], &values[1]}, {&names[2], &values[2]}}, {1, 1, 0});
  // Applies the rows on the test's own thread, so the checks below need no wait for the worker.
  m_access->ApplyCycleRows();
  std::wstring value;
  EXPECT_TRUE(m_access->GetStringValue(L"AHU_1", value));
  EXPECT_EQ(value, L"5");
  EXPECT_TRUE(m_access->GetStringValue(L"AHU_new", value));
  EXPECT_EQ(value, L"\u6e29\u5ea6");
  EXPECT_FALSE(m_access->IsPointExist(L"AHU_refused"));

  // Rows handed over between the periods reach the cache without waiting for one.
  PutInput("AHU_other", "3");
  // AHU_other was written to the table alone and not passed to the listener, so it serves as a
  // probe: it stays unknown until the table is read.
  const std::wstring later = L"6";
  listener({{&names[0], &later}}, {1});
  // Neither ApplyCycleRows is called nor the clock moved here, so it is the worker that has to
  // pick the row up by itself.
  ASSERT_TRUE(WaitUntil([&] { return m_access->GetStringValue(L"AHU_1", value) && value == L"6"; },
                        kLoadedReactMs));
  // A period in which a cycle reported: the table stays unread.
  const uint64_t refreshes = m_access->GetRefreshCount();
  m_clock.AdvanceMs(CZAFTDataAccess::kRefreshPeriodMs);
  // The refresh count goes up at the end of a period even if the table was left alone. Waiting for
  // it proves that the period was handled before the unchanged read count is checked.
  ASSERT_TRUE(WaitUntil([&] { return m_access->GetRefreshCount() > refreshes; }, kLoadedReactMs));
  EXPECT_EQ(m_access->GetTableReadCount(), reads);
  EXPECT_FALSE(m_access->IsPointExist(L"AHU_other"));

  // A period without a report: the table is read.
  m_clock.AdvanceMs(CZAFTDataAccess::kRefreshPeriodMs);
  // The listener has not been called since the previous period ended, so the worker has to fall
  // back to the table.
  ASSERT_TRUE(WaitUntil([&] { return m_access->GetTableReadCount() > reads; }, kLoadedReactMs));
  EXPECT_TRUE(m_access->IsPointExist(L"AHU_other"));
}

// Calls RefreshCache directly between changes to the table. The clock stands still, so no period
// ends for the worker meanwhile.
TEST_F(LiveZaftDataAccess, CacheKeepsRemovedPointsAndSurvivesAnEmptyTable) {
  PutInput("AHU_1", "1");
  PutInput("AHU_2", "2");
  Connect();

  // A row that comes before the others moves every row one place on: each value still lands on
  // its own point.
  PutInput("AHU_0", "7");
  PutInput("AHU_1", "3");
  m_access->RefreshCache();
  // The first element is spelled out as a std::pair so that the list's type can be deduced; the
  // braces after it are converted to that type.
  for (const auto& [name, expected] : {std::pair{L"AHU_0", L"7"}, {L"AHU_1", L"3"}, {L"AHU_2", L"2"}}) {
    std::wstring text;
    ASSERT_TRUE(m_access->GetStringValue(name, text)) << name;
    EXPECT_EQ(text, expected) << name;
  }

  // One refresh sees both a removed row and a changed one. The new value 11 proves that the table
  // was read, so the 2 kept for AHU_2 is not just a refresh that did nothing.
  Admin("delete from " + Table("realtimedata_input") + " where pointname = 'AHU_2'");
  PutInput("AHU_1", "11");
  m_access->RefreshCache();
  std::wstring value;
  ASSERT_TRUE(m_access->GetStringValue(L"AHU_1", value));
  EXPECT_EQ(value, L"11");
  ASSERT_TRUE(m_access->GetStringValue(L"AHU_2", value)) << "a removed point keeps its last value";
  EXPECT_EQ(value, L"2");

  Admin("delete from " + Table("realtimedata_input"));
  m_access->RefreshCache();
  ASSERT_TRUE(m_access->GetStringValue(L"AHU_1", value)) << "an empty table leaves the cache as it was";
  EXPECT_EQ(value, L"11");
}

// Sends one request per type and compares the output table with the exact texts.
TEST_F(LiveZaftDataAccess, SetRequestsLandInTheOutputTableOnlyForCachedPoints) {
  for (const char* name : {"P_text", "P_double", "P_int", "P_true", "P_false"}) PutInput(name, "old");
  Connect();

  EXPECT_TRUE(m_access->SetStringValue(L"P_text", L"it's on"));
  EXPECT_TRUE(m_access->SetDoubleValue(L"P_double", 2.5));
  EXPECT_TRUE(m_access->SetIntValue(L"P_int", -7));
  EXPECT_TRUE(m_access->SetBoolValue(L"P_true", true));
  EXPECT_TRUE(m_access->SetBoolValue(L"P_false", false));
  // The point has no row in the input table and so is not in the cache. Both requests must return
  // false, and the row comparison below shows that they wrote nothing.
  EXPECT_FALSE(m_access->SetStringValue(L"P_unknown", L"1"));
  EXPECT_FALSE(m_access->SetDoubleValue(L"P_unknown", 1.0));

  // Sorted by name like the query. A double is written with six decimals, so 2.5 becomes 2.500000,
  // and a bool is written as 1 or 0. The quote in the text must arrive unharmed.
  const Rows expected = {{"P_double", "2.500000"}, {"P_false", "0"}, {"P_int", "-7"},
                         {"P_text", "it's on"},    {"P_true", "1"}};
  EXPECT_EQ(AdminRows("select pointname, pointvalue from " + Table("realtimedata_output") + " order by pointname"),
            expected);

  // A request does not change the cache: the value comes back only once the engine has applied
  // it and a refresh has read it.
  std::wstring value;
  ASSERT_TRUE(m_access->GetStringValue(L"P_int", value));
  EXPECT_EQ(value, L"old");

  // A second request for the point replaces the pending one.
  EXPECT_TRUE(m_access->SetIntValue(L"P_int", 8));
  EXPECT_EQ(AdminValue("select pointvalue from " + Table("realtimedata_output") + " where pointname = 'P_int'"), "8");
}

// Raises the same warning three times with the clock moved in between: the first inserts a row,
// the second updates it and the third is refused by the server.
TEST_F(LiveZaftDataAccess, AddWarningRaisesRefreshesAndPublishesOnlyWhatWasWritten) {
  Connect();
  CRecordingPublisher publisher;
  m_access->GetCommonDBAccess().SetPublisher(&publisher);
  // The arguments are the same on each call, so only the clock and the state of the table decide
  // between a new row and an update.
  auto raise = [this] {
    return m_access->AddWarning(3, L"High Warning 冷机_1", L"冷机_1", 17, L"B1", L"HVAC", L"Ops", L"G2", L"tagA",
                                L"检测到对象点名冷机_1的值(该时刻值为95.00), 高于最高限(90.00)，触发本报警", L"<90.00",
                                L"95", L"p3", L"p4", L"p5");
  };

  ASSERT_TRUE(raise());
  // Columns in the order of the query below. A new row has the same time and end time, both from
  // the fake clock, and both its code and confirmed columns are 0.
  const Rows expected = {{"2031-05-06 10:15:00", "0", "High Warning 冷机_1", "3", "2031-05-06 10:15:00", "0", "冷机_1",
                          "17", "B1", "HVAC", "Ops", "G2", "tagA",
                          "检测到对象点名冷机_1的值(该时刻值为95.00), 高于最高限(90.00)，触发本报警", "<90.00", "95",
                          "p3", "p4", "p5"}};
  EXPECT_EQ(AdminRows("select time, code, info, level, endtime, confirmed, bindpointname, ruleId, ofPosition,"
                      " ofSystem, ofDepartment, ofGroup, tag, infodetail, unitproperty01, unitproperty02,"
                      " unitproperty03, unitproperty04, unitproperty05 from " +
                      Table("warningrecord")),
            expected);
  ASSERT_EQ(publisher.packages.size(), 1u);
  EXPECT_EQ(publisher.packages[0].queue, "rtdata_warning");
  EXPECT_EQ(publisher.packages[0].deal, "create");

  // Raised again more than a minute later: the open row's end time moves.
  m_clock.AdvanceMs(61'000);
  ASSERT_TRUE(raise());
  // 10:15:00 plus 61 seconds is 10:16:01.
  EXPECT_EQ(AdminValue("select endtime from " + Table("warningrecord")), "2031-05-06 10:16:01");
  ASSERT_EQ(publisher.packages.size(), 2u);
  EXPECT_EQ(publisher.packages[1].deal, "update");

  // The server refuses the write: false, and nothing is published for it.
  Admin("create trigger " + Table("refuse_warning") + " before update on " + Table("warningrecord") +
        " for each row signal sqlstate '45000' set message_text = 'refused'");
  // Past the minute once more, so this raise takes the same update path as the last one, which the
  // trigger now blocks. An insert would not be stopped by it.
  m_clock.AdvanceMs(61'000);
  EXPECT_FALSE(raise());
  EXPECT_EQ(publisher.packages.size(), 2u);
  // The publisher is a local variable while m_access lives until TearDown, so it has to be
  // detached before the test returns.
  m_access->GetCommonDBAccess().SetPublisher(nullptr);
}

TEST_F(LiveZaftDataAccess, OperationRecordsAndHistoryGoThroughTheCommonConnection) {
  Connect();
  // Mind the argument order: this call takes the user first and then the remark, whereas
  // InsertOperationRecord takes the time, the remark and then the user. The time here comes from
  // the clock.
  EXPECT_TRUE(m_access->InsertOperationRecordNow(L"operator", L"Reset"));
  EXPECT_TRUE(m_access->InsertOperationRecord(MakeSystemTime(2031, 5, 6, 9, 0, 0), L"Start 启动", L"admin"));
  // Sorted by record time, so the row inserted second, with its explicit 09:00:00, comes first.
  const Rows records = {{"2031-05-06 09:00:00", "admin", "Start 启动"}, {"2031-05-06 10:15:00", "operator", "Reset"}};
  EXPECT_EQ(AdminRows("select RecordTime, user, OptRemark from " + Table("operation_record") + " order by RecordTime"),
            records);

  constexpr int kMinutePeriod = 2;
  const SystemTime at = MakeSystemTime(2031, 5, 6, 10, 0, 0);
  auto& common = m_access->GetCommonDBAccess();
  // The table for the period and day has to exist before the insert. The same period value is
  // passed to the creation, the insert and both reads.
  common.CreateHistoryTable(kMinutePeriod, at);
  ASSERT_TRUE(common.InsertHistoryData(kMinutePeriod, at, {Zaftdatalink::CRealTimeDataEntry(at, "AHU_1", L"42")}, 0));
  std::wstring value;
  // The single entry at 10:00 is the last one before 10:05, so it answers the question although
  // nothing was stored closer to that time.
  ASSERT_TRUE(m_access->ReadHistoryDataLastBefore(L"AHU_1", MakeSystemTime(2031, 5, 6, 10, 5, 0), kMinutePeriod, value));
  EXPECT_EQ(value, L"42");
  std::wstring series;
  ASSERT_TRUE(m_access->ReadHistoryData(L"AHU_1", at, MakeSystemTime(2031, 5, 6, 10, 2, 0), kMinutePeriod, series));
  // Both ends of the range count, which makes three minutes: 10:00, 10:01 and 10:02. The later two
  // have no entry and repeat the last known 42. Each value is followed by a comma, including the
  // last.
  EXPECT_EQ(series, L"42,42,42,");
}

TEST_F(LiveZaftDataAccess, Unit01AndOtherForwarders) {
  Connect();
  Admin("insert into " + Table("unit01") +
        " (unitproperty01, unitproperty02, unitproperty03, unitproperty04) values ('modes', 'a', 'b', 'c'),"
        " ('owner1', 'sub1', 'value 值', NULL)");

  // The key is missing, so the default is returned and also stored, as the next line confirms.
  // ReadUnit01OrInsertZero does the same with a fixed 0, but ReadUnit01 returns false for a
  // missing key.
  EXPECT_EQ(m_access->ReadOrCreateUnit01(L"SaveLogTable", L"1"), L"1");
  EXPECT_EQ(AdminValue("select unitproperty02 from " + Table("unit01") + " where unitproperty01 = 'SaveLogTable'"), "1");
  EXPECT_EQ(m_access->ReadUnit01OrInsertZero(L"core_warning_scan_disabled"), L"0");
  std::wstring value;
  ASSERT_TRUE(m_access->ReadUnit01(L"core_warning_scan_disabled", value));
  EXPECT_EQ(value, L"0");
  EXPECT_FALSE(m_access->ReadUnit01(L"absent", value));

  std::vector<std::wstring> properties;
  // Returns the second to fourth property columns in order. For an unknown key the list stays
  // empty.
  ASSERT_TRUE(m_access->ReadUnit01Properties(L"modes", properties));
  EXPECT_EQ(properties, (std::vector<std::wstring>{L"a", L"b", L"c"}));
  properties.clear();
  EXPECT_FALSE(m_access->ReadUnit01Properties(L"absent", properties));
  EXPECT_TRUE(properties.empty());
  // The row is found by its first two properties together, and the third is returned.
  ASSERT_TRUE(m_access->ReadUnit01Property03(L"owner1", L"sub1", value));
  EXPECT_EQ(value, L"value 值");

  ASSERT_TRUE(m_access->ReadMySQLVariable(L"max_connections", value));
  // The number depends on how the server is configured, so the test asks only for a positive one.
  EXPECT_GT(platform::text::WideToInt(value), 0);

  // point_value_buffer: an existing row keeps its time and gets "0"; a missing one is inserted.
  Admin("insert into " + Table("point_value_buffer") + " values ('2031-01-01 00:00:00', 'PV_1', '12.5')");
  EXPECT_TRUE(m_access->ResetPointValueBuffer(L"PV_1"));
  // This point has no row yet, so the new one is stamped with the fake clock's 10:15:00, unlike
  // PV_1, which keeps its January time.
  EXPECT_TRUE(m_access->ResetPointValueBuffer(L"PV_新"));
  const Rows buffer = {{"2031-01-01 00:00:00", "PV_1", "0"}, {"2031-05-06 10:15:00", "PV_新", "0"}};
  EXPECT_EQ(AdminRows("select time, pointname, pointvalue from " + Table("point_value_buffer") + " order by time"),
            buffer);

  Admin("insert into " + Table("logic_output_point_record") + " (logicname, pointtime) values"
        " ('L1', '2031-05-06 09:00:00'), ('L1', '2031-05-06 10:00:00'), ('L1', '2031-05-06 11:00:00')");
  // The limit itself is included: of the records at 09:00, 10:00 and 11:00, the first two go and
  // the last remains.
  EXPECT_TRUE(m_access->DeleteLogicOutputPointRecord(L"2031-05-06 10:00:00"));
  EXPECT_EQ(AdminRows("select pointtime from " + Table("logic_output_point_record")), (Rows{{"2031-05-06 11:00:00"}}));
}

// Runs the two jobs directly. The fake date in May 2031 decides which warning counts as belonging
// to an earlier month.
TEST_F(LiveZaftDataAccess, HousekeepingJobsWorkOnTheCommonConnection) {
  Connect();
  Admin("insert into " + Table("warningrecord") +
        " (time, code, info, level, endtime, confirmed, bindpointname, id, ruleId) values"
        " ('2031-04-20 08:00:00', 0, 'old', 2, '2031-04-20 08:05:00', 0, 'AHU_1', 1, 5),"
        " ('2031-05-02 08:00:00', 0, 'current', 2, '2031-05-02 08:05:00', 0, 'AHU_1', 2, 5)");
  // Moves the April row to a table named after its year and month and leaves the May row in place.
  // The rule id is compared too, to show that the copy carries more than the text.
  EXPECT_TRUE(m_access->CheckAndSaveWarningRecord());
  EXPECT_EQ(AdminRows("select info from " + Table("warningrecord")), (Rows{{"current"}}));
  EXPECT_EQ(AdminRows("select info, ruleId from " + Table("warningrecord_2031_04")), (Rows{{"old", "5"}}));

  // This test has created no history tables, and the check must still report success.
  EXPECT_TRUE(m_access->CheckAndRepairHistoryDataTableHealthy());
}

}  // namespace
