#include "tests/dataengine/history/history_fixture.h"

#include "common/db/schema/schema_manager.h"
#include "common/log/debug_log.h"
#include "common/settings/install_settings.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "tests/support/admin_queries.h"
#include "tests/support/server_install.h"
#include "tests/support/test_env.h"

namespace histtest {

DataPointEntry Point(const std::wstring& name, int storeCycle, const std::wstring& sourceType) {
  DataPointEntry point;
  point.name = name;
  point.sourceType = sourceType;
  point.storeCycle = static_cast<POINT_STORE_CYCLE>(storeCycle);
  return point;
}

void HistoryTest::SetUp() {
  platform::console::SetEnabled(false);
  ASSERT_TRUE(m_web.Listening());
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  m_folder = testenv::ScratchDir("history_" + name).string();
  platform::files::SetProgramFolderForTesting(m_folder);
  settings::InstallSettings install = testenv::WithTestServers();
  install.webHost = "127.0.0.1";
  install.webPort = m_web.Port();
  settings::SetInstallSettingsForTesting(install);
  platform::time::SetClock(&m_clock);
}

void HistoryTest::TearDown() {
  CDebugLog::ReleaseInstance();
  platform::time::SetClock(nullptr);
  settings::ReloadInstallSettings();
  platform::files::SetProgramFolderForTesting("");
  platform::console::SetEnabled(true);
}

void LiveHistoryTest::SetUp() {
  HistoryTest::SetUp();
  ASSERT_FALSE(HasFatalFailure());
  CDatabaseSeesion::SetRetryPauseMsForTesting(10);
  const testenv::ServerSettings& servers = testenv::Servers();
  ASSERT_TRUE(m_admin.RealConnect(servers.mysqlHost, servers.adminUser, servers.adminPassword, "", servers.mysqlPort))
      << "the MySQL server of scripts/services.sh is not reachable: " << m_admin.GetLastError();
  Admin(std::string("drop database if exists ") + kTestDb);
  CSchemaManager schema(SchemaConnection::FromInstallSettings(servers.mysqlHost, servers.mysqlPort));
  ASSERT_TRUE(schema.SetYearlyDatabase(kTestDb));
  schema.CreateDatabase(platform::text::Utf8ToWide(kTestDb));
  schema.UpdateDatabaseSchema(platform::text::Utf8ToWide(kTestDb));
  ASSERT_EQ(AdminValue(std::string("select count(*) from information_schema.TABLES where TABLE_SCHEMA = '") + kTestDb +
                       "' and TABLE_NAME in ('unit01', 'point_value_buffer', 'realtimedata_input', "
                       "'warning_config', 'warningrecord')"),
            "5");
}

void LiveHistoryTest::TearDown() {
  if (m_admin.IsConnected()) m_admin.Execute(std::string("drop database if exists ") + kTestDb);
  CDatabaseSeesion::SetRetryPauseMsForTesting(3000);
  HistoryTest::TearDown();
}

void LiveHistoryTest::Admin(const std::string& sql) { dbtest::Execute(m_admin, sql); }

Rows LiveHistoryTest::AdminRows(const std::string& sql) {
  return dbtest::QueryRows(m_admin, sql);
}

std::string LiveHistoryTest::AdminValue(const std::string& sql) { return dbtest::QueryValue(m_admin, sql); }

bool LiveHistoryTest::Connect(CDatabaseSeesion& session) {
  const testenv::ServerSettings& servers = testenv::Servers();
  return session.Connect(platform::text::Utf8ToWide(servers.mysqlHost), platform::text::Utf8ToWide(servers.adminUser),
                         platform::text::Utf8ToWide(servers.adminPassword), platform::text::Utf8ToWide(kTestDb),
                         servers.mysqlPort);
}

bool LiveHistoryTest::TableExists(const std::string& table) {
  return AdminValue(std::string("select count(*) from information_schema.TABLES where TABLE_SCHEMA = '") + kTestDb +
                    "' and TABLE_NAME = '" + table + "'") == "1";
}

std::vector<std::string> LiveHistoryTest::TableRows(const std::string& table) {
  std::vector<std::string> out;
  if (!TableExists(table)) return out;
  for (const auto& row : AdminRows(std::string("select `time`, pointname, value from ") + kTestDb + "." + table +
                                   " order by `time`, cast(pointname as binary), value")) {
    out.push_back(row[0] + "|" + row[1] + "|" + row[2]);
  }
  return out;
}

}  // namespace histtest
