// The qorcore program against the live servers where values or the database are awkward: values
// the server refuses, a new database beside an earlier installation's engine account, and
// simulation mode with values written by another program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/dataengine/messaging/mq_test_support.h"
#include "tests/support/core_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/test_env.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr char kDatabase[] = "qore2e_values";
// The database of an "earlier installation" on the same server.
constexpr char kEarlierDatabase[] = "qore2e_values_earlier";
constexpr char kProjectKey[] = "e2e.values-key.4";
constexpr char kEnginePassword[] = "e2e.engine-pw.4";
constexpr char kCommandQueue[] = "vpoint_point_command";
// The program's project-file listener (fixed).
constexpr int kDownloadPort = 3456;
constexpr int kIntervalMs = 200;

constexpr int kStartMs = 90000;
constexpr int kCycleMs = 15000;
constexpr int kStopMs = 30000;
// The consumers drop commands for their first 10 s.
constexpr int kConsumerWindowMs = 25000;

const std::string kStarted = "engine started successfully!";

const std::vector<e2e::VirtualPoint> kPoints = {
    {"e2e_v_counter", "0", "VT_I4"},
    {"e2e_v_note", "calm", "VT_BSTR"},
    {"e2e_v_blob", "short", "VT_BSTR"},
};

// Asks condition every 100 ms until it holds (true) or timeoutMs have passed (false).
constexpr auto WaitUntil = [](auto condition, int timeoutMs) {
  return testenv::WaitUntil(condition, timeoutMs, 100);
};

class LiveQorcoreValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::DownloadPortIsFree()) << e2e::DownloadPortTakenMessage();
    ASSERT_TRUE(m_db.Connected());
    DropDatabases();
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_folder = testenv::ScratchDir(std::string("e2e_values_") + info->name());
    fs::create_directories(m_folder / "run");
    fs::create_directories(m_folder / "config");
    m_program = m_folder / "qorcore";
    fs::copy_file(QORCORE_BINARY, m_program, fs::copy_options::overwrite_existing);
    WriteIni();
    e2e::BuildProjectFile((m_folder / "qordb.s3db").string(), kProjectKey, kDatabase, kPoints);
  }

  void TearDown() override {
    if (m_core) {
      if (m_core->Running()) m_core->Kill();
      if (HasFailure()) {
        const std::string output = m_core->Output();
        std::cout << "---- output of qorcore (kept in " << m_folder.string() << ") ----\n"
                  << (output.size() <= 16000 ? output : "..." + output.substr(output.size() - 16000))
                  << "\n---- end of output ----" << std::endl;
      }
    }
    std::error_code ignored;
    if (!HasFailure()) fs::remove(m_program, ignored);
    DropDatabases();
  }

  void DropDatabases() {
    m_db.Execute(std::string("DROP DATABASE IF EXISTS ") + kDatabase);
    m_db.Execute(std::string("DROP DATABASE IF EXISTS ") + kEarlierDatabase);
  }

  void WriteIni() {
    const testenv::ServerSettings& s = testenv::Servers();
    std::ofstream ini(m_folder / "qorcore.ini", std::ios::trunc);
    // sitemode=0 here leaves the choice to unit01 (created as "1"): the tests switch to simulation there.
    ini << "[core]\nserver=" << s.mysqlHost << "\ndbbuild=1\nsitemode=0\ninterval=" << kIntervalMs << "\n"
        << "[zaftgateway]\ndelaywhenstart=2\n"
        << "[testperiods]\ninitretryms=1000\nsignalcheckms=1000\nvpointcheckms=1000\nhousekeepingms=600000\n"
        << "instancepausems=300\npointbufferms=1000\n"
        << "[filetransfer]\nbindaddress=" << e2e::DownloadBindAddress() << "\nallowlist=127.0.0.1\n"
        << e2e::InstallSectionText(kProjectKey) << "enginepassword=" << kEnginePassword << "\n";
    ini.close();
    fs::permissions(m_folder / "qorcore.ini", fs::perms::owner_read | fs::perms::owner_write);
  }

  e2e::CChildProcess& Start() {
    m_core = std::make_unique<e2e::CChildProcess>();
    const std::map<std::string, std::string> environment = {
        {"XDG_RUNTIME_DIR", (m_folder / "run").string()},
        {"XDG_CONFIG_HOME", (m_folder / "config").string()},
    };
    EXPECT_TRUE(m_core->Start(m_program.string(), m_folder.string(), (m_folder / "qorcore.out").string(), environment));
    return *m_core;
  }

  std::optional<std::string> Value(const std::string& table, const std::string& point) {
    return m_db.QueryValue(std::string("SELECT pointvalue FROM ") + kDatabase + "." + table +
                           " WHERE pointname = '" + m_db.Escape(point) + "'");
  }
  bool SetUnit01(const std::string& key, const std::string& value) {
    return m_db.Execute(std::string("UPDATE ") + kDatabase + ".unit01 SET unitproperty02 = '" + m_db.Escape(value) +
                        "' WHERE unitproperty01 = '" + m_db.Escape(key) + "'");
  }
  bool TableExists(const std::string& database, const std::string& table) {
    return m_db.QueryValue("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + database +
                           "' AND TABLE_NAME = '" + table + "'") == "1";
  }
  static bool RedisHolds(const std::string& point, const std::string& value) {
    const std::optional<std::string> snapshot = e2e::RedisGet("realtime_data");
    return snapshot && snapshot->find("\"" + point + "\" : \"" + value + "\"") != std::string::npos;
  }

  void StopOrderly() {
    ASSERT_TRUE(m_core->Signal(SIGTERM));
    int exitCode = -1;
    ASSERT_TRUE(m_core->WaitForExit(kStopMs, exitCode));
  }

  e2e::CAdminSession m_db;
  fs::path m_folder;
  fs::path m_program;
  std::unique_ptr<e2e::CChildProcess> m_core;
};

TEST(FixedPortCheck, ALeftoverConnectionIsFreeAListenerIsNot) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // As the program's listeners do.
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  ASSERT_EQ(::listen(listener, 1), 0);
  EXPECT_FALSE(e2e::TcpPortIsFree(port));
  EXPECT_NE(e2e::PortTakenMessage(port).find("TCP port " + std::to_string(port) + " is in use"), std::string::npos);

  // A connection the program's side closed first leaves TIME_WAIT behind: no reason to refuse.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ::close(accepted);
  char byte = 0;
  EXPECT_EQ(::read(client, &byte, 1), 0) << "the close reached the client";
  ::close(client);
  ::close(listener);
  // The last acknowledgement crosses the loopback device a moment later.
  EXPECT_TRUE(WaitUntil([port] { return e2e::TcpPortIsFree(port); }, 30000));
}

TEST_F(LiveQorcoreValuesTest, RefusedValuesStopNeitherTheOtherPointsNorTheProgram) {
  mqtest::CAmqpTestClient client;
  ASSERT_TRUE(client.Connected()) << "the broker of scripts/services.sh is not reachable";
  ASSERT_TRUE(client.Declare(kCommandQueue));
  ASSERT_TRUE(client.Purge(kCommandQueue));
  e2e::CChildProcess& core = Start();
  ASSERT_TRUE(core.WaitForOutput(kStarted, kStartMs)) << "the engine did not start";

  // The counter moves with every command; wait until the consumer takes them.
  int counter = 100;
  const auto publishCounter = [&] {
    ++counter;
    return client.Publish(kCommandQueue, "{\"e2e_v_counter\": \"" + std::to_string(counter) + "\"}");
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        EXPECT_TRUE(publishCounter());
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * kIntervalMs));
        return Value("realtimedata_input", "e2e_v_counter") == std::to_string(counter);
      },
      kConsumerWindowMs));

  const std::optional<std::string> storedNote = Value("realtimedata_input", "e2e_v_note");
  ASSERT_TRUE(storedNote);
  // An emoji (outside the tables' 3-byte utf8) and a value longer than the column.
  const std::string emoji = "\xF0\x9F\x98\x80";
  ASSERT_TRUE(client.Publish(kCommandQueue, "{\"e2e_v_note\": \"" + emoji + "\", \"e2e_v_blob\": \"" +
                                                std::string(20001, '7') + "\"}"));
  // The emoji is refused; the over-long value is cut to what the column holds.
  ASSERT_TRUE(core.WaitForOutput("ERROR: realtimedata_input refused the value of e2e_v_note", kCycleMs));
  ASSERT_TRUE(core.WaitForOutput("ERROR: the value of point e2e_v_blob has 20001 characters", kCycleMs));
  // Well past ten cycles, the counter keeps reaching the table and Redis.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(publishCounter());
    const std::string expected = std::to_string(counter);
    EXPECT_TRUE(WaitUntil([&] { return Value("realtimedata_input", "e2e_v_counter") == expected; }, kCycleMs));
    EXPECT_TRUE(WaitUntil([&] { return RedisHolds("e2e_v_counter", expected); }, kCycleMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kIntervalMs));
  }
  EXPECT_TRUE(core.Running());
  EXPECT_EQ(core.CountInOutput("UpdateInputTable Failed Continious"), 0);
  // The refusal is reported once and the point keeps its stored value in the table and in Redis;
  // the long value is stored as its first 20,000 characters, reported once.
  EXPECT_EQ(core.CountInOutput("ERROR: realtimedata_input refused the value of e2e_v_note"), 1);
  EXPECT_EQ(core.CountInOutput("ERROR: the value of point e2e_v_blob has 20001 characters"), 1);
  EXPECT_EQ(core.CountInOutput("ERROR: realtimedata_input refused the value of e2e_v_blob"), 0);
  EXPECT_EQ(Value("realtimedata_input", "e2e_v_note"), storedNote);
  EXPECT_EQ(Value("realtimedata_input", "e2e_v_blob"), std::string(20000, '7'));
  EXPECT_TRUE(RedisHolds("e2e_v_note", *storedNote));
  EXPECT_TRUE(RedisHolds("e2e_v_blob", std::string(20000, '7')));
  client.Purge(kCommandQueue);
  StopOrderly();
}

TEST_F(LiveQorcoreValuesTest, ANewDatabaseBesideAnEarlierInstallationIsUpgraded) {
  // An earlier installation left the engine account, with rights on its own database only.
  ASSERT_TRUE(m_db.Execute(std::string("CREATE DATABASE ") + kEarlierDatabase));
  for (const char* host : {"%", "localhost"}) {
    const std::string account = std::string("'qorcore'@'") + host + "'";
    ASSERT_TRUE(m_db.Execute("DROP USER IF EXISTS " + account));
    ASSERT_TRUE(m_db.Execute("CREATE USER " + account + " IDENTIFIED BY '" + kEnginePassword + "'"));
    ASSERT_TRUE(m_db.Execute(std::string("GRANT ALL PRIVILEGES ON `") + kEarlierDatabase + "`.* TO " + account));
  }

  e2e::CChildProcess& core = Start();
  ASSERT_TRUE(core.WaitForOutput(kStarted, kStartMs)) << "the engine did not start";
  EXPECT_EQ(core.CountInOutput("INFO : Update Database From 2.3 To 2.4."), 1);
  EXPECT_TRUE(TableExists(kDatabase, "dtu_update_buffer"));
  EXPECT_EQ(m_db.QueryValue(std::string("SELECT incocontent FROM ") + kDatabase +
                            ".zaftinfo WHERE infoname = 'version'"),
            "4");
  StopOrderly();
}

TEST_F(LiveQorcoreValuesTest, SimulationKeepsTheValuesOtherProgramsWrite) {
  e2e::CChildProcess& core = Start();
  ASSERT_TRUE(core.WaitForOutput(kStarted, kStartMs)) << "the engine did not start";
  ASSERT_TRUE(WaitUntil([&] { return Value("realtimedata_input", "e2e_v_counter").has_value(); }, kCycleMs));

  ASSERT_TRUE(SetUnit01("sitemode", "0"));
  ASSERT_TRUE(core.WaitForOutput("INFO : Mode Changed to Simulation, core is restarting...", kCycleMs));
  ASSERT_TRUE(core.WaitForOutput(kStarted, kStartMs, 2)) << "the engine did not come back";
  // Another program sets the value in simulation mode; the point buffer stores it.
  ASSERT_TRUE(m_db.Execute(std::string("UPDATE ") + kDatabase +
                           ".realtimedata_input SET pointvalue = '77' WHERE pointname = 'e2e_v_counter'"));
  EXPECT_TRUE(WaitUntil([&] { return RedisHolds("e2e_v_counter", "77"); }, kCycleMs));
  EXPECT_TRUE(WaitUntil([&] { return Value("point_value_buffer", "e2e_v_counter") == "77"; }, kCycleMs))
      << "point_value_buffer holds " << Value("point_value_buffer", "e2e_v_counter").value_or("(none)");

  // A restart rewrites the input table from point_value_buffer: the other program's value stays.
  ASSERT_TRUE(SetUnit01("reset", "1"));
  ASSERT_TRUE(core.WaitForOutput(kStarted, kStartMs, 3)) << "the engine did not come back";
  EXPECT_EQ(Value("realtimedata_input", "e2e_v_counter"), "77");
  StopOrderly();
}

}  // namespace
