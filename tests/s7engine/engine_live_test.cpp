// The S7 edition's link, manager, engine core and application object against node-snap7's
// S7Server on 127.0.0.2:102 (and nothing, or a second server, on 127.0.0.3:102), the web
// service's ping answered by a stub, a database built by the schema manager, a plain qordb.4db
// made by the sqlcipher tool in the parent of the program folder, and the process clock faked.
// The test binary's base name ("s7engine_tests") gives process number 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/db/database_session.h"
#include "common/db/schema/schema_manager.h"
#include "common/log/debug_log.h"
#include "common/settings/install_settings.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "s7engine/core/data_engine_core.h"
#include "s7engine/core/datalink_manager.h"
#include "s7engine/core/gateway_core_wrapper.h"
#include "s7engine/db/data_access.h"
#include "s7engine/db/s7_db_access.h"
#include "s7engine/driver/s7_udp_ctrl.h"
#include "s7engine/link/siemens_link.h"
#include "tests/dataengine/fieldbus/s7/s7_peer.h"
#include "tests/support/admin_queries.h"
#include "tests/support/e2e_support.h"
#include "tests/support/core_process.h"
#include "tests/support/http_stub.h"
#include "tests/support/tcp_test_peer.h"
#include "tests/support/server_install.h"
#include "tests/support/test_env.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using platform::text::Utf8ToWide;
using platform::time::FakeClock;
using platform::time::MakeSystemTime;
using Table = std::vector<std::vector<std::string>>;
using s7engine::SiemensLink;

// SetUp drops and rebuilds this database and TearDown drops it again, so nothing worth keeping may
// live under this name.
constexpr char kDb[] = "qortest_s7core";
constexpr char kPlcA[] = "127.0.0.2";
constexpr char kPlcB[] = "127.0.0.3";
const std::string kPump = "\u6cf5\u4e00";  // a Chinese point name (UTF-8)
// TearDown drops these accounts when no qorcore account existed before the test. The text goes
// into the drop statement as it stands, hence the quotes around user and host.
const char* const kAccounts[] = {"'qorpysite'@'%'",   "'qorpysite01'@'%'", "'qorpysite02'@'%'", "'qorcore'@'%'",
                                 "'qorlogic'@'%'",    "'qortask'@'%'",     "'qorjobs'@'%'",
                                 "'qorpysite'@'localhost'", "'qorpysite01'@'localhost'", "'qorpysite02'@'localhost'",
                                 "'qorcore'@'localhost'",   "'qorlogic'@'localhost'",    "'qortask'@'localhost'",
                                 "'qorjobs'@'localhost'"};

// DB1 byte i = i + 1 (so DB1,BYTE0 reads 1); DB2 is written by the tests.
std::string Db1Hex() {
  // Two hex digits a byte: i = 0 gives 01 and i = 15 gives 10, so the 16 bytes make 32 digits.
  std::string hex;
  for (int i = 0; i < 16; ++i) hex += platform::text::Format("%02x", i + 1);
  return hex;
}
// An area is written as name, size in bytes and, if wanted, its start content in hex. DB2 has no
// start content, and the tests count on it reading as zeros until something is written.
const std::vector<std::string> kAreas = {"DB1:16:" + Db1Hex(), "DB2:16"};

// Makes a project point whose map keys are parameter numbers: 1 the address, 2 the type, 3 the
// controller, 7 the process. The default process "0" is the one this test binary runs as.
// Parameters 4 and 5 stay at 0 and 1, the same pair the link tests pass with each controller.
e2e::ProjectPoint S7(const std::string& name, const std::string& plc, const std::string& address,
                     const std::string& process = "0", const std::string& type = "") {
  return {name, "simense1200TCP", {{1, address}, {2, type}, {3, plc}, {4, "0"}, {5, "1"}, {7, process}}, 1};
}

// Asks condition every 100 ms until it holds (true) or timeoutMs have passed (false).
constexpr auto WaitUntil = [](auto condition, int timeoutMs) {
  return testenv::WaitUntil(condition, timeoutMs, 100);
};

// Gives each test its own folder, a running server A, a fresh database and a clock that the test
// moves. Server B is not started, so its address refuses connections unless a test starts it.
class LiveS7EngineTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::console::SetEnabled(false);
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    // The test name is part of the folder, so one test's log lines cannot be counted by another.
    // The program folder sits one level below because the engine looks for qordb.4db in its
    // parent.
    m_root = testenv::ScratchDir("s7_engine_" + name);
    m_folder = m_root / "s7";
    fs::create_directories(m_folder);
    platform::files::SetProgramFolderForTesting(m_folder.string());
    // Address B is checked too, although nothing is started there: a foreign server on it would
    // make the tests that need a closed port fail in confusing ways.
    for (const char* address : {kPlcA, kPlcB}) {
      ASSERT_TRUE(s7test::PortFree(address, 102)) << "port 102 of " << address << " is in use; the S7 tests need it";
    }
    ASSERT_TRUE(m_serverA.Start(kPlcA, kAreas, (m_root / "s7_server_a.out").string())) << m_serverA.Output();
    ASSERT_TRUE(m_ping.Listening());
    // The web service's ping is answered with success from the start, so a controller's open or
    // closed port decides what happens.
    Ping("{\"err\": 0, \"data\": 1}");

    const testenv::ServerSettings& servers = testenv::Servers();
    settings::InstallSettings install = testenv::WithTestServers();
    install.adminFallback = false;
    install.webHost = "127.0.0.1";
    install.webPort = m_ping.Port();
    settings::SetInstallSettingsForTesting(install);
    // Keeps a failing database access from holding a test up for seconds; TearDown sets the pause
    // back to 3000 ms.
    CDatabaseSeesion::SetRetryPauseMsForTesting(10);
    ASSERT_TRUE(m_admin.RealConnect(servers.mysqlHost, servers.adminUser, servers.adminPassword, "", servers.mysqlPort))
        << m_admin.GetLastError();
    // Has to be asked before the schema manager runs, because the answer tells TearDown whether
    // the accounts were there beforehand and must be kept.
    m_accountsExisted = Value("select count(*) from mysql.user where user = 'qorcore'") != "0";
    Admin(std::string("drop database if exists ") + kDb);
    CSchemaManager schema(SchemaConnection::FromInstallSettings(servers.mysqlHost, servers.mysqlPort));
    ASSERT_TRUE(schema.SetYearlyDatabase(kDb));
    // The order matters: the database must exist before it can be upgraded, and the schema update
    // builds on the upgraded tables.
    schema.CreateDatabase(Utf8ToWide(kDb));
    schema.UpgradeDatabaseTo24(Utf8ToWide(kDb));
    schema.UpdateDatabaseSchema(Utf8ToWide(kDb));
    // qorcore makes core_status at its start; the copies only write it.
    Admin(std::string("create table ") + kDb +
          ".core_status (id int(10) NOT NULL, timeFrom timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,"
          " timeTo timestamp NOT NULL, process varchar(255) NOT NULL DEFAULT '', status int(10) NOT NULL DEFAULT 1)");
    // From here on the process clock stands at 2024-03-07 10:00:00 and moves when a test advances
    // it. Log file names and time stamps in the expectations rest on this.
    platform::time::SetClock(&m_clock);
  }
  void TearDown() override {
    // The engine goes first, while the servers, the database and the faked clock it works with
    // still exist.
    m_engine.reset();
    // The clock is a member of the fixture, so the process must let go of its address before the
    // fixture is destroyed.
    platform::time::SetClock(nullptr);
    m_serverA.Stop();
    m_serverB.Stop();
    // TearDown also runs after a failed ASSERT in SetUp, when the administrator connection may not
    // have been made yet.
    if (m_admin.IsConnected()) {
      m_admin.Execute(std::string("drop database if exists ") + kDb);
      if (!m_accountsExisted) {
        for (const char* account : kAccounts) m_admin.Execute(std::string("drop user if exists ") + account);
      }
    }
    CDebugLog::ReleaseInstance();
    CDatabaseSeesion::SetRetryPauseMsForTesting(3000);
    settings::ReloadInstallSettings();
    platform::files::SetProgramFolderForTesting("");
    platform::console::SetEnabled(true);
  }

  void Admin(const std::string& sql) { dbtest::Execute(m_admin, sql); }
  Table Rows(const std::string& sql) { return dbtest::QueryRows(m_admin, sql, "NULL"); }
  std::string Value(const std::string& sql) {
    const Table rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }
  static std::string T(const std::string& table) { return std::string(kDb) + "." + table; }
  // Reads a setting straight from the table through the administrator connection, so the check
  // does not depend on the engine's own access code.
  std::string Unit01(const std::string& key) {
    return Value("select unitproperty02 from " + T("unit01") + " where unitproperty01 = '" + key + "'");
  }
  void Ping(const std::string& body) {
    testpeer::HttpStubReply reply;
    reply.body = body;
    m_ping.SetReply(reply);
  }
  // Writes the points to qordb.4db in the root folder, the parent of the program folder. A second
  // call in the same test replaces the points for the next start.
  void Project(const std::vector<e2e::ProjectPoint>& points) {
    e2e::BuildProjectFile((m_root / "qordb.4db").string(), "", kDb, points);
  }
  // The daily log (code page 936 on disk) as UTF-8.
  std::string Log() const {
    // The date in the name is the faked one. A test that moves the clock past midnight would have
    // to look in another file.
    std::string content;
    platform::files::ReadWholeFile((m_folder / "log" / "qorSiemenseCore_2024_03_07.log").string(), content);
    return platform::text::WideToUtf8(platform::text::Cp936ToWide(content));
  }
  // Counts from the start of the text, so counts of the log add up over a test. The search goes on
  // one character after each hit, so overlapping hits count: "aa" is found twice in "aaa".
  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // Reads the controller's memory with a separate client, past the engine, and returns it as hex
  // text. Start and length are in bytes. A failed read is recorded as a test failure, and the
  // client's output is still returned.
  std::string PeerRead(const std::string& plc, const std::string& area, int start, int bytes) {
    std::string out;
    EXPECT_EQ(s7test::RunS7Client({"read", plc, area, std::to_string(start), std::to_string(bytes)}, out), 0) << out;
    return out;
  }
  // A common access object of the engine account on the test database (the link's settings).
  std::unique_ptr<s7engine::CCommonDBAccess> Common() {
    const testenv::ServerSettings& servers = testenv::Servers();
    auto common = std::make_unique<s7engine::CCommonDBAccess>();
    // EXPECT is needed here, as ASSERT returns without a value and does not compile in a function
    // that returns one. The object is handed back even when the connection failed.
    EXPECT_TRUE(common->Connect(Utf8ToWide(servers.mysqlHost), Utf8ToWide(servers.adminUser),
                                Utf8ToWide(servers.adminPassword), Utf8ToWide(kDb), servers.mysqlPort));
    return common;
  }
  // As the application object starts an engine, with the link's threads left to the test.
  void StartEngine(bool linkThreads = false) {
    // The steps build on each other: the host must be known before the databases are connected,
    // and the points must be loaded before the engine is initialised.
    m_engine = std::make_unique<s7engine::DataEngineCore>(Utf8ToWide((m_root / "qordb.4db").string()));
    ASSERT_TRUE(m_engine->Init());
    // With the threads off, values move when the test calls ReadPass itself. That makes the
    // results of a single pass exact instead of a matter of timing.
    m_engine->GetDataLinkManager()->SetStartLinkThreadsForTesting(linkThreads);
    m_engine->SetHost(testenv::Servers().mysqlHost);
    ASSERT_TRUE(m_engine->ConnectDatabases());
    m_engine->GetLogDBAccess()->SetLogDatabase(kDb);
    ASSERT_TRUE(m_engine->InitPointList({}, 0));
    ASSERT_TRUE(m_engine->InitEngine());
  }
  // Queues a command as a row of the output table. It takes effect when the manager next works
  // through the table, by UpdateOutputTable or DiscardOutputCommands.
  void Output(const std::string& name, const std::string& value) {
    Admin("insert into " + T("realtimedata_output_siemense_tcp") + " (pointname, pointvalue) values ('" + name +
          "', '" + value + "')");
  }

  fs::path m_root;
  fs::path m_folder;
  s7test::S7ServerPeer m_serverA;
  s7test::S7ServerPeer m_serverB;
  testpeer::HttpStub m_ping;
  CDatabaseSeesion m_admin;
  bool m_accountsExisted = false;
  // Declared before the engine, and members are destroyed in reverse order, so the clock outlives
  // the engine even without the reset in TearDown.
  FakeClock m_clock{MakeSystemTime(2024, 3, 7, 10, 0, 0)};
  std::unique_ptr<s7engine::DataEngineCore> m_engine;
};

// Fills just what a direct link test needs: param1 is the address and param3 the controller, the
// same positions as keys 1 and 3 in S7(). The controller text must equal that of an entry given to
// the link.
DataPointEntry LinkPoint(const std::wstring& name, const std::wstring& plc, const std::wstring& address) {
  DataPointEntry p;
  p.name = name;
  p.param1 = address;
  p.param3 = plc;
  return p;
}

// ---- link

TEST(S7Link, WithoutControllersTheThreadsIdleAndOnlyWholePairsBecomeConditions) {
  SiemensLink link(nullptr, nullptr, {});
  // Far longer than the 15 s allowed for Exit below, so the test fails if the stop has to sit the
  // pause out.
  link.SetReconnectPauseMs(60000);
  // Conditions are separated by '|' and their two parts by a comma. "B" has one part and "C,1,2"
  // has three, so both are dropped and A = 1.5 is left.
  link.Init(L"A,1.5|B|C,1,2");
  EXPECT_EQ(link.RebootConditions(), (std::map<std::wstring, double>{{L"A", 1.5}}));
  SiemensLink::ValueSet values;
  link.GetValueSet(values);
  EXPECT_TRUE(values.empty());
  EXPECT_FALSE(link.SetValue(L"A", 1));
  // There is no database access to ask here, so the built-in default of 30 comes back.
  EXPECT_EQ(link.GetReconnectErrorCount(), 30);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(link.Exit());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));  // the 60 s wait ends on the stop
}

TEST_F(LiveS7EngineTest, ReconnectThresholdComesFromUnit01) {
  auto common = Common();
  SiemensLink link(nullptr, common.get(), {});
  EXPECT_EQ(link.GetReconnectErrorCount(), 30);  // missing: created, then rewritten
  EXPECT_EQ(Unit01("errrconnectcount"), "30");
  common->WriteUnit01(L"errrconnectcount", L"5");
  EXPECT_EQ(link.GetReconnectErrorCount(), 5);
  // A text that is no number yields 0, not the default of 30. The next test uses this to get a
  // threshold that even a controller without errors reaches.
  common->WriteUnit01(L"errrconnectcount", L"abc");
  EXPECT_EQ(link.GetReconnectErrorCount(), 0);
}

TEST_F(LiveS7EngineTest, ReconnectPassPingsOnlyAfterFiveMinutesAndNeedsAnOpenPort) {
  auto common = Common();
  common->WriteUnit01(L"errrconnectcount", L"abc");  // threshold 0: every controller needs attention
  SiemensLink link(nullptr, common.get(), {{Utf8ToWide(kPlcA), 0, 1}, {Utf8ToWide(kPlcB), 0, 1}});
  // The points are put in before Init, which connects the controllers; no manager is there to
  // supply them.
  link.m_pointList = {LinkPoint(L"a0", Utf8ToWide(kPlcA), L"DB1,BYTE0"),
                      LinkPoint(L"b0", Utf8ToWide(kPlcB), L"DB1,BYTE0")};
  // Without threads a reconnect pass runs when the test calls it, which is what makes the exact
  // counts of pings and log lines below possible.
  link.SetStartThreadsForTesting(false);
  link.Init(L"");
  ASSERT_TRUE(link.Controllers().at(Utf8ToWide(kPlcA))->GetConnectSuccess());
  ASSERT_FALSE(link.Controllers().at(Utf8ToWide(kPlcB))->GetConnectSuccess());  // port 102 closed
  // Init has already pinged, so later checks compare against this number instead of zero.
  const std::size_t pingsAtStart = m_ping.Requests().size();
  const std::string retry = "PLC Read Failed, but IP Ping and port Success, try connect";

  // Four minutes is below the five-minute interval, so the earlier ping result is used again and
  // the port test alone tells the controllers apart: A answers, B does not.
  m_clock.AdvanceMs(4 * 60000);
  link.ReconnectPass();
  EXPECT_EQ(m_ping.Requests().size(), pingsAtStart);  // both pinged 4 minutes ago
  EXPECT_EQ(Count(Log(), retry), 1);                  // only the controller whose port answers
  EXPECT_TRUE(link.Controllers().at(Utf8ToWide(kPlcA))->GetConnectSuccess());

  // Four and two minutes make six, past the interval, so both controllers are pinged once more.
  // The retry count of 2 below includes the line from the first pass.
  m_clock.AdvanceMs(2 * 60000);
  link.ReconnectPass();
  EXPECT_EQ(m_ping.Requests().size(), pingsAtStart + 2);  // 6 minutes: pinged again
  EXPECT_EQ(Count(Log(), retry), 2);
  EXPECT_FALSE(link.Controllers().at(Utf8ToWide(kPlcB))->GetConnectSuccess());
  link.Exit();
}

TEST_F(LiveS7EngineTest, RestartedServerIsReconnectedAndTheHeartBeatFollowsTheReads) {
  auto common = Common();
  SiemensLink link(nullptr, common.get(), {{Utf8ToWide(kPlcA), 0, 1}});
  link.m_pointList = {LinkPoint(L"a0", Utf8ToWide(kPlcA), L"DB1,BYTE0")};
  link.SetStartThreadsForTesting(false);
  link.Init(L"");
  link.ReadPass();
  SiemensLink::ValueSet values;
  link.GetValueSet(values);
  // Behind the point comes the controller's heart beat. Its name is the address with underscores
  // for dots, followed by the two numbers of the controller entry: 127_0_0_2_0_1.
  EXPECT_EQ(values, (SiemensLink::ValueSet{{L"a0", L"1"}, {L"127_0_0_2_0_1", L"0"}}));

  // One read pass against the stopped server is enough to lift the error count to 30, the default
  // threshold, so the reconnect pass that follows regards this controller as due.
  m_serverA.Stop();
  link.ReadPass();
  s7engine::CS7UDPCtrl* plc = link.Controllers().at(Utf8ToWide(kPlcA));
  EXPECT_GE(plc->GetErrCount(), 30);
  link.ReconnectPass();  // port closed: left alone
  EXPECT_FALSE(plc->GetConnectSuccess());
  EXPECT_GE(plc->GetErrCount(), 30);
  // The restarted server writes to a second output file, so the first one's output stays
  // available.
  ASSERT_TRUE(m_serverA.Start(kPlcA, kAreas, (m_root / "s7_server_a2.out").string())) << m_serverA.Output();
  link.ReconnectPass();
  EXPECT_TRUE(plc->GetConnectSuccess());
  // A successful reconnect clears the errors; otherwise the controller would still be over the
  // threshold at the next pass.
  EXPECT_EQ(plc->GetErrCount(), 0);

  // With 30 s gone on the faked clock, the read pass also leaves its row in core_status, under the
  // name of the test binary.
  m_clock.AdvanceMs(30000);
  link.ReadPass();
  EXPECT_EQ(Value("select count(*) from " + T("core_status") + " where process = 's7engine_tests'"), "1");
  values.clear();
  link.GetValueSet(values);
  // Just the first entry is compared, because the heart beat behind it may have changed since the
  // first pass.
  EXPECT_EQ(values.front(), (std::pair<std::wstring, std::wstring>{L"a0", L"1"}));
  link.Exit();
}

TEST_F(LiveS7EngineTest, ThreadsReadAndExitEndsTheirWaits) {
  SiemensLink link(nullptr, nullptr, {{Utf8ToWide(kPlcA), 0, 1}});
  link.m_pointList = {LinkPoint(L"a3", Utf8ToWide(kPlcA), L"DB1,BYTE3")};
  link.Init(L"");
  EXPECT_TRUE(WaitUntil(
      [&] {
        // A new set for each poll, so an entry left from an earlier poll cannot satisfy the
        // condition. The first polls may find it empty, before the read thread has finished a
        // round.
        SiemensLink::ValueSet values;
        link.GetValueSet(values);
        return !values.empty() && values.front() == std::pair<std::wstring, std::wstring>{L"a3", L"4"};
      },
      10000));
  const auto start = std::chrono::steady_clock::now();
  link.Exit();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // not the 15 s pass
  // Exit empties the controller map, so a pointer taken from Controllers() has to be used before
  // it.
  EXPECT_TRUE(link.Controllers().empty());
}

// One controller that was read well starts answering every job with a wrong S7 data length (TPKT
// length true, the COTP connect still answered), each answer 2 s late, so that its reconnects fail
// the same way. They run on the reconnect thread: the other controller's values follow within one
// request deadline and a round, and the stop is not held.
TEST(LiveS7Link, ABadlyAnsweringControllerHoldsUpNeitherTheOtherNorTheStop) {
  // This test does not use the fixture: it runs on the real clock, as its limits are real
  // durations, and must set and restore the settings, console and program folder itself.
  constexpr char kBad[] = "127.0.0.2";
  constexpr char kGood[] = "127.0.0.3";
  constexpr int kFollowMs = 10000;  // the bad one's 2 s, a request deadline (5 s) and a round, with room
  for (const char* address : {kBad, kGood}) {
    ASSERT_TRUE(s7test::PortFree(address, 102)) << "port 102 of " << address << " is in use; the S7 tests need it";
  }
  const fs::path root = testenv::ScratchDir("s7_link_bad_length");
  platform::files::SetProgramFolderForTesting(root.string());
  platform::console::SetEnabled(false);
  // Listening for a moment yields a port number that was free; once the listener is closed,
  // connections to it are refused.
  testpeer::TcpTestPeer web;
  settings::InstallSettings install;
  install.webHost = "127.0.0.1";
  install.webPort = web.Port();
  web.StopListening();  // no web service: the port test decides
  settings::SetInstallSettingsForTesting(install);

  e2e::CChildProcess bad;
  ASSERT_TRUE(bad.Start("/usr/bin/python3", {std::string(QOR_PEERS_DIR) + "/s7_hostile_peer.py", "badlength", kBad,
                                             "102", "2"},
                        root.string(), (root / "bad.out").string(), {}));
  ASSERT_TRUE(bad.WaitForOutput("listening", 10000)) << bad.Output();
  s7test::S7ServerPeer good;
  // The first byte is hex 20, which the link reports as "32", the value waited for below.
  ASSERT_TRUE(good.Start(kGood, {"DB1:8:20"}, (root / "good.out").string())) << good.Output();

  {
    // The link has its own scope, so it is gone before the log is read and the two peers are
    // stopped.
    SiemensLink link(nullptr, nullptr, {{Utf8ToWide(kBad), 0, 1}, {Utf8ToWide(kGood), 0, 1}});
    link.m_pointList = {LinkPoint(L"bad", Utf8ToWide(kBad), L"DB1,BYTE0"),
                        LinkPoint(L"good", Utf8ToWide(kGood), L"DB1,BYTE0")};
    // A short pause makes several failing reconnects fall into the measured time.
    link.SetReconnectPauseMs(2000);
    link.Init(L"");
    ASSERT_TRUE(link.Controllers().at(Utf8ToWide(kBad))->GetConnectSuccess());  // its first setup is answered
    // Returns an empty text for a point that has no value yet, which equals none of the numbers
    // waited for.
    const auto valueOf = [&](const std::wstring& point) {
      SiemensLink::ValueSet values;
      link.GetValueSet(values);
      for (const auto& [name, value] : values) {
        if (name == point) return platform::text::WideToUtf8(value);
      }
      return std::string();
    };
    const auto goodValue = [&] { return valueOf(L"good"); };
    // Both controllers must have been read well first, so that what follows is the effect of the
    // fault and not of a slow start.
    ASSERT_TRUE(WaitUntil([&] { return goodValue() == "32" && valueOf(L"bad") == "42"; }, kFollowMs));
    // The peer answers properly until this signal. Waiting for its "faulty" line makes sure the
    // fault is on before the first write.
    ASSERT_TRUE(bad.Signal(SIGUSR1));
    ASSERT_TRUE(bad.WaitForOutput("faulty", 10000)) << bad.Output();

    int64_t slowestMs = 0;
    // Hex 21 to 24 are written and "33" to "36" expected back. Each value differs from the one
    // before, so a match proves a new read and not an old value.
    for (int value = 0x21; value <= 0x24; ++value) {
      std::string out;
      ASSERT_EQ(s7test::RunS7Client({"write", kGood, "DB1", "0", platform::text::Format("%02x", value)}, out), 0)
          << out;
      // Taken after the client has finished, so its own start and connect time does not count
      // against the link.
      const auto written = std::chrono::steady_clock::now();
      EXPECT_TRUE(WaitUntil([&] { return goodValue() == std::to_string(value); }, kFollowMs)) << value;
      slowestMs = std::max<int64_t>(slowestMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - written).count());
      // Spreads the four writes over time, so that they meet different moments of the bad
      // controller's delays and reconnects.
      std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    }
    EXPECT_LT(slowestMs, kFollowMs);
    std::cout << "[ measured ] the good controller followed within " << slowestMs << " ms" << std::endl;

    const auto start = std::chrono::steady_clock::now();
    link.Exit();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  // The bad answers were seen as such (a malformed answer) and handed on.
  std::string log;
  // The clock is real here, so the file's name depends on the day; all files in the folder are
  // read instead.
  for (const auto& entry : fs::directory_iterator(root / "log")) {
    std::string content;
    platform::files::ReadWholeFile(entry.path().string(), content);
    log += content;
  }
  // Without this check the test would also pass if the bad peer had gone on answering well.
  EXPECT_NE(log.find("Connect PLC again handed to the reconnect thread (-3="), std::string::npos) << log;
  bad.Kill();
  good.Stop();
  platform::console::SetEnabled(true);
  settings::ReloadInstallSettings();
  platform::files::SetProgramFolderForTesting("");
}

// ---- manager

TEST(S7Manager, SplitsIntoGroupsOfTheLimitAndALimitBelowOneIsOneGroup) {
  s7engine::CZAFTDataLinkManager manager(nullptr, nullptr);
  std::vector<Zaftdatalink::CRealTimeDataEntry> rows(25000);
  std::vector<std::vector<Zaftdatalink::CRealTimeDataEntry>> groups;
  struct Case {
    std::size_t rows;
    int limit;
    std::vector<std::size_t> sizes;
  };
  // With 25000 rows, a limit of 10000 gives two full groups and a rest of 5000, while a limit of
  // 25000 gives one group and no empty one after it. No rows at all still give one group, an empty
  // one.
  for (const Case& c : {Case{25000, 10000, {10000, 10000, 5000}}, Case{25000, 25000, {25000}},
                        Case{25000, 0, {25000}}, Case{25000, -3, {25000}}, Case{0, 10000, {0}}, Case{0, 0, {0}}}) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, limit " << c.limit);
    // The same groups vector serves every case, so the split has to replace its old content and
    // not add to it.
    manager.SplitValueSet({rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(c.rows)}, groups, c.limit);
    std::vector<std::size_t> sizes;
    for (const auto& group : groups) sizes.push_back(group.size());
    EXPECT_EQ(sizes, c.sizes);
  }
  EXPECT_FALSE(manager.UpdateInputTable());  // no value at all is a failure
  EXPECT_FALSE(manager.Init());              // no point table
}

TEST_F(LiveS7EngineTest, ManagerReadsSettingsWritesValuesAndExecutesOnlyItsOwnCommands) {
  Admin("insert into " + T("unit01") + " (unitproperty01, unitproperty02) values ('precision', ''), "
        "('co3prollinterval', '75')");
  // The points cover a bit, a REAL, a DINT and an INT, and one that belongs to another process.
  // The lower-case address shows that case does not matter; its bit is the lowest of byte 01 and
  // reads as 1.
  Project({S7("a0", kPlcA, "db1,x0.0"), S7(kPump, kPlcA, "DB2,REAL0"), S7("dint", kPlcA, "DB2,DINT4"),
           S7("word", kPlcA, "DB2,INT8"), S7("other", kPlcB, "DB1,BYTE0", "1")});
  StartEngine();
  s7engine::CZAFTDataLinkManager* manager = m_engine->GetDataLinkManager();
  EXPECT_EQ(Unit01("precision"), "2");
  EXPECT_EQ(Unit01("maxinsertlimit"), "10000");
  EXPECT_EQ(Unit01("co3prollinterval"), "75");
  EXPECT_EQ(Unit01("s7_loop_once_interval_seconds"), "1");
  EXPECT_EQ(manager->GetPlcEntries().size(), 1u);  // "other" belongs to process 1

  // The read pass must come first: UpdateInputTable stores the values the link holds and fails
  // when there are none.
  manager->GetLink()->ReadPass();
  ASSERT_TRUE(manager->UpdateInputTable());
  EXPECT_EQ(Rows("select pointname, pointvalue from " + T("realtimedata_input_siemense_tcp") + " order by pointname"),
            (Table{{"127_0_0_2_0_1", "0"}, {"a0", "1"}, {"dint", "0"}, {"word", "0"}, {kPump, "0.0000"}}));

  Output(kPump, "12.5");
  // 16777217 is 2^24 + 1, the first whole number a 32-bit float cannot hold. A route through such
  // a float would write 01000000 instead of 01000001.
  Output("dint", "16777217");
  Output("word", "abc");
  Output("a0", "1");  // unchanged: the controller writes nothing
  Output("other", "5");
  std::wstring report;
  ASSERT_TRUE(manager->UpdateOutputTable(report));
  // 12.5 is 1.5625 times 8, which as a big-endian IEEE 754 single is 41480000.
  EXPECT_EQ(PeerRead(kPlcA, "DB2", 0, 4), "41480000");  // 12.5
  EXPECT_EQ(PeerRead(kPlcA, "DB2", 4, 4), "01000001");  // 16777217, every digit
  EXPECT_EQ(PeerRead(kPlcA, "DB2", 8, 2), "0000");      // "abc" refused
  // The report names the two points that were really written. The unchanged a0 and the refused
  // "abc" leave no line in it.
  EXPECT_EQ(report, L"--------Changed SiemensTCP Points--------\r\n    (SiemensTCP) " + Utf8ToWide(kPump) +
                        L"->12.5;\r\n    (SiemensTCP) dint->16777217;\r\n\r\n");
  EXPECT_NE(Log().find("ERROR: Command of word is no number: abc"), std::string::npos) << Log();
  // Commands of this process are removed once handled, also the refused and the unchanged one. The
  // row of "other" stays for process 1.
  EXPECT_EQ(Rows("select pointname from " + T("realtimedata_output_siemense_tcp")), (Table{{"other"}}));
  // No read pass has run since the command, so it is the output step itself that puts the new
  // value into the input table.
  EXPECT_EQ(Value("select pointvalue from " + T("realtimedata_input_siemense_tcp") + " where pointname = 'dint'"),
            "16777217");

  Output("a0", "7");
  // Discarding removes this process's commands and logs them but writes nothing: DB1 byte 0 still
  // holds 01 afterwards.
  manager->DiscardOutputCommands();
  EXPECT_EQ(Rows("select pointname from " + T("realtimedata_output_siemense_tcp")), (Table{{"other"}}));
  EXPECT_EQ(PeerRead(kPlcA, "DB1", 0, 1), "01");
  EXPECT_NE(Log().find("读取到命令，但应舍弃指令:a0->7"), std::string::npos);
}

// ---- engine core

TEST_F(LiveS7EngineTest, WarningScanRaisesFromTheCacheOnly) {
  Project({S7("a0", kPlcA, "DB1,BYTE0")});
  StartEngine();
  s7engine::CZAFTDataAccess access;
  DBConnectionSettings& settings = access.ConnectionSettings();
  const testenv::ServerSettings& servers = testenv::Servers();
  settings.host = servers.mysqlHost;
  settings.user = servers.adminUser;
  settings.password = servers.adminPassword;
  settings.realTimeDbName = settings.commonDbName = kDb;
  settings.port = servers.mysqlPort;
  ASSERT_TRUE(access.ConnectDatabases());
  // "hot" will be over both high limits, "both" over its high and under both low limits, and the
  // last two are warnings on a true or false value.
  Admin("insert into " + T("warning_config") + " (HHEnable, HEnable, LEnable, LLEnable, HHLimit, HLimit, LLimit, "
        "LLLimit, pointname, Hwarninginfo, boolwarning) values "
        "(1, 1, 0, 0, 90, 80, 0, 0, 'hot', '', 0), (1, 1, 1, 1, 90, 80, 100, 100, 'both', 'custom high', 0), "
        "(0, 0, 0, 0, 0, 0, 0, 0, 'flag', '', 1), (0, 0, 0, 0, 0, 0, 0, 0, 'off', '', 1)");
  m_engine->SetDataAccess(&access);
  // The values go straight into the cache and have no counterpart in the project or on the
  // controller, so a warning can come from nowhere else.
  access.SetCachedValueForTesting(L"hot", L"95");
  access.SetCachedValueForTesting(L"both", L"85");
  access.SetCachedValueForTesting(L"flag", L"1.0");
  access.SetCachedValueForTesting(L"off", L"0");
  m_engine->ScanWarningsOnce();  // not enabled yet
  EXPECT_EQ(Value("select count(*) from " + T("warningrecord")), "0");
  m_engine->SetWarningScanEnabled(true);
  m_engine->ScanWarningsOnce();
  // One row per side, the most severe: 95 is over 80 and 90, but just the 90 is recorded. 85 is
  // over 80 and below 100, so "both" gets a row on each side. The sign stands before the limit, so
  // "<90.00" means that the limit is below the value. "off" is 0 and gives no row.
  EXPECT_EQ(Rows("select bindpointname, level, info, unitproperty01 from " + T("warningrecord") +
                 " order by bindpointname, level"),
            (Table{{"both", "2", "custom high", "<80.00"},
                   {"both", "3", "Lower Warning both", ">100.00"},
                   {"flag", "3", "flag Warning", "0"},
                   {"hot", "3", "Higer Warning hot", "<90.00"}}));
  // The access object is local to the test while the engine lives until TearDown, so the engine
  // must drop its pointer first.
  m_engine->SetDataAccess(nullptr);
}

// ---- application object

TEST(S7Wrapper, ProcessNumberFollowsTheProgramNameAndParentFolderCutsTheLastPart) {
  struct Case {
    const wchar_t* base;
    int number;
  };
  // The number is the digits straight after the program name, read as decimal, so 07 is 7. An
  // underscore in between or another name gives 0.
  for (const Case& c : {Case{L"qorSiemenseTCPCore", 0}, Case{L"qorSiemenseTCPCore3", 3},
                        Case{L"qorSiemenseTCPCore12", 12}, Case{L"qorSiemenseTCPCore07", 7},
                        Case{L"qorSiemenseTCPCore_2", 0}, Case{L"s7engine_tests", 0}}) {
    EXPECT_EQ(s7engine::GatewayCoreWrapper::ProcessRunningNumber(c.base), c.number) << platform::text::WideToUtf8(c.base);
  }
  EXPECT_EQ(s7engine::GetParentFolder(L"/opt/qor/s7"), L"/opt/qor");
  // Backslashes come back as forward slashes, so the result is not always a plain cut of the
  // input.
  EXPECT_EQ(s7engine::GetParentFolder(L"C:\\qor\\s7"), L"C:/qor");
  EXPECT_EQ(s7engine::GatewayCoreWrapper::SaveVersionInfo(L"qorSiemenseTCPCore3"), L"version_qorSiemenseTCPCore3");
}

TEST_F(LiveS7EngineTest, WrapperStartsSkipsIgnoredPointsAndDiscardsUntilTheDelayHasPassed) {
  Admin("insert into " + T("unit01") + " (unitproperty01, unitproperty02) values ('point_ignore_list', 'x1,x2')");
  Project({S7("a0", kPlcA, "DB1,BYTE0"), S7("w", kPlcA, "DB2,BYTE12"), S7("x1", kPlcA, "DB1,BYTE1"),
           S7("x2", kPlcA, "DB1,BYTE2")});
  {
    // The inner scope closes the file, so its content is on disk before Init reads it.
    std::ofstream ini(m_folder / "config.ini");
    ini << "[core]\ndbpassword=" << testenv::Servers().adminPassword << "\n";
  }
  s7engine::GatewayCoreWrapper wrapper;
  ASSERT_EQ(wrapper.PrepareDBFile4db(), Utf8ToWide((m_root / "qordb.4db").string()));
  ASSERT_TRUE(wrapper.Init(wrapper.PrepareDBFile4db()));
  // Can be set no earlier, because Init is what creates the engine.
  wrapper.GetEngine()->GetLogDBAccess()->SetLogDatabase(kDb);
  std::string ini;
  platform::files::ReadWholeFile((m_folder / "config.ini").string(), ini);
  // The file named no delay, so Init has added the default of 15 s to it.
  EXPECT_NE(ini.find("delaywhenstart=15"), std::string::npos) << ini;
  // The file holds the database password, so after the start exactly the owner's read and write
  // rights are left on it.
  EXPECT_EQ(fs::status(m_folder / "config.ini").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(wrapper.GetIgnoreList(), (std::vector<std::wstring>{L"x1", L"x2"}));
  // Four points in the project less the two ignored ones leave 2.
  EXPECT_NE(Log().find("INFO : Points List: SiemensTCP:2.\r\n"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Process Running Number: 0\r\n"), std::string::npos);
  wrapper.WriteVersionAndStatus();
  EXPECT_EQ(Rows("select unitproperty02, unitproperty03 from " + T("unit01") +
                 " where unitproperty01 = 'version_s7engine_tests'"),
            (Table{{"0.2.9", "2024-03-07 10:00:00"}}));

  Output("w", "9");
  // The link's own threads run here, so the first cycles may find no values yet and fail. The wait
  // goes on until a cycle succeeds and the command is gone.
  EXPECT_TRUE(WaitUntil([&] { return wrapper.UpdateInputOutput() && Rows("select * from " +
                                     T("realtimedata_output_siemense_tcp")).empty(); }, 10000));
  EXPECT_EQ(PeerRead(kPlcA, "DB2", 12, 1), "00");  // discarded within the delay
  m_clock.AdvanceMs(10000);
  Output("w", "9");
  ASSERT_TRUE(wrapper.UpdateInputOutput());
  EXPECT_EQ(PeerRead(kPlcA, "DB2", 12, 1), "00");
  // 10 s and 5 s make exactly 15 s, so the delay counts as over when it is reached, not after it.
  // The command is queued anew each time because the cycle before has removed it.
  m_clock.AdvanceMs(5000);
  Output("w", "9");
  ASSERT_TRUE(wrapper.UpdateInputOutput());
  EXPECT_EQ(PeerRead(kPlcA, "DB2", 12, 1), "09");  // 15 s: executed
  EXPECT_EQ(Value("select count(*) from " + T("realtimedata_input_siemense_tcp") + " where pointname like 'x_'"), "0");
  wrapper.CloseEventStop();
  EXPECT_EQ(wrapper.GetEngine(), nullptr);
}

TEST_F(LiveS7EngineTest, DelayZeroStillDiscardsOnceAndAnEmptyProcessIsRefused) {
  Project({S7("w", kPlcA, "DB2,BYTE12"), S7("elsewhere", kPlcB, "DB1,BYTE0", "4")});
  {
    std::ofstream ini(m_folder / "config.ini");
    ini << "[zaftgateway]\ndelaywhenstart=0\n[core]\ndbpassword=" << testenv::Servers().adminPassword << "\n";
  }
  // Queued before the wrapper starts, like a command left over from an earlier run.
  Output("w", "3");
  s7engine::GatewayCoreWrapper wrapper;
  ASSERT_TRUE(wrapper.Init(wrapper.PrepareDBFile4db()));
  wrapper.GetEngine()->GetLogDBAccess()->SetLogDatabase(kDb);
  EXPECT_EQ(wrapper.GetStartDelay(), 0);
  EXPECT_EQ(Unit01("point_ignore_list"), "0");  // missing: created, nothing skipped
  EXPECT_TRUE(wrapper.GetIgnoreList().empty());
  EXPECT_TRUE(WaitUntil([&] { return wrapper.UpdateInputOutput(); }, 10000));
  EXPECT_EQ(PeerRead(kPlcA, "DB2", 12, 1), "00");  // the first cycle discards
  EXPECT_TRUE(Rows("select * from " + T("realtimedata_output_siemense_tcp")).empty());
  // The same command again, now in a cycle after the first successful one: with a delay of 0 it is
  // carried out and byte 12 becomes 03.
  Output("w", "3");
  ASSERT_TRUE(wrapper.UpdateInputOutput());
  EXPECT_EQ(PeerRead(kPlcA, "DB2", 12, 1), "03");
  // The running engine is stopped before the project file is replaced and the same wrapper is
  // initialised again.
  wrapper.StopEngine();

  // Only points of another process: the attempt fails with the empty list.
  Project({S7("elsewhere", kPlcB, "DB1,BYTE0", "4")});
  ASSERT_FALSE(wrapper.Init(wrapper.PrepareDBFile4db()));
  EXPECT_NE(Log().find("ERROR: Points List Empty.\r\n"), std::string::npos);
  wrapper.StopEngine();
}

}  // namespace
