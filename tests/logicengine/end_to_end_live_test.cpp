// The logic engine's data access against the real qorcore program: qorcore serves the virtual points
// of a project file, the logic engine's core connects to the same database, reads their values and
// writes an output, which qorcore carries into realtimedata_input. A strategy plug-in bound to two of
// the points acts through the data access, by the output table and by the command queue; the logic
// runtime (strategy store, logic thread, schedule worker) commands qorcore's points the same way.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "common/settings/install_settings.h"
#include "common/db/schema/schema_manager.h"
#include "logicengine/dataaccess/data_engine_core.h"
#include "logicengine/dataaccess/data_point_manager.h"
#include "logicengine/dataaccess/rabbitmq_publisher.h"
#include "logicengine/dataaccess/zaft_data_access.h"
#include "logicengine/logic/logic_manager.h"
#include "logicengine/plugin/dll_object.h"
#include "logicengine/schedule/schedule_calendar.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/support/core_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/mq_peers.h"
#include "tests/support/sqlcipher_cli.h"
#include "tests/support/test_env.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using qorlogic::CDLLObject;
using qorlogic::CLogicParameterPoint;
using qorlogic::CPluginPolicy;
using qorlogic::CZAFTDataAccess;
using qorlogic::DataEngineCore;
using qorlogic::Zaftdatalink::CCommonDBAccess;
using qorlogic::Zaftdatalink::CRealTimeDataEntry;
using SteadyClock = std::chrono::steady_clock;

constexpr char kDatabase[] = "qorlogic_test_e2e";
constexpr char kProjectKey[] = "logic-e2e.key.31";
constexpr int kStartMs = 90000;
constexpr int kCycleMs = 15000;
constexpr int kStopMs = 30000;
constexpr int kSetValueDelaySeconds = 1;
constexpr char kCommandQueue[] = "vpoint_point_command";

const std::vector<e2e::VirtualPoint> kPoints = {
    {"e2e_logic_temperature", "21.5", "VT_R4"},
    {"e2e_logic_setpoint", "18", "VT_R4"},
};

// Asks condition every 100 ms until it holds (true) or timeoutMs have passed (false).
constexpr auto WaitUntil = [](auto condition, int timeoutMs) {
  return testenv::WaitUntil(condition, timeoutMs, 100);
};

class LiveLogicEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // qorcore listens for project files on this fixed port.
    ASSERT_TRUE(e2e::DownloadPortIsFree()) << e2e::DownloadPortTakenMessage();
    ASSERT_TRUE(m_db.Connected());
    ASSERT_TRUE(m_db.Execute(std::string("DROP DATABASE IF EXISTS ") + kDatabase));
    m_folder = testenv::ScratchDir("logic_e2e");
    fs::create_directories(m_folder / "run");
    fs::create_directories(m_folder / "config");
    m_program = m_folder / "qorcore";
    fs::copy_file(QORCORE_BINARY, m_program, fs::copy_options::overwrite_existing);
    WriteIni();
    e2e::BuildProjectFile((m_folder / "qordb.s3db").string(), kProjectKey, kDatabase, kPoints);
    // This process reads the same folder's settings as the program.
    platform::files::SetProgramFolderForTesting(m_folder.string());
    settings::ReloadInstallSettings();
  }

  void TearDown() override {
    CZAFTDataAccess::SetRefreshPeriodMsForTesting(2000);
    platform::time::SetClock(nullptr);
    CCommonDBAccess::DestroyInstance();
    platform::files::SetProgramFolderForTesting("");
    settings::ReloadInstallSettings();
    if (m_core.Running()) m_core.Kill();
    if (HasFailure()) std::cout << "---- qorcore output ----\n" << m_core.Output() << "\n---- end ----" << std::endl;
    std::error_code ignored;
    if (!HasFailure()) fs::remove(m_program, ignored);
    m_db.Execute(std::string("DROP DATABASE IF EXISTS ") + kDatabase);
  }

  // Starts qorcore in the test folder and waits for its start-up line.
  void StartCore() {
    const std::map<std::string, std::string> environment = {
        {"XDG_RUNTIME_DIR", (m_folder / "run").string()},
        {"XDG_CONFIG_HOME", (m_folder / "config").string()},
    };
    ASSERT_TRUE(m_core.Start(m_program.string(), m_folder.string(), (m_folder / "qorcore.out").string(), environment));
    ASSERT_TRUE(m_core.WaitForOutput("engine started successfully!", kStartMs)) << "qorcore did not start";
  }

  void StopCore() {
    ASSERT_TRUE(m_core.Signal(SIGTERM));
    int exitCode = -1;
    EXPECT_TRUE(m_core.WaitForExit(kStopMs, exitCode));
    EXPECT_EQ(exitCode, 0);
  }

  std::optional<std::string> Unit01(const std::string& key) {
    return m_db.QueryValue(std::string("SELECT unitproperty02 FROM ") + kDatabase + ".unit01 WHERE unitproperty01 = '" +
                           m_db.Escape(key) + "'");
  }
  std::optional<std::string> StatusRows(const std::string& process) {
    return m_db.QueryValue(std::string("SELECT group_concat(concat_ws('|', id, timeFrom, timeTo) order by id) FROM ") +
                           kDatabase + ".core_status WHERE process = '" + process + "'");
  }

  void WriteIni() {
    const testenv::ServerSettings& s = testenv::Servers();
    std::ofstream ini(m_folder / "qorcore.ini", std::ios::trunc);
    ini << "[core]\nserver=" << s.mysqlHost << "\ndefaultdb=" << kDatabase << "\ndbbuild=1\nsitemode=1\ninterval=200\n"
        << "[zaftgateway]\ndelaywhenstart=" << kSetValueDelaySeconds << "\n"
        << "[testperiods]\ninitretryms=1000\nsignalcheckms=1000\nvpointcheckms=1000\nhousekeepingms=600000\n"
        << "instancepausems=300\ncommandwindowms=0\n"
        << "[filetransfer]\nbindaddress=" << e2e::DownloadBindAddress() << "\nallowlist=127.0.0.1\n"
        << e2e::InstallSectionText(kProjectKey);
    ini.close();
    fs::permissions(m_folder / "qorcore.ini", fs::perms::owner_read | fs::perms::owner_write);
  }

  // The doubling strategy copied into the program folder's importdll/ as the store would leave it.
  std::string InstallDoubler() {
    const fs::path folder = m_folder / "importdll";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    const fs::path target = folder / "sample_double.so";
    fs::copy_file(fs::path(QOR_TEST_PLUGIN_DIR) / "sample_double.so", target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms(0644));
    return target.string();
  }

  bool InputNear(const std::string& point, double expected) {
    const std::optional<std::string> value = InputValue(point);
    return value && platform::text::NarrowToDouble(*value) == expected;
  }

  std::optional<std::string> InputValue(const std::string& point) {
    return m_db.QueryValue(std::string("SELECT pointvalue FROM ") + kDatabase +
                           ".realtimedata_input WHERE pointname = '" + m_db.Escape(point) + "'");
  }

  e2e::CAdminSession m_db;
  e2e::CChildProcess m_core;
  fs::path m_folder;
  fs::path m_program;
};

TEST_F(LiveLogicEndToEndTest, TheLogicCoreReadsQorcoresValuesAndItsOutputReachesThePoint) {
  const std::map<std::string, std::string> environment = {
      {"XDG_RUNTIME_DIR", (m_folder / "run").string()},
      {"XDG_CONFIG_HOME", (m_folder / "config").string()},
  };
  ASSERT_TRUE(m_core.Start(m_program.string(), m_folder.string(), (m_folder / "qorcore.out").string(), environment));
  ASSERT_TRUE(m_core.WaitForOutput("engine started successfully!", kStartMs)) << "qorcore did not start";
  const auto startedAt = SteadyClock::now();
  for (const e2e::VirtualPoint& point : kPoints) {
    ASSERT_TRUE(WaitUntil([&] { return InputValue(point.name).has_value(); }, kCycleMs)) << point.name;
  }

  // The logic engine's core on the same folder: project file, qorcore.ini and engine account.
  platform::console::SetEnabled(false);
  DataEngineCore core((m_folder / "qordb.s3db").wstring());
  core.m_siteMode = 1;
  EXPECT_EQ(core.m_settings.database, kDatabase);
  EXPECT_EQ(core.m_settings.user, "qorcore");
  ASSERT_TRUE(core.InitPointManager());
  EXPECT_EQ(core.m_pointManager->GetMemoryPointCount(), 2);
  ASSERT_TRUE(core.CreateSessions());
  ASSERT_TRUE(core.ConnectDatabases());

  std::vector<CRealTimeDataEntry> values;
  ASSERT_TRUE(core.m_realTimeAccess->ReadRealTimeData_Input(values));
  std::map<std::string, std::wstring> byName;
  for (const CRealTimeDataEntry& entry : values) byName[entry.GetPointName()] = entry.GetValue();
  for (const e2e::VirtualPoint& point : kPoints) {
    ASSERT_EQ(byName.count(point.name), 1u) << point.name;
    EXPECT_EQ(platform::text::WideToUtf8(byName[point.name]), InputValue(point.name).value_or("(none)"));
  }

  // qorcore throws away write requests that come before its (shortened) set-value delay.
  std::this_thread::sleep_until(startedAt + std::chrono::seconds(kSetValueDelaySeconds) +
                                std::chrono::milliseconds(500));
  ASSERT_TRUE(core.m_realTimeAccess->WriteRealTimeData_Output(CRealTimeDataEntry({}, "e2e_logic_setpoint", L"42.5")));
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::optional<std::string> value = InputValue("e2e_logic_setpoint");
        return value && platform::text::NarrowToDouble(*value) == 42.5;
      },
      kCycleMs))
      << "value now: " << InputValue("e2e_logic_setpoint").value_or("(none)") << " output rows: "
      << m_db.QueryValue(std::string("SELECT group_concat(concat(pointname, '=', pointvalue)) FROM ") + kDatabase +
                         ".realtimedata_output")
             .value_or("(none)");
  EXPECT_TRUE(core.ExitEngine());
  platform::console::SetEnabled(true);

  ASSERT_TRUE(m_core.Signal(SIGTERM));
  int exitCode = -1;
  EXPECT_TRUE(m_core.WaitForExit(kStopMs, exitCode));
  EXPECT_EQ(exitCode, 0);
}

TEST_F(LiveLogicEndToEndTest, ADoublingStrategyDrivesAPointByTheOutputTableAndByTheCommandQueue) {
  // qorcore acknowledges commands in batches, so a stopped consumer leaves its last few on the
  // queue for the next one: start and end with an empty queue.
  mqtest::CAmqpTestClient broker;
  ASSERT_TRUE(broker.Connected());
  ASSERT_TRUE(broker.Declare(kCommandQueue));
  ASSERT_TRUE(broker.Purge(kCommandQueue));
  StartCore();
  const auto startedAt = SteadyClock::now();
  const std::string a = kPoints[0].name;
  const std::string b = kPoints[1].name;
  for (const std::string& point : {a, b}) {
    ASSERT_TRUE(WaitUntil([&] { return InputValue(point).has_value(); }, kCycleMs)) << point;
  }

  // The data access as the logic engine sets it up: the project's connection and point table.
  platform::console::SetEnabled(false);
  DataEngineCore core((m_folder / "qordb.s3db").wstring());
  ASSERT_TRUE(core.InitPointManager());
  std::map<std::wstring, qorlogic::DataPointEntry> table;
  core.m_pointManager->GetPointMap(table);
  ASSERT_EQ(table.size(), 2u);
  CZAFTDataAccess::SetRefreshPeriodMsForTesting(100);
  CZAFTDataAccess access(nullptr);
  qorlogic::DBConnectionSettings& settings = access.Settings();
  settings.host = core.m_settings.host;
  settings.user = core.m_settings.user;
  settings.password = core.m_settings.password;
  settings.database = core.m_settings.database;
  settings.port = core.m_settings.port;
  access.SetPointTable(std::move(table));
  ASSERT_TRUE(access.ConnectDatabases(true, true));
  EXPECT_EQ(platform::text::WideToUtf8(access.GetCommandQueueName(platform::text::Utf8ToWide(b))), kCommandQueue);

  CDLLObject host(&access);
  host.SetLoadPolicy(CPluginPolicy::ForProgramFolder(m_folder.string(), {}));
  host.SetDllName(L"doubler");
  ASSERT_TRUE(host.Load(platform::text::Utf8ToWide(InstallDoubler())));
  host.AddInputParameter(new CLogicParameterPoint(L"in", qorlogic::kParameterInput, L"point", &access,
                                                  platform::text::Utf8ToWide(a), L""));
  host.AddOutputParameter(new CLogicParameterPoint(L"out", qorlogic::kParameterOutput, L"point", &access,
                                                   platform::text::Utf8ToWide(b), L""));
  double cached = 0;
  ASSERT_TRUE(WaitUntil([&] { return access.GetDoubleValue(platform::text::Utf8ToWide(b), cached); }, kCycleMs));

  // qorcore throws away write requests that come before its (shortened) set-value delay.
  std::this_thread::sleep_until(startedAt + std::chrono::seconds(kSetValueDelaySeconds) +
                                std::chrono::milliseconds(500));
  // Without a publisher writes go through realtimedata_output: first the input, then the strategy's
  // output.
  ASSERT_EQ(access.GetPublisher(), nullptr);
  const auto cachedIs = [&](const std::string& point, double expected) {
    return WaitUntil([&] { return access.GetDoubleValue(platform::text::Utf8ToWide(point), cached) && cached == expected; },
                     kCycleMs);
  };
  EXPECT_TRUE(access.SetDoubleValue(platform::text::Utf8ToWide(a), 21.5));
  ASSERT_TRUE(cachedIs(a, 21.5)) << InputValue(a).value_or("(none)");
  EXPECT_TRUE(host.ActOnce(1));
  EXPECT_TRUE(WaitUntil([&] { return InputNear(b, 43); }, kCycleMs)) << InputValue(b).value_or("(none)");

  // With the publisher, writes of virtual points travel on vpoint_point_command: first a new input
  // value, then the strategy's output.
  ASSERT_TRUE(access.StartCommandQueue(true));
  const int commandsBefore = m_core.CountInOutput("Recv MessageQue Command");
  EXPECT_TRUE(access.SetDoubleValue(platform::text::Utf8ToWide(a), 4.25));
  ASSERT_TRUE(cachedIs(a, 4.25)) << InputValue(a).value_or("(none)");
  EXPECT_TRUE(host.ActOnce(2));
  EXPECT_TRUE(WaitUntil([&] { return InputNear(b, 8.5); }, kCycleMs)) << InputValue(b).value_or("(none)");
  EXPECT_GE(m_core.CountInOutput("Recv MessageQue Command") - commandsBefore, 2);
  EXPECT_EQ(m_core.CountInOutput("ignored for starting"), 0);

  EXPECT_TRUE(host.Unload());
  access.StartCommandQueue(false);
  platform::console::SetEnabled(true);
  StopCore();
  EXPECT_TRUE(broker.Purge(kCommandQueue));
}

TEST_F(LiveLogicEndToEndTest, TheLogicCommonObjectSharesSettingsVersionAndStatusWithQorcore) {
  StartCore();
  platform::console::SetEnabled(false);
  DataEngineCore core((m_folder / "qordb.s3db").wstring());
  core.m_siteMode = 1;
  ASSERT_TRUE(core.InitPointManager());
  ASSERT_TRUE(core.CreateSessions());
  ASSERT_TRUE(core.ConnectDatabases());
  CCommonDBAccess& common = *core.m_commonAccess;

  // qorcore's reset signal asks the logic engine to restart; the logic engine answers with "0".
  ASSERT_TRUE(m_db.Execute(std::string("DELETE FROM ") + kDatabase + ".unit01 WHERE unitproperty01 = 'reset'"));
  ASSERT_TRUE(m_db.Execute(std::string("INSERT INTO ") + kDatabase +
                           ".unit01 (unitproperty01, unitproperty02) VALUES ('reset', '1')"));
  ASSERT_TRUE(WaitUntil([&] { return Unit01("resetlogic") == std::optional<std::string>("1"); }, kCycleMs))
      << "qorcore did not take the reset signal";
  EXPECT_EQ(common.ReadUnit01OrInsertZero(L"resetlogic"), L"1");
  EXPECT_TRUE(common.WriteUnit01(L"resetlogic", L"0"));
  EXPECT_EQ(Unit01("resetlogic").value_or("(none)"), "0");

  const std::optional<std::string> version =
      m_db.QueryValue(std::string("SELECT incocontent FROM ") + kDatabase + ".zaftinfo WHERE infoname = 'version'");
  ASSERT_TRUE(version.has_value());
  EXPECT_DOUBLE_EQ(common.ReadZaftVersion(), platform::text::NarrowToDouble(*version));

  ASSERT_TRUE(WaitUntil([&] { return StatusRows("qorcore").value_or("") != ""; }, kCycleMs));
  platform::time::FakeClock clock(platform::time::MakeSystemTime(2031, 7, 1, 10, 0, 0));
  platform::time::SetClock(&clock);
  EXPECT_TRUE(common.UpdateCoreStatus("qorlogic"));
  const std::string coreRows = StatusRows("qorcore").value_or("");
  const std::string ownRow = StatusRows("qorlogic").value_or("");
  EXPECT_NE(ownRow.find("|2031-07-01 10:00:00|2031-07-01 10:00:00"), std::string::npos) << ownRow;
  clock.Set(platform::time::MakeSystemTime(2031, 7, 1, 10, 5, 0));
  EXPECT_TRUE(common.UpdateCoreStatus("qorlogic"));
  platform::time::SetClock(nullptr);
  const std::string id = ownRow.substr(0, ownRow.find('|'));
  EXPECT_EQ(StatusRows("qorlogic").value_or(""), id + "|2031-07-01 10:00:00|2031-07-01 10:05:00");
  EXPECT_EQ(StatusRows("qorcore").value_or("").find("2031-"), std::string::npos) << "qorcore's rows are its own";
  EXPECT_FALSE(coreRows.empty());

  EXPECT_TRUE(core.ExitEngine());
  platform::console::SetEnabled(true);
  StopCore();
}


// The runtime on qorcore's points: a strategy store in the same project file runs the doubling
// strategy in logic thread T1, and the schedule worker commands a point and mirrors a day mode.
class LiveLogicRuntimeEndToEndTest : public LiveLogicEndToEndTest {
 protected:
  void TearDown() override {
    if (m_zaftReady) {
      m_db.Execute("DELETE FROM zaftdata.schedule_list WHERE id = 903301");
      m_db.Execute("DELETE FROM zaftdata.schedule_info_weeky WHERE id = 903311");
      m_db.Execute("DELETE FROM zaftdata.mode_calendar WHERE modeid = 903321");
    }
    if (m_builtZaft) {
      m_db.Execute("DROP DATABASE IF EXISTS zaftdata");
      if (m_builtQorlog) m_db.Execute("DROP DATABASE IF EXISTS qorlog");
    }
    qorlogic::CPluginPolicy::SetDefault(qorlogic::CPluginPolicy::ForProgramFolder(platform::files::ProgramFolder(), {}));
    LiveLogicEndToEndTest::TearDown();
  }
  void EnsureZaftdata() {
    auto exists = [&](const char* name) {
      return m_db.QueryValue(std::string("SELECT count(*) FROM information_schema.schemata WHERE schema_name = '") +
                             name + "'") != std::optional<std::string>("0");
    };
    m_builtZaft = !exists("zaftdata");
    if (m_builtZaft) {
      m_builtQorlog = !exists("qorlog");
      const testenv::ServerSettings& servers = testenv::Servers();
      CSchemaManager schema(SchemaConnection::FromInstallSettings(servers.mysqlHost, servers.mysqlPort));
      schema.CreateDatabase(L"zaftdata");
      schema.UpdateDatabaseSchema(L"zaftdata");
    }
    m_zaftReady = true;
  }

  bool m_builtZaft = false;
  bool m_builtQorlog = false;
  bool m_zaftReady = false;
};

TEST_F(LiveLogicRuntimeEndToEndTest, StrategyScheduleAndCalendarReachQorcoresPoints) {
  const std::vector<e2e::VirtualPoint> points = {{"e2e_logic_a", "21.5", "VT_R4"},
                                                 {"e2e_logic_b", "0", "VT_R4"},
                                                 {"e2e_logic_c", "0", "VT_R4"},
                                                 {"qor_system_mode_of_sys1", "-1", "VT_I4"}};
  const fs::path project = m_folder / "qordb.s3db";
  e2e::BuildProjectFile(project.string(), kProjectKey, kDatabase, points);
  std::string library;
  ASSERT_TRUE(platform::files::ReadWholeFile(std::string(QOR_TEST_PLUGIN_DIR) + "/sample_double.so", library));
  std::string hex;
  for (unsigned char c : library) hex += platform::text::Format("%02X", c);
  const testcli::CliResult store = testcli::RunSqlcipher(
      project.string(), kProjectKey,
      "CREATE TABLE list_dllstore (id INTEGER, DllName TEXT, importtime TEXT, author TEXT, periodicity REAL, "
      "dllcontent BLOB, runstatus INTEGER, unitproperty01 TEXT, unitproperty02 TEXT, unitproperty03 TEXT, "
      "unitproperty04 TEXT, unitproperty05 TEXT);\n"
      "CREATE TABLE list_paramterConfig (vname TEXT, pname TEXT, ptype TEXT, remark TEXT, INorOut INTEGER, "
      "DllName TEXT, permit TEXT);\n"
      "INSERT INTO list_dllstore VALUES (1, 'S1', '', '', 1, X'" + hex + "', 1, '', '', 'sample', 'T1', '');\n"
      "INSERT INTO list_paramterConfig VALUES ('in', 'e2e_logic_a', 'point', '', 0, 'S1', '');\n"
      "INSERT INTO list_paramterConfig VALUES ('out', 'e2e_logic_b', 'point', '', 1, 'S1', '');\n");
  ASSERT_EQ(store.exitCode, 0) << store.output;
  StartCore();
  const auto startedAt = SteadyClock::now();
  for (const e2e::VirtualPoint& point : points) {
    ASSERT_TRUE(WaitUntil([&] { return InputValue(point.name).has_value(); }, kCycleMs)) << point.name;
  }
  platform::console::SetEnabled(false);
  qorlogic::CPluginPolicy::SetDefault(qorlogic::CPluginPolicy::ForProgramFolder(m_folder.string(), {}));
  EnsureZaftdata();
  qorlogic::CZAFTDataAccess access(nullptr);
  const testenv::ServerSettings& servers = testenv::Servers();
  access.Settings().host = servers.mysqlHost;
  access.Settings().user = servers.adminUser;
  access.Settings().password = servers.adminPassword;
  access.Settings().database = kDatabase;
  access.Settings().port = servers.mysqlPort;
  ASSERT_TRUE(access.ConnectDatabases(true, true));
  ASSERT_TRUE(access.Common().CreateScheduleTables());
  const SystemTime now = platform::time::LocalNow();
  ASSERT_TRUE(m_db.Execute("INSERT INTO zaftdata.schedule_list (id, type, name, point, `loop`, enable, author) "
                           "VALUES (903301, 0, 'e2e', 'e2e_logic_c', 1, 1, 't')"));
  ASSERT_TRUE(m_db.Execute(platform::text::Format(
      "INSERT INTO zaftdata.schedule_info_weeky (id, weekday, timeFrom, timeTo, value, groupid, timeExecute) "
      "VALUES (903311, %d, '00:00:00', '23:59:59', '7', 903301, '')",
      now.wDayOfWeek + 1)));
  ASSERT_TRUE(m_db.Execute(platform::text::Format(
      "INSERT INTO zaftdata.mode_calendar (ofDate, modeid, creator, ofSystem) VALUES "
      "('%04d-%02d-%02d 00:00:00', 903321, 'e2e', 1)",
      now.wYear, now.wMonth, now.wDay)));

  auto reaches = [&](const char* point, double value) {
    return WaitUntil(
        [&] {
          const std::optional<std::string> text = InputValue(point);
          return text && platform::text::NarrowToDouble(*text) == value;
        },
        kCycleMs);
  };
  // qorcore throws away write requests that come before its (shortened) set-value delay.
  std::this_thread::sleep_until(startedAt + std::chrono::seconds(kSetValueDelaySeconds) +
                                std::chrono::milliseconds(500));
  access.UpdateInputCache();
  ASSERT_TRUE(access.SetStringValue(L"e2e_logic_a", L"21.5"));
  ASSERT_TRUE(reaches("e2e_logic_a", 21.5));

  qorlogic::CLogicManager manager(project.wstring(), nullptr, {}, {});
  manager.SetDataAccess(&access);
  ASSERT_TRUE(manager.ReadDLLfromDB(manager.GetProjectPath()));
  ASSERT_TRUE(manager.LoadDllDetails());
  ASSERT_TRUE(manager.InitRelationships());
  qorlogic::CLogicDllThread* thread = manager.FindThreadByName(L"T1");
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(Unit01("StartupTimeT1"), std::nullopt);
  thread->StartThread();
  thread->SetRunFlag(true);

  qorlogic::ScheduleCalendar worker(&access, {});
  qorlogic::ScheduleCalendar::Waits waits;
  waits.startMs = 1;
  waits.napStepMs = 200;
  waits.readBackMs = 200;
  waits.readBackAttempts = 2;
  waits.checkPauseMs = 1;
  waits.calendarGapS = 30;  // the first calendar pass comes in the first turn
  worker.SetWaits(waits);
  ASSERT_TRUE(worker.Start());

  EXPECT_TRUE(reaches("e2e_logic_b", 43)) << InputValue("e2e_logic_b").value_or("(none)");
  EXPECT_TRUE(reaches("e2e_logic_c", 7)) << InputValue("e2e_logic_c").value_or("(none)");
  EXPECT_TRUE(reaches("qor_system_mode_of_sys1", 903321)) << InputValue("qor_system_mode_of_sys1").value_or("(none)");
  EXPECT_TRUE(Unit01("StartupTimeT1").has_value());
  const std::optional<std::string> record =
      m_db.QueryValue(std::string("SELECT unitproperty03 FROM ") + kDatabase + ".unit01 WHERE unitproperty01 = 'T1'");
  EXPECT_EQ(record.value_or("(none)"), "1.0.2|||");
  const std::optional<std::string> beat = e2e::RedisGet("LogicThread##heartbeat##T1##S1");
  ASSERT_TRUE(beat.has_value());
  EXPECT_EQ(beat->rfind("{\"time\": \"", 0), 0u) << *beat;
  EXPECT_EQ(beat->size(), std::string("{\"time\": \"2026-01-01 00:00:00\"}").size()) << *beat;

  worker.Stop();
  thread->StopThread();
  EXPECT_TRUE(manager.UnloadAll());
  EXPECT_TRUE(access.StartCommandQueue(false));
  platform::console::SetEnabled(true);
  StopCore();
}

}  // namespace
