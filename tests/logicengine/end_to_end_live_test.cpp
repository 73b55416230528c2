// The logic engine's data access against the real qorcore program: qorcore serves the virtual points
// of a project file, the logic engine's core connects to the same database, reads their values and
// writes an output, which qorcore carries into realtimedata_input. A strategy plug-in bound to two of
// the points acts through the data access, by the output table and by the command queue.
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
#include "logicengine/dataaccess/data_engine_core.h"
#include "logicengine/dataaccess/data_point_manager.h"
#include "logicengine/dataaccess/rabbitmq_publisher.h"
#include "logicengine/dataaccess/zaft_data_access.h"
#include "logicengine/plugin/dll_object.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/support/core_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/mq_peers.h"
#include "tests/support/test_env.h"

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

template <typename Condition>
bool WaitUntil(Condition condition, int timeoutMs) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

class LiveLogicEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // qorcore listens for project files on this fixed port.
    ASSERT_TRUE(e2e::TcpPortIsFree(3456)) << e2e::PortTakenMessage(3456);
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
        << "[filetransfer]\nbindaddress=127.0.0.1\nallowlist=127.0.0.1\n"
        << "[install]\nadminuser=" << s.adminUser << "\nadminpassword=" << s.adminPassword
        << "\nprojectkey=" << kProjectKey << "\nbrokerhost=" << s.brokerHost << "\nbrokerport=" << s.brokerPort
        << "\nbrokeruser=" << s.brokerUser << "\nbrokerpassword=" << s.brokerPassword << "\nredishost=" << s.redisHost
        << "\nredisport=" << s.redisPort << "\nredispassword=" << s.redisPassword << "\n";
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

}  // namespace
