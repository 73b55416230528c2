/*
 * Sets up and clears away everything a core test runs on: a scratch program folder, install
 * settings for the test servers, a freshly built database and the accounts that come with it.
 * SetUp fills m_folder, m_admin and m_accountsExisted, and the helpers and TearDown work from
 * these. A path from WriteProject goes into StartCore, and the core it returns goes back to
 * StopCore. A fixture that keeps a core must stop it before this TearDown, which drops the
 * database under it. Settings, clock, retry pause and console switch are process-wide, so TearDown
 * resets them for the next test.
 */
#include "tests/dataengine/core_object/core_live_fixture.h"

#include <hiredis/hiredis.h>

#include "common/db/schema/schema_manager.h"
#include "common/log/debug_log.h"
#include "common/point/data_point_manager.h"
#include "common/settings/install_settings.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "tests/dataengine/core_object/core_object_support.h"
#include "tests/support/admin_queries.h"
#include "tests/support/server_install.h"
#include "tests/support/test_env.h"

namespace coretest {

namespace {

using platform::text::Utf8ToWide;

// The application accounts the schema update creates.
const char* const kAccounts[] = {"'qorpysite'@'%'",         "'qorpysite01'@'%'",        "'qorpysite02'@'%'",
                                 "'qorcore'@'%'",           "'qorlogic'@'%'",           "'qortask'@'%'",
                                 "'qorjobs'@'%'",           "'qorpysite'@'localhost'",  "'qorpysite01'@'localhost'",
                                 "'qorpysite02'@'localhost'", "'qorcore'@'localhost'", "'qorlogic'@'localhost'",
                                 "'qortask'@'localhost'",   "'qorjobs'@'localhost'"};

}  // namespace

// A failed ASSERT leaves only this function, so a derived SetUp has to look at HasFatalFailure()
// before it goes on.
void LiveCoreTest::SetUp() {
  platform::console::SetEnabled(false);
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  m_folder = testenv::ScratchDir("core_object_" + name).string();
  platform::files::SetProgramFolderForTesting(m_folder);
  const testenv::ServerSettings& servers = testenv::Servers();
  settings::InstallSettings install = testenv::WithTestServers();
  install.adminFallback = false;  // the core must get in with the engine account alone
  settings::SetInstallSettingsForTesting(install);
  CDatabaseSeesion::SetRetryPauseMsForTesting(10);

  // No database is named at login, because kLiveDb may not exist yet. Statements therefore need
  // the qualified names that Table() builds.
  ASSERT_TRUE(m_admin.RealConnect(servers.mysqlHost, servers.adminUser, servers.adminPassword, "", servers.mysqlPort))
      << "the MySQL server of scripts/services.sh is not reachable: " << m_admin.GetLastError();
  // Asked before the schema update creates the accounts; later the answer would be yes in any
  // case. The one account stands for the whole kAccounts list.
  m_accountsExisted = AdminValue("select count(*) from mysql.user where user = 'qorcore'") != "0";
  Admin(std::string("drop database if exists ") + kLiveDb);
  CSchemaManager schema(SchemaConnection::FromInstallSettings(servers.mysqlHost, servers.mysqlPort));
  ASSERT_TRUE(schema.SetYearlyDatabase(kLiveDb));
  // No result of these three steps is looked at here; the version row read after them is the
  // check.
  schema.CreateDatabase(Utf8ToWide(kLiveDb));
  schema.UpgradeDatabaseTo24(Utf8ToWide(kLiveDb));
  schema.UpdateDatabaseSchema(Utf8ToWide(kLiveDb));
  ASSERT_EQ(AdminValue(std::string("select incocontent from ") + Table("zaftinfo") + " where infoname = 'version'"),
            "4");
}

// GoogleTest runs this even after a failed SetUp, hence the test for a connection before any
// statement is sent.
void LiveCoreTest::TearDown() {
  if (m_admin.IsConnected()) {
    m_admin.Execute(std::string("drop database if exists ") + kLiveDb);
    if (!m_accountsExisted) {
      for (const char* account : kAccounts) m_admin.Execute(std::string("drop user if exists ") + account);
    }
  }
  CDebugLog::ReleaseInstance();
  // A derived fixture's fake clock is a member and dies with the test object, so the global
  // pointer to it must not outlast the test.
  platform::time::SetClock(nullptr);
  CDatabaseSeesion::SetRetryPauseMsForTesting(3000);
  platform::files::SetProgramFolderForTesting("");
  settings::ReloadInstallSettings();
  platform::console::SetEnabled(true);
}

void LiveCoreTest::Admin(const std::string& sql) { dbtest::Execute(m_admin, sql); }

Rows LiveCoreTest::AdminRows(const std::string& sql) {
  return dbtest::QueryRows(m_admin, sql);
}

std::string LiveCoreTest::AdminValue(const std::string& sql) { return dbtest::QueryValue(m_admin, sql); }

// The binary cast sorts by bytes, whatever the column's collation, so expected rows can be written
// in one fixed order.
Rows LiveCoreTest::NameValues(const std::string& table) {
  return AdminRows("select pointname, pointvalue from " + Table(table) + " order by cast(pointname as binary)");
}

std::wstring LiveCoreTest::WriteProject(const std::vector<std::string>& pointStatements, const std::string& file) {
  const testenv::ServerSettings& servers = testenv::Servers();
  // Tables come first, then the configuration row, then the caller's statements, which insert into
  // those tables. Entry 9 holds 'root', yet the sessions log in as qorcore, which the core object
  // tests check.
  std::vector<std::string> sql{ProjectConfigSchemaSql(), ListPointSchemaSql(), LocalConfigSchemaSql(),
                               ProjectConfigRowSql({{6, Quote(servers.mysqlHost)},
                                                    {8, Quote(kLiveDb)},
                                                    {9, "'root'"},
                                                    {14, std::to_string(servers.mysqlPort)}})};
  sql.insert(sql.end(), pointStatements.begin(), pointStatements.end());
  const std::string path = m_folder + "/" + file;
  WriteProjectFile(path, settings::Install().projectKey, sql);
  return Utf8ToWide(path);
}

// ASSERT cannot be used in a function that returns a value, so a failed step is recorded and the
// next still runs. Callers check HasFailure() before they use the core.
std::unique_ptr<DataEngineCore> LiveCoreTest::StartCore(const std::wstring& project) {
  auto core = std::make_unique<DataEngineCore>(project);
  core->SetSiteMode(1);
  EXPECT_TRUE(core->Init(CoreManagerSettings{}));
  EXPECT_TRUE(core->ConnectDatabases());
  core->GetPointManager()->Init({});
  core->SetWarningScanEnabled(true);
  EXPECT_TRUE(core->InitEngine());
  return core;
}

// Resetting the caller's pointer makes a second call do nothing, so a TearDown may call this
// whether the test stopped its core, left it running or never had one.
void LiveCoreTest::StopCore(std::unique_ptr<DataEngineCore>& core) {
  if (!core) return;
  core->SetWarningScanEnabled(false);
  // The threads end first, because ExitEngine empties the point table.
  core->StopThreads();
  EXPECT_TRUE(core->ExitEngine());
  core.reset();
}

std::string LiveCoreTest::RedisGet(const std::string& key) {
  const testenv::ServerSettings& servers = testenv::Servers();
  redisContext* context = redisConnect(servers.redisHost.c_str(), servers.redisPort);
  if (!context || context->err) {
    ADD_FAILURE() << "the Redis server of scripts/services.sh is not reachable";
    if (context) redisFree(context);
    return {};
  }
  if (!servers.redisPassword.empty()) {
    // The AUTH reply is not examined. If the password is refused, GET brings an error reply and
    // the result stays "".
    freeReplyObject(redisCommand(context, "AUTH %s", servers.redisPassword.c_str()));
  }
  std::string value;
  auto* reply = static_cast<redisReply*>(redisCommand(context, "GET %b", key.data(), key.size()));
  if (reply && reply->type == REDIS_REPLY_STRING) value.assign(reply->str, reply->len);
  if (reply) freeReplyObject(reply);
  redisFree(context);
  return value;
}

// Unlike RedisGet, this passes over an unreachable server in silence, so clearing keys does not
// fail a test.
void LiveCoreTest::RedisDelete(const std::vector<std::string>& keys) {
  const testenv::ServerSettings& servers = testenv::Servers();
  redisContext* context = redisConnect(servers.redisHost.c_str(), servers.redisPort);
  if (!context) return;
  if (!context->err) {
    if (!servers.redisPassword.empty()) {
      freeReplyObject(redisCommand(context, "AUTH %s", servers.redisPassword.c_str()));
    }
    for (const std::string& key : keys) freeReplyObject(redisCommand(context, "DEL %b", key.data(), key.size()));
  }
  redisFree(context);
}

}  // namespace coretest
