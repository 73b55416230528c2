/*
 * Prepares the surroundings of the manager tests: point tables in memory, a scratch program folder
 * and, for the live tests, a MySQL database built anew for each test. The live set-up runs the
 * base one first, connects the administrator session, builds the database and only then connects
 * the access objects which MakeManager hands to a manager. The query helpers use the administrator
 * session, so they read the tables apart from the manager's own connections. Folder, settings,
 * console and retry pause are replaced for the whole process, which is why each tear-down puts
 * them back.
 */
#include "tests/dataengine/manager/manager_fixture.h"

#include <filesystem>

#include "common/db/schema/schema_manager.h"
#include "common/log/debug_log.h"
#include "common/settings/install_settings.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/support/admin_queries.h"
#include "tests/support/server_install.h"
#include "tests/support/test_env.h"

namespace mgrtest {

using platform::text::Utf8ToWide;

DataPointEntry Point(const std::wstring& name, const std::wstring& sourceType, int storeCycle) {
  DataPointEntry point;
  point.name = name;
  point.sourceType = sourceType;
  point.storeCycle = static_cast<POINT_STORE_CYCLE>(storeCycle);
  return point;
}

// ParsePointlist comes after the last AddEntry, so that it works on the complete list.
std::unique_ptr<CDataPointManager> PointTable(const std::vector<DataPointEntry>& points) {
  auto table = std::make_unique<CDataPointManager>();
  for (const DataPointEntry& point : points) table->AddEntry(point);
  table->ParsePointlist();
  return table;
}

Entry Row(const std::string& name, const std::wstring& value, const SystemTime& time) { return Entry(time, name, value); }

void ManagerTest::SetUp() {
  platform::console::SetEnabled(false);
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // The test's name is part of the folder's, which keeps the logs and qorcore.ini of differently
  // named tests apart.
  m_folder = testenv::ScratchDir("dlmanager_" + name).string();
  platform::files::SetProgramFolderForTesting(m_folder);
  settings::SetInstallSettingsForTesting(testenv::WithTestServers());
}

void ManagerTest::TearDown() {
  // The manager's exit releases the debug log; a test that never ran it leaves no writer behind.
  CDebugLog::ReleaseInstance();
  // Removes a clock that a test may have installed; the set-up itself installs none.
  platform::time::SetClock(nullptr);
  settings::ReloadInstallSettings();
  platform::files::SetProgramFolderForTesting("");
  platform::console::SetEnabled(true);
}

void LiveManagerTest::SetUp() {
  // Has to come first: BuildDatabase takes its connection from the install settings replaced
  // there.
  ManagerTest::SetUp();
  CDatabaseSeesion::SetRetryPauseMsForTesting(10);
  const testenv::ServerSettings& servers = testenv::Servers();
  ASSERT_TRUE(m_admin.RealConnect(servers.mysqlHost, servers.adminUser, servers.adminPassword, "", servers.mysqlPort))
      << "the MySQL server of scripts/services.sh is not reachable: " << m_admin.GetLastError();
  // Clears what an interrupted earlier run may have left behind.
  Admin(std::string("drop database if exists ") + kTestDb);
  Admin(std::string("drop database if exists ") + kPeerDb);
  BuildDatabase(kTestDb);
  // An ASSERT inside BuildDatabase returns only from that function, so its failure must be asked
  // for here to stop the set-up.
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Connect(m_realTime, kTestDb));
  ASSERT_TRUE(Connect(m_common, kTestDb));
  ASSERT_TRUE(Connect(m_log, kTestDb));
  // The engine's status table is created by the start-up, not by the schema.
  ASSERT_TRUE(m_common.CreateCoreStatusTable());
  // An empty table to start with; a test that needs points replaces it before it calls
  // MakeManager.
  m_points = std::make_unique<CDataPointManager>();
}

void LiveManagerTest::TearDown() {
  // GoogleTest runs the tear-down also after a fatal failure in SetUp, so the session may never
  // have connected.
  if (m_admin.IsConnected()) {
    m_admin.Execute(std::string("drop database if exists ") + kTestDb);
    m_admin.Execute(std::string("drop database if exists ") + kPeerDb);
  }
  CDatabaseSeesion::SetRetryPauseMsForTesting(3000);
  ManagerTest::TearDown();
}

void LiveManagerTest::BuildDatabase(const std::string& name) {
  const testenv::ServerSettings& servers = testenv::Servers();
  CSchemaManager schema(SchemaConnection::FromInstallSettings(servers.mysqlHost, servers.mysqlPort));
  // Set before the creation, so that the yearly tables land in this same database.
  ASSERT_TRUE(schema.SetYearlyDatabase(name));
  schema.CreateDatabase(Utf8ToWide(name));
  schema.UpdateDatabaseSchema(Utf8ToWide(name));
  // The outcome is judged by the tables themselves: one of the three missing would give "2" and
  // fail.
  ASSERT_EQ(AdminValue("select count(*) from information_schema.TABLES where TABLE_SCHEMA = '" + name +
                       "' and TABLE_NAME in ('unit01', 'point_value_buffer', 'realtimedata_input')"),
            "3");
}

void LiveManagerTest::Admin(const std::string& sql) { dbtest::Execute(m_admin, sql); }

Rows LiveManagerTest::AdminRows(const std::string& sql) {
  return dbtest::QueryRows(m_admin, sql);
}

std::string LiveManagerTest::AdminValue(const std::string& sql) { return dbtest::QueryValue(m_admin, sql); }

bool LiveManagerTest::Connect(CDatabaseSeesion& session, const std::string& database) {
  const testenv::ServerSettings& servers = testenv::Servers();
  return session.Connect(Utf8ToWide(servers.mysqlHost), Utf8ToWide(servers.adminUser),
                         Utf8ToWide(servers.adminPassword), Utf8ToWide(database), servers.mysqlPort);
}

std::string LiveManagerTest::Unit01(const std::string& key) {
  const Rows rows = AdminRows(std::string("select unitproperty02 from ") + kTestDb +
                              ".unit01 where unitproperty01 = '" + m_admin.EscapeString(key) + "'");
  // A missing key gets a text of its own, so that it can be told from a key with an empty value.
  return rows.empty() ? "<missing>" : rows[0][0];
}

// The binary cast orders by bytes and not by the column's collation, so "B" comes before "a"
// whatever the server's settings.
Rows LiveManagerTest::NameValues(const std::string& table) {
  return AdminRows(std::string("select pointname, pointvalue from ") + kTestDb + "." + table +
                   " order by cast(pointname as binary)");
}

std::string LiveManagerTest::ErrorFiles(bool hourly) const {
  std::string all;
  std::error_code error;
  // With the error code overload a missing log folder does not throw; the loop is then empty and
  // so is the result.
  for (const auto& file : std::filesystem::directory_iterator(m_folder + "/log", error)) {
    const std::string name = file.path().filename().string();
    // Keeps a core_err_ file when having "_Hour" in its name agrees with the flag: with hourly
    // true a name without it is skipped, with false one that has it.
    if (name.rfind("core_err_", 0) != 0 || (name.find("_Hour") != std::string::npos) != hourly) continue;
    std::string content;
    platform::files::ReadWholeFile(file.path().string(), content);
    all += content;
  }
  return all;
}

// The manager gets plain pointers to the fixture's members. It must be gone before the fixture is,
// and m_points must not be replaced while it lives.
std::unique_ptr<CTestManager> LiveManagerTest::MakeManager(bool siteMode, bool recordThread) {
  auto manager = std::make_unique<CTestManager>(m_points.get(), &m_realTime, siteMode, false, false, false, 0, 0,
                                                false, 0, false, false, std::wstring(), std::wstring(), 0, 0,
                                                recordThread);
  manager->SetCommonDBAccess(&m_common);
  manager->SetLogDBAccess(&m_log);
  return manager;
}

}  // namespace mgrtest
