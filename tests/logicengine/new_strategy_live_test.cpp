// The walk of docs/strategy-guide.md: a strategy made by scripts/new-strategy is built on its own,
// checked with qorLogicParser, stored in the project file of a running qorcore and qorlogic (a point
// input, a constant input, a point output), taken by qorlogic at a reset signal, switched on by its
// thread's unit01 key, and acts: its output point follows source × gain.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "platform/text/text.h"
#include "tests/support/core_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/mq_peers.h"
#include "tests/support/sqlcipher_cli.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr char kDatabase[] = "qorlogic_test_walk";
constexpr char kProjectKey[] = "logic-walk.key.32";
constexpr int kBuildMs = 300000;
constexpr int kStartMs = 90000;
constexpr int kValueMs = 30000;
constexpr int kStopMs = 30000;
constexpr double kMissing = -1e9;

template <typename Condition>
bool WaitUntil(Condition condition, int timeoutMs) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string Hex(const std::string& bytes) {
  std::string hex;
  for (unsigned char c : bytes) hex += platform::text::Format("%02X", c);
  return hex;
}

class LiveNewStrategyWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_db.Connected());
    ASSERT_TRUE(m_db.Execute(std::string("DROP DATABASE IF EXISTS ") + kDatabase));
    m_folder = testenv::ScratchDir("new_strategy_walk");
    fs::permissions(m_folder, fs::perms(0755));
    fs::create_directories(m_folder / "run");
    fs::create_directories(m_folder / "config");
    fs::copy_file(QORCORE_BINARY, m_folder / "qorcore", fs::copy_options::overwrite_existing);
    fs::copy_file(QORLOGIC_BINARY, m_folder / "qorlogic", fs::copy_options::overwrite_existing);
    const testenv::ServerSettings& s = testenv::Servers();
    std::ofstream ini(m_folder / "qorcore.ini", std::ios::trunc);
    ini << "[core]\nserver=" << s.mysqlHost << "\ndefaultdb=" << kDatabase << "\ndbbuild=1\nsitemode=1\ninterval=200\n"
        << "[zaftgateway]\ndelaywhenstart=1\n"
        << "[testperiods]\ninitretryms=1000\nsignalcheckms=1000\nvpointcheckms=1000\nhousekeepingms=600000\n"
        << "instancepausems=300\ncommandwindowms=0\n"
        // qorcore's file transfer listens on TCP 3456 of a loopback address of this test's own.
        << "[filetransfer]\nbindaddress=127.0.54.1\nallowlist=127.0.54.1\n"
        << e2e::InstallSectionText(kProjectKey);
    ini.close();
    fs::permissions(m_folder / "qorcore.ini", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(m_folder / "qorlogic.ini", std::ios::trunc)
        << "[testperiods]\nloopms=500\nhousekeepingms=1000\ninstancepausems=200\ninitfailpausems=200\n"
        << "brokerpausems=200\n";
  }

  void TearDown() override {
    for (e2e::CChildProcess* child : {&m_logic, &m_core}) {
      if (child->Running()) child->Kill();
    }
    if (HasFailure()) {
      std::cout << "---- qorlogic ----\n" << m_logic.Output() << "\n---- qorcore ----\n"
                << m_core.Output().substr(0, 20000) << "\n---- end ----" << std::endl;
    }
    m_db.Execute(std::string("DROP DATABASE IF EXISTS ") + kDatabase);
  }

  bool Start(e2e::CChildProcess& child, const std::string& program) {
    return child.Start((m_folder / program).string(), {}, m_folder.string(), (m_folder / (program + ".out")).string(),
                       {{"XDG_RUNTIME_DIR", (m_folder / "run").string()},
                        {"XDG_CONFIG_HOME", (m_folder / "config").string()}});
  }
  std::optional<std::string> Query(const std::string& sql) { return m_db.QueryValue(sql); }
  std::optional<std::string> Unit01(const std::string& key) {
    return Query(std::string("SELECT unitproperty02 FROM ") + kDatabase + ".unit01 WHERE unitproperty01 = '" + key +
                 "'");
  }
  void SetUnit01(const std::string& key, const std::string& value) {
    m_db.Execute(std::string("UPDATE ") + kDatabase + ".unit01 SET unitproperty02 = '" + value +
                 "' WHERE unitproperty01 = '" + key + "'");
  }
  double Input(const std::string& point) {
    const std::optional<std::string> value = Query(std::string("SELECT pointvalue FROM ") + kDatabase +
                                                   ".realtimedata_input WHERE pointname = '" + point + "'");
    return value ? platform::text::NarrowToDouble(*value) : kMissing;
  }
  void Write(const std::string& point, const std::string& value) {
    m_db.Execute(std::string("INSERT INTO ") + kDatabase + ".realtimedata_output (pointname, pointvalue) VALUES ('" +
                 point + "', '" + value + "') ON DUPLICATE KEY UPDATE pointvalue = '" + value + "'");
  }

  e2e::CAdminSession m_db;
  e2e::CChildProcess m_core;
  e2e::CChildProcess m_logic;
  fs::path m_folder;
};

TEST_F(LiveNewStrategyWalkTest, ANewStrategyFromTheTemplateActsInARunningInstallation) {
  // 1. The template, built on its own against the checkout's SDK header.
  const fs::path source = m_folder / "strategies" / "walkdemo";
  std::string output;
  ASSERT_EQ(mqtest::RunProgram({QOR_SOURCE_DIR "/scripts/new-strategy", "walkdemo", source.string()}, kValueMs, &output),
            0)
      << output;
  EXPECT_NE(output.find("new-strategy: made " + source.string()), std::string::npos) << output;
  for (const char* file : {"walkdemo.cpp", "CMakeLists.txt", "README.md"}) EXPECT_TRUE(fs::exists(source / file)) << file;
  // An existing folder is never overwritten.
  EXPECT_EQ(mqtest::RunProgram({QOR_SOURCE_DIR "/scripts/new-strategy", "walkdemo", source.string()}, kValueMs), 1);
  const fs::path build = source / "build";
  ASSERT_EQ(mqtest::RunProgram({QOR_CMAKE_COMMAND, "-S", source.string(), "-B", build.string(),
                                "-DCMAKE_CXX_COMPILER=" QOR_CXX_COMPILER},
                               kBuildMs, &output),
            0)
      << output;
  ASSERT_EQ(mqtest::RunProgram({QOR_CMAKE_COMMAND, "--build", build.string()}, kBuildMs, &output), 0) << output;
  const fs::path library = build / "walkdemo.so";
  ASSERT_TRUE(fs::exists(library)) << output;

  // 2. The parser describes it in one line (its exit code is 1 whatever the outcome).
  EXPECT_EQ(mqtest::RunProgram({QOR_PARSER_BINARY, library.string(), (m_folder / "walkdemo.json").string()}, kValueMs,
                               &output),
            1);
  EXPECT_EQ(output.rfind("OK: " + library.string() + ": strategy by ", 0), 0u) << output;
  EXPECT_NE(output.find("2 input parameter(s)"), std::string::npos) << output;

  // 3. A running installation whose project file has an empty strategy store.
  const fs::path project = m_folder / "qordb.s3db";
  e2e::BuildProjectFile(project.string(), kProjectKey, kDatabase,
                        std::vector<e2e::VirtualPoint>{{"e2e_walk_source", "3", "VT_R4"},
                                                       {"e2e_walk_target", "0", "VT_R4"}});
  const std::string tables =
      "CREATE TABLE IF NOT EXISTS list_dllstore (id INTEGER, DllName TEXT, importtime TEXT, author TEXT, "
      "periodicity REAL, dllcontent BLOB, runstatus INTEGER, unitproperty01 TEXT, unitproperty02 TEXT, "
      "unitproperty03 TEXT, unitproperty04 TEXT, unitproperty05 TEXT);\n"
      "CREATE TABLE IF NOT EXISTS list_paramterConfig (vname TEXT, pname TEXT, ptype TEXT, remark TEXT, "
      "INorOut INTEGER, DllName TEXT, permit TEXT);\n";
  testcli::CliResult store = testcli::RunSqlcipher(project.string(), kProjectKey, tables);
  ASSERT_EQ(store.exitCode, 0) << store.output;
  ASSERT_TRUE(Start(m_core, "qorcore"));
  ASSERT_TRUE(m_core.WaitForOutput("engine started successfully!", kStartMs)) << "qorcore did not start";
  ASSERT_TRUE(WaitUntil([&] { return Input("e2e_walk_target") != kMissing; }, kValueMs));
  ASSERT_TRUE(Start(m_logic, "qorlogic"));
  ASSERT_TRUE(m_logic.WaitForOutput("engine started successfully!", kStartMs)) << "qorlogic did not start";

  // 4. The strategy is stored while both run: thread T2, a point input, a constant input, a point
  // output; a reset signal makes qorlogic read the store again.
  store = testcli::RunSqlcipher(
      project.string(), kProjectKey,
      tables + "INSERT INTO list_dllstore VALUES (1, 'Walk', '', '', 1, X'" + Hex(e2e::ReadFileText(library.string())) +
          "', 1, '', '', 'walkdemo', 'T2', '');\n"
          "INSERT INTO list_paramterConfig VALUES ('source', 'e2e_walk_source', 'point', '', 0, 'Walk', '');\n"
          "INSERT INTO list_paramterConfig VALUES ('gain', '2.5', 'const', '', 0, 'Walk', '');\n"
          "INSERT INTO list_paramterConfig VALUES ('target', 'e2e_walk_target', 'point', '', 1, 'Walk', '');\n");
  ASSERT_EQ(store.exitCode, 0) << store.output;
  // The key may not exist yet: it is written whole.
  m_db.Execute(std::string("DELETE FROM ") + kDatabase + ".unit01 WHERE unitproperty01 = 'resetlogic'");
  m_db.Execute(std::string("INSERT INTO ") + kDatabase +
               ".unit01 (unitproperty01, unitproperty02) VALUES ('resetlogic', '1')");
  ASSERT_TRUE(m_logic.WaitForOutput("engine started successfully!", kStartMs, 2)) << "no restart after the reset";
  EXPECT_EQ(m_logic.CountInOutput("Reset Signal Recved, Restarting..."), 1);

  // 5. The thread's switch (created empty by the start) turns it on; the output follows.
  ASSERT_TRUE(WaitUntil([&] { return Unit01("T2").has_value(); }, kValueMs)) << "no unit01 row T2";
  SetUnit01("T2", "1");
  ASSERT_TRUE(m_logic.WaitForOutput("T2 Logic Thread Loaded.", kValueMs));
  Write("e2e_walk_source", "3");
  EXPECT_TRUE(WaitUntil([&] { return Input("e2e_walk_target") == 7.5; }, kValueMs))
      << "target = " << Input("e2e_walk_target");
  Write("e2e_walk_source", "4");
  EXPECT_TRUE(WaitUntil([&] { return Input("e2e_walk_target") == 10; }, kValueMs))
      << "target = " << Input("e2e_walk_target");
  EXPECT_TRUE(m_logic.WaitForOutput("[Walk]-target 10 (source 4, gain 2.5)", kValueMs)) << m_logic.Output();

  for (e2e::CChildProcess* child : {&m_logic, &m_core}) {
    ASSERT_TRUE(child->Signal(SIGTERM));
    int exitCode = -1;
    EXPECT_TRUE(child->WaitForExit(kStopMs, exitCode));
  }
}

}  // namespace
