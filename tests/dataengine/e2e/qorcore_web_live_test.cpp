// qorcore with web points against the simulated REST subscription service and the live servers:
// values reach realtimedata_input, and after a restart the previous run's subscriptions are gone
// from the service.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "platform/text/text.h"
#include "tests/support/core_installation.h"
#include "tests/support/core_process.h"
#include "tests/support/e2e_support.h"
#include "tests/dataengine/web/rest_service_peer.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

// One scratch installation is run twice: the test starts qorcore, checks the first run's results,
// stops it, changes a setting in the database and starts it again in the same folder. Values
// travel from the REST peer, which runs inside the test, through qorcore into the database, where
// the test polls for them with its own admin session. The project file needs the peer's port, so
// the test builds it after the peer is up and before the first start. What the first run leaves in
// unit01 and at the peer is the starting point of the second.
constexpr char kDatabase[] = "qore2e_web";
constexpr char kProjectKey[] = "e2e.web-key.4";
constexpr int kStartMs = 90000;
constexpr int kValueMs = 20000;
constexpr int kStopMs = 30000;

using e2e::WaitUntil;

class LiveQorcoreWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::DownloadPortIsFree()) << e2e::DownloadPortTakenMessage();
    ASSERT_TRUE(m_db.Connected());
    ASSERT_TRUE(m_db.Execute(std::string("DROP DATABASE IF EXISTS ") + kDatabase));
    m_folder = testenv::ScratchDir("e2e_web");
    fs::create_directories(m_folder / "run");
    fs::create_directories(m_folder / "config");
    // The program runs as a copy inside the scratch folder, next to the ini written here and the
    // project file that the test adds.
    m_program = m_folder / "qorcore";
    fs::copy_file(QORCORE_BINARY, m_program, fs::copy_options::overwrite_existing);
    const testenv::ServerSettings& s = testenv::Servers();
    std::ofstream ini(m_folder / "qorcore.ini", std::ios::trunc);
    ini << "[core]\nserver=" << s.mysqlHost << "\ndbbuild=1\nsitemode=1\ninterval=200\n"
        << "[zaftgateway]\ndelaywhenstart=2\n"
        << "[testperiods]\ninitretryms=1000\nsignalcheckms=1000\nvpointcheckms=1000\nhousekeepingms=600000\n"
        << "instancepausems=300\nwebreceivems=3000\n"
        << "[filetransfer]\nbindaddress=" << e2e::DownloadBindAddress() << "\nallowlist=127.0.0.1\n"
        << e2e::InstallSectionText(kProjectKey);
    ini.close();
    fs::permissions(m_folder / "qorcore.ini", fs::perms::owner_read | fs::perms::owner_write);
  }

  void TearDown() override {
    // Both processes are visited even when a fatal assertion ended the test before the second one
    // was started.
    for (e2e::CChildProcess* core : {&m_core, &m_restarted}) {
      if (core->Running()) core->Kill();
      if (HasFailure()) std::cout << "---- qorcore output ----\n" << core->Output() << "\n---- end ----" << std::endl;
    }
    std::error_code ignored;
    // After a failure the program copy stays with its ini and output. The error_code overload
    // keeps a failed removal from throwing out of TearDown.
    if (!HasFailure()) fs::remove(m_program, ignored);
    m_db.Execute(std::string("DROP DATABASE IF EXISTS ") + kDatabase);
  }

  std::optional<std::string> Query(const std::string& sql) { return m_db.QueryValue(sql); }
  std::optional<std::string> InputValue(const std::string& point) {
    return Query(std::string("SELECT pointvalue FROM ") + kDatabase + ".realtimedata_input WHERE pointname = '" +
                 m_db.Escape(point) + "'");
  }
  // Both runs get the same working, runtime and config directories, so the second finds what the
  // first left. A fatal assertion in here returns from this helper, not from the test that calls
  // it.
  void StartCore(e2e::CChildProcess& core) {
    const std::map<std::string, std::string> environment = {{"XDG_RUNTIME_DIR", (m_folder / "run").string()},
                                                            {"XDG_CONFIG_HOME", (m_folder / "config").string()}};
    ASSERT_TRUE(core.Start(m_program.string(), m_folder.string(), (m_folder / "qorcore.out").string(), environment));
    ASSERT_TRUE(core.WaitForOutput("engine started successfully!", kStartMs));
  }
  void StopCore(e2e::CChildProcess& core) {
    ASSERT_TRUE(core.Signal(SIGTERM));
    // Starts at a value that the exit code check below would reject.
    int exitCode = -1;
    ASSERT_TRUE(core.WaitForExit(kStopMs, exitCode));
    EXPECT_EQ(exitCode, 0);
  }

  e2e::CAdminSession m_db;
  fs::path m_folder;
  fs::path m_program;
  e2e::CChildProcess m_core;
  e2e::CChildProcess m_restarted;
};

TEST_F(LiveQorcoreWebTest, ValuesReachTheTableAndARestartCleansUpTheService) {
  // The project file holds the password in code page 936, as the configuration tool writes its
  // parameter columns; the service takes the login only when it decodes to the same text.
  const std::wstring passwordText = L"e2e&pw=+中文";
  // The text mixes &, = and +, which have a meaning of their own in URL-encoded data, with two
  // Chinese characters whose bytes differ between code page 936 and UTF-8.
  const std::string password = platform::text::WideToCp936(passwordText);
  RestServicePeer service;
  ASSERT_TRUE(service.Start("op", platform::text::WideToUtf8(passwordText)));
  Json::Value values;
  // One value is a JSON number and the other a string; the table is expected to hold them as the
  // texts 12.5 and on.
  values["i1"] = 12.5;
  values["i2"] = "on";
  service.Control("values", values);
  const std::string server = "127.0.0.1:" + std::to_string(service.Port());
  e2e::BuildProjectFile((m_folder / "qordb.s3db").string(), kProjectKey, kDatabase,
                        {{"e2e_web_a", "web", {{1, "i1"}, {2, "g1"}, {3, server}, {5, "op"}, {6, password}}},
                         {"e2e_web_b", "web", {{1, "i2"}, {2, "g2"}, {3, server}, {5, "op"}, {6, password}}}});

  StartCore(m_core);
  EXPECT_EQ(m_core.CountInOutput("INFO : Init Web Engine..."), 1);
  EXPECT_EQ(m_core.CountInOutput("ERROR: Init Web Engine"), 0);
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_web_a") == "12.5"; }, kValueMs))
      << InputValue("e2e_web_a").value_or("(none)");
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_web_b") == "on"; }, kValueMs));
  EXPECT_TRUE(InputValue("time_update_webhttp0").has_value());
  const std::string unit01 = std::string(kDatabase) + ".unit01 WHERE unitproperty01 = ";
  std::optional<std::string> saved;
  // The comma shows that more than one entry has been saved. Waiting for it before the stop means
  // that the second run starts with a full list.
  EXPECT_TRUE(WaitUntil([&] {
    saved = Query("SELECT unitproperty02 FROM " + unit01 + "'webSubcriptions'");
    return saved && saved->find(',') != std::string::npos;
  }, kValueMs));
  // Taken while the first run is still up; the member names are the ids that must be gone later.
  const Json::Value before = service.Control("state")["subscriptions"];
  EXPECT_EQ(before.size(), 2u);
  EXPECT_EQ(m_core.CountInOutput("GetToken Fail"), 0);
  // The password must not show up in the output in either encoding, so both byte forms are
  // searched for.
  EXPECT_EQ(m_core.Output().find(password), std::string::npos);
  EXPECT_EQ(m_core.Output().find(platform::text::WideToUtf8(passwordText)), std::string::npos);
  StopCore(m_core);

  // Written between the runs, so the second one finds the value in place when it starts.
  ASSERT_TRUE(m_db.Execute(std::string("UPDATE ") + kDatabase +
                           ".unit01 SET unitproperty02 = '1' WHERE unitproperty01 = 'webUpdateInterval'"));
  StartCore(m_restarted);
  // Both checks are needed: two subscriptions alone could be the old pair, and the absence of the
  // old ids alone would also hold for an empty list.
  EXPECT_TRUE(WaitUntil([&] {
    const Json::Value now = service.Control("state")["subscriptions"];
    if (now.size() != 2) return false;
    for (const std::string& id : before.getMemberNames()) {
      if (now.isMember(id)) return false;
    }
    return true;
  }, kValueMs));
  // The table still holds 12.5 from the first run, so a new number is needed to prove that the new
  // subscriptions deliver.
  Json::Value change;
  change["i1"] = 13.25;
  service.Control("values", change);
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_web_a") == "13.25"; }, kValueMs))
      << InputValue("e2e_web_a").value_or("(none)");
  StopCore(m_restarted);
}

}  // namespace
