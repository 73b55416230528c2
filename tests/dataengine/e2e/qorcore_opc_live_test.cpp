// qorcore with OPC points, against the simulated OPC DA bridge on a free port and the live
// MariaDB, Redis and RabbitMQ servers: item values reach realtimedata_input and Redis, the status
// point moves in unit01, a realtimedata_output row reaches its item, and values resume after the
// bridge restarts.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "tests/support/core_installation.h"
#include "tests/support/core_process.h"
#include "tests/support/e2e_support.h"
#include "tests/dataengine/opc/bridge_sim.h"
#include "tests/dataengine/opc/opc_sim_config.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

constexpr char kDatabase[] = "qore2e_opc";
constexpr char kProjectKey[] = "e2e.opc-key.4";
constexpr char kToken[] = "e2e-opc-token";
constexpr int kStartMs = 90000;
constexpr int kValueMs = 20000;
constexpr int kStopMs = 30000;
// The live settings are read again once a minute.
constexpr int kSettingsMs = 75000;

using e2e::WaitUntil;

e2e::ProjectPoint Opc(const std::string& name, const std::string& item, const std::string& type) {
  return {name, "OPC", {{1, item}, {2, type}, {3, opcsim::kProgId}}, 1};
}

Json::Value Items(int level) {
  Json::Value items;
  items["plant.level"] = opcsim::Item(VT_I4, level);
  items["plant.temp"] = opcsim::Item(VT_R8, 21.5);
  items["plant.setpoint"] = opcsim::Item(VT_I4, 0);
  return items;
}

class LiveQorcoreOpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_db.Connected());
    ASSERT_TRUE(m_db.Execute(std::string("DROP DATABASE IF EXISTS ") + kDatabase));
    m_folder = testenv::ScratchDir("e2e_opc");
    fs::create_directories(m_folder / "run");
    fs::create_directories(m_folder / "config");
    m_program = m_folder / "qorcore";
    fs::copy_file(QORCORE_BINARY, m_program, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(m_sim.Start(m_folder, "e2e", opcsim::Config(kToken, Items(42)))) << m_sim.Error();
    const testenv::ServerSettings& s = testenv::Servers();
    std::ofstream ini(m_folder / "qorcore.ini", std::ios::trunc);
    ini << "[core]\nserver=" << s.mysqlHost << "\ndbbuild=1\nsitemode=1\ninterval=200\n"
        << "[zaftgateway]\ndelaywhenstart=2\n"
        << "[testperiods]\ninitretryms=1000\nsignalcheckms=1000\nvpointcheckms=1000\nhousekeepingms=600000\n"
        << "instancepausems=300\nopcstepms=200\nopcinitpausems=200\nopcminutesteps=5\n"
        << "[opcda]\nbridgeport=" << m_sim.Port() << "\nbridgetoken=" << kToken << "\ncalltimeoutms=2000\n"
        << "[filetransfer]\nbindaddress=127.0.0.1\nallowlist=127.0.0.1\n"
        << "[install]\nadminuser=" << s.adminUser << "\nadminpassword=" << s.adminPassword
        << "\nprojectkey=" << kProjectKey << "\nbrokerhost=" << s.brokerHost << "\nbrokerport=" << s.brokerPort
        << "\nbrokeruser=" << s.brokerUser << "\nbrokerpassword=" << s.brokerPassword
        << "\nredishost=" << s.redisHost << "\nredisport=" << s.redisPort << "\nredispassword=" << s.redisPassword
        << "\n";
    ini.close();
    fs::permissions(m_folder / "qorcore.ini", fs::perms::owner_read | fs::perms::owner_write);
  }

  void TearDown() override {
    if (m_core.Running()) m_core.Kill();
    if (HasFailure()) std::cout << "---- qorcore output ----\n" << m_core.Output() << "\n---- end ----" << std::endl;
    std::error_code ignored;
    if (!HasFailure()) fs::remove(m_program, ignored);
    m_db.Execute(std::string("DROP DATABASE IF EXISTS ") + kDatabase);
  }

  std::optional<std::string> InputValue(const std::string& point) {
    return m_db.QueryValue(std::string("SELECT pointvalue FROM ") + kDatabase +
                           ".realtimedata_input WHERE pointname = '" + m_db.Escape(point) + "'");
  }
  std::optional<std::string> Unit01(const std::string& key) {
    return m_db.QueryValue(std::string("SELECT unitproperty02 FROM ") + kDatabase +
                           ".unit01 WHERE unitproperty01 = '" + m_db.Escape(key) + "'");
  }
  bool SetUnit01(const std::string& key, const std::string& value) {
    return m_db.Execute(std::string("UPDATE ") + kDatabase + ".unit01 SET unitproperty02 = '" + m_db.Escape(value) +
                        "' WHERE unitproperty01 = '" + m_db.Escape(key) + "'");
  }
  static bool RedisHolds(const std::string& point, const std::string& value) {
    const std::optional<std::string> snapshot = e2e::RedisGet("realtime_data");
    return snapshot && snapshot->find("\"" + point + "\" : \"" + value + "\"") != std::string::npos;
  }

  e2e::CAdminSession m_db;
  fs::path m_folder;
  fs::path m_program;
  e2e::CChildProcess m_core;
  CBridgeSim m_sim;
};

TEST_F(LiveQorcoreOpcTest, ReadsItemsWritesOutputsAndResumesAfterABridgeRestart) {
  e2e::BuildProjectFile((m_folder / "qordb.s3db").string(), kProjectKey, kDatabase,
                        {Opc("e2e_opc_level", "plant.level", "VT_I4"), Opc("e2e_opc_temp", "plant.temp", "VT_R8"),
                         Opc("e2e_opc_setpoint", "plant.setpoint", "VT_I4")});
  const std::map<std::string, std::string> environment = {{"XDG_RUNTIME_DIR", (m_folder / "run").string()},
                                                          {"XDG_CONFIG_HOME", (m_folder / "config").string()}};
  ASSERT_TRUE(m_core.Start(m_program.string(), m_folder.string(), (m_folder / "qorcore.out").string(), environment));
  ASSERT_TRUE(m_core.WaitForOutput("engine started successfully!", kStartMs));

  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_opc_level") == "42"; }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_opc_temp") == "21.5"; }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return RedisHolds("e2e_opc_level", "42"); }, kValueMs));
  const std::optional<std::string> firstStamp = Unit01("time_update_opc0");
  ASSERT_TRUE(firstStamp.has_value());
  EXPECT_TRUE(WaitUntil([&] { return Unit01("time_update_opc0") != firstStamp; }, kValueMs));

  ASSERT_TRUE(m_db.Execute(std::string("INSERT INTO ") + kDatabase +
                           ".realtimedata_output (pointname, pointvalue) VALUES ('e2e_opc_setpoint', '77')"));
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_opc_setpoint") == "77"; }, 30000));
  EXPECT_FALSE(m_sim.Calls("IOPCAsyncIO2.Write").empty());

  // Reconnect whenever no data came for 0 minutes: the engine's next keeper period after the
  // restart brings the server back with its group and items.
  ASSERT_TRUE(SetUnit01("opcreconnect", "0"));
  const int port = m_sim.Port();
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettingsMs));
  m_sim.Stop();
  ASSERT_TRUE(m_sim.Start(m_folder, "e2e2", opcsim::Config(kToken, Items(43)), "127.0.0.1", port)) << m_sim.Error();
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_opc_level") == "43"; }, kValueMs));

  ASSERT_TRUE(m_core.Signal(SIGTERM));
  int exitCode = -1;
  ASSERT_TRUE(m_core.WaitForExit(kStopMs, exitCode));
  EXPECT_EQ(exitCode, 0);
}

}  // namespace
