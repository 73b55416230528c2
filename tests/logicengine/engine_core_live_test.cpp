// The logic engine's core object connecting to the live MySQL server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/settings/install_settings.h"
#include "logicengine/dataaccess/data_engine_core.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "tests/logicengine/logic_live_fixture.h"
#include "tests/logicengine/logic_project_fixture.h"
#include "tests/support/tcp_test_peer.h"
#include "tests/support/test_env.h"

namespace {

using qorlogic::DataEngineCore;
using qorlogic::Zaftdatalink::CCommonDBAccess;
using SteadyClock = std::chrono::steady_clock;

class LiveLogicEngineCoreTest : public logictest::LiveLogicDbFixture {
 protected:
  void SetUp() override {
    LiveLogicDbFixture::SetUp();
    const testenv::ServerSettings& servers = testenv::Servers();
    settings::InstallSettings install = settings::Install();
    install.projectKey = logictest::kProjectKey;
    settings::SetInstallSettingsForTesting(install);
    // The project names the administrator; the ini names the server and the test database, and
    // leaves the password to the installation settings.
    m_project = std::string(m_folder) + "/qordb.s3db";
    logictest::BuildProjectFile(m_project, logictest::kProjectKey, {logictest::Row(1, "'lp'", "modbus", {"1"})},
                                "1, 'p', 0, 0, 1, '', 'ignored', '', 'ignored', " + Quoted(servers.adminUser) +
                                    ", 0, 0, 0, '', " + std::to_string(servers.mysqlPort));
    std::ofstream(m_folder + "/qorcore.ini")
        << "[core]\nserver=" << servers.mysqlHost << "\ndefaultdb=" << logictest::kLiveDb << "\n";
    CreateTables({"userlist_online"});
    DataEngineCore::SetReconnectPeriodMsForTesting(50);
    platform::console::SetEnabled(true);
  }
  void TearDown() override {
    DataEngineCore::SetReconnectPeriodMsForTesting(5000);
    CCommonDBAccess::DestroyInstance();
    LiveLogicDbFixture::TearDown();
  }
  static std::string Quoted(const std::string& text) { return "'" + text + "'"; }

  std::unique_ptr<DataEngineCore> MakeCore() {
    auto core = std::make_unique<DataEngineCore>(platform::text::Utf8ToWide(m_project));
    core->m_siteMode = 1;
    EXPECT_TRUE(core->InitPointManager());
    EXPECT_TRUE(core->CreateSessions());
    return core;
  }

  std::string m_project;
};

TEST_F(LiveLogicEngineCoreTest, ConnectsFourSessionsAndTheProcessWideCommonObject) {
  auto core = MakeCore();
  EXPECT_EQ(core->m_settings.database, logictest::kLiveDb);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(core->ConnectDatabases());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  EXPECT_TRUE(core->m_realTimeAccess->IsConnected());
  EXPECT_TRUE(core->m_commonAccess->IsConnected());
  EXPECT_FALSE(core->m_redundancyAccess->IsConnected()) << "no redundancy host";
  EXPECT_TRUE(core->m_logAccess->IsConnected());
  EXPECT_TRUE(CCommonDBAccess::GetInstance()->IsConnected());
  EXPECT_EQ(CCommonDBAccess::GetInstance()->GetDatabaseName(), logictest::kLiveDb);
  EXPECT_FALSE(core->ReconnectThreadStarted());
}

TEST_F(LiveLogicEngineCoreTest, RedundancyHostsOfSevenCharactersOrMoreAreConnected) {
  {
    auto core = MakeCore();
    core->m_settings.redundancyHost = "127.01";  // six characters: never tried
    ASSERT_TRUE(core->ConnectDatabases());
    EXPECT_FALSE(core->m_redundancyAccess->IsConnected());
  }
  {
    auto core = MakeCore();
    core->m_settings.redundancyHost = "127.0.1";  // the loopback server, seven characters
    ASSERT_TRUE(core->ConnectDatabases());
    EXPECT_TRUE(core->m_redundancyAccess->IsConnected());
    EXPECT_FALSE(core->ReconnectThreadStarted());
  }
}

TEST_F(LiveLogicEngineCoreTest, AFailedRedundancyConnectStartsTheReconnectThreadWhichTheStopFlagEnds) {
  auto core = MakeCore();
  core->m_settings.redundancyHost = "127.0.2";  // nothing listens there
  testing::internal::CaptureStdout();
  ASSERT_TRUE(core->ConnectDatabases()) << "the peer does not stop the sequence";
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "ERROR: Redundency Database connect failed.\r\n");
  EXPECT_TRUE(core->m_logAccess->IsConnected());
  EXPECT_TRUE(core->ReconnectThreadStarted());
  EXPECT_EQ(core->m_reconnectFinished.load(), 0);

  const auto start = SteadyClock::now();
  core.reset();  // sets the stop flag and waits for the thread
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(5));
}

TEST_F(LiveLogicEngineCoreTest, ARedundancyHostThatNeverAnswersHoldsTheStopOnlyForItsConnectTimeOut) {
  auto core = MakeCore();
  // Refused at first; then a peer on the server's port that takes the connection and never greets.
  core->m_settings.redundancyHost = "127.0.0.9";
  testing::internal::CaptureStdout();
  ASSERT_TRUE(core->ConnectDatabases());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(core->ReconnectThreadStarted());
  testpeer::TcpTestPeer silent("127.0.0.9", static_cast<uint16_t>(testenv::Servers().mysqlPort));
  ASSERT_TRUE(silent.Listening());
  ASSERT_TRUE(silent.Accept(5000)) << "the reconnect thread tries the peer";

  const auto start = SteadyClock::now();
  core.reset();
  const auto took = SteadyClock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(7));
}

TEST_F(LiveLogicEngineCoreTest, AFailedConnectionIsReportedAndEndsTheSequence) {
  auto core = MakeCore();
  core->m_settings.password = "wrong-password-77";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(core->ConnectDatabases());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "ERROR: Database connect failed.\r\n");
  EXPECT_EQ(out.find("wrong-password-77"), std::string::npos);
  EXPECT_FALSE(core->m_commonAccess->IsConnected()) << "stopped at the first failure";
}

TEST_F(LiveLogicEngineCoreTest, ExitRemovesTheAdministratorsEngineRowAndEmptiesTheTable) {
  Admin("insert into " + std::string(logictest::kLiveDb) +
        ".userlist_online (username, userhost, priority, usertype) values ('" + testenv::Servers().adminUser +
        "', 'h', 1, 'dataengine'), ('" + testenv::Servers().adminUser + "', 'h', 1, 'web')");
  auto core = MakeCore();
  ASSERT_TRUE(core->ConnectDatabases());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(core->ExitEngine());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Exit Datalink Success.\r\n");
  EXPECT_EQ(AdminValue("select group_concat(usertype) from " + std::string(logictest::kLiveDb) + ".userlist_online"),
            "web");
  EXPECT_EQ(core->m_pointManager->GetAllPointCount(), 0);
  // The exit text carries no strategy name: no strategy log is written.
  if (std::filesystem::exists(m_folder + "/log")) {
    for (const auto& entry : std::filesystem::directory_iterator(m_folder + "/log")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("logic-")) << entry.path();
    }
  }
}

}  // namespace
