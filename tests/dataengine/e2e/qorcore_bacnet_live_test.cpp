// qorcore with BACnet points against the node-bacnet device on 127.0.0.3:47808 (ours on
// 127.0.0.2:47808) and the live MariaDB, Redis and RabbitMQ servers: values and the engine's time
// point reach realtimedata_input and Redis, a realtimedata_output row reaches the device as a
// WriteProperty, and the port check names the device's process.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "common/db/schema/schema_manager.h"
#include "platform/text/text.h"
#include "tests/support/core_installation.h"
#include "tests/support/core_process.h"
#include "tests/support/e2e_support.h"
#include "tests/dataengine/fieldbus/bacnet/bacnet_peer.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

constexpr char kDatabase[] = "qore2e_bacnet";
constexpr char kProjectKey[] = "e2e.bacnet-key.4";
constexpr int kStartMs = 90000;
constexpr int kValueMs = 20000;
constexpr int kStopMs = 40000;

using e2e::WaitUntil;

e2e::ProjectPoint Bacnet(const std::string& name, const std::string& type, const std::string& instance) {
  return {name, "bacnet", {{1, "1234"}, {2, type}, {3, instance}}, 1};
}

class LiveQorcoreBacnetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(bacnettest::BacnetPortIsFree(why)) << why;
    ASSERT_TRUE(m_db.Connected());
    ASSERT_TRUE(m_db.Execute(std::string("DROP DATABASE IF EXISTS ") + kDatabase));
    m_folder = testenv::ScratchDir("e2e_bacnet");
    fs::create_directories(m_folder / "run");
    fs::create_directories(m_folder / "config");
    m_program = m_folder / "qorcore";
    fs::copy_file(QORCORE_BINARY, m_program, fs::copy_options::overwrite_existing);
    const testenv::ServerSettings& s = testenv::Servers();
    std::ofstream ini(m_folder / "qorcore.ini", std::ios::trunc);
    ini << "[core]\nserver=" << s.mysqlHost << "\ndbbuild=1\nsitemode=1\ninterval=200\n"
        << "[zaftgateway]\ndelaywhenstart=2\n"
        << "[testperiods]\ninitretryms=1000\nsignalcheckms=1000\nvpointcheckms=1000\nhousekeepingms=600000\n"
        << "instancepausems=300\n"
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
    m_device.Stop();
    m_db.Execute(std::string("DROP DATABASE IF EXISTS ") + kDatabase);
  }

  std::optional<std::string> InputValue(const std::string& point) {
    return m_db.QueryValue(std::string("SELECT pointvalue FROM ") + kDatabase +
                           ".realtimedata_input WHERE pointname = '" + m_db.Escape(point) + "'");
  }
  std::optional<std::string> Unit01(const std::string& key) {
    return m_db.QueryValue(std::string("SELECT unitproperty02 FROM ") + kDatabase + ".unit01 WHERE unitproperty01 = '" +
                           m_db.Escape(key) + "'");
  }
  static bool RedisHolds(const std::string& point, const std::string& value) {
    const std::optional<std::string> snapshot = e2e::RedisGet("realtime_data");
    return snapshot && snapshot->find("\"" + point + "\" : \"" + value + "\"") != std::string::npos;
  }

  e2e::CAdminSession m_db;
  fs::path m_folder;
  fs::path m_program;
  e2e::CChildProcess m_core;
  bacnettest::BacnetDevicePeer m_device;
};

TEST_F(LiveQorcoreBacnetTest, ReadsTheDeviceAndWritesFromTheOutputTable) {
  ASSERT_TRUE(m_device.Start("127.0.0.3", 47808, 1234, 1476, "127.255.255.255")) << m_device.Output();
  // The database with the settings the BACnet engine reads at start.
  const testenv::ServerSettings& s = testenv::Servers();
  CSchemaManager schema(SchemaConnection::FromInstallSettings(s.mysqlHost, s.mysqlPort));
  ASSERT_TRUE(schema.SetYearlyDatabase(kDatabase));
  schema.CreateDatabase(platform::text::Utf8ToWide(kDatabase));
  schema.UpdateDatabaseSchema(platform::text::Utf8ToWide(kDatabase));
  ASSERT_TRUE(m_db.Execute(std::string("INSERT INTO ") + kDatabase +
                           ".unit01 (unitproperty01, unitproperty02) VALUES ('readinterval', '1'), "
                           "('writepriority', '8')"));
  e2e::BuildProjectFile((m_folder / "qordb.s3db").string(), kProjectKey, kDatabase,
                        {Bacnet("e2e_bn_ai", "AI", "1"), Bacnet("e2e_bn_av", "AV", "1"), Bacnet("e2e_bn_mv", "MV", "1")});

  const std::map<std::string, std::string> environment = {{"XDG_RUNTIME_DIR", (m_folder / "run").string()},
                                                          {"XDG_CONFIG_HOME", (m_folder / "config").string()},
                                                          {"BACNET_IFACE", "127.0.0.2"},
                                                          {"BACNET_BROADCAST_IP", "127.0.0.3"},
                                                          {"BACNET_APDU_TIMEOUT", "0"}};
  ASSERT_TRUE(m_core.Start(m_program.string(), m_folder.string(), (m_folder / "qorcore.out").string(), environment));
  ASSERT_TRUE(m_core.WaitForOutput("engine started successfully!", kStartMs));
  EXPECT_EQ(m_core.CountInOutput("ERROR: Bacnet UDP Bacnet port (47808) is occupied(node)."), 1);
  EXPECT_EQ(Unit01("BacnetPortOccupy"), "node");

  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_bn_ai") == "12.5"; }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_bn_av") == "21.5"; }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_bn_mv") == "3"; }, kValueMs));
  EXPECT_EQ(InputValue("time_update_bacnet").value_or("").size(), 19u);
  EXPECT_TRUE(WaitUntil([&] { return RedisHolds("e2e_bn_ai", "12.5"); }, kValueMs));

  ASSERT_TRUE(m_db.Execute(std::string("INSERT INTO ") + kDatabase +
                           ".realtimedata_output (pointname, pointvalue) VALUES ('e2e_bn_av', '23.5')"));
  const std::string write = m_device.WaitFor("write 2:1", kValueMs);
  EXPECT_EQ(write, "write 2:1 value 23.5 tag 4 priority 8") << m_device.Output();
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_bn_av") == "23.5"; }, kValueMs));

  ASSERT_TRUE(m_core.Signal(SIGTERM));
  int exitCode = -1;
  ASSERT_TRUE(m_core.WaitForExit(kStopMs, exitCode));
  EXPECT_EQ(exitCode, 0);
}

}  // namespace
