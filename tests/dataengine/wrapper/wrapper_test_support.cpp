#include "tests/dataengine/wrapper/wrapper_test_support.h"

#include <filesystem>

#include "common/db/schema/schema_manager.h"
#include "common/log/debug_log.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/ini/ini_file.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/dataengine/core_object/core_object_support.h"
#include "tests/support/admin_queries.h"
#include "tests/support/server_install.h"
#include "tests/support/test_env.h"

namespace wrappertest {

using platform::text::Utf8ToWide;

namespace {

std::string ScratchName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("wrapper_") + info->test_suite_name() + "_" + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

}  // namespace

settings::InstallSettings WrapperTest::TestInstall() const {
  settings::InstallSettings install;
  install.projectKey = kProjectKey;
  return install;
}

void WrapperTest::SetUp() {
  platform::console::SetEnabled(false);
  m_folder = testenv::ScratchDir(ScratchName()).string();
  platform::files::SetProgramFolderForTesting(m_folder);
  platform::files::InstanceLock::SetRunDirectoryForTesting(m_folder);
  platform::registry::SetConfigFolderForTesting(m_folder + "/config");
  settings::SetInstallSettingsForTesting(TestInstall());
  NewWrapper();
}

void WrapperTest::TearDown() {
  m_wrapper.reset();
  CDebugLog::ReleaseInstance();
  platform::time::SetClock(nullptr);
  settings::ReloadInstallSettings();
  platform::registry::SetConfigFolderForTesting("");
  platform::files::InstanceLock::SetRunDirectoryForTesting("");
  platform::files::SetProgramFolderForTesting("");
  platform::console::SetEnabled(true);
}

void WrapperTest::NewWrapper() {
  m_wrapper.reset();
  m_lines.clear();
  m_wrapper = std::make_unique<GatewayCoreWrapper>();
  m_wrapper->SetConsoleObserverForTesting([this](const std::wstring& text) { m_lines.push_back(text); });
  // Transfers on ports of the system's choice, so that tests never meet a running engine.
  m_wrapper->SetTransferPortsForTesting(0, 0, 0);
}

void WrapperTest::WriteIni(const IniContent& content) const {
  for (const auto& [section, keys] : content) {
    for (const auto& [key, value] : keys) {
      ASSERT_TRUE(platform::ini::WritePrivateProfileString(section, key, value, IniPath()));
    }
  }
}

std::wstring WrapperTest::Ini(const wchar_t* section, const wchar_t* key) const {
  return platform::ini::GetPrivateProfileString(section, key, L"<missing>", IniPath());
}

bool WrapperTest::IniHas(const wchar_t* section, const wchar_t* key) const {
  return platform::ini::ReadProfileValue(section, key, IniPath()).has_value();
}

void WrapperTest::WriteProject(const std::vector<std::string>& points, const std::string& file,
                               const std::string& database, const std::string& host) const {
  const testenv::ServerSettings& servers = testenv::Servers();
  const std::string dbHost = host.empty() ? servers.mysqlHost : host;
  const int dbPort = servers.mysqlPort;
  std::vector<std::string> sql{coretest::ProjectConfigSchemaSql(), coretest::ListPointSchemaSql()};
  sql.push_back(coretest::ProjectConfigRowSql({{6, coretest::Quote(dbHost)},
                                               {7, coretest::Quote(database)},
                                               {8, coretest::Quote(database)},
                                               {9, coretest::Quote("qorcore")},
                                               {13, coretest::Quote(dbHost)},
                                               {14, std::to_string(dbPort)}}));
  int id = 1;
  for (const std::string& name : points) sql.push_back(coretest::PointRowSql(id++, name, "vpoint"));
  coretest::WriteProjectFile(Path(file), kProjectKey, sql);
}

int WrapperTest::Count(const std::wstring& part) const {
  int count = 0;
  for (const std::wstring& line : m_lines) {
    if (line.find(part) != std::wstring::npos) ++count;
  }
  return count;
}

int WrapperTest::IndexOf(const std::wstring& part, int from) const {
  for (int i = std::max(from, 0); i < static_cast<int>(m_lines.size()); ++i) {
    if (m_lines[i].find(part) != std::wstring::npos) return i;
  }
  return -1;
}

std::string WrapperTest::ReadText(const std::string& file) const {
  std::string content;
  platform::files::ReadWholeFile(Path(file), content);
  return content;
}

// ---- live

settings::InstallSettings LiveWrapperTest::TestInstall() const {
  return testenv::WithTestServers(WrapperTest::TestInstall());
}

void LiveWrapperTest::SetUp() {
  WrapperTest::SetUp();
  const testenv::ServerSettings& servers = testenv::Servers();
  ASSERT_TRUE(m_admin.Connect(Utf8ToWide(servers.mysqlHost), Utf8ToWide(servers.adminUser),
                              Utf8ToWide(servers.adminPassword), L"mysql", servers.mysqlPort))
      << "the live tests need the MySQL server of scripts/services.sh";
  Admin(std::string("drop database if exists ") + kTestDb);
}

void LiveWrapperTest::TearDown() {
  m_wrapper.reset();
  if (m_admin.IsConnected()) Admin(std::string("drop database if exists ") + kTestDb);
  WrapperTest::TearDown();
}

void LiveWrapperTest::BuildDatabase(bool update) {
  const testenv::ServerSettings& servers = testenv::Servers();
  CSchemaManager schema(SchemaConnection::FromInstallSettings(servers.mysqlHost, servers.mysqlPort));
  ASSERT_TRUE(schema.SetYearlyDatabase(kTestDb));
  schema.CreateDatabase(Utf8ToWide(kTestDb));
  if (update) schema.UpdateDatabaseSchema(Utf8ToWide(kTestDb));
  ASSERT_EQ(AdminValue(std::string("select count(*) from information_schema.TABLES where TABLE_SCHEMA = '") + kTestDb +
                       "' and TABLE_NAME in ('unit01', 'realtimedata_input', 'zaftinfo')"),
            "3");
}

void LiveWrapperTest::Admin(const std::string& sql) { dbtest::Execute(m_admin, sql); }

Rows LiveWrapperTest::AdminRows(const std::string& sql) {
  return dbtest::QueryRows(m_admin, sql);
}

std::string LiveWrapperTest::AdminValue(const std::string& sql) { return dbtest::QueryValue(m_admin, sql); }

std::string LiveWrapperTest::Unit01(const std::string& key) {
  const Rows rows = AdminRows(std::string("select unitproperty02 from ") + kTestDb +
                              ".unit01 where unitproperty01 = '" + m_admin.EscapeString(key) + "'");
  return rows.empty() ? "<missing>" : rows[0][0];
}

std::map<std::string, std::string> LiveWrapperTest::InputTable() {
  std::map<std::string, std::string> values;
  for (const auto& row : AdminRows(std::string("select pointname, pointvalue from ") + kTestDb + ".realtimedata_input")) {
    values[row[0]] = row[1];
  }
  return values;
}

bool LiveWrapperTest::InitWrapper() { return m_wrapper->Init(Utf8ToWide(Path("qordb.s3db"))); }

}  // namespace wrappertest
