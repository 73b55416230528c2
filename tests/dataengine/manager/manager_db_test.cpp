// The database sources of the data-link manager: grouping by pairs, engines filed also when their
// start failed, value sets, the write forwarder and the stop (SQLite files made by the sqlcipher
// tool; the MySQL engines against a host nobody serves).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "dataengine/core/engines/db_engines.h"
#include "tests/dataengine/manager/manager_fixture.h"
#include "tests/support/sqlcipher_cli.h"
#include "tests/support/test_env.h"

namespace mgrtest {
namespace {

// a and b are the pair the engines are grouped and found by, and row is the key of the value
// inside that source. The fields differ by type: SQLite takes the pair in param1 and param3 and
// the key in param6, the other types take them in param3, param8 and param1. So Db with "/f" and
// "t1" becomes file "/f", table "t1" for SQLite.
DataPointEntry Db(const std::wstring& name, const std::wstring& type, const std::wstring& a, const std::wstring& b,
                  const std::wstring& row = L"") {
  DataPointEntry p = Point(name, type);
  if (type == L"DB-SQLITE") {
    p.param1 = a;
    p.param3 = b;
    // Key and value column; they must match the table vals (k, v) which the SQLite test creates.
    p.param4 = L"k";
    p.param5 = L"v";
    p.param6 = row;
    p.param7 = L"1";
  } else {
    p.param3 = a;
    p.param8 = b;
    p.param7 = L"names";
    p.param1 = row;
    p.param6 = L"1";  // nobody listens on port 1
  }
  return p;
}

// Keeps the input order, so a comparison with the result checks the order inside a group as well
// as its members.
std::vector<std::wstring> Names(const std::vector<DataPointEntry>& points) {
  std::vector<std::wstring> names;
  for (const DataPointEntry& p : points) names.push_back(p.name);
  return names;
}

class ManagerDb : public ManagerTest {};

TEST_F(ManagerDb, GroupsByPairsWithoutTextCollisions) {
  CTestManager manager(nullptr, nullptr, true);
  // ("ab", "c") and ("a", "bc") make the same concatenated text but are two sources.
  const auto groups = manager.GroupMysqlPoints({Db(L"p1", L"DB-MySQL", L"ab", L"c"), Db(L"p2", L"DB-MySQL", L"a", L"bc"),
                                                Db(L"p3", L"DB-MySQL", L"", L"c"), Db(L"p4", L"DB-MySQL", L"ab", L"c")});
  // Four points give two groups: p1 and p4 share ("ab", "c"), p2 stands alone, and p3 is left out
  // because half of its pair is empty. Groups come in the order of their first point.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(Names(groups[0]), (std::vector<std::wstring>{L"p1", L"p4"}));
  EXPECT_EQ(Names(groups[1]), std::vector<std::wstring>{L"p2"});
  // The same file with two tables makes two sources; s3 names no table and joins neither.
  const auto sqlite = manager.GroupSqlitePoints({Db(L"s1", L"DB-SQLITE", L"/f", L"t1"), Db(L"s2", L"DB-SQLITE", L"/f", L"t2"),
                                                 Db(L"s3", L"DB-SQLITE", L"/f", L"")});
  EXPECT_EQ(sqlite.size(), 2u);
  EXPECT_EQ(manager.GroupSqlServerPoints({Db(L"q1", L"DB-SQLSERVER", L"ab", L"c"), Db(L"q2", L"DB-SQLSERVER", L"a", L"bc")})
                .size(),
            2u);
  // An empty point list files no engine, and the start reports that as false.
  EXPECT_FALSE(manager.InitMysqlEngines({}));
  EXPECT_FALSE(manager.InitSqlServerEngines({}));
  EXPECT_FALSE(manager.InitSqliteEngines({}));
}

TEST_F(ManagerDb, TestPeriodKeysReachTheEnginesAndMissingKeysKeepTheDefaults) {
  const std::vector<DataPointEntry> points = {Db(L"my", L"DB-MySQL", L"127.0.0.1", L"src", L"a"),
                                              Db(L"srv", L"DB-SQLSERVER", L"127.0.0.1", L"src", L"a"),
                                              Db(L"lite", L"DB-SQLITE", L"/nonexistent/x.s3db", L"vals", L"a")};
  // The managers below get only a raw pointer to this table, so it is declared outside the loop
  // and outlives each of them.
  auto table = PointTable(points);
  // Nobody serves these: the MySQL connect gives up without its 3-second pauses.
  CDatabaseSeesion::SetRetryPauseMsForTesting(1);
  // The retry pause is shared by all sessions of the process. A destructor puts the 3000 ms back
  // even when an ASSERT leaves the test early.
  struct Restore {
    ~Restore() { CDatabaseSeesion::SetRetryPauseMsForTesting(3000); }
  } restore;
  struct Case {
    const char* periods;
    int value, point, mysqlReconnect, sqlServerCheck, sqliteSecond;
  };
  // The three cases are no keys, a distinct value for every key, and values out of range. In the
  // last, 0 and -5 are not taken over, so the value period stays 6000 and the point period 2000.
  // The distinct numbers would show two keys being mixed up.
  for (const Case& c : {Case{"", 6000, 2000, 60000, 6000, 1000},
                        Case{"dbvaluems=40\ndbpointms=30\nmysqlreconnectms=50\nsqlservercheckms=60\nsqlitesecondms=20\n",
                             40, 30, 50, 60, 20},
                        Case{"dbvaluems=0\ndbpointms=-5\n", 6000, 2000, 60000, 6000, 1000}}) {
    SCOPED_TRACE(c.periods);
    // The stream is a temporary: it truncates the file of the previous round and is closed at the
    // end of the statement, so the manager made next finds the complete new text.
    std::ofstream(m_folder + "/qorcore.ini")
        << "[testperiods]\n" << c.periods << "[sqlserver]\nconnectextra=Port=1\nlogintimeoutms=1000\n";
    CTestManager manager(table.get(), nullptr, true);
    // True means that the engines were filed, not that they connected. Nobody answers here, yet
    // the lookups below must find a driver to dereference.
    ASSERT_TRUE(manager.InitMysqlEngines({points[0]}));
    ASSERT_TRUE(manager.InitSqlServerEngines({points[1]}));
    ASSERT_TRUE(manager.InitSqliteEngines({points[2]}));
    const CMysqlCtrl& my = *manager.FindMysqlEngine(L"127.0.0.1", L"src")->driver;
    const CSqlServerCtrl& srv = *manager.FindSqlServerEngine(L"127.0.0.1", L"src")->driver;
    const CSqliteCtrl& lite = *manager.FindSqliteEngine(L"/nonexistent/x.s3db", L"vals")->driver;
    EXPECT_EQ(std::vector<int>({my.ValuePeriodMs(), my.PointPeriodMs(), my.ReconnectPeriodMs()}),
              std::vector<int>({c.value, c.point, c.mysqlReconnect}));
    EXPECT_EQ(std::vector<int>({srv.ValuePeriodMs(), srv.PointPeriodMs(), srv.CheckPeriodMs()}),
              std::vector<int>({c.value, c.point, c.sqlServerCheck}));
    // dbpointms is shared by all three kinds of engine, while sqlitesecondms belongs to SQLite
    // alone.
    EXPECT_EQ(std::vector<int>({lite.SecondMs(), lite.PointMs()}), std::vector<int>({c.sqliteSecond, c.point}));
    EXPECT_TRUE(manager.Exit());
  }
}

TEST_F(ManagerDb, SqliteEnginesServeValuesAndTakeWrites) {
  const std::string path = (testenv::ScratchDir("manager_db") / "src.s3db").string();
  // The source has to exist before the engines start, so a failing tool ends the test here instead
  // of showing up later as a missing value.
  ASSERT_EQ(testcli::RunSqlcipher(path, "", "create table vals (k text, v text); insert into vals values ('a','4');")
                .exitCode,
            0);
  // Widens byte by byte, which is right only for an ASCII path.
  const std::wstring wpath(path.begin(), path.end());
  // Two different files make two engines: the first can be read, the second has no file to open.
  const std::vector<DataPointEntry> points = {Db(L"sq_a", L"DB-SQLITE", wpath, L"vals", L"a"),
                                              Db(L"sq_gone", L"DB-SQLITE", L"/nonexistent/x.s3db", L"vals", L"a")};
  auto table = PointTable(points);
  // Short periods let the first value arrive well within the wait below.
  std::ofstream(m_folder + "/qorcore.ini") << "[testperiods]\nsqlitesecondms=10\ndbpointms=10\n";
  CTestManager manager(table.get(), nullptr, true);
  ASSERT_TRUE(manager.InitSqliteEngines(points));
  ASSERT_NE(manager.FindSqliteEngine(L"/nonexistent/x.s3db", L"vals"), nullptr) << "filed although it failed";
  CSqliteEngine* engine = manager.FindSqliteEngine(wpath, L"vals");
  ASSERT_NE(engine, nullptr);
  // The value arrives from the engine's own thread, so it is polled for up to 300 times 20 ms,
  // about 6 seconds, leaving as soon as sq_a shows 4. Running out of tries is no failure yet.
  for (int i = 0; i < 300; ++i) {
    CZAFTDataLinkManager::ValueSet values;
    manager.GetSqliteValueSets(values);
    if (std::find(values.begin(), values.end(), std::make_pair(std::wstring(L"sq_a"), std::wstring(L"4"))) !=
        values.end()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A fresh read after the loop makes the decision, so a timeout fails here.
  CZAFTDataLinkManager::ValueSet values;
  manager.GetSqliteValueSets(values);
  EXPECT_NE(std::find(values.begin(), values.end(), std::make_pair(std::wstring(L"sq_a"), std::wstring(L"4"))),
            values.end());
  // Engine numbers follow the groups' order: both engines report, the one that failed too.
  const auto hasStatus = [&](const std::wstring& name) {
    return std::any_of(values.begin(), values.end(), [&](const auto& v) { return v.first == name; });
  };
  EXPECT_TRUE(hasStatus(L"time_update_sqlite0"));
  EXPECT_TRUE(hasStatus(L"time_update_sqlite1"));
  // The write is routed by the point's name: sq_a belongs to a filed engine, while no engine has a
  // point called nobody, which gives false.
  EXPECT_TRUE(manager.SetSqliteValue(Row("sq_a", L"5")));
  EXPECT_FALSE(manager.SetSqliteValue(Row("nobody", L"5")));
  EXPECT_TRUE(manager.Exit());
  // Read from the file only after Exit, when the engine is done with it. A single line with 5
  // shows that the row holding 4 was updated and no second one was added.
  EXPECT_EQ(testcli::RunSqlcipher(path, "", "select v from vals;").output, "5\n");
}

}  // namespace
}  // namespace mgrtest
