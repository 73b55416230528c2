// The core object's settings from the project file and qorcore.ini, and the parts of its life that
// need no server: Init, the equipment options, the node flags, ExitEngine on a partial object.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/db/common_db_access.h"
#include "common/db/db_records.h"
#include "common/db/log_db_access.h"
#include "common/db/realtime_db_access.h"
#include "common/db/redundancy_config.h"
#include "common/log/debug_log.h"
#include "common/point/data_point_manager.h"
#include "common/settings/install_settings.h"
#include "dataengine/core/data_engine_core.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "dataengine/remote/network_comm.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"
#include "tests/dataengine/core_object/core_object_support.h"

namespace {

using coretest::ProjectConfigRowSql;
using coretest::Quote;

// The apostrophe lets the comparisons with GetSettings().password show that the text arrives
// without any SQL quoting added.
constexpr char kEnginePassword[] = "engine'pw-42";

// projectKey must equal the key the tests hand to WriteProjectFile: a project file under another
// key is not readable for the core, which then stays on its defaults.
settings::InstallSettings TestInstall() {
  settings::InstallSettings install;
  install.projectKey = coretest::kProjectKey;
  install.enginePassword = kEnginePassword;
  install.adminUser = "siteadmin";
  return install;
}

// The scratch program is a member, so its folder and settings are in force before SetUp and until
// after TearDown. A DataEngineCore local to a test body is therefore built and destroyed while
// they still apply.
class CoreSettingsTest : public testing::Test {
 protected:
  void SetUp() override { platform::console::SetEnabled(false); }
  void TearDown() override { platform::console::SetEnabled(true); }

  std::wstring ProjectPath(const std::string& file) const { return platform::text::Utf8ToWide(m_program.Path(file)); }
  std::string IniPath() const { return m_program.Path("qorcore.ini"); }

  // An encrypted project file with project_config holding these rows.
  std::wstring ProjectWithConfig(const std::vector<std::map<int, std::string>>& rows) {
    // The schema comes first and the rows follow in the given order, which matters because later
    // rows override earlier ones. An empty list gives a project_config table without rows.
    std::vector<std::string> sql{coretest::ProjectConfigSchemaSql()};
    for (const auto& row : rows) sql.push_back(ProjectConfigRowSql(row));
    coretest::WriteProjectFile(m_program.Path("project.s3db"), coretest::kProjectKey, sql);
    return ProjectPath("project.s3db");
  }

  // One folder per test: ctest runs the tests of this suite in parallel processes.
  coretest::CScratchProgram m_program{
      std::string("core_object_settings_") + ::testing::UnitTest::GetInstance()->current_test_info()->name(),
      TestInstall()};
};

// The password is left out because it depends on the path: it stays empty for an empty path and is
// the engine password once a path is given, even if that file cannot be read.
void ExpectDefaults(const CoreDBSettings& s) {
  EXPECT_EQ(s.host, "localhost");
  EXPECT_EQ(s.redundancyHost, "");
  EXPECT_EQ(s.dbName, "zaftdata");
  EXPECT_EQ(s.user, "qorcore");
  EXPECT_EQ(s.port, 3306);
}

TEST_F(CoreSettingsTest, EmptyPathKeepsDefaultsAndLeavesTheIniFileAlone) {
  DataEngineCore core(L"");
  ExpectDefaults(core.GetSettings());
  EXPECT_EQ(core.GetSettings().password, "");
  // With a project path the constructor makes sure that the ini file holds a dbpassword key; with
  // an empty path it must not create the file.
  EXPECT_FALSE(std::filesystem::exists(IniPath()));
}

TEST_F(CoreSettingsTest, MissingOrUnreadableProjectFileKeepsDefaultsAndCreatesNoFile) {
  {
    SCOPED_TRACE("missing");
    DataEngineCore core(ProjectPath("absent.s3db"));
    ExpectDefaults(core.GetSettings());
    EXPECT_EQ(core.GetSettings().password, kEnginePassword);
    // Opening an SQLite database can create it, so the absent file is checked after the
    // constructor has tried the path.
    EXPECT_FALSE(std::filesystem::exists(m_program.Path("absent.s3db")));
    DBConnectionSettings target;
    // ReadProjectConfig reports the unreadable file through its result and leaves the host of the
    // target at its initial value.
    EXPECT_FALSE(core.ReadProjectConfig(target));
    EXPECT_EQ(target.host, "localhost");
  }
  {
    SCOPED_TRACE("encrypted with another key");
    // The row differs from the defaults in host, database name and port, so ExpectDefaults would
    // fail if the file were read in spite of its key.
    coretest::WriteProjectFile(m_program.Path("other.s3db"), "another key",
                               {coretest::ProjectConfigSchemaSql(),
                                ProjectConfigRowSql({{6, "'db.example'"}, {8, "'plantdb'"}, {14, "3307"}})});
    DataEngineCore core(ProjectPath("other.s3db"));
    ExpectDefaults(core.GetSettings());
  }
}

TEST_F(CoreSettingsTest, ProjectConfigRowsFillTheSettings) {
  struct Case {
    const char* name;
    std::vector<std::map<int, std::string>> rows;
    std::string host, spare, dbName;
    int values[3];
    int port;
  };
  // Rows are applied in turn to the same settings. In the last case row one sets first.host and
  // row two leaves column 6 NULL, so the host stays first.host while the database name and port
  // 3302 come from row two. Column 9 is filled in the first case only to show that the user stays
  // the engine account.
  const std::vector<Case> cases = {
      {"every column",
       {{{6, "'db.example'"}, {7, "'spare'"}, {8, "'plantdb'"}, {9, "'someone'"}, {10, "1"}, {11, "2"}, {12, "3"},
         {14, "3307"}}},
       "db.example", "spare", "plantdb", {1, 2, 3}, 3307},
      {"NULL text columns keep their defaults", {{{10, "4"}, {14, "3308"}}}, "localhost", "", "zaftdata", {4, 0, 0},
       3308},
      {"the second row wins",
       {{{6, "'first.host'"}, {8, "'firstdb'"}, {14, "3301"}},
        {{6, "'second.host'"}, {8, "'seconddb'"}, {11, "9"}, {14, "3302"}}},
       "second.host", "", "seconddb", {0, 9, 0}, 3302},
      {"a NULL column of the second row keeps the first row's text",
       {{{6, "'first.host'"}, {8, "'firstdb'"}, {14, "3301"}}, {{8, "'seconddb'"}, {14, "3302"}}},
       "first.host", "", "seconddb", {0, 0, 0}, 3302},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataEngineCore core(ProjectWithConfig(c.rows));
    const CoreDBSettings& s = core.GetSettings();
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.spareDbName, c.spare);
    EXPECT_EQ(s.dbName, c.dbName);
    EXPECT_EQ(s.projectValue1, c.values[0]);
    EXPECT_EQ(s.projectValue2, c.values[1]);
    EXPECT_EQ(s.projectValue3, c.values[2]);
    EXPECT_EQ(s.port, c.port);
    // Whatever the project says: the engine account.
    EXPECT_EQ(s.user, "qorcore");
    EXPECT_EQ(s.password, kEnginePassword);
  }
}

TEST_F(CoreSettingsTest, DbPasswordKeyAlwaysExistsAfterConstruction) {
  struct Case {
    const char* name;
    std::optional<std::string> iniContent;  // nullopt: no file
    std::wstring expected;
  };
  const std::vector<Case> cases = {
      {"no ini file", std::nullopt, L""},
      {"no core section", "[zaftmaster]\r\nRedundencyIP=1.2.3.4\r\n", L""},
      {"key without value", "[core]\r\nsitemode=1\r\ndbpassword=\r\n", L""},
      {"key with a value is kept", "[core]\r\ndbpassword=start-up-secret\r\n", L"start-up-secret"},
  };
  // One project file serves all cases, since only the ini file varies here.
  const std::wstring project = ProjectWithConfig({{{14, "3306"}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The constructor writes the ini file, so the file of the previous case must go before a case
    // that starts without one.
    std::filesystem::remove(IniPath());
    if (c.iniContent) {
      ASSERT_TRUE(platform::files::WriteWholeFile(IniPath(), *c.iniContent));
    }
    DataEngineCore core(project);
    // The comparison is between optionals, so it tells an absent key from an empty one: the first
    // three cases need the key to be present with empty text, and nullopt would fail them.
    EXPECT_EQ(platform::ini::ReadProfileValue(L"core", L"dbpassword", IniPath()), std::optional<std::wstring>(c.expected));
    // The ini value serves the start-up code; the core logs in with the engine account.
    EXPECT_EQ(core.GetSettings().password, kEnginePassword);
    // Adding the core section must not lose what other sections already hold, which this checks
    // for the case that starts with a foreign section.
    if (c.iniContent && c.iniContent->find("RedundencyIP") != std::string::npos) {
      EXPECT_EQ(platform::ini::ReadProfileValue(L"zaftmaster", L"RedundencyIP", IniPath()),
                std::optional<std::wstring>(L"1.2.3.4"));
    }
  }
}

TEST_F(CoreSettingsTest, ReadProjectConfigFillsTheStartupSettings) {
  struct Case {
    const char* name;
    std::vector<std::map<int, std::string>> rows;
    std::string host, realTimeDb, commonDb, user;
    int port;
  };
  const std::vector<Case> cases = {
      {"host from its own column; column 6 is not used",
       {{{6, "'ignored.host'"}, {7, "'rtdb'"}, {8, "'commondb'"}, {9, "'reader'"}, {13, "'10.1.2.3'"}, {14, "3310"}}},
       "10.1.2.3", "rtdb", "commondb", "reader", 3310},
      {"NULL host", {{{13, "NULL"}, {14, "3311"}}}, "localhost", "zaftdata", "zaftdata", "qorcore", 3311},
      {"empty host", {{{13, "''"}, {14, "3312"}}}, "localhost", "zaftdata", "zaftdata", "qorcore", 3312},
      {"the second row wins, its NULL host too",
       {{{13, "'10.0.0.1'"}, {7, "'a'"}, {14, "1"}}, {{7, "'b'"}, {14, "2"}}}, "localhost", "b", "zaftdata",
       "qorcore", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataEngineCore core(ProjectWithConfig(c.rows));
    DBConnectionSettings target;
    ASSERT_TRUE(core.ReadProjectConfig(target));
    EXPECT_EQ(target.host, c.host);
    // The second host gets the same text as the first; the project row has no separate source for
    // it here.
    EXPECT_EQ(target.host2, c.host);
    EXPECT_EQ(target.realTimeDbName, c.realTimeDb);
    EXPECT_EQ(target.commonDbName, c.commonDb);
    EXPECT_EQ(target.user, c.user);
    EXPECT_EQ(target.port, c.port);
  }
  // A readable table without rows also gives false, so a caller cannot take the result as a sign
  // that the file itself is missing.
  DataEngineCore empty(ProjectWithConfig({}));
  DBConnectionSettings target;
  EXPECT_FALSE(empty.ReadProjectConfig(target));
}

TEST_F(CoreSettingsTest, EquipmentOptionsTakeOnlyObjectMembersWithStringTypeAndValue) {
  // Of the seven members three qualify: chiller, pump and the one with the escaped name, whose
  // extra member is ignored. The value of fan is a number, boiler has no value, tower is a string
  // and ahu an array, so these four are skipped one by one without rejecting the whole text.
  const std::string json =
      R"({"chiller": {"type": "point", "value": "CH_Enable"}, "pump": {"type": "const", "value": "0"},)"
      R"( "fan": {"type": "point", "value": 1}, "boiler": {"type": "point"}, "tower": "on", "ahu": [1, 2],)"
      R"( "\u6c34\u6cf5": {"type": "const", "value": "1", "extra": true}})";
  // All six contents are stored under the same option name. The five after the first hold no
  // usable option and must neither add entries nor remove those of the first.
  const std::vector<std::string> contents = {Quote(json), "'[{\"type\": \"const\", \"value\": \"1\"}]'",
                                             "'not json at all'", "'\"text\"'", "NULL", "'{}'"};
  std::vector<std::string> sql{coretest::LocalConfigSchemaSql()};
  for (const std::string& content : contents) sql.push_back(coretest::LocalConfigRowSql("option_equipment_enable", content));
  // This row is well formed but has another name; if names were not filtered, x would raise the
  // count below to four.
  sql.push_back(coretest::LocalConfigRowSql("other_option", Quote(R"({"x": {"type": "a", "value": "b"}})")));
  coretest::WriteProjectFile(m_program.Path("equipment.s3db"), coretest::kProjectKey, sql);

  DataEngineCore core(ProjectPath("equipment.s3db"));
  core.ReadEquipmentOption();  // no manager yet: nothing to fill, nothing breaks
  ASSERT_TRUE(core.Init(CoreManagerSettings{}));
  core.ReadEquipmentOption();
  const auto& options = core.GetDataLinkManager()->EquipmentOptions();
  ASSERT_EQ(options.size(), 3u);
  const EquipmentOption& chiller = options.at(L"chiller");
  // The name field is not filled: the option's name is the key of the map.
  EXPECT_EQ(chiller.name, L"");
  EXPECT_EQ(chiller.type, L"point");
  EXPECT_EQ(chiller.value, L"CH_Enable");
  EXPECT_EQ(options.at(L"pump").value, L"0");
  EXPECT_EQ(options.at(L"\u6c34\u6cf5").type, L"const");
}

TEST_F(CoreSettingsTest, ExitEngineBeforeInitDoesNothing) {
  DataEngineCore core(L"");
  // ExitEngine reports success although nothing was created, while the start-up steps below return
  // false. It runs first, so the later calls also show that the core can still be used after it.
  EXPECT_TRUE(core.ExitEngine());
  EXPECT_EQ(core.GetPointManager(), nullptr);
  EXPECT_EQ(core.GetDataLinkManager(), nullptr);
  core.StartMessageQueue();  // no manager: nothing
  EXPECT_FALSE(core.InitEngine());
  EXPECT_FALSE(core.ConnectDatabases());
}

TEST_F(CoreSettingsTest, InitCreatesUnconnectedObjectsAndMarksTheNodeActive) {
  CNetworkComm* link = CNetworkComm::GetInstance();
  // The link object is shared by the whole process, so its flags are first set opposite to what
  // Init must leave: flag 2 is set and the others are 0.
  for (int flag = 0; flag < CNetworkComm::kNodeFlagCount; ++flag) link->SetNodeFlag(flag, flag == 2 ? 1 : 0);

  for (const bool withPeer : {false, true}) {
    SCOPED_TRACE(withPeer ? "with a redundancy peer" : "without a peer");
    DataEngineCore core(ProjectWithConfig({{{8, "'plantdb'"}}}));
    // The peer and the site mode are set before Init, because Init creates the manager and hands
    // both on to it.
    if (withPeer) core.SetRedundancyHost("10.9.8.7");
    core.SetSiteMode(1);
    CoreManagerSettings managerSettings;
    // The value comes back below as the manager's history level, and the sender name among its
    // start-up values.
    managerSettings.dtuMinType = 2;
    managerSettings.tcpSenderName = L"sender";
    ASSERT_TRUE(core.Init(managerSettings));

    EXPECT_TRUE(link->IsActiveNode());
    EXPECT_EQ(link->GetNodeFlag(1), 1);
    EXPECT_EQ(link->GetNodeFlag(2), 0);

    CZAFTDataLinkManager* manager = core.GetDataLinkManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->GetPointTable(), core.GetPointManager());
    EXPECT_EQ(manager->GetRealTimeDBAccess(), core.GetRealTimeDBAccess());
    EXPECT_EQ(manager->GetCommonDBAccess(), core.GetCommonDBAccess());
    EXPECT_EQ(manager->GetLogDBAccess(), core.GetLogDBAccess());
    // The redundancy access object exists in both passes, as the session loop shows, but the
    // manager receives it only when a peer host is set. Without a peer it must see nullptr.
    EXPECT_EQ(manager->GetRedundancyRealTimeDBAccess(), withPeer ? core.GetRedundancyDBAccess() : nullptr);
    EXPECT_TRUE(manager->IsSiteMode());
    EXPECT_EQ(manager->GetHistoryLevel(), 2);
    EXPECT_EQ(manager->GetStartupValues().tcpSenderName, L"sender");
    // The accesses have different types, so each is cast to the shared base to fit one list. Init
    // only creates them; connecting is a separate step, hence no session is connected yet.
    for (CDatabaseSeesion* session : {static_cast<CDatabaseSeesion*>(core.GetRealTimeDBAccess()),
                                      static_cast<CDatabaseSeesion*>(core.GetCommonDBAccess()),
                                      static_cast<CDatabaseSeesion*>(core.GetRedundancyDBAccess()),
                                      static_cast<CDatabaseSeesion*>(core.GetLogDBAccess())}) {
      ASSERT_NE(session, nullptr);
      EXPECT_FALSE(session->IsConnected());
    }
    // A partly initialised object: ExitEngine skips what is not connected.
    EXPECT_TRUE(core.ExitEngine());
    // The point manager is still reachable after ExitEngine and holds no points.
    EXPECT_EQ(core.GetPointManager()->GetAllPointCount(), 0);
  }
}

TEST_F(CoreSettingsTest, DestroyingAnInitialisedCoreWithoutExitEngineLeavesTheDebugLogUsable) {
  {
    DataEngineCore core(L"");
    ASSERT_TRUE(core.Init(CoreManagerSettings{}));
    // The access must be seen as set here, otherwise the null check after the block would prove
    // nothing. The block ends the core's life without ExitEngine, so its destruction alone has to
    // withdraw the pointer.
    ASSERT_NE(CDebugLog::GetInstance()->GetCommonDBAccess(), nullptr) << "Init lends the debug log its access";
  }
  // The debug log no longer points at the freed common access: reading its settings goes without one.
  EXPECT_EQ(CDebugLog::GetInstance()->GetCommonDBAccess(), nullptr);
  CDebugLog::GetInstance()->ReadDebugSettings();
  EXPECT_FALSE(CDebugLog::GetInstance()->DebugLog(1, L"filtered\n", 3)) << "every filter is off without an access";
  // Drops the process-wide log so that the state read here does not reach a later test.
  CDebugLog::ReleaseInstance();
}

TEST_F(CoreSettingsTest, SetRedundancyTextsFillsRecordAndSettingsAndMarksTheNodeActive) {
  CNetworkComm* link = CNetworkComm::GetInstance();
  // Each flag starts at a value that makes the outcome visible: the active flag and flag 2 must
  // change, while the 7 in flag 3 must survive.
  link->SetNodeFlag(CNetworkComm::kActiveNode, 0);
  link->SetNodeFlag(2, 1);
  link->SetNodeFlag(3, 7);

  CoreRedundancyRecord record;
  EXPECT_EQ(record.periodMs, 1000);
  EXPECT_EQ(record.count, 60);
  EXPECT_FALSE(record.stopEvent.IsSet());
  DataEngineCore core(L"");
  // The core gets a pointer to the record and writes through it. The record is declared before the
  // core and is therefore destroyed after it.
  core.SetRedundancyRecord(&record);
  EXPECT_TRUE(core.SetRedundancyTexts(L"192.168.1.10", L"192.168.1.11"));

  EXPECT_EQ(record.databaseHost, L"192.168.1.10");
  EXPECT_EQ(record.peerAddress, L"192.168.1.11");
  EXPECT_EQ(CRedundancyConfig::GetInstance()->GetDatabaseHost(), L"192.168.1.10");
  EXPECT_EQ(CRedundancyConfig::GetInstance()->GetPeerAddress(), L"192.168.1.11");
  EXPECT_TRUE(link->IsActiveNode());
  EXPECT_EQ(link->GetNodeFlag(1), 1);
  EXPECT_EQ(link->GetNodeFlag(2), 0);
  EXPECT_EQ(link->GetNodeFlag(3), 7);
  // The redundancy configuration is shared by the process, so its texts are emptied again for
  // tests that run later.
  CRedundancyConfig::GetInstance()->SetDatabaseHost(L"");
  CRedundancyConfig::GetInstance()->SetPeerAddress(L"");
}

}  // namespace
