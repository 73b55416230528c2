// The root-password command of the database check: run without a shell, detached from any terminal,
// passwords only through the prompt pipe and the environment; and the real tool against the live
// server, on an account of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/db/database_session.h"
#include "dataengine/core/wrapper/mysqladmin_password.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "tests/support/test_env.h"

namespace {

using platform::text::Utf8ToWide;

class MysqladminPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = testenv::ScratchDir(std::string("wrapper_mysqladmin_") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name())
                   .string();
  }

  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = m_folder + "/" + name;
    EXPECT_TRUE(platform::files::WriteWholeFile(path, "#!/bin/sh\n" + body, 0755));
    return path;
  }
  std::string Read(const std::string& name) {
    std::string content;
    platform::files::ReadWholeFile(m_folder + "/" + name, content);
    return content;
  }

  std::string m_folder;
};

TEST_F(MysqladminPasswordTest, AnswersBothPromptsFromAPipeWithoutATerminal) {
  MysqladminPasswordChange change;
  change.program = Script("tool", "out=\"$(dirname \"$0\")\"\n"
                                  "if (: </dev/tty) 2>/dev/null; then echo tty > \"$out/tty\"; else echo none > \"$out/tty\"; fi\n"
                                  "IFS= read -r a; IFS= read -r b; IFS= read -r c || c='<eof>'\n"
                                  "printf '%s|%s|%s' \"$a\" \"$b\" \"$c\" > \"$out/answers\"\n"
                                  "printf '%s' \"$*\" > \"$out/args\"\n"
                                  "exit 3\n");
  change.host = "db.example";
  change.port = 3307;
  change.user = "root";
  change.newPassword = "n3w pass'word";
  const MysqladminResult result = ChangePasswordWithMysqladmin(change);
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(Read("tty"), "none\n");
  EXPECT_EQ(Read("answers"), "n3w pass'word|n3w pass'word|<eof>");
  EXPECT_EQ(Read("args"), "--host=db.example --port=3307 --user=root password");
}

TEST_F(MysqladminPasswordTest, CurrentPasswordTravelsOnlyInTheEnvironment) {
  setenv("MYSQL_PWD", "inherited-secret", 1);
  MysqladminPasswordChange change;
  change.program = Script("tool", "printf '%s' \"${MYSQL_PWD-<unset>}\" > \"$(dirname \"$0\")/env\"\n");
  change.newPassword = "x";
  for (const std::string current : {"cur-pw", ""}) {
    SCOPED_TRACE(current.empty() ? "no current password" : "current password");
    change.currentPassword = current;
    EXPECT_EQ(ChangePasswordWithMysqladmin(change).exitCode, 0);
    EXPECT_EQ(Read("env"), current.empty() ? "<unset>" : current);
  }
  unsetenv("MYSQL_PWD");
}

TEST_F(MysqladminPasswordTest, RefusesUnsafeTextsAndReportsMissingOrHangingTools) {
  MysqladminPasswordChange base;
  base.program = Script("tool", "exit 0\n");
  base.newPassword = "ok";
  {
    SCOPED_TRACE("unsafe texts");
    for (int field = 0; field < 4; ++field) {
      MysqladminPasswordChange change = base;
      std::string& text = field == 0 ? change.newPassword
                          : field == 1 ? change.currentPassword
                          : field == 2 ? change.user
                                       : change.host;
      text = "a\nb";
      EXPECT_FALSE(ChangePasswordWithMysqladmin(change).started) << field;
    }
    MysqladminPasswordChange empty = base;
    empty.user.clear();
    EXPECT_FALSE(ChangePasswordWithMysqladmin(empty).started);
  }
  {
    SCOPED_TRACE("missing tool");
    MysqladminPasswordChange change = base;
    change.program = m_folder + "/absent-tool";
    EXPECT_FALSE(ChangePasswordWithMysqladmin(change).started);
  }
  {
    SCOPED_TRACE("hanging tool");
    MysqladminPasswordChange change = base;
    change.program = Script("slow", "exec sleep 30\n");
    change.timeoutMs = 100;
    const MysqladminResult result = ChangePasswordWithMysqladmin(change);
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.exitCode, -1);
  }
}

// The server's own tool takes the new password from the pipe: an account of the test's own gets a
// new password that it can log in with afterwards.
TEST(LiveMysqladminPassword, ChangesThePasswordOfAnAccount) {
  const testenv::ServerSettings& servers = testenv::Servers();
  CDatabaseSeesion admin;
  ASSERT_TRUE(admin.Connect(Utf8ToWide(servers.mysqlHost), Utf8ToWide(servers.adminUser),
                            Utf8ToWide(servers.adminPassword), L"mysql", servers.mysqlPort));
  admin.Execute("drop user if exists 'qortest_mya'@'%'");
  ASSERT_TRUE(admin.Execute("create user 'qortest_mya'@'%' identified by 'old-pw-1'")) << admin.GetLastError();
  // The tool switches the statement log off for its session, which needs SUPER, as the
  // administrator account it is meant for has.
  ASSERT_TRUE(admin.Execute("grant super on *.* to 'qortest_mya'@'%'")) << admin.GetLastError();

  MysqladminPasswordChange change;
  change.host = servers.mysqlHost;
  change.port = servers.mysqlPort;
  change.user = "qortest_mya";
  change.currentPassword = "old-pw-1";
  change.newPassword = "new-pw-2";
  change.timeoutMs = 20000;
  const MysqladminResult result = ChangePasswordWithMysqladmin(change);
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 0);

  CDatabaseSeesion withNew;
  EXPECT_TRUE(withNew.Connect(Utf8ToWide(servers.mysqlHost), L"qortest_mya", L"new-pw-2", L"", servers.mysqlPort));
  admin.Execute("drop user if exists 'qortest_mya'@'%'");
}

}  // namespace
