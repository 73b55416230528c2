// qorcore with Modbus TCP points, against Debian's pymodbus server on a free port and the live
// MariaDB, Redis and RabbitMQ servers: values and heart-beats reach realtimedata_input and Redis,
// and a realtimedata_output row and a modbus_point_command message each change a register.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "tests/dataengine/e2e/core_process.h"
#include "tests/dataengine/e2e/e2e_support.h"
#include "tests/dataengine/fieldbus/modbus_test_support.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

constexpr char kDatabase[] = "qore2e_modbus";
constexpr char kProjectKey[] = "e2e.modbus-key.4";
constexpr int kStartMs = 90000;
constexpr int kValueMs = 20000;
constexpr int kStopMs = 30000;
// The command consumers ignore what comes in their first 10 s.
constexpr int kConsumerWindowMs = 11000;

template <typename Condition>
bool WaitUntil(Condition condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

e2e::ProjectPoint Modbus(const std::string& name, const std::string& host, const std::string& address,
                         const std::string& type, const std::string& count = "") {
  return {name, "modbus", {{1, "1"}, {2, address}, {3, "3"}, {5, host}, {6, type}, {7, count}}, 1};
}

class LiveQorcoreModbusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_db.Connected());
    ASSERT_TRUE(m_db.Execute(std::string("DROP DATABASE IF EXISTS ") + kDatabase));
    m_folder = testenv::ScratchDir("e2e_modbus");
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
    m_db.Execute(std::string("DROP DATABASE IF EXISTS ") + kDatabase);
  }

  std::optional<std::string> InputValue(const std::string& point) {
    return m_db.QueryValue(std::string("SELECT pointvalue FROM ") + kDatabase +
                           ".realtimedata_input WHERE pointname = '" + m_db.Escape(point) + "'");
  }
  static bool RedisHolds(const std::string& point, const std::string& value) {
    const std::optional<std::string> snapshot = e2e::RedisGet("realtime_data");
    return snapshot && snapshot->find("\"" + point + "\" : \"" + value + "\"") != std::string::npos;
  }

  e2e::CAdminSession m_db;
  fs::path m_folder;
  fs::path m_program;
  e2e::CChildProcess m_core;
};

TEST_F(LiveQorcoreModbusTest, ReadsRegistersAndWritesFromTheOutputTableAndTheCommandQueue) {
  modbustest::ModbusPeer peer("e2e");
  ASSERT_TRUE(peer.Start()) << peer.Output();
  const std::string host = "127.0.0.1/" + std::to_string(peer.Port());
  e2e::BuildProjectFile((m_folder / "qordb.s3db").string(), kProjectKey, kDatabase,
                        {Modbus("e2e_mb_word", host, "1", "1"), Modbus("e2e_mb_float", host, "9", "6", "2"),
                         Modbus("e2e_mb_out", host, "31", "0"), Modbus("e2e_mb_queue", host, "32", "0"),
                         {"e2e_mb_invalid", "modbus", {{1, "1"}, {3, "3"}, {5, host}}, 1}});

  const std::map<std::string, std::string> environment = {{"XDG_RUNTIME_DIR", (m_folder / "run").string()},
                                                          {"XDG_CONFIG_HOME", (m_folder / "config").string()}};
  ASSERT_TRUE(m_core.Start(m_program.string(), m_folder.string(), (m_folder / "qorcore.out").string(), environment));
  ASSERT_TRUE(m_core.WaitForOutput("engine started successfully!", kStartMs));
  const auto startedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(m_core.CountInOutput("ERROR: Modbus Point : e2e_mb_invalid Invalid"), 1);
  EXPECT_EQ(m_core.CountInOutput("Init Modbus Engine index 0 ip(" + host + ")"), 1);

  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_mb_word") == "65535"; }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_mb_float") == "12.5"; }, kValueMs));
  const std::string beat = "modbusTCP_127_0_0_1_" + std::to_string(peer.Port()) + "_heart_beat_time";
  EXPECT_TRUE(WaitUntil([&] { return InputValue(beat).value_or("2000").rfind("2000", 0) != 0; }, kValueMs))
      << InputValue(beat).value_or("(none)");
  EXPECT_TRUE(WaitUntil([&] { return RedisHolds("e2e_mb_word", "65535"); }, kValueMs));
  EXPECT_FALSE(InputValue("e2e_mb_invalid").has_value());

  std::this_thread::sleep_until(startedAt + std::chrono::milliseconds(kConsumerWindowMs));
  ASSERT_TRUE(m_db.Execute(std::string("INSERT INTO ") + kDatabase +
                           ".realtimedata_output (pointname, pointvalue) VALUES ('e2e_mb_out', '77')"));
  EXPECT_TRUE(WaitUntil([&] { return peer.Read("hr", 30, 1) == std::vector<int>{77}; }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_mb_out") == "77"; }, kValueMs));

  const testenv::ServerSettings& s = testenv::Servers();
  std::string output;
  ASSERT_TRUE(e2e::RunTool({"/usr/bin/amqp-publish", "--server=" + s.brokerHost, "--port=" + std::to_string(s.brokerPort),
                            "--username=" + s.brokerUser, "--password=" + s.brokerPassword,
                            "--routing-key=modbus_point_command", "--body={\"e2e_mb_queue\":\"88\"}"},
                           output))
      << output;
  EXPECT_TRUE(WaitUntil([&] { return peer.Read("hr", 31, 1) == std::vector<int>{88}; }, kValueMs));

  ASSERT_TRUE(m_core.Signal(SIGTERM));
  int exitCode = -1;
  ASSERT_TRUE(m_core.WaitForExit(kStopMs, exitCode));
  EXPECT_EQ(exitCode, 0);
}

}  // namespace
