#include "tests/logicengine/logic_live_fixture.h"

#include "common/settings/install_settings.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/support/admin_queries.h"
#include "tests/support/schema_tables.h"
#include "tests/support/server_install.h"
#include "tests/support/test_env.h"

namespace logictest {

void LiveLogicDbFixture::SetUp() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  m_folder = testenv::ScratchDir(std::string("logic_live_") + info->name()).string();
  platform::files::SetProgramFolderForTesting(m_folder);
  const testenv::ServerSettings& servers = testenv::Servers();
  settings::SetInstallSettingsForTesting(testenv::WithTestServers());
  qorlogic::CDatabaseSeesion::SetRetryPauseMsForTesting(10);
  ASSERT_TRUE(m_admin.RealConnect(servers.mysqlHost, servers.adminUser, servers.adminPassword, "", servers.mysqlPort))
      << "the MySQL server of scripts/services.sh is not reachable: " << m_admin.GetLastError();
  Admin("drop database if exists " + m_db);
  Admin("create database " + m_db + " default character set utf8");
}

void LiveLogicDbFixture::TearDown() {
  if (m_admin.IsConnected()) m_admin.Execute("drop database if exists " + m_db);
  platform::time::SetClock(nullptr);
  qorlogic::CDatabaseSeesion::SetRetryPauseMsForTesting(3000);
  settings::ReloadInstallSettings();
  platform::files::SetProgramFolderForTesting("");
}

void LiveLogicDbFixture::Admin(const std::string& sql) { dbtest::Execute(m_admin, sql); }

std::vector<std::vector<std::string>> LiveLogicDbFixture::AdminRows(const std::string& sql) {
  return dbtest::QueryRows(m_admin, sql);
}

std::string LiveLogicDbFixture::AdminValue(const std::string& sql) { return dbtest::QueryValue(m_admin, sql); }

void LiveLogicDbFixture::CreateTables(const std::vector<std::string>& tables) {
  ASSERT_TRUE(dbtest::CreateSchemaTables(m_admin, m_db, tables));
}

bool LiveLogicDbFixture::Connect(qorlogic::CDatabaseSeesion& session, const std::string& database) {
  const testenv::ServerSettings& servers = testenv::Servers();
  return session.Connect(platform::text::Utf8ToWide(servers.mysqlHost), platform::text::Utf8ToWide(servers.adminUser),
                         platform::text::Utf8ToWide(servers.adminPassword), platform::text::Utf8ToWide(database),
                         servers.mysqlPort);
}

std::string LiveLogicDbFixture::ErrorLog(int year, int month, int day) const {
  std::string content;
  platform::files::ReadWholeFile(
      m_folder + platform::text::Format("/log/qorlogic_mysql_err_%d_%02d_%02d.log", year, month, day), content);
  return content;
}

}  // namespace logictest
