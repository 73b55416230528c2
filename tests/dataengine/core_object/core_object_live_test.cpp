// The core object against the test servers: the engine account's sessions, the redundancy peer
// with its reconnect thread, the warning-scan thread, and the orderly exit.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/db/common_db_access.h"
#include "common/db/log_db_access.h"
#include "common/db/query_result.h"
#include "common/db/realtime_db_access.h"
#include "common/point/data_point_manager.h"
#include "dataengine/core/data_engine_core.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/system_time.h"
#include "tests/dataengine/messaging/mq_test_support.h"
#include "tests/dataengine/core_object/core_live_fixture.h"
#include "tests/dataengine/core_object/core_object_support.h"
#include "tests/support/test_env.h"

namespace {

using coretest::kLiveDb;
using coretest::Rows;

// Waits up to timeoutMs for the condition, checking every 10 ms.
template <class Condition>
bool WaitFor(Condition condition, int timeoutMs) {
  // The steady clock keeps the limit in real time, even where a test replaces the platform clock.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    // The condition is tested before the time, so it is asked at least once, even with a timeout
    // of 0, and once more after the last sleep.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The account the session is logged in with, without its host part.
std::string CurrentUser(CDatabaseSeesion& session) {
  CQueryResult result;
  if (!session.Query("select current_user()", result) || !result.Next()) return "<none>";
  const std::string account = result.Text(0);
  return account.substr(0, account.find('@'));
}

class LiveCoreObject : public coretest::LiveCoreTest {};

TEST_F(LiveCoreObject, EverySessionLogsInWithTheEngineAccount) {
  DataEngineCore core(WriteProject({}));
  ASSERT_TRUE(core.Init(CoreManagerSettings{}));
  ASSERT_TRUE(core.ConnectDatabases());
  // The casts give the list one element type; without them the loop could not deduce it from
  // pointers to different classes. The last session is fetched through its class, not through the
  // core.
  for (CDatabaseSeesion* session :
       {static_cast<CDatabaseSeesion*>(core.GetRealTimeDBAccess()), static_cast<CDatabaseSeesion*>(core.GetCommonDBAccess()),
        static_cast<CDatabaseSeesion*>(core.GetLogDBAccess()),
        static_cast<CDatabaseSeesion*>(Zaftdatalink::CCommonDBAccess::GetInstance())}) {
    ASSERT_TRUE(session->IsConnected());
    EXPECT_EQ(session->GetDatabaseName(), kLiveDb);
    EXPECT_EQ(CurrentUser(*session), "qorcore");
  }
  // No peer configured: the redundancy session stays closed and the manager does not get it.
  EXPECT_FALSE(core.GetRedundancyDBAccess()->IsConnected());
  // Null here because no peer host was set. With a host set, the manager has the session right
  // after Init, as the peer test below shows.
  EXPECT_EQ(core.GetDataLinkManager()->GetRedundancyRealTimeDBAccess(), nullptr);
  EXPECT_EQ(core.GetReconnectThreadStarts(), 0);
}

TEST_F(LiveCoreObject, AnUnreachableServerFailsTheConnect) {
  const int closedPort = mqtest::FreeTcpPort();
  const std::string project = m_folder + "/closed.s3db";
  // Written by hand because WriteProject puts in the real server port. The point table is left
  // out, as this test loads no points.
  coretest::WriteProjectFile(project, settings::Install().projectKey,
                             {coretest::ProjectConfigSchemaSql(),
                              coretest::ProjectConfigRowSql({{6, coretest::Quote(testenv::Servers().mysqlHost)},
                                                             {8, coretest::Quote(kLiveDb)},
                                                             {14, std::to_string(closedPort)}})});
  DataEngineCore core(platform::text::Utf8ToWide(project));
  // The constructor has already read the project. This check ties the failure below to the closed
  // port, not to a project that could not be read.
  ASSERT_EQ(core.GetSettings().port, closedPort);
  ASSERT_TRUE(core.Init(CoreManagerSettings{}));
  EXPECT_FALSE(core.ConnectDatabases());
  EXPECT_FALSE(core.GetRealTimeDBAccess()->IsConnected());
}

// "127.01" and "127.0.1" both reach the test server (127.0.0.1); "127.1.1" (127.1.0.1) is
// refused at once. Only the length of the text decides whether the peer is tried.
TEST_F(LiveCoreObject, RedundancyPeerIsConnectedFromSevenCharacters) {
  struct Case {
    const char* peer;
    bool connected;
    int reconnectThreads;
  };
  const std::wstring project = WriteProject({});
  // "127.01" has six characters, so it gets neither a session nor a thread although the address
  // would answer. The other two have seven and are tried: one connects, the refused one starts the
  // reconnect thread.
  for (const Case& c : {Case{"127.01", false, 0}, Case{"127.0.1", true, 0}, Case{"127.1.1", false, 1}}) {
    SCOPED_TRACE(c.peer);
    // Each case needs a core of its own, since the count of thread starts belongs to the core and
    // would carry over.
    DataEngineCore core(project);
    core.SetRedundancyHost(c.peer);
    core.SetThreadPeriodsForTesting(20, 20);
    ASSERT_TRUE(core.Init(CoreManagerSettings{}));
    // Holds for the six-character peer too: handing over the session depends on a host being set,
    // not on whether it will be tried.
    EXPECT_EQ(core.GetDataLinkManager()->GetRedundancyRealTimeDBAccess(), core.GetRedundancyDBAccess());
    // A peer that cannot be reached does not fail the call.
    ASSERT_TRUE(core.ConnectDatabases());
    EXPECT_EQ(core.GetRedundancyDBAccess()->IsConnected(), c.connected);
    if (c.connected) {
      EXPECT_EQ(CurrentUser(*core.GetRedundancyDBAccess()), "qorcore");
    }
    EXPECT_EQ(core.GetReconnectThreadStarts(), c.reconnectThreads);
    // Asked again (the start-up code retries): still one reconnect thread at most.
    ASSERT_TRUE(core.ConnectDatabases());
    EXPECT_EQ(core.GetReconnectThreadStarts(), c.reconnectThreads);
    EXPECT_EQ(core.IsReconnectThreadRunning(), c.reconnectThreads == 1);
    core.StopThreads();
    EXPECT_FALSE(core.IsReconnectThreadRunning());
    // False where no thread was started: the flag reports a thread that ran and ended, not the
    // mere absence of one.
    EXPECT_EQ(core.IsThreadFinished(), c.reconnectThreads == 1);
  }
}

TEST_F(LiveCoreObject, ReconnectThreadConnectsThePeerOnceItAnswersAndEnds) {
  DataEngineCore core(WriteProject({}));
  core.SetRedundancyHost("127.1.1");
  core.SetThreadPeriodsForTesting(20, 20);
  ASSERT_TRUE(core.Init(CoreManagerSettings{}));
  ASSERT_TRUE(core.ConnectDatabases());
  ASSERT_TRUE(core.IsReconnectThreadRunning());
  EXPECT_FALSE(core.GetRedundancyDBAccess()->IsConnected());

  // The peer comes up: a forwarder on 127.1.0.1 to the test server.
  const testenv::ServerSettings& servers = testenv::Servers();
  mqtest::CChildProcess forwarder;
  // The forwarder can share the server's port number because it binds another loopback address.
  // The two -d options make socat print the "listening on" line awaited below, and fork lets it
  // serve more than one connection.
  ASSERT_TRUE(forwarder.Start({"/usr/bin/socat", "-d", "-d",
                               "TCP-LISTEN:" + std::to_string(servers.mysqlPort) + ",bind=127.1.0.1,reuseaddr,fork",
                               "TCP:" + servers.mysqlHost + ":" + std::to_string(servers.mysqlPort)}));
  ASSERT_TRUE(forwarder.WaitForOutput("listening on", 30000)) << forwarder.Output();

  ASSERT_TRUE(WaitFor([&] { return !core.IsReconnectThreadRunning(); }, 20000));
  EXPECT_TRUE(core.IsThreadFinished());
  // The exit flag is still unset, so the thread ended because it reached the peer and not because
  // it was told to stop.
  EXPECT_FALSE(core.GetExitFlag());
  ASSERT_TRUE(core.GetRedundancyDBAccess()->IsConnected());
  EXPECT_EQ(core.GetRedundancyDBAccess()->GetDatabaseName(), kLiveDb);
  // The connected peer still counts one thread: a later connect finds it connected.
  EXPECT_EQ(core.GetReconnectThreadStarts(), 1);
  core.StopThreads();
}

TEST_F(LiveCoreObject, DeletingTheCoreEndsItsThreadsBeforeFreeingWhatTheyUse) {
  // The steps of StartCore are done by hand here, because the peer and the periods have to be set
  // before any thread starts.
  auto core = std::make_unique<DataEngineCore>(WriteProject({}));
  core->SetRedundancyHost("127.1.1");
  // Long periods: the threads sit in their waits when the object goes.
  core->SetThreadPeriodsForTesting(600000, 600000);
  ASSERT_TRUE(core->Init(CoreManagerSettings{}));
  ASSERT_TRUE(core->ConnectDatabases());
  core->GetPointManager()->Init({});
  ASSERT_TRUE(core->InitEngine());
  // Both threads must be running at this point, or the deletion below would prove nothing.
  ASSERT_TRUE(core->IsReconnectThreadRunning());
  ASSERT_TRUE(core->IsWarningScanThreadRunning());

  const auto started = std::chrono::steady_clock::now();
  core.reset();  // neither StopThreads nor ExitEngine
  // A destructor that sat out one of the long periods would miss this limit, so the threads have
  // to be woken from their waits.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(LiveCoreObject, InitEngineAndExitEngineEmptyTheOutputTableAndExitLeavesOnlyOthersOnline) {
  const std::string admin = testenv::Servers().adminUser;
  // Inserted before the start, so the count of 0 below shows that starting the engine clears old
  // requests.
  Admin("insert into " + Table("realtimedata_output") + " values ('stale', '1')");
  std::unique_ptr<DataEngineCore> core = StartCore(WriteProject({coretest::PointRowSql(1, "V1", "vpoint")}));
  ASSERT_TRUE(core);
  EXPECT_EQ(AdminValue("select count(*) from " + Table("realtimedata_output")), "0");
  EXPECT_TRUE(core->IsWarningScanThreadRunning());
  EXPECT_EQ(core->GetPointManager()->GetAllPointCount(), 1);

  // A second request, added after the start, so that the later count of 0 can only come from the
  // stop.
  Admin("insert into " + Table("realtimedata_output") + " values ('late', '2')");
  // Three rows that differ in one respect each: the admin user as data engine, the same user as
  // client, and another user as data engine. Only the first, where both name and type match, is
  // expected to go.
  Admin("insert into " + Table("userlist_online") + " (username, userhost, priority, usertype) values ('" + admin +
        "', '', 0, 'dataengine'), ('" + admin + "', '', 0, 'client'), ('someone', '', 0, 'dataengine')");
  CDataPointManager* points = core->GetPointManager();
  // StopCore is not used because it would also delete the core, which the checks after ExitEngine
  // still read.
  core->StopThreads();
  EXPECT_FALSE(core->IsWarningScanThreadRunning());
  EXPECT_TRUE(core->IsThreadFinished());
  EXPECT_TRUE(core->ExitEngine());

  // Read through the pointer taken before the exit: ExitEngine empties the point manager, while
  // the core itself lives until the reset at the end.
  EXPECT_EQ(points->GetAllPointCount(), 0);
  EXPECT_EQ(AdminValue("select count(*) from " + Table("realtimedata_output")), "0");
  // The filter drops just the row that is both of type client and named operator, which this test
  // did not insert.
  EXPECT_EQ(AdminRows("select username, usertype from " + Table("userlist_online") +
                      " where usertype <> 'client' or username <> 'operator' order by username, usertype"),
            (Rows{{admin, "client"}, {"someone", "dataengine"}}));
  // The log's name carries the local date with month and day padded to two digits, for example
  // core_err_2031_05_06.log for 6 May 2031. It lies under m_folder because SetUp made that the
  // program folder.
  const SystemTime today = platform::time::LocalNow();
  std::string log;
  platform::files::ReadWholeFile(
      m_folder + platform::text::Format("/log/core_err_%d_%02d_%02d.log", today.wYear, today.wMonth, today.wDay), log);
  EXPECT_NE(log.find("data engine exit!"), std::string::npos) << log;
  EXPECT_FALSE(core->GetDataLinkManager()->AnyThreadRunning());
  core.reset();
}

}  // namespace
