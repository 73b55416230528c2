// The qorcore program builds the upper-machine link object at start-up and starts none of it: a new
// LogFile.dat, no UDP socket on the link's port, and an orderly stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "tests/support/core_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

constexpr char kDatabase[] = "qore2e_upperlink";
constexpr char kProjectKey[] = "upperlink.project-key.3";
constexpr int kStartMs = 90000;
constexpr int kStopMs = 30000;
const std::string kOldLogLine = "a line the previous run left in the log\r\n";

// Output of a command run without a shell.
std::string CommandOutput(const char* command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command, "r"), ::pclose);
  if (!pipe) return output;
  std::array<char, 4096> buffer{};
  for (size_t count; (count = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0;) output.append(buffer.data(), count);
  return output;
}

class LiveUpperLinkProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // qorcore listens for project files on this fixed port.
    ASSERT_TRUE(e2e::DownloadPortIsFree()) << e2e::DownloadPortTakenMessage();
    ASSERT_TRUE(m_db.Connected());
    ASSERT_TRUE(m_db.Execute(std::string("DROP DATABASE IF EXISTS ") + kDatabase));
    m_folder = testenv::ScratchDir("upper_link_program");
    fs::create_directories(m_folder / "run");
    fs::create_directories(m_folder / "config");
    m_program = m_folder / "qorcore";
    fs::copy_file(QORCORE_BINARY, m_program, fs::copy_options::overwrite_existing);
    const testenv::ServerSettings& s = testenv::Servers();
    std::ofstream ini(m_folder / "qorcore.ini", std::ios::trunc);
    ini << "[core]\nserver=" << s.mysqlHost << "\ndbbuild=1\nsitemode=1\ninterval=200\n"
        << "[testperiods]\ninitretryms=1000\nsignalcheckms=1000\nvpointcheckms=1000\nhousekeepingms=600000\n"
        << "instancepausems=300\n"
        << "[filetransfer]\nbindaddress=" << e2e::DownloadBindAddress() << "\nallowlist=127.0.0.1\n"
        << e2e::InstallSectionText(kProjectKey);
    ini.close();
    fs::permissions(m_folder / "qorcore.ini", fs::perms::owner_read | fs::perms::owner_write);
    e2e::BuildProjectFile((m_folder / "qordb.s3db").string(), kProjectKey, kDatabase,
                          {{"upperlink_point", "1", "VT_I4"}});
    std::ofstream(m_folder / "LogFile.dat", std::ios::binary) << kOldLogLine;
  }
  void TearDown() override {
    if (m_core.Running()) m_core.Kill();
    if (HasFailure()) std::cout << "---- output ----\n" << m_core.Output().substr(0, 16000) << "\n----" << std::endl;
    std::error_code ignored;
    if (!HasFailure()) fs::remove(m_program, ignored);
    m_db.Execute(std::string("DROP DATABASE IF EXISTS ") + kDatabase);
  }

  e2e::CAdminSession m_db;
  e2e::CChildProcess m_core;
  fs::path m_folder;
  fs::path m_program;
};

TEST_F(LiveUpperLinkProgramTest, StartsANewLogOpensNoLinkSocketAndStopsInOrder) {
  const std::map<std::string, std::string> environment = {
      {"XDG_RUNTIME_DIR", (m_folder / "run").string()},
      {"XDG_CONFIG_HOME", (m_folder / "config").string()},
  };
  ASSERT_TRUE(m_core.Start(m_program.string(), m_folder.string(), (m_folder / "qorcore.out").string(), environment));
  ASSERT_TRUE(m_core.WaitForOutput("engine started successfully!", kStartMs)) << "the engine did not start";

  // The link object exists (the start-up marked this node active through it) and began a new log.
  EXPECT_EQ(e2e::ReadFileText((m_folder / "LogFile.dat").string()).find(kOldLogLine), std::string::npos);

  // No UDP socket of the program on the link's port.
  const std::string sockets = CommandOutput("ss -uapnH");
  const std::string owner = "pid=" + std::to_string(m_core.Pid()) + ",";
  for (size_t start = 0; start < sockets.size();) {
    const size_t end = sockets.find('\n', start);
    const std::string line = sockets.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.find(owner) != std::string::npos) {
      EXPECT_EQ(line.find(":8303 "), std::string::npos) << line;
    }
    start = end == std::string::npos ? sockets.size() : end + 1;
  }

  ASSERT_TRUE(m_core.Signal(SIGTERM));
  int exitCode = -1;
  ASSERT_TRUE(m_core.WaitForExit(kStopMs, exitCode));
  EXPECT_EQ(exitCode, 0);
  const std::string output = m_core.Output();
  const size_t event = output.find("ctrl-shutdown event\n");
  ASSERT_NE(event, std::string::npos);
  EXPECT_NE(output.find("INFO : Exit Datalink", event), std::string::npos);
}

}  // namespace
