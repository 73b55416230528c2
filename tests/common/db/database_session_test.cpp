/*
 * Tests the session class that wraps a MySQL connection, in two groups. The DatabaseSession tests
 * need no server: escaping, identifier quoting, the hourly error files, calls without a
 * connection, and a connect attempt cut short by the abort check. The LiveDatabaseSession tests
 * connect to the test server and cover reconnecting, the character set, statement results and the
 * fallback to the administrator account. Clock, program folder, abort check, retry pause and
 * install settings are set through static or free functions rather than on the session, so they
 * can affect later tests.
 */
#include "common/db/database_session.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/settings/install_settings.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/common/db/live_db_fixture.h"
#include "tests/support/server_install.h"
#include "tests/support/test_env.h"

namespace {

using platform::time::FakeClock;
using platform::time::MakeSystemTime;

// Gives each test a scratch folder named after it and makes that the program folder, so the log
// files of one test can't mix with those of another.
class DatabaseSession : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = testenv::ScratchDir(std::string("db_session_unit_") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name())
                   .string();
    platform::files::SetProgramFolderForTesting(m_folder);
  }
  void TearDown() override {
    // The fake clocks are locals of the test bodies and are gone by now, so the global pointer to
    // them must be cleared.
    platform::time::SetClock(nullptr);
    platform::files::SetProgramFolderForTesting("");
  }
  std::string ReadFile(const std::string& relative) {
    std::string content;
    platform::files::ReadWholeFile(m_folder + "/" + relative, content);
    return content;
  }
  std::string m_folder;
};

// Escaping has to work with no server connection behind it. Quotes and backslashes gain one
// backslash, so "it's" grows from four to five characters, while multi-byte UTF-8 text passes
// through unchanged.
TEST_F(DatabaseSession, EscapesTextBeforeAnyConnect) {
  CDatabaseSeesion session;
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"it's", "it\\'s"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(session.EscapeString(c.in), c.out);
  }
}

// The abort check is registered as a plain function, which can't capture anything, so its flag
// lives outside the test. It is atomic because the stopper thread sets it while the connect is
// under way.
std::atomic<bool> g_abortConnects{false};
bool AbortConnects() { return g_abortConnects.load(); }

// A host that accepts and never says a word: the connect waits for the greeting, and the abort
// check ends the wait (and the attempts after it) within a poll step instead of the connect
// time-out of 20 s per attempt.
TEST_F(DatabaseSession, AConnectToASilentHostEndsAtTheAbortCheck) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The zeroed port lets the kernel choose a free one, and getsockname below reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes TCP handshakes for a listening socket on its own. Without any accept call
  // the client therefore gets its connection but never receives a byte.
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  // The flag and the check are shared by the whole process. The flag is reset before the check is
  // installed, and the check is removed after the connect so that later tests connect normally.
  g_abortConnects = false;
  CDatabaseSeesion::SetConnectAbortCheck(&AbortConnects);
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    g_abortConnects = true;
  });
  CDatabaseSeesion session;
  const auto start = std::chrono::steady_clock::now();
  const bool connected = session.Connect(L"127.0.0.1", L"nobody", L"nothing", L"", port);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A std::thread destroyed while still joinable ends the process, so the join comes before any
  // expectation.
  stopper.join();
  CDatabaseSeesion::SetConnectAbortCheck(nullptr);
  ::close(listener);
  EXPECT_FALSE(connected);
  // A loaded machine may be slow to run the stopper; the connect time-out alone is 20 s.
  EXPECT_LT(took.count(), 10000);
}

TEST_F(DatabaseSession, UnconnectedSessionRunsNothing) {
  CDatabaseSeesion session;
  CQueryResult result;
  EXPECT_FALSE(session.IsConnected());
  EXPECT_FALSE(session.SetNamesUtf8());
  EXPECT_FALSE(session.Execute("select 1"));
  // A failed query leaves the result invalid, and Next on it returns false, so a loop over the
  // rows simply doesn't start.
  EXPECT_FALSE(session.Query("select 1", result));
  EXPECT_FALSE(result.Valid());
  EXPECT_FALSE(result.Next());
  EXPECT_EQ(session.GetDatabaseName(), "");
  session.Close();  // closing a session that never connected is harmless
  EXPECT_FALSE(session.IsConnected());
}

TEST_F(DatabaseSession, IdentifiersAreQuoted) {
  CDatabaseSeesion session;
  EXPECT_EQ(CDatabaseSeesion::QuoteIdentifier("unit01"), "`unit01`");
  // A backtick inside a name is doubled, so it can't end the quoted identifier early.
  EXPECT_EQ(CDatabaseSeesion::QuoteIdentifier("a`b"), "`a``b`");
  // With no database selected the table name stands alone; after a connect to a database it gets
  // that name as a prefix.
  EXPECT_EQ(session.QualifiedTable("unit01"), "`unit01`");
}

TEST_F(DatabaseSession, ErrorsGoToOneFilePerHour) {
  // The clock starts 30 seconds before the full hour. Moving it to 11:00:00 sends the third
  // message to a second file, since the file name is built from date and hour.
  FakeClock clock(MakeSystemTime(2024, 3, 5, 10, 59, 30));
  platform::time::SetClock(&clock);
  CDatabaseSeesion session;
  EXPECT_TRUE(session.LogError("update unit01 err", "Table 'x.unit01' doesn't exist"));
  // The extra data, here the statement, follows the error text in its own pair of brackets.
  EXPECT_TRUE(session.LogErrorWithData("insert realtimedata_input err", "boom", "insert into t values('a')"));
  clock.Set(MakeSystemTime(2024, 3, 5, 11, 0, 0));
  EXPECT_TRUE(session.LogError("delete from unit01 err", "gone"));

  EXPECT_EQ(ReadFile("log/core_err_2024_03_05_Hour10.log"),
            "2024-03-05 10:59:30::update unit01 err(Table 'x.unit01' doesn't exist)...\r\n"
            "2024-03-05 10:59:30::insert realtimedata_input err(boom)(insert into t values('a'))...\r\n");
  EXPECT_EQ(ReadFile("log/core_err_2024_03_05_Hour11.log"), "2024-03-05 11:00:00::delete from unit01 err(gone)...\r\n");
}

TEST_F(DatabaseSession, ErrorFileIsWrittenInCodePage936) {
  FakeClock clock(MakeSystemTime(2024, 3, 5, 8, 0, 0));
  platform::time::SetClock(&clock);
  CDatabaseSeesion session;
  // The message goes in as UTF-8 and is expected back in code page 936, so the conversion happens
  // on the way to the file.
  const std::string utf8 = platform::text::WideToUtf8(L"\u8868\u4E0D\u5B58\u5728");  // "table missing"
  EXPECT_TRUE(session.LogError("ctx", utf8));
  EXPECT_EQ(ReadFile("log/core_err_2024_03_05_Hour08.log"),
            "2024-03-05 08:00:00::ctx(" + platform::text::WideToCp936(L"\u8868\u4E0D\u5B58\u5728") + ")...\r\n");
}

TEST_F(DatabaseSession, ErrorIsDroppedWhenTheLogFolderCannotBeMade) {
  // The program folder itself doesn't exist, nor does its parent. LogError reports false and must
  // not create the missing parents.
  platform::files::SetProgramFolderForTesting(m_folder + "/missing/deeper");
  CDatabaseSeesion session;
  EXPECT_FALSE(session.LogError("ctx", "err"));
  EXPECT_FALSE(platform::files::IsDirectory(m_folder + "/missing"));
}

// ---- against the MySQL server

class LiveDatabaseSession : public dbtest::LiveDbTest {
 protected:
  // The id the server gave this connection. It changes with every new connection, so comparing two
  // ids shows whether a reconnect took place. Empty means the query failed.
  std::string ConnectionId(CDatabaseSeesion& session) {
    CQueryResult rows;
    if (!session.Query("select connection_id()", rows) || !rows.Next()) return {};
    return rows.Text(0);
  }
  // The account the server authenticated, in the form name@host, which can differ from the user
  // the caller asked for.
  std::string CurrentUser(CDatabaseSeesion& session) {
    CQueryResult rows;
    if (!session.Query("select current_user()", rows) || !rows.Next()) return {};
    return rows.Text(0);
  }
};

TEST_F(LiveDatabaseSession, ConnectingAgainReplacesTheConnection) {
  CDatabaseSeesion session;
  ASSERT_TRUE(ConnectToTestDb(session));
  EXPECT_TRUE(session.IsConnected());
  EXPECT_EQ(session.GetDatabaseName(), dbtest::kTestDb);
  EXPECT_EQ(session.QualifiedTable("unit01"), std::string("`") + dbtest::kTestDb + "`.`unit01`");
  const std::string first = ConnectionId(session);
  ASSERT_FALSE(first.empty());

  const testenv::ServerSettings& servers = testenv::Servers();
  // Connects the same object again with another account and no database, so the stored database
  // name has to be cleared too.
  ASSERT_TRUE(session.RealConnect(servers.mysqlHost, servers.adminUser, servers.adminPassword, "", servers.mysqlPort));
  EXPECT_EQ(session.GetDatabaseName(), "");
  const std::string second = ConnectionId(session);
  EXPECT_NE(second, first);
  // The first connection must have vanished from the server's process list; otherwise each
  // reconnect would leave one open.
  EXPECT_EQ(AdminValue("select count(*) from information_schema.processlist where id = " + first), "0");
}

TEST_F(LiveDatabaseSession, TextRoundTripsAsUtf8WithEscaping) {
  CDatabaseSeesion session;
  ASSERT_TRUE(ConnectToTestDb(session));
  EXPECT_TRUE(session.SetNamesUtf8());
  // Mixes the characters that need escaping with ones that take two and three bytes in UTF-8.
  // Selecting the literal straight back tests both directions without a table.
  const std::string text = platform::text::WideToUtf8(L"it's a\\b \"q\" \u6E29\u5EA6 \u00E9");
  CQueryResult rows;
  ASSERT_TRUE(session.Query("select '" + session.EscapeString(text) + "'", rows));
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Text(0), text);
  EXPECT_EQ(rows.WideText(0), platform::text::Utf8ToWide(text));
}

TEST_F(LiveDatabaseSession, CharacterSetIsSetOncePerServerConnection) {
  CDatabaseSeesion session;
  ASSERT_TRUE(ConnectToTestDb(session));
  // "set names" counts as a set-option statement of the session.
  const auto setStatements = [&] {
    CQueryResult rows;
    if (!session.Query("show session status like 'Com_set_option'", rows) || !rows.Next()) return -1;
    return rows.Int(1);
  };
  const int afterConnect = setStatements();
  ASSERT_GE(afterConnect, 1) << "the connect sets it";
  // The calls succeed without sending anything, as the unchanged counter shows.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(session.SetNamesUtf8());
  EXPECT_EQ(setStatements(), afterConnect) << "not again on the same connection";

  // The server drops the connection; the library reconnects on the next statement, and the new
  // connection has it set again.
  const std::string first = ConnectionId(session);
  Admin("kill " + first);
  std::string second;
  // The statement that runs into the dead connection may fail and give an empty id, so up to three
  // attempts are made until a new id appears.
  for (int attempt = 0; attempt < 3 && (second.empty() || second == first); ++attempt) second = ConnectionId(session);
  ASSERT_FALSE(second.empty());
  ASSERT_NE(second, first);
  // The counter belongs to the server session and starts afresh after the reconnect, so a new
  // baseline is needed. From there the first SetNamesUtf8 adds one statement and the second adds
  // none.
  const int afterReconnect = setStatements();
  ASSERT_GE(afterReconnect, 0);
  EXPECT_TRUE(session.SetNamesUtf8());
  EXPECT_EQ(setStatements(), afterReconnect + 1);
  EXPECT_TRUE(session.SetNamesUtf8());
  EXPECT_EQ(setStatements(), afterReconnect + 1);
}

TEST_F(LiveDatabaseSession, StatementOutcomes) {
  CDatabaseSeesion session;
  ASSERT_TRUE(ConnectToTestDb(session));
  EXPECT_TRUE(session.Execute("create table t (a int)"));
  // A result set left unread would make the next statement on the connection fail as out of sync.
  EXPECT_TRUE(session.Execute("select * from t"));  // a result set is read and dropped
  EXPECT_FALSE(session.Execute("insert into missing_table values (1)"));
  EXPECT_NE(session.GetLastError().find("missing_table"), std::string::npos);
  CQueryResult rows;
  // False here means that no rows came back, not that nothing happened: the insert did run, and
  // the select below finds its row.
  EXPECT_FALSE(session.Query("insert into t values (1)", rows));  // no result set
  EXPECT_FALSE(rows.Valid());
  ASSERT_TRUE(session.Query("select a, null from t", rows));
  EXPECT_EQ(rows.RowCount(), 1u);
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Int(0), 1);
  EXPECT_TRUE(rows.IsNull(1));
  // The result has two columns, so index 7 is out of range and is treated like NULL.
  EXPECT_TRUE(rows.IsNull(7));
  EXPECT_EQ(rows.Text(1), "");
  EXPECT_FALSE(rows.Next());
}

TEST_F(LiveDatabaseSession, UnreachableServerFailsAfterTwoPausedAttempts) {
  // Shortens the pause between attempts. Two attempts of 150 ms each give the lower bound of 300
  // ms checked below.
  CDatabaseSeesion::SetRetryPauseMsForTesting(150);
  CDatabaseSeesion session;
  const auto start = std::chrono::steady_clock::now();
  // Port 1 on the loopback: nothing listens there, the connect is refused at once.
  EXPECT_FALSE(session.RealConnect("127.0.0.1", "root", "x", "", 1));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));  // a pause after each of the two attempts
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  EXPECT_FALSE(session.IsConnected());
  EXPECT_FALSE(session.GetLastError().empty());
  EXPECT_FALSE(platform::files::IsDirectory(m_folder + "/log"));  // nothing is logged here
  // The session stays usable.
  EXPECT_TRUE(ConnectToTestDb(session));
}

TEST_F(LiveDatabaseSession, AccessDeniedFallsBackToTheAdministratorOnlyWhenPermitted) {
  const testenv::ServerSettings& servers = testenv::Servers();
  const std::string badPassword = "wrong-pw-7731";
  struct Case {
    const char* name;
    bool setting;
    bool sessionFlag;
    bool connects;
  } cases[] = {
      {"neither", false, false, false},
      {"session flag", false, true, true},
      {"installation setting", true, false, true},
  };
  // Either permission alone is enough for the fallback; with neither, the refused login is simply
  // a failed connect.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(MakeSystemTime(2024, 3, 5, 9, 0, 0));
    platform::time::SetClock(&clock);
    // All rounds share the same fake hour and so the same file name. Without this, the fallback
    // line of the second case would still be there in the third.
    platform::files::RemovePathRecursive(m_folder + "/log");
    settings::InstallSettings install = testenv::WithTestServers();
    install.adminFallback = c.setting;
    settings::SetInstallSettingsForTesting(install);

    CDatabaseSeesion session;
    session.SetAdminFallbackAllowed(c.sessionFlag);
    EXPECT_EQ(session.RealConnect(servers.mysqlHost, "qortest_nouser", badPassword, dbtest::kTestDb, servers.mysqlPort),
              c.connects);
    const std::string log = HourlyErrorFile(2024, 3, 5, 9);
    if (c.connects) {
      // A starts-with test: rfind from position 0 can match only at the beginning. The host part
      // after the @ depends on how the account is defined on the server.
      EXPECT_EQ(CurrentUser(session).rfind(servers.adminUser + "@", 0), 0u) << CurrentUser(session);
      // A fallback must leave a trace that names the refused user, because the session now runs
      // under a different account than requested.
      EXPECT_NE(log.find("connect fallback"), std::string::npos);
      EXPECT_NE(log.find("qortest_nouser"), std::string::npos);
    } else {
      EXPECT_EQ(log, "");
    }
    // Neither the rejected password nor the administrator's may reach the log, whatever the
    // outcome.
    EXPECT_EQ(log.find(badPassword), std::string::npos);
    EXPECT_EQ(log.find(servers.adminPassword), std::string::npos);
    // The clock dies at the end of this round, so the pointer to it is cleared here and not left
    // to the fixture.
    platform::time::SetClock(nullptr);
  }
}

}  // namespace
