// The walk of docs/strategy-guide.md: a strategy made by scripts/new-strategy is built on its own,
// checked with qorLogicParser, stored in the project file of a running qorcore and qorlogic (a point
// input, a constant input, a point output), taken by qorlogic at a reset signal, switched on by its
// thread's unit01 key, and acts: its output point follows source × gain.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "tests/logicengine/program_folder_fixture.h"
#include "tests/support/core_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/mq_peers.h"
#include "tests/support/sqlcipher_cli.h"

namespace {

namespace fs = std::filesystem;
using logictest::Hex;
using logictest::kMissing;
using logictest::WaitUntil;

constexpr char kDatabase[] = "qorlogic_test_walk";
constexpr char kProjectKey[] = "logic-walk.key.32";
constexpr int kBuildMs = 300000;
constexpr int kStartMs = 90000;
constexpr int kValueMs = 30000;
constexpr int kStopMs = 30000;

class LiveNewStrategyWalkTest : public logictest::ProgramFolderTest {
 protected:
  LiveNewStrategyWalkTest() : ProgramFolderTest(kDatabase, kProjectKey) {}
  void SetUp() override {
    // qorcore's file transfer listens on TCP 3456 of a loopback address of this test's own.
    SetUpFolder("new_strategy_walk", "bindaddress=127.0.54.1\nallowlist=127.0.54.1\n");
  }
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
  const std::string tables = logictest::kStrategyStoreTables;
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
  SetUnit01("resetlogic", "1");
  ASSERT_TRUE(m_logic.WaitForOutput("engine started successfully!", kStartMs, 2)) << "no restart after the reset";
  EXPECT_EQ(m_logic.CountInOutput("Reset Signal Recved, Restarting..."), 1);

  // 5. The thread's switch (created empty by the start) turns it on; the output follows.
  ASSERT_TRUE(WaitUntil([&] { return Unit01("T2") != "<none>"; }, kValueMs)) << "no unit01 row T2";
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
