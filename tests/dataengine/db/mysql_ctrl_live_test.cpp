// The MySQL point source against the test server: a database of its own with name/value, wide,
// batch and cross tables, read and written by the engine with shortened periods.
#include "dataengine/sources/db/mysql_ctrl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "common/db/query_result.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/support/e2e_support.h"
#include "tests/support/hostile_peer.h"
#include "tests/support/test_env.h"

namespace {

constexpr char kDb[] = "qortest_mysqlsrc";

class LiveMysqlSource : public ::testing::Test {
 protected:
  void SetUp() override {
    const testenv::ServerSettings& s = testenv::Servers();
    CDatabaseSeesion::SetRetryPauseMsForTesting(10);
    ASSERT_TRUE(m_admin.RealConnect(s.mysqlHost, s.adminUser, s.adminPassword, "", s.mysqlPort)) << m_admin.GetLastError();
    Admin(std::string("drop database if exists ") + kDb);
    Admin(std::string("create database ") + kDb + " default character set utf8");
    Admin(std::string("use ") + kDb);
    Admin("create table names (id int, name varchar(64), value varchar(255))");
    Admin("insert into names values (1,'quote','it''s'),(2,'slash','a\\\\b'),(3,'中文','温度'),(4,'nul',NULL)");
    Admin("create table wide (id int, temp varchar(32), `湿度` varchar(32))");
    Admin("insert into wide values (1,'20','40'),(2,'21.5','45')");
    Admin("create table batch (bk int, name varchar(64), val varchar(64))");
    Admin("insert into batch values (1,'b','old'),(2,'b','new')");
    Admin("create table crosst (dev varchar(32), ts int, a varchar(32), b varchar(32))");
    Admin("insert into crosst values ('d''1',1,'x1',NULL),('d''1',2,'x2','y2')");
    Admin("create table realtimedata_output (pointname varchar(64), pointvalue varchar(2000)) engine=memory");
    Admin("create table operation_record (id int auto_increment primary key, user varchar(32), OptRemark "
          "varchar(1000))");
    Admin("create table x (id int)");
  }
  void TearDown() override {
    if (m_admin.IsConnected()) m_admin.Execute(std::string("drop database if exists ") + kDb);
    CDatabaseSeesion::SetRetryPauseMsForTesting(3000);
    platform::console::SetEnabled(true);
  }
  void Admin(const std::string& sql) { ASSERT_TRUE(m_admin.Execute(sql)) << sql << ": " << m_admin.GetLastError(); }
  std::string AdminValue(const std::string& sql) {
    CQueryResult r;
    if (!m_admin.Query(sql, r) || !r.Next()) return "";
    return r.Text(0);
  }

  DataPointEntry Point(const std::wstring& name, const std::wstring& mode, const std::wstring& table,
                       const std::wstring& p1, const std::wstring& p2 = L"", const std::wstring& p10 = L"",
                       int port = 0) {
    const testenv::ServerSettings& s = testenv::Servers();
    DataPointEntry p;
    p.name = name;
    p.param9 = mode;
    p.param7 = table;
    p.param1 = p1;
    p.param2 = p2;
    p.param10 = p10;
    p.param3 = platform::text::Utf8ToWide(s.mysqlHost);
    p.param4 = platform::text::Utf8ToWide(s.adminUser);
    p.param5 = platform::text::Utf8ToWide(s.adminPassword);
    p.param6 = std::to_wstring(port ? port : s.mysqlPort);
    p.param8 = platform::text::Utf8ToWide(kDb);
    return p;
  }

  static bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 20) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }
  static std::map<std::wstring, std::wstring> Values(CMysqlCtrl& engine) {
    CDbPointAddressing::ValueSet set;
    engine.GetValueSet(set);
    return {set.begin(), set.end()};
  }

  CDatabaseSeesion m_admin;
};

TEST_F(LiveMysqlSource, ReadsEveryModeAndWritesModeZeroBack) {
  platform::console::SetEnabled(false);
  CMysqlCtrl engine;
  engine.SetPeriodsForTesting(50, 20, 200);
  engine.SetStatementPauseMsForTesting(0);
  engine.SetIndex(2);
  DataPointEntry quote = Point(L"p_quote", L"0", L"names", L"quote");
  quote.description = L"引号点";
  engine.SetPointList({quote, Point(L"p_slash", L"0", L"names", L"slash"), Point(L"p_cn", L"0", L"names", L"中文"),
                       Point(L"p_nul", L"0", L"names", L"nul"), Point(L"p_temp", L"1", L"wide", L"temp"),
                       Point(L"p_hum", L"1", L"wide", L"湿度"), Point(L"p_batch", L"2", L"batch", L"b"),
                       Point(L"p_a", L"3", L"crosst", L"d'1#2", L"dev/1", L"ts"),
                       Point(L"p_b", L"3", L"crosst", L"d'1#3", L"dev/1", L"ts"),
                       Point(L"p_evil", L"0", L"t; drop table x", L"q")});
  ASSERT_TRUE(engine.Init());
  const std::map<std::wstring, std::wstring> want = {
      {L"p_quote", L"it's"}, {L"p_slash", L"a\\b"}, {L"p_cn", L"温度"}, {L"p_temp", L"21.5"},
      {L"p_hum", L"45"},     {L"p_batch", L"new"},  {L"p_a", L"x2"},   {L"p_b", L"y2"}};
  EXPECT_TRUE(WaitFor([&] {
    auto v = Values(engine);
    for (const auto& [name, value] : want) {
      if (v[name] != value) return false;
    }
    return true;
  }));
  auto values = Values(engine);
  EXPECT_EQ(values[L"p_nul"], L"");
  EXPECT_EQ(values.count(L"time_update_mysql2"), 1u);
  EXPECT_EQ(AdminValue(std::string("select count(*) from information_schema.tables where table_schema='") + kDb +
                       "' and table_name='x'"),
            "1");

  // A mode-0 write lands in the source's output table with its record.
  EXPECT_TRUE(engine.SetValue(L"p_quote", L"new 'v' \\ 值"));
  EXPECT_EQ(AdminValue("select pointvalue from realtimedata_output where pointname='quote'"), "new 'v' \\ 值");
  const std::string remark = AdminValue("select OptRemark from operation_record order by id desc limit 1");
  EXPECT_EQ(remark, "remote pc(" + engine.GetLocalAddress() + ") change 引号点 value (it's->new 'v' \\ 值)");
  // A second write replaces the request.
  EXPECT_TRUE(engine.SetValue(L"p_quote", L"2"));
  EXPECT_EQ(AdminValue("select count(*) from realtimedata_output"), "1");
  // Other modes and unknown names are refused.
  EXPECT_FALSE(engine.SetValue(L"p_temp", L"99"));
  EXPECT_FALSE(engine.SetValue(L"nobody", L"1"));

  // A trigger that refuses the insert makes the write fail.
  Admin("create trigger refuse before insert on realtimedata_output for each row "
        "signal sqlstate '45000' set message_text='refused'");
  EXPECT_FALSE(engine.SetValue(L"p_slash", L"3"));
  EXPECT_TRUE(engine.Exit());
}

// A write that arrives while a read cycle holds the connection waits for the cycle instead of
// being refused (it was lost: the output table's request is dispatched once). Here a cycle holds the
// connection about 80 % of the time.
TEST_F(LiveMysqlSource, AWriteDuringAReadCycleWaitsForItAndLands) {
  platform::console::SetEnabled(false);
  CMysqlCtrl engine;
  engine.SetPeriodsForTesting(30, 1000, 200);
  engine.SetStatementPauseMsForTesting(120);
  engine.SetPointList({Point(L"p_quote", L"0", L"names", L"quote"), Point(L"p_temp", L"1", L"wide", L"temp")});
  ASSERT_TRUE(engine.Init());
  ASSERT_TRUE(WaitFor([&] { return Values(engine)[L"p_temp"] == L"21.5"; }));
  for (int i = 0; i < 8; ++i) {
    const std::wstring value = L"w" + std::to_wstring(i);
    EXPECT_TRUE(engine.SetValue(L"p_quote", value)) << i;
    EXPECT_EQ(AdminValue("select pointvalue from realtimedata_output where pointname='quote'"),
              platform::text::WideToUtf8(value));
    std::this_thread::sleep_for(std::chrono::milliseconds(37));
  }
  EXPECT_TRUE(engine.Exit());
}

TEST_F(LiveMysqlSource, DownAtStartGivesFalseThenReconnectsDiscoversAndReads) {
  platform::console::SetEnabled(false);
  const testenv::ServerSettings& s = testenv::Servers();
  // A port that held a forwarder and is closed now: the database is down at start.
  int port = 0;
  {
    e2e::CTcpForwarder reserve(s.mysqlHost, s.mysqlPort);
    port = reserve.Port();
  }
  CMysqlCtrl engine;
  engine.SetPeriodsForTesting(50, 20, 100);
  engine.SetStatementPauseMsForTesting(0);
  engine.SetPointList({Point(L"p_quote", L"0", L"names", L"quote", L"", L"", port),
                       Point(L"p_batch", L"2", L"batch", L"b", L"", L"", port),
                       Point(L"p_a", L"3", L"crosst", L"d'1#2", L"dev/1", L"ts", port)});
  EXPECT_FALSE(engine.Init());
  EXPECT_FALSE(engine.Connected());
  auto values = Values(engine);
  EXPECT_EQ(values.size(), 4u) << "the points and the status point";
  EXPECT_EQ(values[L"p_quote"], L"");

  e2e::CTcpForwarder database(s.mysqlHost, s.mysqlPort, port);
  // The reconnect thread connects, discovery finds the batch and lookup columns, the values follow.
  EXPECT_TRUE(WaitFor([&] {
    auto v = Values(engine);
    return v[L"p_quote"] == L"it's" && v[L"p_batch"] == L"new" && v[L"p_a"] == L"x2";
  }));
  EXPECT_TRUE(engine.Connected());
  EXPECT_TRUE(engine.ColumnsKnown());
  EXPECT_TRUE(engine.Exit());
}

TEST_F(LiveMysqlSource, SixFailedCyclesReconnectAndStaleValuesLeaveOnlyTheStatusPoint) {
  platform::console::SetEnabled(false);
  const testenv::ServerSettings& s = testenv::Servers();
  platform::time::FakeClock clock(platform::time::LocalNow());
  platform::time::SetClock(&clock);
  struct Restore {
    ~Restore() { platform::time::SetClock(nullptr); }
  } restore;
  auto database = std::make_unique<e2e::CTcpForwarder>(s.mysqlHost, s.mysqlPort);
  const int port = database->Port();
  CMysqlCtrl engine;
  engine.SetPeriodsForTesting(20, 20, 2000);
  engine.SetStatementPauseMsForTesting(0);
  engine.SetPointList({Point(L"p_quote", L"0", L"names", L"quote", L"", L"", port),
                       Point(L"p_slash", L"0", L"names", L"slash", L"", L"", port)});
  ASSERT_TRUE(engine.Init());
  ASSERT_TRUE(WaitFor([&] { return Values(engine)[L"p_quote"] == L"it's"; }));

  // The server goes away while the engine is connected: its read cycles fail and count.
  database->Cut();
  ASSERT_TRUE(WaitFor([&] { return engine.GetNetworkErrorCount() >= 6; }));
  EXPECT_TRUE(engine.Connected()) << "no reconnect turn yet";
  database = std::make_unique<e2e::CTcpForwarder>(s.mysqlHost, s.mysqlPort, port);
  // The next reconnect turn finds more than five failures, reconnects the connected engine and
  // clears the count.
  EXPECT_TRUE(WaitFor([&] { return engine.GetNetworkErrorCount() == 0 && engine.Connected(); }));
  Admin("update names set value='fresh' where name='quote'");
  EXPECT_TRUE(WaitFor([&] { return Values(engine)[L"p_quote"] == L"fresh"; }));

  // No successful read for 31 minutes: only the status point with the last read time.
  database->Cut();
  ASSERT_TRUE(WaitFor([&] { return engine.GetNetworkErrorCount() >= 1; }));
  const std::wstring lastRead = Values(engine)[L"time_update_mysql0"];
  clock.AdvanceMs(31 * 60 * 1000);
  CDbPointAddressing::ValueSet set;
  engine.GetValueSet(set);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0], std::make_pair(std::wstring(L"time_update_mysql0"), lastRead));
  // The next successful read brings the values back.
  Admin("update names set value='back' where name='quote'");
  database = std::make_unique<e2e::CTcpForwarder>(s.mysqlHost, s.mysqlPort, port);
  EXPECT_TRUE(WaitFor([&] { return Values(engine)[L"p_quote"] == L"back"; }));
  EXPECT_EQ(Values(engine)[L"p_slash"], L"a\\b");
  EXPECT_TRUE(engine.Exit());
}

// A source host that freezes (accepts, never answers): writes on the main loop come back within the
// write deadline and at once after it, a start gives up within the connect time-out, and Exit ends
// within seconds whatever the threads were waiting for.
TEST_F(LiveMysqlSource, AFrozenHostNeitherHoldsWritesNorTheStop) {
  platform::console::SetEnabled(false);
  const testenv::ServerSettings& s = testenv::Servers();
  using Clock = std::chrono::steady_clock;
  const auto msSince = [](Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  e2e::CTcpForwarder database(s.mysqlHost, s.mysqlPort);
  const int port = database.Port();
  const auto points = [&] {
    return std::vector<DataPointEntry>{Point(L"p_quote", L"0", L"names", L"quote", L"", L"", port),
                                       Point(L"p_a", L"3", L"crosst", L"d'1#2", L"dev/1", L"ts", port)};
  };
  {
    CMysqlCtrl engine;
    engine.SetPeriodsForTesting(50, 20, 200);
    engine.SetStatementPauseMsForTesting(0);
    engine.SetWriteDeadlineMsForTesting(500);
    engine.SetPointList(points());
    ASSERT_TRUE(engine.Init());
    ASSERT_TRUE(WaitFor([&] { return Values(engine)[L"p_a"] == L"x2"; }));
    ASSERT_TRUE(engine.SetValue(L"p_quote", L"before"));

    database.SetBlackHole(true);
    // However the write meets the frozen host (mid-cycle lock, its own statement, a failed cycle),
    // none holds the caller past the deadline, and once the failure is known none waits at all.
    long longest = 0;
    for (int i = 0; i < 6; ++i) {
      const auto start = Clock::now();
      EXPECT_FALSE(engine.SetValue(L"p_quote", L"frozen" + std::to_wstring(i)));
      longest = std::max<long>(longest, msSince(start));
    }
    EXPECT_LT(longest, 1500) << "a write waited on the frozen host";
    const auto late = Clock::now();
    EXPECT_FALSE(engine.SetValue(L"p_quote", L"late"));
    EXPECT_LT(msSince(late), 100);

    const auto stop = Clock::now();
    EXPECT_TRUE(engine.Exit());
    const long stopMs = msSince(stop);
    std::printf("[ measured ] stop of a source whose host froze: %ld ms\n", stopMs);
    EXPECT_LT(stopMs, 6000);
  }
  {
    // Frozen at start: Init gives up within one connect time-out (with the sessions' default pause
    // after a failed attempt), and the stop does not wait for the reconnect thread's attempt
    // beyond it.
    CDatabaseSeesion::SetRetryPauseMsForTesting(3000);
    CMysqlCtrl engine;
    engine.SetPeriodsForTesting(50, 20, 100);
    engine.SetPointList(points());
    const auto start = Clock::now();
    EXPECT_FALSE(engine.Init());
    const long startMs = msSince(start);
    std::printf("[ measured ] start against a frozen host: %ld ms\n", startMs);
    EXPECT_LT(startMs, (CMysqlCtrl::kConnectTimeoutSeconds + 2) * 1000L);
    EXPECT_FALSE(engine.SetValue(L"p_quote", L"down"));
    // The reconnect thread's first turn comes right after Init: let it enter its connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto stop = Clock::now();
    EXPECT_TRUE(engine.Exit());
    const long stopMs = msSince(stop);
    std::printf("[ measured ] stop during a connect to a frozen host: %ld ms\n", stopMs);
    EXPECT_LT(stopMs, (CMysqlCtrl::kConnectTimeoutSeconds + 2) * 1000L);
  }
  // Nothing of the refused writes reached the server: the request is still the one of before.
  EXPECT_EQ(AdminValue("select pointvalue from realtimedata_output where pointname='quote'"), "before");
}

// A host that sends its greeting a byte a second: every single wait of the client library is short,
// yet a start costs one connect time-out in all, and a stop ends a connect in progress at once.
TEST_F(LiveMysqlSource, AHostThatTricklesItsGreetingCostsOneConnectTimeOut) {
  platform::console::SetEnabled(false);
  using Clock = std::chrono::steady_clock;
  const auto msSince = [](Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  e2e::CHostilePeer peer("mysql_trickle");
  e2e::CHostilePeer::Options options;
  options.mode = e2e::CHostilePeer::Mode::kTrickle;
  options.frame = std::string("\x10\x00\x00\x00", 4);  // a packet header: 16 bytes follow
  options.fill = "\x0a";
  ASSERT_TRUE(peer.Start(options)) << peer.Output();
  CDatabaseSeesion::SetRetryPauseMsForTesting(3000);
  CMysqlCtrl engine;
  engine.SetPointList({Point(L"p_quote", L"0", L"names", L"quote", L"", L"", peer.Port())});
  auto start = Clock::now();
  EXPECT_FALSE(engine.Init());
  const long startMs = msSince(start);
  std::printf("[ measured ] start against a host that trickles: %ld ms\n", startMs);
  EXPECT_LT(startMs, CMysqlCtrl::kConnectTimeoutSeconds * 1000L + 1500);
  // The reconnect thread's first turn connects again at once.
  for (int waited = 0; waited < 10000 && peer.Accepted() < 2; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(peer.Accepted(), 2) << peer.Output();
  start = Clock::now();
  EXPECT_TRUE(engine.Exit());
  EXPECT_LT(msSince(start), 1000) << "the stop waited for a connect";
}

// A source whose connection is lost comes back with the default periods: the value thread connects
// again at its next turn and reads, instead of waiting for the reconnect thread's 60 s turn after
// more than five failed cycles.
TEST_F(LiveMysqlSource, ASourceThatComesBackIsReadWithinOneValuePeriod) {
  platform::console::SetEnabled(false);
  const testenv::ServerSettings& s = testenv::Servers();
  using Clock = std::chrono::steady_clock;
  auto database = std::make_unique<e2e::CTcpForwarder>(s.mysqlHost, s.mysqlPort);
  const int port = database->Port();
  CMysqlCtrl engine;
  ASSERT_EQ(engine.ValuePeriodMs(), 6000);
  ASSERT_EQ(engine.ReconnectPeriodMs(), 60000);
  engine.SetPointList({Point(L"p_quote", L"0", L"names", L"quote", L"", L"", port)});
  ASSERT_TRUE(engine.Init());
  ASSERT_TRUE(WaitFor([&] { return Values(engine)[L"p_quote"] == L"it's"; }, 30000));

  database->Cut();
  ASSERT_TRUE(WaitFor([&] { return engine.GetNetworkErrorCount() >= 1; }, 30000));
  Admin("update names set value='back' where name='quote'");
  database = std::make_unique<e2e::CTcpForwarder>(s.mysqlHost, s.mysqlPort, port);
  const auto back = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return Values(engine)[L"p_quote"] == L"back"; }, 70000));
  const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count());
  std::printf("[ measured ] source back to value read: %ld ms\n", ms);
  // One value period and one copy step, with room for a loaded machine.
  EXPECT_LT(ms, CMysqlCtrl::kValuePeriodMs + CMysqlCtrl::kPointPeriodMs + 6000);
  EXPECT_TRUE(engine.Connected());
  EXPECT_TRUE(engine.Exit());
}

// A write costs its deadline (the default) at most, also when the reconnect thread's turn comes
// while it waits: the thread goes on watching the write instead of waiting for the connection
// behind it. Here the source's cycles fail without losing the link (a missing table), so every
// turn reconnects, and a table lock of another session holds the write's statement.
TEST_F(LiveMysqlSource, AWriteHeldByTheSourceCostsItsDeadlineAtMost) {
  platform::console::SetEnabled(false);
  using Clock = std::chrono::steady_clock;
  CMysqlCtrl engine;
  engine.SetPeriodsForTesting(20, 1000, 300);
  engine.SetStatementPauseMsForTesting(0);
  engine.SetPointList({Point(L"p_quote", L"0", L"nosuch", L"quote")});
  ASSERT_TRUE(engine.Init());
  ASSERT_TRUE(WaitFor([&] { return engine.GetNetworkErrorCount() > 5; }));
  Admin("lock tables realtimedata_output write");
  long longest = 0;
  for (int i = 0; i < 2; ++i) {
    const auto start = Clock::now();
    EXPECT_FALSE(engine.SetValue(L"p_quote", L"held" + std::to_wstring(i)));
    longest = std::max<long>(
        longest, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    // The cut connection is made again before the next write.
    ASSERT_TRUE(WaitFor([&] { return engine.Connected(); }));
  }
  Admin("unlock tables");
  std::printf("[ measured ] longest write held by the source: %ld ms\n", longest);
  EXPECT_GE(longest, CMysqlCtrl::kWriteDeadlineMs - 50);
  EXPECT_LT(longest, CMysqlCtrl::kWriteDeadlineMs + 1000);
  EXPECT_TRUE(engine.Exit());
}

}  // namespace

