// The SQL Server point source over unixODBC, with stand-in drivers: SQLite's ODBC driver for cell
// conversion, FreeTDS against a closed port for the login time-out, MariaDB's driver ("mysql"
// dialect) for the whole read path against the test server.
#include "dataengine/sources/db/sqlserver_ctrl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/db/database_session.h"
#include "dataengine/sources/db/mysql_ctrl.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "tests/support/e2e_support.h"
#include "tests/support/sqlcipher_cli.h"
#include "tests/support/tcp_test_peer.h"
#include "tests/support/test_env.h"

namespace {

// Drives CSqlServerCtrl and the ODBC connection class from the outside. The engine tests build
// points with Point(), hand them over before Init(), then poll snapshots of the value set until
// the engine's own threads have filled it, and end with Exit(). Two tests skip the engine and
// compare the connection's two ways of reading cells. The fixture near the end gives each live
// test a freshly made database, reached both by a direct admin session and through ODBC.
DataPointEntry Point(const std::wstring& name, const std::wstring& mode, const std::wstring& table,
                     const std::wstring& p1, const std::wstring& server, const std::wstring& user,
                     const std::wstring& password, const std::wstring& database, const std::wstring& p2 = L"",
                     const std::wstring& p10 = L"") {
  DataPointEntry p;
  p.name = name;
  // The parameter numbers follow the project file's layout, not the argument order: mode goes to
  // param9, table to param7, database to param8. param6, the port, stays empty here; the test that
  // needs it fills it in afterwards.
  p.param9 = mode;
  p.param7 = table;
  p.param1 = p1;
  p.param2 = p2;
  p.param10 = p10;
  p.param3 = server;
  p.param4 = user;
  p.param5 = password;
  p.param8 = database;
  return p;
}

// Polls every 20 ms for up to 500 rounds, so about 10 s plus the time done() itself takes. The
// last call after the loop catches a condition that came true during the final sleep.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Takes a new snapshot on each call. The result is a std::map by value, so a test may index it
// with [] for a name that has not arrived yet and gets an empty text, without touching the engine.
std::map<std::wstring, std::wstring> Values(CSqlServerCtrl& engine) {
  CDbPointAddressing::ValueSet set;
  engine.GetValueSet(set);
  return {set.begin(), set.end()};
}

TEST(SqlServerSource, ConnectionStringBracesValuesThatCouldAddAttributes) {
  SqlServerSettings s;
  s.odbcDriver = "FreeTDS";
  s.connectExtra = "Port=1433";
  CSqlServerCtrl engine(s);
  // Only values that need it are braced: "db.example" stays bare, while "pa;ss}word" holds a
  // semicolon and a brace, so it is wrapped and its } doubled, giving {pa;ss}}word}. Unbraced, the
  // semicolon would end PWD early and the rest would be read as another attribute.
  EXPECT_EQ(engine.ConnectionString(L"db.example", L"sa", L"pa;ss}word", L"plant"),
            "DRIVER={FreeTDS};SERVER=db.example;DATABASE=plant;UID=sa;PWD={pa;ss}}word};Port=1433;");
  // An equals sign or a leading space is also enough for braces: "a=b" gives {a=b} and " p" gives
  // { p}. The extra settings come last, closed by their own semicolon.
  EXPECT_EQ(engine.ConnectionString(L"h", L"u", L"a=b", L" p"), 
            "DRIVER={FreeTDS};SERVER=h;DATABASE={ p};UID=u;PWD={a=b};Port=1433;");
  EXPECT_FALSE(engine.SetValue(L"x", L"1")) << "nothing is written";
}

TEST(SqlServerSource, SqliteDriverCellsReadAsTheSameTexts) {
  const std::string path = (testenv::ScratchDir("sqlserver_odbc") / "cells.sqlite").string();
  // Longer than one 4,096-byte read part, so the cell has to be put together from more than one
  // read.
  const std::string longText(5000, 'x');
  ASSERT_EQ(testcli::RunSqlcipher(path, "",
                                  "create table t (id int, name text, v); insert into t values (1,'i',42),(2,'r',2.5),"
                                  "(3,'n',NULL),(4,'l','" + longText + "'),(5,'c','温度');")
                .exitCode,
            0);
  SqlServerSettings s;
  s.odbcDriver = "SQLite3";
  s.loginTimeoutMs = 2000;
  CSqlServerCtrl engine(s);
  // Value, point and check-loop periods in milliseconds, in that order. They are set before Init()
  // so that the first cycles already run fast enough for WaitFor's 10 s.
  engine.SetPeriodsForTesting(20, 10, 50);
  engine.SetStatementPauseMsForTesting(0);
  const std::wstring db = platform::text::Utf8ToWide(path);
  // A SQLite file has no server or login, so those stay empty and the file's path travels in the
  // database field, which becomes DATABASE= in the connection string. In mode 0 the point's param1
  // is looked up in the name column: "r" finds the row (2,'r',2.5) and yields "2.5".
  engine.SetPointList({Point(L"pi", L"0", L"t", L"i", L"", L"", L"", db), Point(L"pr", L"0", L"t", L"r", L"", L"", L"", db),
                       Point(L"pn", L"0", L"t", L"n", L"", L"", L"", db), Point(L"pl", L"0", L"t", L"l", L"", L"", L"", db),
                       Point(L"pc", L"0", L"t", L"c", L"", L"", L"", db)});
  ASSERT_TRUE(engine.Init());
  EXPECT_TRUE(WaitFor([&] {
    // One snapshot serves all four comparisons, so the values must be present together and not
    // merely one after another.
    auto v = Values(engine);
    return v[L"pi"] == L"42" && v[L"pr"] == L"2.5" && v[L"pl"] == std::wstring(5000, L'x') && v[L"pc"] == L"温度";
  }));
  EXPECT_EQ(Values(engine)[L"pn"], L"");
  // The status point carries the MySQL source's name although this is the SQL Server engine;
  // whatever reads the status by name depends on that.
  EXPECT_EQ(Values(engine).count(L"time_update_mysql0"), 1u);
  EXPECT_TRUE(engine.Exit());
}

// Long texts that cross the connection's read parts (4,096 bytes narrow, 2,048 units wide), split
// characters of two, three and four bytes at part ends whatever the part size.
std::wstring LongMixedText() {
  // One group is 2+3+3+1+4 = 13 bytes in UTF-8. A cut after 4,096 bytes (315 groups and one byte)
  // therefore falls inside the two-byte character, and later cuts shift through the group.
  std::wstring text;
  while (text.size() < 6000) text += L"\u00e9\u6e29\u5ea6x\U0001F600";
  return text;
}

// Reads every row narrow where the connection can, and again wide: the texts must not differ.
void ExpectNarrowAndWideAlike(platform::odbc::Connection& connection, const std::string& sql,
                              const std::vector<platform::odbc::Row>& want) {
  // Without this precondition the first query might read wide as well, and the comparison would
  // set the wide read against itself.
  ASSERT_TRUE(connection.NarrowCells()) << "the driver gives UTF-8 narrow text";
  std::vector<platform::odbc::Row> narrow;
  ASSERT_TRUE(connection.Query(sql, {}, narrow, 5000)) << connection.LastError();
  // The same connection and statement are used again, so the way cells are fetched is the only
  // difference between the two results.
  connection.SetWideCellsOnly(true);
  std::vector<platform::odbc::Row> wide;
  ASSERT_TRUE(connection.Query(sql, {}, wide, 5000)) << connection.LastError();
  connection.SetWideCellsOnly(false);
  // Compared whole; printed only by their sizes (the long texts would fill the screen).
  EXPECT_TRUE(narrow == want) << "narrow read differs; rows " << narrow.size();
  EXPECT_TRUE(wide == want) << "wide read differs; rows " << wide.size();
}

TEST(OdbcCells, SqliteDriverReadsNarrowAndWideAlike) {
  const std::string path = (testenv::ScratchDir("odbc_cells") / "cells.sqlite").string();
  // A file left by an earlier run would already hold table t, and "create table" would fail.
  std::filesystem::remove(path);
  const std::string mixed = platform::text::WideToUtf8(LongMixedText());
  ASSERT_EQ(testcli::RunSqlcipher(path, "",
                                  "create table t (id int, v); insert into t values (1,42),(2,2.5),(3,NULL),(4,'" +
                                      mixed + "'),(5,'\u4e2d\u6587'),(6,'');")
                .exitCode,
            0);
  platform::odbc::Connection connection;
  ASSERT_TRUE(connection.Open("DRIVER={SQLite3};DATABASE=" + path + ";", 2000)) << connection.LastError();
  using platform::odbc::Row;
  // Rows are compared by position, hence the "order by id". At this level NULL is std::nullopt and
  // '' is an empty text; the two must stay apart, although the engine shows NULL as an empty
  // value.
  ExpectNarrowAndWideAlike(connection, "select v from t order by id",
                           {Row{L"42"}, Row{L"2.5"}, Row{std::nullopt}, Row{LongMixedText()}, Row{L"\u4e2d\u6587"},
                            Row{L""}});
}

TEST(SqlServerSource, ClosedPortFailsWithinTheLoginTimeOutAndTheLoopKeepsTrying) {
  // The peer listens only to obtain a free port number. When the block ends it is destroyed and
  // the port closes, so the engine's first attempt meets a port nobody listens on.
  uint16_t port = 0;
  {
    testpeer::TcpTestPeer reserve;
    ASSERT_TRUE(reserve.Listening());
    port = reserve.Port();
  }
  SqlServerSettings s;
  s.odbcDriver = "FreeTDS";
  s.connectExtra = "Port=" + std::to_string(port) + ";TDS_Version=7.4";
  s.loginTimeoutMs = 2000;
  CSqlServerCtrl engine(s);
  engine.SetPeriodsForTesting(20, 10, 50);
  engine.SetPointList({Point(L"p", L"0", L"t", L"a", L"127.0.0.1", L"sa", L"x", L"plant")});
  const auto start = std::chrono::steady_clock::now();
  // A failed first connection makes Init() return false, yet the engine's check loop runs on, as
  // the second half of the test needs. Exit() is therefore still due.
  EXPECT_FALSE(engine.Init());
  // The 2 s login time-out plus room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  EXPECT_FALSE(engine.IsConnected());
  EXPECT_EQ(Values(engine).size(), 2u);  // the point and the status point
  // A server that takes the connection and never answers: each attempt of the check loop ends at
  // the login time-out, and the loop tries again.
  testpeer::TcpTestPeer silent("127.0.0.1", port);
  ASSERT_TRUE(silent.Listening());
  ASSERT_TRUE(silent.Accept(5000));
  // The clock starts once the connection is accepted, so the gap measures how long the engine
  // waits for a login answer. Below 1 s it would have given up without waiting; 6 s or more would
  // mean the time-out had no effect.
  const auto first = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.WaitForClose(8000));
  const auto gap = std::chrono::steady_clock::now() - first;
  EXPECT_GE(gap, std::chrono::milliseconds(1000));
  EXPECT_LT(gap, std::chrono::seconds(6));
  // A second connection on the same listener proves that the loop tried again after the time-out.
  EXPECT_TRUE(silent.Accept(5000));
  EXPECT_FALSE(engine.IsConnected());
  EXPECT_TRUE(engine.Exit());
}

// Each test gets its own new database, with one table laid out for each addressing mode. The admin
// session connects straight to the server, so it can change data independently of the engine's
// ODBC link.
class LiveSqlServerViaMariaDb : public ::testing::Test {
 protected:
  void SetUp() override {
    const testenv::ServerSettings& s = testenv::Servers();
    ASSERT_TRUE(m_admin.RealConnect(s.mysqlHost, s.adminUser, s.adminPassword, "", s.mysqlPort));
    // Removes what an interrupted run may have left; otherwise "create database" would fail.
    Run("drop database if exists qortest_sqlsrv_odbc");
    Run("create database qortest_sqlsrv_odbc default character set utf8");
    Run("use qortest_sqlsrv_odbc");
    Run("create table names (id int, name varchar(64), value varchar(255))");
    Run("insert into names values (1,'q','it''s'),(2,'中文','温度'),(3,'n',NULL)");
    Run("create table wide (id int, temp varchar(32))");
    Run("insert into wide values (1,'20'),(2,'21.5')");
    Run("create table batch (bk int, name varchar(64), val varchar(64))");
    // Two rows share the name "b". The later one, with bk 2, must win, so the point is expected to
    // read "new".
    Run("insert into batch values (1,'b','old'),(2,'b','new')");
    Run("create table crosst (dev varchar(32), ts int, a varchar(32))");
    // The device key contains a quote (d'1), so a statement built from the point's key works only
    // if the quote is escaped.
    Run("insert into crosst values ('d''1',1,'x1'),('d''1',2,'x2')");
  }
  void TearDown() override { m_admin.Execute("drop database if exists qortest_sqlsrv_odbc"); }
  // A failed ASSERT leaves only this helper: the test is marked as failed, but its caller goes on
  // with the next statement.
  void Run(const std::string& sql) { ASSERT_TRUE(m_admin.Execute(sql)) << sql << ": " << m_admin.GetLastError(); }
  CDatabaseSeesion m_admin;
};

TEST_F(LiveSqlServerViaMariaDb, ReadsNarrowAndWideAlike) {
  // The mixed text has a four-byte character. MariaDB's utf8 holds at most three bytes per
  // character, so both the session and the table use utf8mb4 in place of the database's default.
  Run("set names utf8mb4");
  Run("create table cells (id int, v text) default character set utf8mb4");
  Run("insert into cells values (1,NULL),(2,''),(3,'" + platform::text::WideToUtf8(LongMixedText()) +
      "'),(4,'\u4e2d\u6587'),(5,'" + std::string(5000, 'x') + "')");
  const testenv::ServerSettings& t = testenv::Servers();
  platform::odbc::Connection connection;
  ASSERT_TRUE(connection.Open("DRIVER={MariaDB Unicode};SERVER=" + t.mysqlHost + ";DATABASE=qortest_sqlsrv_odbc;UID=" +
                                  t.adminUser + ";PWD=" + platform::odbc::BraceValue(t.adminPassword) +
                                  ";PORT=" + std::to_string(t.mysqlPort) + ";",
                              5000))
      << connection.LastError();
  using platform::odbc::Row;
  ExpectNarrowAndWideAlike(connection, "select v from cells order by id",
                           {Row{std::nullopt}, Row{L""}, Row{LongMixedText()}, Row{L"\u4e2d\u6587"},
                            Row{std::wstring(5000, L'x')}});
}

TEST_F(LiveSqlServerViaMariaDb, FillsTheSameCachesAsTheMysqlSourceInEveryMode) {
  const testenv::ServerSettings& t = testenv::Servers();
  SqlServerSettings s;
  s.odbcDriver = "MariaDB Unicode";
  s.connectExtra = "PORT=" + std::to_string(t.mysqlPort);
  // The server behind the driver is MariaDB, so the engine must send statements in the MySQL
  // dialect.
  s.dialect = SqlDialect::MySql;
  s.loginTimeoutMs = 5000;
  CSqlServerCtrl engine(s);
  engine.SetPeriodsForTesting(20, 10, 50);
  engine.SetStatementPauseMsForTesting(0);
  platform::console::SetEnabled(false);
  // Switches console output back on however the test ends, including the early return of a failed
  // ASSERT.
  struct Console {
    ~Console() { platform::console::SetEnabled(true); }
  } console;
  CMysqlCtrl reference;
  reference.SetPeriodsForTesting(20, 10, 200);
  reference.SetStatementPauseMsForTesting(0);
  const std::wstring host = platform::text::Utf8ToWide(t.mysqlHost);
  const std::wstring user = platform::text::Utf8ToWide(t.adminUser);
  const std::wstring password = platform::text::Utf8ToWide(t.adminPassword);
  const std::wstring db = L"qortest_sqlsrv_odbc";
  // The points cover modes 0 to 3. In mode 3 the number after # counts columns from 0 and the row
  // with the highest ts is taken: for d'1 that row is ('d''1',2,'x2'), so #2 gives "x2" and #1
  // gives "2".
  std::vector<DataPointEntry> points = {
      Point(L"pq", L"0", L"names", L"q", host, user, password, db),
      Point(L"pc", L"0", L"names", L"中文", host, user, password, db),
      Point(L"pn", L"0", L"names", L"n", host, user, password, db),
      Point(L"pw", L"1", L"wide", L"temp", host, user, password, db),
      Point(L"pb", L"2", L"batch", L"b", host, user, password, db),
      Point(L"px", L"3", L"crosst", L"d'1#2", host, user, password, db, L"dev/1", L"ts"),
      Point(L"pt", L"3", L"crosst", L"d'1#1", host, user, password, db, L"dev/1", L"ts")};
  // The ODBC connection string takes its port from connectExtra; the MySQL source has no such
  // setting, so the points carry the port.
  for (DataPointEntry& p : points) p.param6 = std::to_wstring(t.mysqlPort);
  engine.SetPointList(points);
  reference.SetPointList(points);
  ASSERT_TRUE(engine.Init());
  ASSERT_TRUE(reference.Init());
  const std::map<std::wstring, std::wstring> want = {{L"pq", L"it's"}, {L"pc", L"温度"}, {L"pn", L""},
                                                     {L"pw", L"21.5"}, {L"pb", L"new"},  {L"px", L"x2"},
                                                     {L"pt", L"2"},    {L"time_update_mysql0", L""}};
  // The status point's time keeps changing, so it is blanked before the comparison. The maps are
  // then compared whole: a missing or surplus point fails just as a wrong value does.
  auto matches = [&](CDbPointAddressing& source) {
    CDbPointAddressing::ValueSet set;
    source.GetValueSet(set);
    std::map<std::wstring, std::wstring> got(set.begin(), set.end());
    got[L"time_update_mysql0"] = L"";
    return got == want;
  };
  auto dump = [](CDbPointAddressing& source) {
    CDbPointAddressing::ValueSet set;
    source.GetValueSet(set);
    std::string all;
    for (const auto& [name, value] : set) all += platform::text::WideToUtf8(name + L"=" + value + L" ");
    return all;
  };
  EXPECT_TRUE(WaitFor([&] { return matches(engine); })) << dump(engine);
  EXPECT_TRUE(WaitFor([&] { return matches(reference); })) << dump(reference);
  // The same caches behind the values.
  EXPECT_EQ(engine.NameMap(), reference.NameMap());
  EXPECT_EQ(engine.Groups()[0].columnCount, 3);
  EXPECT_TRUE(engine.Exit());
  EXPECT_TRUE(reference.Exit());
}

// A source that comes back is read again within one value period (the default) plus the connect
// time, whatever the check loop's period: a long one here, so only the value thread can do it.
TEST_F(LiveSqlServerViaMariaDb, ASourceThatComesBackIsReadWithinOneValuePeriod) {
  const testenv::ServerSettings& t = testenv::Servers();
  // The engine connects through this forwarder, so its link can be cut while the server and the
  // admin session stay up.
  auto database = std::make_unique<e2e::CTcpForwarder>(t.mysqlHost, t.mysqlPort);
  const int port = database->Port();
  SqlServerSettings s;
  s.odbcDriver = "MariaDB Unicode";
  s.connectExtra = "PORT=" + std::to_string(port);
  s.dialect = SqlDialect::MySql;
  s.loginTimeoutMs = 5000;
  CSqlServerCtrl engine(s);
  // The real value and point periods, with a check loop of 10 minutes. That is far beyond the
  // waits below, so a recovery within them cannot come from the check loop.
  engine.SetPeriodsForTesting(CSqlServerCtrl::kValuePeriodMs, CSqlServerCtrl::kPointPeriodMs, 600000);
  const std::wstring host = platform::text::Utf8ToWide(t.mysqlHost);
  engine.SetPointList({Point(L"pq", L"0", L"names", L"q", host, platform::text::Utf8ToWide(t.adminUser),
                             platform::text::Utf8ToWide(t.adminPassword), L"qortest_sqlsrv_odbc")});
  ASSERT_TRUE(engine.Init());
  // Like WaitFor, but with a limit chosen by the caller, since the real periods may need more than
  // 10 s. Only the sleeps are counted, so the true wait is a little longer.
  const auto valueIs = [&](const std::wstring& want, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
      if (Values(engine)[L"pq"] == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  ASSERT_TRUE(valueIs(L"it's", 20000));

  database->Cut();
  // The next cycle finds the connection dead.
  for (int waited = 0; waited < 20000 && engine.IsConnected(); waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(engine.IsConnected());
  // Changed while the engine is cut off: "back" can then only come from a new read, never from the
  // value kept from before.
  Run("update names set value='back' where name='q'");
  // The port must be the same, because the engine's connection string is fixed. The new forwarder
  // is built before the assignment destroys the old one, so it relies on Cut() having given up the
  // port.
  database = std::make_unique<e2e::CTcpForwarder>(t.mysqlHost, t.mysqlPort, port);
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(valueIs(L"back", 30000));
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back).count());
  std::printf("[ measured ] source back to value read: %ld ms\n", ms);
  // One value period and one point period, plus 6 s for connecting: the 5 s login time-out and 1 s
  // to spare.
  EXPECT_LT(ms, CSqlServerCtrl::kValuePeriodMs + CSqlServerCtrl::kPointPeriodMs + 6000);
  EXPECT_TRUE(engine.Exit());
}

}  // namespace
