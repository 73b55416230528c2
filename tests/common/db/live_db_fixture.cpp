#include "tests/common/db/live_db_fixture.h"

#include "common/settings/install_settings.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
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

void LiveDbTest::Admin(const std::string& sql) {
  EXPECT_TRUE(m_admin.Execute(sql)) << sql << ": " << m_admin.GetLastError();
}

std::vector<std::vector<std::string>> LiveDbTest::AdminRows(const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  CQueryResult rows;
  EXPECT_TRUE(m_admin.Query(sql, rows)) << sql << ": " << m_admin.GetLastError();
  while (rows.Next()) {
    std::vector<std::string> row;
    for (unsigned i = 0; i < rows.ColumnCount(); ++i) row.push_back(rows.IsNull(i) ? kNull : rows.Text(i));
    out.push_back(row);
  }
  return out;
}

std::string LiveDbTest::AdminValue(const std::string& sql) {
  const auto rows = AdminRows(sql);
  return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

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
