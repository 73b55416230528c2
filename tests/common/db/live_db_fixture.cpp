#include "tests/common/db/live_db_fixture.h"

#include "common/settings/install_settings.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/support/admin_queries.h"
#include "tests/support/server_install.h"
#include "tests/support/test_env.h"

namespace dbtest {

void LiveDbTest::SetUp() {
  m_folder = testenv::ScratchDir("db_access_live").string();
  platform::files::SetProgramFolderForTesting(m_folder);
  const testenv::ServerSettings& servers = testenv::Servers();
  settings::SetInstallSettingsForTesting(testenv::WithTestServers());
  CDatabaseSeesion::SetRetryPauseMsForTesting(10);
  ASSERT_TRUE(m_admin.RealConnect(servers.mysqlHost, servers.adminUser, servers.adminPassword, "", servers.mysqlPort))
      << "the MySQL server of scripts/services.sh is not reachable: " << m_admin.GetLastError();
  Admin(std::string("drop database if exists ") + kTestDb);
  Admin(std::string("create database ") + kTestDb + " default character set utf8");
}

void LiveDbTest::TearDown() {
  if (m_admin.IsConnected()) m_admin.Execute(std::string("drop database if exists ") + kTestDb);
  platform::time::SetClock(nullptr);
  CDatabaseSeesion::SetRetryPauseMsForTesting(3000);
  settings::ReloadInstallSettings();
  platform::files::SetProgramFolderForTesting("");
}

void LiveDbTest::Admin(const std::string& sql) { dbtest::Execute(m_admin, sql); }

std::vector<std::vector<std::string>> LiveDbTest::AdminRows(const std::string& sql) {
  return dbtest::QueryRows(m_admin, sql, kNull);
}

std::string LiveDbTest::AdminValue(const std::string& sql) { return dbtest::QueryValue(m_admin, sql); }

bool LiveDbTest::ConnectToTestDb(CDatabaseSeesion& session) {
  const testenv::ServerSettings& servers = testenv::Servers();
  return session.Connect(platform::text::Utf8ToWide(servers.mysqlHost), platform::text::Utf8ToWide(servers.adminUser),
                         platform::text::Utf8ToWide(servers.adminPassword), platform::text::Utf8ToWide(kTestDb),
                         servers.mysqlPort);
}

std::string LiveDbTest::HourlyErrorFile(int year, int month, int day, int hour) const {
  std::string content;
  platform::files::ReadWholeFile(
      m_folder + platform::text::Format("/log/core_err_%d_%02d_%02d_Hour%02d.log", year, month, day, hour), content);
  return content;
}

}  // namespace dbtest
