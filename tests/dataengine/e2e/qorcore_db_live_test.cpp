// qorcore with database points against the live MariaDB server and a keyed SQLite file: DB-MySQL
// and DB-SQLSERVER points (the latter through MariaDB's ODBC driver, "mysql" dialect) read a source
// database of their own, DB-SQLITE points a file made with the sqlcipher tool; their values reach
// realtimedata_input, and realtimedata_output rows reach the MySQL source table and the file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/core_installation.h"
#include "tests/support/e2e_support.h"
#include "tests/support/sqlcipher_cli.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

// Fills a source database and an encrypted SQLite file, runs qorcore as a child process on points
// that refer to them, and checks values in both directions. The fixture rebuilds both sources
// before each test; the test then writes its own project file and starts the program. Values are
// awaited in the input table first, and only after the set-value delay are rows put into the
// output table of qorcore's own database. The second test puts a forwarder between the program and
// its source, so that the link can be frozen while the test's own session still works.
const char* const kDatabase = testenv::DatabaseName("qore2e_db");  // one per test
// Both databases have a realtimedata_output table. A row in kDatabase's table is a request to
// qorcore; a row in this one's is what qorcore wrote to its source.
const char* const kSource = testenv::DatabaseName("qore2e_dbsrc");
constexpr char kProjectKey[] = "e2e.db-key.4";
constexpr char kFileKey[] = "lite.key-7";
constexpr int kValueMs = 30000;
constexpr int kStopMs = 30000;
// Writes wait for the set-value delay (delaywhenstart=2).
constexpr int kSetValueDelayMs = 2500;

using e2e::WaitUntil;

class LiveQorcoreDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, but TearDown still runs.
    ASSERT_TRUE(e2e::DownloadPortIsFree()) << e2e::DownloadPortTakenMessage();
    ASSERT_TRUE(m_db.Connected());
    // The order matters: the drop clears what an interrupted run left, and each table needs the
    // database before it. In names a value is found by its row's name, while in wide each value
    // has a column of its own. The two rows of wide differ, so a test can tell which one was read.
    for (const std::string& sql :
         {std::string("DROP DATABASE IF EXISTS ") + kSource,
          std::string("CREATE DATABASE ") + kSource + " DEFAULT CHARACTER SET utf8",
          std::string("CREATE TABLE ") + kSource + ".names (id INT, name VARCHAR(64), value VARCHAR(255))",
          std::string("INSERT INTO ") + kSource + ".names VALUES (1, 'm_in', '12.5'), (2, 'm_out', '0')",
          std::string("CREATE TABLE ") + kSource + ".wide (id INT, temp VARCHAR(32), hum VARCHAR(32))",
          std::string("INSERT INTO ") + kSource + ".wide VALUES (1, '20', '40'), (2, '21.5', '45')",
          std::string("CREATE TABLE ") + kSource +
              ".realtimedata_output (pointname VARCHAR(64), pointvalue VARCHAR(2000)) ENGINE=MEMORY",
          std::string("CREATE TABLE ") + kSource +
              ".operation_record (id INT AUTO_INCREMENT PRIMARY KEY, user VARCHAR(32), OptRemark VARCHAR(1000))"}) {
      ASSERT_TRUE(m_db.Execute(sql)) << sql;
    }
    m_liteFile = (m_install.Folder() / "plant.db").string();
    // An existing file would already hold the table vals and make CREATE TABLE fail; removing a
    // file that does not exist is no error.
    fs::remove(m_liteFile);
    // Row b starts as x, so a later 8.5 can only come from a write.
    ASSERT_EQ(testcli::RunSqlcipher(m_liteFile, kFileKey,
                                    "CREATE TABLE vals (k TEXT, v TEXT); "
                                    "INSERT INTO vals VALUES ('a', '7.25'), ('b', 'x');")
                  .exitCode,
              0);
    // The ODBC engine is sent to the same MariaDB server as the MySQL points; its port comes from
    // the test settings and reaches the driver through connectextra.
    const testenv::ServerSettings& s = testenv::Servers();
    // The engines read every 200 ms and copy every 100 ms (6 s and 2 s in production).
    m_install.WriteIni("commandwindowms=0\ndbvaluems=200\ndbpointms=100\nmysqlreconnectms=1000\nsqlservercheckms=1000\n"
                       "sqlitesecondms=100\n",
                       "[sqlserver]\nodbcdriver=MariaDB Unicode\nconnectextra=PORT=" +
                                                  std::to_string(s.mysqlPort) +
                                                  "\ndialect=mysql\nlogintimeoutms=5000\n");
  }

  void TearDown() override {
    if (HasFailure()) m_install.PrintOutput();
    m_db.Execute(std::string("DROP DATABASE IF EXISTS ") + kSource);
  }

  std::optional<std::string> InputValue(const std::string& point) { return m_install.InputValue(point); }
  // Each call runs the sqlcipher tool on the file anew, so it sees what qorcore has stored there,
  // not a value held in this process. The exit code is not looked at; callers compare the text.
  std::string LiteValue(const std::string& key) {
    const testcli::CliResult r =
        testcli::RunSqlcipher(m_liteFile, kFileKey, "SELECT v FROM vals WHERE k = " + testcli::Quote(key) + ";");
    // The tool ends its output with a line break, so "8.5\n" has to become "8.5" before it is
    // compared.
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // Must stay ahead of m_db and m_core: members are initialised in order of declaration, and both
  // references are taken from this object.
  e2e::CCoreInstallation m_install{QORCORE_BINARY, "e2e_db", kDatabase, kProjectKey};
  e2e::CAdminSession& m_db = m_install.Db();
  e2e::CChildProcess& m_core = m_install.Core();
  std::string m_liteFile;
};

TEST_F(LiveQorcoreDatabaseTest, ValuesOfAllThreeSourcesReachTheInputTableAndWritesReachTheSources) {
  const testenv::ServerSettings& s = testenv::Servers();
  const std::string port = std::to_string(s.mysqlPort);
  // Takes the map by value, adds the connection entries 3 to 6 and 8, and returns it. The caller
  // supplies 1, 7 and 9, which differ from point to point.
  auto server = [&](std::map<int, std::string> params) {
    params[3] = s.mysqlHost;
    params[4] = s.adminUser;
    params[5] = s.adminPassword;
    params[6] = port;
    params[8] = kSource;
    return params;
  };
  // Entries 3 to 5 name the table, its key column and its value column, and 6 picks the row:
  // lite("a") leads to 7.25.
  auto lite = [&](const std::string& row) {
    return std::map<int, std::string>{{1, m_liteFile}, {2, kFileKey}, {3, "vals"}, {4, "k"},
                                      {5, "v"},        {6, row},      {7, "1"}};
  };
  e2e::BuildProjectFile(m_install.ProjectFile(), kProjectKey, kDatabase,
                        {{"e2e_my_in", "DB-MySQL", server({{1, "m_in"}, {7, "names"}, {9, "0"}}), 1},
                         {"e2e_my_out", "DB-MySQL", server({{1, "m_out"}, {7, "names"}, {9, "0"}}), 1},
                         {"e2e_srv_temp", "DB-SQLSERVER", server({{1, "temp"}, {7, "wide"}, {9, "1"}})},
                         {"e2e_srv_row", "DB-SQLSERVER", server({{1, "m_in"}, {7, "names"}, {9, "0"}})},
                         {"e2e_lite_a", "DB-SQLITE", lite("a"), 1},
                         {"e2e_lite_b", "DB-SQLITE", lite("b"), 1}});

  ASSERT_TRUE(m_install.Start());
  // Taken once the start has succeeded; the set-value delay is counted from here, so time spent
  // waiting for values counts towards it.
  const auto startedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(m_core.CountInOutput("INFO : Init MySQL-Data Engine..."), 1);
  EXPECT_EQ(m_core.CountInOutput("INFO : Init SqlServer-Data Engine..."), 1);
  EXPECT_EQ(m_core.CountInOutput("INFO : Init Sqlite-Data Engine..."), 1);
  for (const char* kind : {"Mysql", "SqlServer", "Sqlite"}) {
    EXPECT_EQ(m_core.CountInOutput(std::string("ERROR: Init ") + kind + " Engine("), 0) << kind;
  }

  // An empty optional equals no text, so the wait goes on while the point has no value yet.
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_my_in") == "12.5"; }, kValueMs))
      << InputValue("e2e_my_in").value_or("(none)");
  // The expected 21.5 is temp of the row with id 2; a read of the first row would give 20.
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_srv_temp") == "21.5"; }, kValueMs))
      << InputValue("e2e_srv_temp").value_or("(none)");
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_srv_row") == "12.5"; }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_lite_a") == "7.25"; }, kValueMs))
      << InputValue("e2e_lite_a").value_or("(none)");
  EXPECT_TRUE(WaitUntil([&] { return InputValue("time_update_mysql0").has_value(); }, kValueMs));

  // Returns at once if the waits above already took longer than the delay.
  std::this_thread::sleep_until(startedAt + std::chrono::milliseconds(kSetValueDelayMs));
  ASSERT_TRUE(m_db.Execute(std::string("INSERT INTO ") + kDatabase +
                           ".realtimedata_output (pointname, pointvalue) VALUES ('e2e_my_out', '33'), "
                           "('e2e_lite_b', '8.5')"));
  // The request named e2e_my_out, but the source's row carries m_out, the name in the point's
  // entry 1.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return m_db.QueryValue(std::string("SELECT pointvalue FROM ") + kSource +
                               ".realtimedata_output WHERE pointname = 'm_out'") == "33";
      },
      kValueMs));
  // Read once, without a wait, after the value row was seen. The 0 is the value SetUp gave m_out,
  // the 33 the one just requested.
  EXPECT_TRUE(m_db.QueryValue(std::string("SELECT OptRemark FROM ") + kSource + ".operation_record")
                  .value_or("")
                  .find("change e2e_my_out value (0->33)") != std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return LiteValue("b") == "8.5"; }, kValueMs)) << LiteValue("b");

  EXPECT_EQ(m_install.Stop(kStopMs), 0);
}

// A MySQL source whose host freezes (a forwarder that stops moving bytes, as with a stopped
// server): the main cycle goes on (a virtual point's request reaches the input table), a request
// to the source's point fails at once, and SIGTERM ends qorcore within 10 s.
TEST_F(LiveQorcoreDatabaseTest, AFrozenSourceHostStopsNeitherTheCycleNorTheStop) {
  const testenv::ServerSettings& s = testenv::Servers();
  // Only the point's connection goes through the forwarder, by way of entry 6. The session m_db
  // does not, so it can insert and check while the source is frozen.
  e2e::CTcpForwarder source(s.mysqlHost, s.mysqlPort);
  std::map<int, std::string> params{{1, "m_out"}, {3, s.mysqlHost},    {4, s.adminUser}, {5, s.adminPassword},
                                    {6, std::to_string(source.Port())}, {7, "names"},    {8, kSource}, {9, "0"}};
  e2e::BuildProjectFile(m_install.ProjectFile(), kProjectKey, kDatabase,
                        {{"e2e_my_out", "DB-MySQL", params, 1}, {"e2e_vp", "vpoint", {{1, "7"}, {2, "VT_I4"}}, 1}});
  ASSERT_TRUE(m_install.Start());
  const auto startedAt = std::chrono::steady_clock::now();
  // Seeing the 0 proves that the point was connected and read before the freeze; otherwise the
  // test would only meet a source that never answered.
  ASSERT_TRUE(WaitUntil([&] { return InputValue("e2e_my_out") == "0"; }, kValueMs));
  std::this_thread::sleep_until(startedAt + std::chrono::milliseconds(kSetValueDelayMs));

  source.SetBlackHole(true);
  const auto frozenAt = std::chrono::steady_clock::now();
  // Both requests go in with one statement, the frozen point's first, so a write that blocked on
  // it would also hold up the virtual point's.
  ASSERT_TRUE(m_db.Execute(std::string("INSERT INTO ") + kDatabase +
                           ".realtimedata_output (pointname, pointvalue) VALUES ('e2e_my_out', '44'), ('e2e_vp', '5')"));
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_vp") == "5"; }, 10000)) << "the main cycle stood still";
  const auto cycleMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - frozenAt).count();
  std::printf("[ measured ] virtual point through the cycle with the source frozen: %lld ms\n",
              static_cast<long long>(cycleMs));
  // Let the read cycle be caught in a statement on the frozen host.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto stopAt = std::chrono::steady_clock::now();
  // A tighter limit than kStopMs: 10 s here against 30 s in the other test.
  EXPECT_EQ(m_install.Stop(10000), 0);
  const auto stopMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAt).count();
  std::printf("[ measured ] SIGTERM to exit with the source frozen: %lld ms\n", static_cast<long long>(stopMs));
  // SetUp created this table empty, so no row, read as an empty text, shows that 44 never arrived.
  EXPECT_EQ(m_db.QueryValue(std::string("SELECT pointvalue FROM ") + kSource +
                            ".realtimedata_output WHERE pointname = 'm_out'")
                .value_or(""),
            "")
      << "the write to the frozen source did not get through";
}

}  // namespace
