// Start-up of the engine wrapper against the live servers: Init's settings, the database check of
// the first start, the opt-in root-password command, and Run from start to stop.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "dataengine/core/data_engine_core.h"
#include "dataengine/core/facade/zaft_data_access.h"
#include "dataengine/core/file_transfer/core_file_transfer.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "tests/dataengine/wrapper/wrapper_test_support.h"
#include "tests/support/test_env.h"

namespace wrappertest {
namespace {

using platform::text::Utf8ToWide;

int FileMode(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
}

class ScopedPathPrefix {
 public:
  explicit ScopedPathPrefix(const std::string& folder) {
    const char* old = std::getenv("PATH");
    m_had = old != nullptr;
    if (m_had) m_old = old;
    setenv("PATH", (folder + ":" + m_old).c_str(), 1);
  }
  ~ScopedPathPrefix() {
    if (m_had) {
      setenv("PATH", m_old.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }

 private:
  bool m_had = false;
  std::string m_old;
};

// Init reads and writes back its ini settings before the database check, which fails here because
// the database is missing and building is not allowed.
TEST_F(LiveWrapperTest, InitSettlesTheIniSettingsBeforeTheDatabaseCheck) {
  struct Case {
    const wchar_t* interval;  // nullptr: key missing
    const wchar_t* delay;
    const wchar_t* server;
    int expectedInterval;
    int expectedDelay;
    bool serverUsed;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, 500, 15, false},
      {L"0", L"", L"srv01", 500, 15, false},
      {L"20000", L"0", L"10.0.0.5", 5000, 0, true},
      {L"4999", L"22", L"", 4999, 22, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "delay " << (c.delay ? platform::text::WideToUtf8(c.delay) : "missing"));
    std::filesystem::remove(IniPath());
    IniContent ini;
    if (c.interval) ini[L"core"][L"interval"] = c.interval;
    if (c.delay) ini[L"zaftgateway"][L"delaywhenstart"] = c.delay;
    if (c.server) ini[L"core"][L"server"] = c.server;
    ini[L"zaftmaster"][L"RedundencyIP"] = L"10.9.8.7";
    WriteIni(ini);
    WriteProject({"vp_a"});
    NewWrapper();

    EXPECT_FALSE(InitWrapper());
    EXPECT_EQ(m_wrapper->GetLoopIntervalMs(), c.expectedInterval);
    EXPECT_EQ(m_wrapper->GetSetValueDelay(), c.expectedDelay);
    EXPECT_EQ(Ini(L"zaftgateway", L"delaywhenstart"), std::to_wstring(c.expectedDelay));
    const std::wstring host = c.serverUsed ? c.server : Utf8ToWide(testenv::Servers().mysqlHost);
    EXPECT_EQ(Count(L"INFO : Connect to MySQL Database: " + host + L"\r\n"), 1);
    EXPECT_TRUE(Printed(L"INFO : Check MySQL Database: qortest_wrapper...Failed\r\n"));
    EXPECT_TRUE(Printed(L"ERROR: DataBase:qortest_wrapper Connect Failed or UnExist.\r\n"));
    EXPECT_TRUE(Printed(L"ERROR: Check MySQL DB Failed, Please Check the MySQL installation.\r\n"));
    EXPECT_EQ(m_wrapper->GetCore(), nullptr);
    EXPECT_EQ(m_wrapper->GetDataAccess(), nullptr);
    EXPECT_TRUE(m_wrapper->IsFirstStart());
    // dbbuild exists afterwards, still empty; nothing is built and the later keys are not written.
    EXPECT_TRUE(IniHas(L"core", L"dbbuild"));
    EXPECT_EQ(Ini(L"core", L"dbbuild"), L"");
    if (c.interval == nullptr) {
      EXPECT_FALSE(IniHas(L"core", L"interval"));
    }
    EXPECT_FALSE(IniHas(L"zaftgateway", L"RedundencyIP"));
    EXPECT_EQ(FileMode(IniPath()), 0600);
    EXPECT_EQ(AdminValue(std::string("select count(*) from information_schema.SCHEMATA where SCHEMA_NAME = '") +
                         kTestDb + "'"),
              "0");
  }
}

TEST_F(LiveWrapperTest, DatabaseCheckBuildsUpgradesOrRefusesByDbbuild) {
  enum class Database { kMissing, kCurrent, kVersion22 };
  struct Case {
    const char* name;
    const wchar_t* dbbuild;  // nullptr: key missing
    Database database;
    bool starts;
    std::vector<const wchar_t*> printed;
    std::vector<const wchar_t*> notPrinted;
  };
  const Case cases[] = {
      {"missing key, no database", nullptr, Database::kMissing, false,
       {L"INFO : Check MySQL Database: qortest_wrapper...Failed\r\n",
        L"ERROR: DataBase:qortest_wrapper Connect Failed or UnExist.\r\n"},
       {L"Rebuild", L"Update Database", L"building it"}},
      {"missing key, current database", nullptr, Database::kCurrent, true,
       {L"INFO : Check MySQL Database: qortest_wrapper...Success\r\n"},
       {L"Rebuild", L"Update Database", L"Database Check passed"}},
      {"build refused by 0, current database", L"0", Database::kCurrent, true, {}, {L"Rebuild", L"Update Database"}},
      {"build allowed, no database", L"1", Database::kMissing, true,
       {L"INFO : Check MySQL Database: qortest_wrapper...not there yet, building it\r\n",
        L"INFO : Reading Points in qordb.s3db file...\r\n",
        L"INFO : Rebuild Database when check not found MySQL DB in the first starting...\r\n",
        L"INFO : Rebuild MySQL Database Successfully and Check OK...\r\n",
        L"INFO : Update Database From 2.3 To 2.4.\r\n"},
       {L"From 2.2 To 2.3", L"Again", L"...Failed", L"qordb.4db"}},
      {"build allowed, database at 2.2", L"1", Database::kVersion22, true,
       {L"INFO : Database Check passed.\r\n", L"INFO : Update Database From 2.2 To 2.3.\r\n",
        L"INFO : Update Database From 2.3 To 2.4.\r\n"},
       {L"Rebuild"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_wrapper.reset();
    Admin(std::string("drop database if exists ") + kTestDb);
    if (c.database != Database::kMissing) BuildDatabase(c.database == Database::kCurrent);
    if (c.database == Database::kVersion22) {
      Admin(std::string("update ") + kTestDb + ".zaftinfo set incocontent = '2.2' where infoname = 'version'");
    }
    std::filesystem::remove(IniPath());
    IniContent ini{{L"zaftgateway", {{L"delaywhenstart", L"0"}}}};
    if (c.dbbuild) ini[L"core"][L"dbbuild"] = c.dbbuild;
    WriteIni(ini);
    WriteProject({"vp_a"});
    NewWrapper();

    EXPECT_EQ(InitWrapper(), c.starts);
    for (const wchar_t* line : c.printed) EXPECT_EQ(Count(line), 1) << platform::text::WideToUtf8(line);
    for (const wchar_t* part : c.notPrinted) EXPECT_FALSE(Printed(part)) << platform::text::WideToUtf8(part);
    EXPECT_EQ(Ini(L"core", L"dbbuild"), c.starts ? L"1" : L"");
    if (c.starts) {
      // The schema update runs at every check and leaves the current version.
      EXPECT_EQ(AdminValue(std::string("select incocontent from ") + kTestDb + ".zaftinfo where infoname = 'version'"),
                "4");
      EXPECT_EQ(Unit01("corestatus"), "free");
    }
  }
}

TEST_F(LiveWrapperTest, FirstStartWritesTheBoardAndTheIniKeysOfTheStart) {
  WriteIni({{L"core", {{L"dbbuild", L"1"}}}, {L"zaftmaster", {{L"RedundencyIP", L"10.1"}}}});
  WriteProject({"vp_a", "vp_b"});
  ASSERT_TRUE(InitWrapper());

  const std::map<std::string, std::string> expected = {
      {"corestatus", "free"},  {"pointcount", "2"},   {"version", "2.11.5"}, {"reset", "0"},
      {"runs7", "0"},          {"runlogic", "0"},     {"rundtuengine", "0"}, {"runwatch", "1"},
      {"redundecymode", "0"},  {"sitemode", "1"},     {"DTUType", "0"},      {"DTUComPort", "1"},
      {"DTUMinType", "3"},     {"rundtu", "0"},       {"TcpSenderPort", "9500"},
      {"ModbusReadIntervalMS", "500"}, {"sendall", "1"}, {"enableSecurity", "0"}, {"point_ignore_list", "0"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(Unit01(key), value) << key;
  EXPECT_NE(Unit01("starttime"), "<missing>");
  EXPECT_EQ(Unit01("dtusendtime"), Unit01("starttime"));
  EXPECT_EQ(Unit01("corefilepath"), Path("qordb.s3db"));
  EXPECT_EQ(AdminValue(std::string("select count(*) from ") + kTestDb + ".unit04"), "2");

  EXPECT_EQ(Ini(L"zaftgateway", L"delaywhenstart"), L"15");
  EXPECT_EQ(Ini(L"zaftgateway", L"RedundencyIP"), L"10.1");
  EXPECT_EQ(Ini(L"zaftmaster", L"EnableCheckWatch"), L"1");
  EXPECT_EQ(Ini(L"zaftmaster", L"EnableCheckLogic"), L"0");
  EXPECT_EQ(Ini(L"zaftmaster", L"EnableCheckDTUEngine"), L"0");
  EXPECT_EQ(Ini(L"core", L"sitemode"), L"1");
  EXPECT_EQ(Ini(L"core", L"dbbuild"), L"1");
  EXPECT_FALSE(IniHas(L"core", L"interval"));
  EXPECT_FALSE(IniHas(L"core", L"server"));
  EXPECT_EQ(FileMode(IniPath()), 0600);

  // A peer address of fewer than 7 characters is no redundancy peer.
  EXPECT_EQ(m_wrapper->GetRedundancyRecord(), nullptr);
  EXPECT_TRUE(Printed(L"INFO : Points List: Virtual:2.\r\n"));
  EXPECT_EQ(Count(L"INFO : Init Engine(Site Mode)...\r\n"), 1);
  EXPECT_NE(m_wrapper->GetDownloadTransfer(), nullptr);
  EXPECT_NE(m_wrapper->GetUploadTransfer(), nullptr);
  EXPECT_TRUE(m_wrapper->GetDownloadTransfer()->WaitUntilListening(1, 30000));
  EXPECT_TRUE(Printed(L"engine started successfully!\r\n"));
  EXPECT_TRUE(m_wrapper->GetCore()->IsWarningScanEnabled());
}

// With building allowed but impossible (a database name the server cannot have), the second build
// is preceded by the root-password command only when core/dbsetrootpassword is 1.
TEST_F(LiveWrapperTest, RootPasswordCommandRunsOnlyWhenSwitchedOnAndNeverWithAPasswordArgument) {
  settings::InstallSettings install = TestInstall();
  install.adminPassword = testenv::Servers().adminPassword;
  settings::SetInstallSettingsForTesting(install);

  const std::string bin = Path("bin");
  std::filesystem::create_directories(bin);
  ASSERT_TRUE(platform::files::WriteWholeFile(bin + "/mysqladmin",
                                              "#!/bin/sh\n"
                                              "out=\"$(dirname \"$0\")\"\n"
                                              "printf '%s\\n' \"$@\" > \"$out/args\"\n"
                                              "printf '%s' \"${MYSQL_PWD-<unset>}\" > \"$out/env\"\n"
                                              "IFS= read -r first; IFS= read -r second\n"
                                              "printf '%s|%s' \"$first\" \"$second\" > \"$out/answers\"\n",
                                              0755));
  ScopedPathPrefix path(bin);
  WriteProject({"vp_a"}, "qordb.s3db", "qortest-no-such-name");

  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "switched on" : "switched off");
    std::filesystem::remove(bin + "/args");
    WriteIni({{L"core", {{L"dbbuild", L"1"}, {L"dbpassword", L"db-new-pw"}, {L"dbsetrootpassword", on ? L"1" : L"0"}}}});
    NewWrapper();
    EXPECT_FALSE(InitWrapper());
    EXPECT_EQ(Count(L"INFO : Rebuild Database when check not found MySQL DB in the first starting...\r\n"), 1);
    EXPECT_EQ(Count(L"INFO : Again Rebuild Database when check not found db in the first starting...\r\n"), 1);
    EXPECT_EQ(Count(L"ERROR: Again DataBase:qortest-no-such-name Rebuild Failed! Program will exit!\r\n"), 1);
    EXPECT_EQ(Ini(L"core", L"dbbuild"), L"1");
    if (!on) {
      EXPECT_FALSE(std::filesystem::exists(bin + "/args"));
      continue;
    }
    std::string args, env, answers;
    ASSERT_TRUE(platform::files::ReadWholeFile(bin + "/args", args));
    const testenv::ServerSettings& servers = testenv::Servers();
    EXPECT_EQ(args, "--host=" + servers.mysqlHost + "\n--port=" + std::to_string(servers.mysqlPort) + "\n--user=" +
                        install.adminUser + "\npassword\n");
    platform::files::ReadWholeFile(bin + "/env", env);
    platform::files::ReadWholeFile(bin + "/answers", answers);
    EXPECT_EQ(env, servers.adminPassword);
    EXPECT_EQ(answers, "db-new-pw|db-new-pw");
  }
}

// Run from start-up to the end of its loop, twice in one database: the start records, a refused
// second instance, and the stop asked by a console event.
TEST_F(LiveWrapperTest, RunRecordsEachStartAndStopsOnTheConsoleEvent) {
  BuildDatabase();
  Admin(std::string("insert into ") + kTestDb +
        ".unit01 (unitproperty01, unitproperty02) values ('corerestartcount', '999999999'), "
        "('logic_record_reserve_hours', '24')");
  Admin(std::string("insert into ") + kTestDb +
        ".unit01 (unitproperty01, unitproperty02, unitproperty03) values ('qorcore', 'restartTimeList', '" +
        std::string(1995, 'x') + "')");
  WriteIni({{L"core", {{L"interval", L"1"}}},
            {L"zaftgateway", {{L"delaywhenstart", L"0"}}},
            {L"testperiods", {{L"instancepausems", L"1"}}}});
  WriteProject({"vp_a", "vp_b"});

  m_wrapper->SetCycleLimitForTesting(3);
  ASSERT_TRUE(m_wrapper->Run(false));
  EXPECT_FALSE(m_wrapper->IsFirstStart());
  EXPECT_NE(m_wrapper->GetCore(), nullptr);
  EXPECT_EQ(m_wrapper->GetLogicRecordReserveHours(), 24);
  EXPECT_EQ(Count(L"---- qorcore(2.11.5) starting ----\r\n"), 1);
  EXPECT_EQ(Unit01("corerestartcount"), "0");
  EXPECT_EQ(Unit01("core_reload_point_table"), "0");
  EXPECT_EQ(Unit01("version_qorcore"), "2.11.5");
  EXPECT_NE(Unit01("corestarttime"), "<missing>");
  const auto pair = [this](const std::string& owner, const std::string& key) {
    return AdminValue(std::string("select unitproperty03 from ") + kTestDb + ".unit01 where unitproperty01 = '" +
                      owner + "' and unitproperty02 = '" + key + "'");
  };
  EXPECT_EQ(pair("qorcore", "version"), "2.11.5");
  EXPECT_EQ(pair("qorcore", "restartCount"), "1");
  EXPECT_EQ(pair("version_qorcore", "2.11.5"), Unit01("corestarttime"));
  const std::string list = pair("qorcore", "restartTimeList");
  EXPECT_EQ(list.size(), 2000u);
  EXPECT_EQ(list.substr(list.size() - 20), "," + Unit01("corestarttime"));
  // Named by the program's file name, here the test program's.
  EXPECT_EQ(ReadText("qorwatch.log").find(platform::files::ProgramFileName() + " start\n"), 20u);
  EXPECT_EQ(InputTable().size(), 2u);

  // A second wrapper while the first holds the instance.
  GatewayCoreWrapper second;
  second.SetConsoleObserverForTesting([this](const std::wstring& text) { m_lines.push_back(text); });
  EXPECT_FALSE(second.Run(false));
  EXPECT_EQ(Count(L"ERROR: Another qorcore is running, Start failed.\r\n"), 1);

  // The next start is stopped by a console event right after its engine came up.
  NewWrapper();
  m_wrapper->SetConsoleObserverForTesting([this](const std::wstring& text) {
    m_lines.push_back(text);
    if (text.find(L"engine started successfully!") != std::wstring::npos) {
      m_wrapper->StopRequest().Request(platform::signals::ConsoleEvent::kTerminate);
    }
  });
  EXPECT_TRUE(m_wrapper->Run(false));
  EXPECT_TRUE(m_wrapper->GetExitFlag());
  EXPECT_EQ(m_wrapper->GetCore(), nullptr);
  EXPECT_EQ(m_wrapper->GetDataAccess(), nullptr);
  EXPECT_EQ(m_wrapper->GetDownloadTransfer(), nullptr);
  EXPECT_EQ(Unit01("corerestartcount"), "1");
  EXPECT_EQ(pair("qorcore", "restartCount"), "2");
  EXPECT_EQ(platform::registry::ReadString("Software\\Microsoft\\Windows\\Windows Error Reporting", "DontshowUI"),
            std::optional<std::string>("1"));
}

}  // namespace
}  // namespace wrappertest
