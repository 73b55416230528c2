// The logic engine's MySQL session: one attempt per connect, its daily error log, name checks.
#include <gtest/gtest.h>

#include <chrono>

#include "logicengine/dataaccess/database_session.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/logicengine/logic_live_fixture.h"
#include "tests/support/test_env.h"

namespace {

using platform::time::MakeSystemTime;
using qorlogic::CDatabaseSeesion;
using SteadyClock = std::chrono::steady_clock;

TEST(LogicSessionTest, DatabaseNamesArePlainIdentifiers) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"zaftdata", true},
      {"qor_test$1", true},
      {std::string(64, 'a'), true},
      {"", false},
      {std::string(65, 'a'), false},
      {"zaft`data", false},
      {"a b", false},
      {"db;drop", false},
      {"数据", false},
      {"a.b", false},
      {"a-b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CDatabaseSeesion::IsValidDatabaseName(c.name), c.valid);
  }
}

TEST(LogicSessionTest, ABadDatabaseNameFailsTheConnectAtOnceWithAConsoleLine) {
  CDatabaseSeesion::SetRetryPauseMsForTesting(5000);
  CDatabaseSeesion session;
  platform::console::SetEnabled(true);
  testing::internal::CaptureStdout();
  const auto start = SteadyClock::now();
  EXPECT_FALSE(session.Connect(L"127.0.0.1", L"root", L"pw-never-shown", L"zaft`; drop database x", 3306));
  EXPECT_LT(SteadyClock::now() - start, std::chrono::milliseconds(2000)) << "no attempt, no pause";
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR: Database name is not valid"), std::string::npos);
  EXPECT_EQ(out.find("pw-never-shown"), std::string::npos);
  EXPECT_FALSE(session.IsConnected());
  CDatabaseSeesion::SetRetryPauseMsForTesting(3000);
}

class LiveLogicSessionTest : public logictest::LiveLogicDbFixture {};

TEST_F(LiveLogicSessionTest, AWrongPasswordFailsAfterThePauseAndTheNextCallTriesAgain) {
  constexpr int kPauseMs = 300;
  CDatabaseSeesion::SetRetryPauseMsForTesting(kPauseMs);
  const testenv::ServerSettings& servers = testenv::Servers();
  CDatabaseSeesion session;
  const auto start = SteadyClock::now();
  EXPECT_FALSE(session.RealConnect(servers.mysqlHost, servers.adminUser, "wrong-password", logictest::kLiveDb,
                                   servers.mysqlPort));
  EXPECT_GE(SteadyClock::now() - start, std::chrono::milliseconds(kPauseMs));
  EXPECT_FALSE(session.IsConnected());
  EXPECT_FALSE(platform::files::IsDirectory(m_folder + "/log")) << "a refused login is not logged";

  EXPECT_TRUE(Connect(session));
  EXPECT_TRUE(session.IsConnected());
  EXPECT_EQ(session.GetDatabaseName(), logictest::kLiveDb);
  EXPECT_EQ(session.DatabasePrefix(), std::string("`") + logictest::kLiveDb + "`.");
}

TEST_F(LiveLogicSessionTest, AnEmptyDatabaseNameConnectsWithoutADatabase) {
  CDatabaseSeesion session;
  ASSERT_TRUE(Connect(session, ""));
  CQueryResult rows;
  ASSERT_TRUE(session.Query("select database()", rows));
  ASSERT_TRUE(rows.Next());
  EXPECT_TRUE(rows.IsNull(0));
  ASSERT_TRUE(session.Query("show variables like 'character_set_client'", rows));
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Text(1), "utf8mb3");
}

TEST_F(LiveLogicSessionTest, ErrorsOfOneDayShareAFileAndMidnightStartsTheNext) {
  platform::time::FakeClock clock(MakeSystemTime(2025, 6, 1, 23, 59, 58));
  platform::time::SetClock(&clock);
  CDatabaseSeesion session;
  ASSERT_TRUE(Connect(session));
  EXPECT_FALSE(session.Execute("select * from no_such_table"));
  ASSERT_TRUE(session.LogError("read no_such_table err", session.GetLastError()));
  ASSERT_TRUE(session.LogError("update 温度 err", "消息"));
  clock.AdvanceMs(3000);
  ASSERT_TRUE(session.LogError("third", "after midnight"));

  const std::string first = ErrorLog(2025, 6, 1);
  EXPECT_EQ(first.find("2025-06-01 23:59:58::read no_such_table err("), 0u) << first;
  EXPECT_NE(first.find("no_such_table' doesn't exist)...\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find(platform::text::WideToCp936(L"2025-06-01 23:59:58::update 温度 err(消息)...\r\n")),
            std::string::npos);
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 2);
  EXPECT_EQ(ErrorLog(2025, 6, 2), "2025-06-02 00:00:01::third(after midnight)...\r\n");
}

TEST_F(LiveLogicSessionTest, AnUnwritableLogFolderDropsTheLine) {
  platform::files::WriteWholeFile(m_folder + "/log", "a file where the folder goes");
  CDatabaseSeesion session;
  EXPECT_FALSE(session.LogError("ctx", "msg"));
}

}  // namespace
