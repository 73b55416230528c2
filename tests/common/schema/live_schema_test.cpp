// The schema operations against the MariaDB server of scripts/services.sh. The accounts and
// `qorlog` are global: each test drops the accounts first (so a fresh server is real) and again at
// the end, and drops its own databases.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/db/database_session.h"
#include "common/db/query_result.h"
#include "common/db/schema/schema_manager.h"
#include "common/settings/install_settings.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/support/test_env.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;
using platform::text::Utf8ToWide;

constexpr char kTarget[] = "qortest_schema";
constexpr char kOther[] = "qortest_schema_b";
constexpr int kYear = 2031;
// Quote and backslash on purpose: the accounts must be created with exactly this password.
constexpr char kEnginePassword[] = "Eng'ine\\pw-7";
constexpr char kOperatorPassword[] = "Op'init-9";

const std::vector<std::pair<std::string, std::string>> kAccounts = {
    {"qorpysite", "%"},           {"qorpysite01", "%"},         {"qorpysite02", "%"},
    {"qorcore", "%"},             {"qorlogic", "%"},            {"qortask", "%"},
    {"qorpysite", "localhost"},   {"qorpysite01", "localhost"}, {"qorpysite02", "localhost"},
    {"qorcore", "localhost"},     {"qorlogic", "localhost"},    {"qortask", "localhost"},
    {"qorjobs", "%"},             {"qorjobs", "localhost"},
};

// Failures that only say "this exists already".
const std::regex kHarmless("already exists|Duplicate column name|Operation CREATE USER failed");

struct StartupRun {
  bool existedBefore = false;
  double firstVersion = -1;
  bool created = false;
  bool existsAfterCreate = false;
  bool ran23 = false;
  double secondVersion = -1;
  bool ran24 = false;
  std::vector<CSchemaManager::StatementFailure> failures;  // of every operation, in order
};

class LiveSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::console::SetEnabled(false);
    m_folder = testenv::ScratchDir("live_schema");
    platform::files::SetProgramFolderForTesting(m_folder.string());
    settings::InstallSettings install = settings::Install();
    install.adminUser = testenv::Servers().adminUser;
    install.adminPassword = testenv::Servers().adminPassword;
    install.enginePassword = kEnginePassword;
    install.operatorUser = "operator_admin";
    install.operatorPassword = kOperatorPassword;
    install.appGrantAll = false;
    install.adminFallback = false;
    settings::SetInstallSettingsForTesting(install);
    CDatabaseSeesion::SetRetryPauseMsForTesting(50);
    platform::time::SetClock(&m_clock);

    ASSERT_TRUE(m_admin.Connect(Utf8ToWide(testenv::Servers().mysqlHost), Utf8ToWide(install.adminUser),
                                Utf8ToWide(install.adminPassword), L"", testenv::Servers().mysqlPort))
        << "MariaDB is not reachable: run scripts/services.sh start";
    CleanUp();
  }

  void TearDown() override {
    CleanUp();
    platform::time::SetClock(nullptr);
    CDatabaseSeesion::SetRetryPauseMsForTesting(3000);
    settings::ReloadInstallSettings();
    platform::files::SetProgramFolderForTesting("");
    platform::console::SetEnabled(true);
  }

  void CleanUp() {
    for (const auto& [user, host] : kAccounts) Exec("DROP USER IF EXISTS '" + user + "'@'" + host + "';");
    Exec(std::string("DROP DATABASE IF EXISTS `") + kTarget + "`;");
    Exec(std::string("DROP DATABASE IF EXISTS `") + kOther + "`;");
  }

  SchemaConnection Connection() const {
    SchemaConnection connection;
    connection.host = testenv::Servers().mysqlHost;
    connection.port = testenv::Servers().mysqlPort;
    connection.enginePassword = kEnginePassword;
    return connection;
  }

  void Exec(const std::string& sql) { ASSERT_TRUE(m_admin.Execute(sql)) << sql << ": " << m_admin.GetLastError(); }

  Rows Query(const std::string& sql) {
    CQueryResult result;
    Rows rows;
    EXPECT_TRUE(m_admin.Query(sql, result)) << sql << ": " << m_admin.GetLastError();
    while (result.Next()) {
      std::vector<std::string> row;
      for (unsigned i = 0; i < result.ColumnCount(); ++i) row.push_back(result.IsNull(i) ? "<null>" : result.Text(i));
      rows.push_back(row);
    }
    return rows;
  }

  std::set<std::string> Tables(const std::string& database) {
    std::set<std::string> names;
    for (const auto& row : Query("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" +
                                 database + "';")) {
      names.insert(row[0]);
    }
    return names;
  }

  std::string ColumnType(const std::string& table, const std::string& column) {
    const Rows rows = Query(std::string("SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '") +
                            kTarget + "' AND TABLE_NAME = '" + table + "' AND COLUMN_NAME = '" + column + "';");
    return rows.empty() ? "<missing>" : rows[0][0];
  }

  bool SchemaExists(const std::string& database) {
    return !Query("SELECT 1 FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + database + "';").empty();
  }

  // The order of the start-up check: existence, version, build when missing, the two upgrades
  // chosen by the versions read, and the schema update.
  StartupRun RunStartup(CSchemaManager& manager, const std::string& database) {
    StartupRun run;
    const std::wstring name = Utf8ToWide(database);
    auto collect = [&] {
      run.failures.insert(run.failures.end(), manager.LastFailures().begin(), manager.LastFailures().end());
    };
    run.existedBefore = manager.IsDatabaseExist(name);
    run.firstVersion = manager.ReadZaftInfo(name);
    if (!run.existedBefore) {
      run.created = true;
      manager.CreateDatabase(name);
      collect();
      run.existsAfterCreate = manager.IsDatabaseExist(name);
    }
    if (std::fabs(run.firstVersion - 2.2) < 0.0001) {
      run.ran23 = true;
      manager.UpgradeDatabaseTo23(name);
      collect();
    }
    run.secondVersion = manager.ReadZaftInfo(name);
    if (std::fabs(run.secondVersion - 2.3) < 0.0001) {
      run.ran24 = true;
      manager.UpgradeDatabaseTo24(name);
      collect();
    }
    manager.UpdateDatabaseSchema(name);
    collect();
    return run;
  }

  static void ExpectOnlyHarmlessFailures(const StartupRun& run) {
    for (const auto& failure : run.failures) {
      EXPECT_TRUE(std::regex_search(failure.error, kHarmless)) << failure.statement << "\n -> " << failure.error;
    }
  }

  // Everything a schema run could change: databases, tables, columns, keys, accounts, grants and
  // the rows the schema writes.
  std::vector<std::string> Snapshot() {
    const std::string in = std::string("('") + kTarget + "','qorlog')";
    std::vector<std::string> lines;
    auto add = [&](const std::string& label, const Rows& rows) {
      for (const auto& row : rows) {
        std::string line = label;
        for (const auto& cell : row) line += " | " + cell;
        lines.push_back(line);
      }
    };
    add("schema", Query("SELECT SCHEMA_NAME, DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM "
                        "information_schema.SCHEMATA WHERE SCHEMA_NAME IN " + in + " ORDER BY 1;"));
    add("table", Query("SELECT TABLE_SCHEMA, TABLE_NAME, ENGINE, TABLE_COLLATION, AUTO_INCREMENT, CREATE_OPTIONS "
                       "FROM information_schema.TABLES WHERE TABLE_SCHEMA IN " + in + " ORDER BY 1, 2;"));
    add("column", Query("SELECT TABLE_SCHEMA, TABLE_NAME, ORDINAL_POSITION, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, "
                        "COLUMN_DEFAULT, COLLATION_NAME, EXTRA FROM information_schema.COLUMNS "
                        "WHERE TABLE_SCHEMA IN " + in + " ORDER BY 1, 2, 3;"));
    add("key", Query("SELECT TABLE_SCHEMA, TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX, COLUMN_NAME, NON_UNIQUE FROM "
                     "information_schema.STATISTICS WHERE TABLE_SCHEMA IN " + in + " ORDER BY 1, 2, 3, 4;"));
    const Rows accounts = Query("SELECT User, Host, plugin, authentication_string FROM mysql.user "
                                "WHERE User LIKE 'qor%' ORDER BY 1, 2;");
    add("account", accounts);
    for (const auto& account : accounts) {
      add("grant", Query("SHOW GRANTS FOR '" + account[0] + "'@'" + account[1] + "';"));
    }
    for (const char* table : {"zaftinfo", "unit01", "userlist_online", "zaftuser"}) {
      add(table, Query(std::string("SELECT * FROM `") + kTarget + "`.`" + table + "`;"));
    }
    return lines;
  }

  std::string LogFiles() {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_folder, ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }

  std::filesystem::path m_folder;
  platform::time::FakeClock m_clock{platform::time::MakeSystemTime(kYear, 1, 15, 10, 0, 0)};
  CDatabaseSeesion m_admin;
};

std::set<std::string> ExpectedTables() {
  std::set<std::string> tables = {
      "zaftinfo", "log", "operation_record", "point_value_buffer", "realtimedata_input", "realtimedata_output",
      "unit01", "unit02", "unit04", "unit05", "unit06", "unit07", "unit08", "unit09", "unit10",
      "userlist_online", "warning_config", "warningrecord", "filestorage", "zaftuser", "zaftrole",
      "dtu_send_buffer", "dtu_receive_buffer", "dtu_update_buffer",
      "logic_output_point_record", "report_history", "sys_logic", "env", "env_detail", "mode", "mode_detail",
      "mode_calendar", "weather_calendar", "fix", "page_contain_fix", "fdd_work_order", "equip_asset",
      "equip_asset_file", "equip_asset_tmpl", "equip_asset_tmpl_def", "equip_list", "equip_param",
      "equip_param_tmpl", "system_list", "inspact_area", "equip_operation", "care_user", "care_history",
      "work_order_comment", "fdd_work_order_read_info", "knowledge", "project_onduty_status", "token",
      "care_list", "care_deal", "asset_img", "fix_list", "maintain_list", "inspect_record",
      "inspect_template_def", "user_confirm"};
  for (const char* kind : {"modbus_equipment", "core_station", "dlt645", "persagy_controller", "opcua",
                           "thirdparty", "bacnetpy", "siemense_tcp", "obix", "logix", "knx", "moxa_tcp_server",
                           "abslc", "dcim", "MitsublishPLC", "MQTTEquipment"}) {
    tables.insert(std::string("realtimedata_input_") + kind);
    tables.insert(std::string("realtimedata_output_") + kind);
  }
  return tables;
}

TEST_F(LiveSchema, FreshServerEndsAtTheFinalSchema) {
  CSchemaManager manager(Connection());
  ASSERT_TRUE(manager.SetYearlyDatabase(kTarget));
  const auto started = std::chrono::steady_clock::now();
  const StartupRun run = RunStartup(manager, kTarget);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(seconds, 60.0);

  EXPECT_FALSE(run.existedBefore);
  EXPECT_EQ(run.firstVersion, 0.0);
  EXPECT_TRUE(run.existsAfterCreate);
  EXPECT_FALSE(run.ran23);
  EXPECT_DOUBLE_EQ(run.secondVersion, 2.3);  // read through the administrator: no engine account yet
  EXPECT_TRUE(run.ran24);
  ExpectOnlyHarmlessFailures(run);
  EXPECT_DOUBLE_EQ(manager.ReadZaftInfo(Utf8ToWide(kTarget)), 4.0);
  EXPECT_TRUE(SchemaExists("qorlog"));

  // Every table, and nothing else; the yearly ones for the current year and the nine following.
  std::set<std::string> expected = ExpectedTables();
  for (int year = kYear; year < kYear + 10; ++year) expected.insert("logic_push_record_" + std::to_string(year));
  EXPECT_EQ(Tables(kTarget), expected);

  for (const auto& row : Query(std::string("SELECT TABLE_NAME, ENGINE, TABLE_COLLATION FROM information_schema.TABLES "
                                           "WHERE TABLE_SCHEMA = '") + kTarget + "';")) {
    SCOPED_TRACE(row[0]);
    const bool memory = row[0] == "realtimedata_output" || row[0] == "userlist_online" ||
                        row[0].rfind("realtimedata_input_", 0) == 0 || row[0].rfind("realtimedata_output_", 0) == 0;
    EXPECT_EQ(row[1], memory ? "MEMORY" : "InnoDB");
    EXPECT_EQ(row[2].rfind("utf8mb3", 0), 0u);
  }
  // The buffer round finds its rows by name through an index, which allows duplicate names.
  EXPECT_EQ(Query(std::string("SELECT NON_UNIQUE FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = '") + kTarget +
                  "' AND TABLE_NAME = 'point_value_buffer' AND COLUMN_NAME = 'pointname';"),
            (std::vector<std::vector<std::string>>{{"1"}}));

  // Columns added after creation, and widths that differ by table.
  const struct {
    const char* table;
    const char* column;
    const char* type;
  } columns[] = {
      {"realtimedata_input", "pointvalue", "varchar(20000)"},
      {"realtimedata_output", "pointvalue", "varchar(20000)"},
      {"realtimedata_input_siemense_tcp", "pointvalue", "varchar(256)"},
      {"realtimedata_output_MQTTEquipment", "pointvalue", "varchar(2560)"},
      {"warning_config", "id", "int(11)"},
      {"warning_config", "infodetail", "varchar(2000)"},
      {"warningrecord", "ruleId", "int(11)"},
      {"warningrecord", "unitproperty05", "varchar(1024)"},
      {"warningrecord", "closeOpTime", "timestamp"},
      {"mode_detail", "actionOnce", "int(10)"},
      {"mode_detail", "reserve05", "varchar(1024)"},
      {"fdd_work_order", "ownUser", "varchar(255)"},
      {"fdd_work_order", "img", "varchar(1024)"},
      {"fdd_work_order", "detail", "text"},
      {"fdd_work_order", "appointmentAfterRsp", "text"},
      {"work_order_comment", "img", "varchar(1024)"},
      {"fdd_work_order_read_info", "reserve05", "varchar(1024)"},
      {"logic_push_record_2040", "relatedPointNameList", "varchar(1024)"},
      {"operation_record", "OptRemarkEn", "text"},
      {"operation_record", "res05", "varchar(255)"},
      {"user_confirm", "confirm_time", "timestamp"},
  };
  for (const auto& c : columns) {
    SCOPED_TRACE(std::string(c.table) + "." + c.column);
    EXPECT_EQ(ColumnType(c.table, c.column), c.type);
  }
  EXPECT_EQ(Query(std::string("SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = '") + kTarget +
                  "' AND TABLE_NAME = 'equip_asset';"),
            (Rows{{"2980"}}));
  EXPECT_EQ(Query(std::string("SELECT COLUMN_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = '") +
                  kTarget + "' AND TABLE_NAME = 'mode_calendar' AND INDEX_NAME = 'PRIMARY' ORDER BY SEQ_IN_INDEX;"),
            (Rows{{"ofDate"}, {"modeid"}}));

  // The rows of a new database.
  const std::string db = std::string("`") + kTarget + "`.";
  EXPECT_EQ(Query("SELECT infoname, incocontent FROM " + db + "zaftinfo;"), (Rows{{"version", "4"}}));
  EXPECT_EQ(Query("SELECT unitproperty01, unitproperty02 FROM " + db + "unit01;"), (Rows{{"storehistory", "1"}}));
  EXPECT_EQ(Query("SELECT username, userhost, priority, usertype, time FROM " + db + "userlist_online;"),
            (Rows{{"operator", "", "0", "client", "2014-01-06 11:21:46"}}));
  EXPECT_EQ(Query("SELECT userid, username, userpwd, userofrole FROM " + db + "zaftuser;"),
            (Rows{{"0", "operator_admin", kOperatorPassword, "3"}}));

  // The accounts log in with the configured password and hold no right on every database.
  for (const auto& [user, host] : kAccounts) {
    SCOPED_TRACE(user + "@" + host);
    std::string grants;
    for (const auto& row : Query("SHOW GRANTS FOR '" + user + "'@'" + host + "';")) grants += row[0] + "\n";
    EXPECT_EQ(grants.find("ALL PRIVILEGES ON *.*"), std::string::npos) << grants;
    for (const char* database : {kTarget, "qorlog", "Zaft_user", "zaftdata"}) {
      EXPECT_NE(grants.find(std::string("GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP ON `") + database + "`.*"),
                std::string::npos)
          << grants;
    }
  }
  settings::InstallSettings install = settings::Install();
  CDatabaseSeesion engine;  // no administrator fallback: the engine account itself must work
  ASSERT_TRUE(engine.Connect(Utf8ToWide(testenv::Servers().mysqlHost), L"qorcore", Utf8ToWide(kEnginePassword),
                             Utf8ToWide(kTarget), testenv::Servers().mysqlPort));
  CQueryResult who;
  ASSERT_TRUE(engine.Query("SELECT CURRENT_USER();", who));
  ASSERT_TRUE(who.Next());
  EXPECT_EQ(who.Text(0).rfind("qorcore@", 0), 0u);
  EXPECT_TRUE(engine.Execute(std::string("INSERT INTO `") + kTarget + "`.`unit02` (unitproperty01) VALUES ('x');"));

  // The version was read through the administrator before the engine account existed: logged,
  // and no password in any log line.
  const std::string logs = LogFiles();
  EXPECT_NE(logs.find("qorcore"), std::string::npos);
  for (const std::string& secret : {install.adminPassword, std::string(kEnginePassword), std::string(kOperatorPassword)}) {
    EXPECT_EQ(logs.find(secret), std::string::npos);
  }
}

TEST_F(LiveSchema, SecondRunChangesNothing) {
  CSchemaManager manager(Connection());
  ASSERT_TRUE(manager.SetYearlyDatabase(kTarget));
  RunStartup(manager, kTarget);
  const std::vector<std::string> before = Snapshot();
  ASSERT_GT(before.size(), 500u);

  const auto started = std::chrono::steady_clock::now();
  const StartupRun again = RunStartup(manager, kTarget);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(seconds, 60.0);
  EXPECT_TRUE(again.existedBefore);
  EXPECT_FALSE(again.created);
  EXPECT_DOUBLE_EQ(again.firstVersion, 4.0);
  EXPECT_FALSE(again.ran23);
  EXPECT_FALSE(again.ran24);
  ExpectOnlyHarmlessFailures(again);

  const std::vector<std::string> after = Snapshot();
  EXPECT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i) {
    ASSERT_EQ(before[i], after[i]) << "first difference at line " << i;
  }
}

TEST_F(LiveSchema, OldDatabasesAreUpgraded) {
  // A 2.2 database of an older installation: narrow value columns, no user or DTU tables, a value
  // that must survive. The second case already holds the default operator user.
  for (const bool withUser : {false, true}) {
    SCOPED_TRACE(withUser ? "with zaftuser" : "without zaftuser");
    CleanUp();
    const std::string db = std::string("`") + kTarget + "`.";
    Exec(std::string("CREATE DATABASE `") + kTarget + "`;");
    Exec("CREATE TABLE " + db + "`zaftinfo` (`infoname` varchar(45) NOT NULL DEFAULT '', "
         "`incocontent` varchar(512) NOT NULL DEFAULT '') ENGINE=InnoDB DEFAULT CHARSET=utf8;");
    Exec("INSERT INTO " + db + "`zaftinfo` VALUES ('version','2.2');");
    Exec("CREATE TABLE " + db + "`realtimedata_input` (`time` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP, "
         "`pointname` varchar(255) NOT NULL DEFAULT '', `pointvalue` varchar(256) NOT NULL DEFAULT '', "
         "PRIMARY KEY (`pointname`)) ENGINE=InnoDB DEFAULT CHARSET=utf8;");
    Exec("INSERT INTO " + db + "`realtimedata_input` (pointname, pointvalue) VALUES ('P1','42.5');");
    Exec("CREATE TABLE " + db + "`realtimedata_output` (`pointname` varchar(255) NOT NULL DEFAULT '', "
         "`pointvalue` varchar(256) NOT NULL DEFAULT '', PRIMARY KEY (`pointname`)) ENGINE=MEMORY DEFAULT CHARSET=utf8;");
    Exec("CREATE TABLE " + db + "`warningrecord` (`time` timestamp NOT NULL DEFAULT '2000-01-01 00:00:00', "
         "`info` varchar(1024) NOT NULL DEFAULT '') ENGINE=InnoDB DEFAULT CHARSET=utf8;");
    Exec("CREATE TABLE " + db + "`warning_config` (`pointname` varchar(255) NOT NULL DEFAULT '') "
         "ENGINE=InnoDB DEFAULT CHARSET=utf8;");
    Exec("CREATE TABLE " + db + "`operation_record` (`RecordTime` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP, "
         "`user` varchar(128) NOT NULL DEFAULT '', `OptRemark` varchar(256) NOT NULL DEFAULT '') "
         "ENGINE=InnoDB DEFAULT CHARSET=utf8;");
    if (withUser) {
      Exec("CREATE TABLE " + db + "`zaftuser` (`userid` varchar(255), `username` varchar(255), "
           "`userpwd` varchar(255), `userofrole` varchar(255)) ENGINE=InnoDB DEFAULT CHARSET=utf8;");
      Exec("INSERT INTO " + db + "`zaftuser` VALUES ('0','operator_admin','changed-by-operator','3');");
    }

    CSchemaManager manager(Connection());
    ASSERT_TRUE(manager.SetYearlyDatabase(kTarget));
    const StartupRun run = RunStartup(manager, kTarget);
    EXPECT_TRUE(run.existedBefore);
    EXPECT_DOUBLE_EQ(run.firstVersion, 2.2);
    EXPECT_TRUE(run.ran23);
    EXPECT_DOUBLE_EQ(run.secondVersion, 2.3);
    EXPECT_TRUE(run.ran24);
    ExpectOnlyHarmlessFailures(run);
    EXPECT_EQ(Query("SELECT incocontent FROM " + db + "zaftinfo;"), (Rows{{"4"}}));

    const std::set<std::string> tables = Tables(kTarget);
    for (const char* table : {"filestorage", "zaftrole", "dtu_send_buffer", "dtu_receive_buffer", "dtu_update_buffer",
                              "user_confirm", "realtimedata_input_MQTTEquipment", "point_value_buffer"}) {
      EXPECT_TRUE(tables.count(table)) << table;
    }
    // The upgrade adds the default user once and leaves an existing one alone.
    EXPECT_EQ(Query("SELECT username, userpwd FROM " + db + "zaftuser;"),
              (Rows{{"operator_admin", withUser ? "changed-by-operator" : kOperatorPassword}}));
    EXPECT_EQ(ColumnType("realtimedata_input", "pointvalue"), "varchar(20000)");
    EXPECT_EQ(ColumnType("realtimedata_output", "pointvalue"), "varchar(20000)");
    EXPECT_EQ(ColumnType("warningrecord", "tag"), "varchar(1024)");
    EXPECT_EQ(Query("SELECT pointname, pointvalue FROM " + db + "realtimedata_input;"), (Rows{{"P1", "42.5"}}));
  }
}

TEST_F(LiveSchema, AFreshDatabaseBesideAnEarlierInstallationIsUpgradedToo) {
  CSchemaManager manager(Connection());
  ASSERT_TRUE(manager.SetYearlyDatabase(kOther));
  // The earlier installation leaves the engine account behind, with rights on its own database only.
  RunStartup(manager, kOther);
  ASSERT_FALSE(Query("SELECT 1 FROM mysql.user WHERE User = 'qorcore';").empty());

  const StartupRun run = RunStartup(manager, kTarget);
  EXPECT_TRUE(run.created);
  EXPECT_DOUBLE_EQ(run.secondVersion, 2.3);
  EXPECT_TRUE(run.ran24);
  EXPECT_TRUE(Tables(kTarget).count("dtu_update_buffer"));
  EXPECT_EQ(Query(std::string("SELECT incocontent FROM `") + kTarget + "`.zaftinfo;"), (Rows{{"4"}}));

  // A database left at version "4" without the table gets it at its next start.
  Exec(std::string("DROP TABLE `") + kTarget + "`.`dtu_update_buffer`;");
  const StartupRun again = RunStartup(manager, kTarget);
  EXPECT_DOUBLE_EQ(again.firstVersion, 4.0);
  EXPECT_TRUE(Tables(kTarget).count("dtu_update_buffer"));
}

TEST_F(LiveSchema, RefusedDatabaseNamesSendNothing) {
  const std::vector<std::wstring> names = {
      L"", L"qortest schema", L"qortest`; DROP DATABASE mysql; --", L"qortest_schema' OR '1'='1",
      std::wstring(56, L'q'), L"mysql", L"sys", L"\u6570\u636e"};
  const Rows schemasBefore = Query("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA ORDER BY 1;");
  CSchemaManager manager(Connection());
  for (const auto& name : names) {
    SCOPED_TRACE(platform::text::WideToUtf8(name));
    EXPECT_FALSE(manager.IsDatabaseExist(name));
    EXPECT_EQ(manager.ReadZaftInfo(name), 0.0);
    EXPECT_TRUE(manager.CreateDatabase(name));
    EXPECT_TRUE(manager.UpgradeDatabaseTo23(name));
    EXPECT_TRUE(manager.UpgradeDatabaseTo24(name));
    EXPECT_TRUE(manager.UpdateDatabaseSchema(name));
    EXPECT_TRUE(manager.LastFailures().empty());
  }
  EXPECT_EQ(Query("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA ORDER BY 1;"), schemasBefore);
  EXPECT_TRUE(Query("SELECT User FROM mysql.user WHERE User LIKE 'qor%';").empty());
  EXPECT_NE(LogFiles().find("database name"), std::string::npos);
  EXPECT_FALSE(manager.SetYearlyDatabase("zaft data"));
  EXPECT_EQ(manager.GetYearlyDatabase(), "zaftdata");
}

TEST_F(LiveSchema, LoginFailures) {
  const std::string db = std::string("`") + kTarget + "`.";
  Exec(std::string("CREATE DATABASE `") + kTarget + "`;");
  Exec("CREATE TABLE " + db + "`zaftinfo` (`infoname` varchar(45), `incocontent` varchar(512));");
  Exec("INSERT INTO " + db + "`zaftinfo` VALUES ('version','2.4');");

  // No engine account: the version is still read, through the administrator.
  SchemaConnection connection = Connection();
  connection.enginePassword = "wrong";
  CSchemaManager manager(connection);
  EXPECT_DOUBLE_EQ(manager.ReadZaftInfo(Utf8ToWide(kTarget)), 2.4);

  // Neither account can log in: nothing is read and nothing is built.
  settings::InstallSettings install = settings::Install();
  install.adminPassword = "not-the-password";
  settings::SetInstallSettingsForTesting(install);
  EXPECT_EQ(manager.ReadZaftInfo(Utf8ToWide(kTarget)), 0.0);
  EXPECT_FALSE(manager.IsDatabaseExist(Utf8ToWide(kTarget)));
  EXPECT_TRUE(manager.CreateDatabase(Utf8ToWide(kOther)));
  EXPECT_TRUE(manager.UpdateDatabaseSchema(Utf8ToWide(kTarget)));
  EXPECT_FALSE(SchemaExists(kOther));
  EXPECT_EQ(Tables(kTarget), (std::set<std::string>{"zaftinfo"}));
  EXPECT_EQ(LogFiles().find("not-the-password"), std::string::npos);
}

TEST_F(LiveSchema, InstallationSettingsShapeTheSchema) {
  // Every database to the accounts when the installation asks for it, and the yearly tables in
  // their own database.
  settings::InstallSettings install = settings::Install();
  install.appGrantAll = true;
  settings::SetInstallSettingsForTesting(install);
  Exec(std::string("CREATE DATABASE `") + kOther + "`;");

  CSchemaManager manager(Connection());
  ASSERT_TRUE(manager.SetYearlyDatabase(kOther));
  manager.CreateDatabase(Utf8ToWide(kTarget));
  manager.UpdateDatabaseSchema(Utf8ToWide(kTarget));

  std::string grants;
  for (const auto& row : Query("SHOW GRANTS FOR 'qorjobs'@'localhost';")) grants += row[0] + "\n";
  EXPECT_NE(grants.find("GRANT ALL PRIVILEGES ON *.* TO `qorjobs`@`localhost`"), std::string::npos) << grants;

  std::set<std::string> yearly;
  for (int year = kYear; year < kYear + 10; ++year) yearly.insert("logic_push_record_" + std::to_string(year));
  EXPECT_EQ(Tables(kOther), yearly);
  for (const auto& table : Tables(kTarget)) EXPECT_EQ(table.rfind("logic_push_record_", 0), std::string::npos);
}

}  // namespace
