// The outside DTU program beside qorcore: the test plays that program with a CDTUSender of the
// engine library. Values of qorcore's virtual points in realtimedata_input reach the centre
// simulator as real-time packages, and a command the centre sends becomes a realtimedata_output
// row that sets the point.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/tools/text_functions.h"
#include "dataengine/remote/dtu_sender.h"
#include "platform/console/console.h"
#include "platform/time/clock.h"
#include "tests/dataengine/fieldbus/sim_peer.h"
#include "tests/dataengine/remote/dtu_test_support.h"
#include "tests/support/core_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using dtutest::Contains;
using dtutest::WaitUntil;

// Runs a copy of qorcore in a scratch folder and takes the part of the DTU program inside the test
// process. The order is fixed: qorcore must have started and published both points before their
// values are read, and the centre must listen before the sender connects to its port. The database
// is the only link between the sender's side and qorcore: the test reads the input table to send,
// and inserts what it receives into the output table. TearDown takes the parts down in reverse,
// sender and centre before qorcore.
constexpr char kDatabase[] = "qore2e_dtu";
constexpr char kProjectKey[] = "e2e.dtu-key.7";
constexpr char kEnginePassword[] = "e2e.engine-pw.7";
constexpr int kDownloadPort = 3456;
constexpr int kStartMs = 90000;
constexpr int kCycleMs = 15000;
constexpr int kStopMs = 30000;
// Goes into qorcore.ini and also sets how long the test waits before its command, so the two stay
// in step.
constexpr int kSetValueDelaySeconds = 2;
const std::string kStarted = "engine started successfully!";

// The order counts: ValuesText follows it, and the test expects the flow before the setpoint, both
// at their start value 0.
const std::vector<e2e::VirtualPoint> kPoints = {
    {"e2e_dtu_flow", "0", "VT_R4"},
    {"e2e_dtu_setpoint", "0", "VT_R4"},
};

class LiveQorcoreDtuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::DownloadPortIsFree()) << e2e::DownloadPortTakenMessage();
    ASSERT_TRUE(m_db.Connected());
    // Values left by an earlier run could otherwise satisfy the waits before qorcore has written
    // anything.
    m_db.Execute(std::string("DROP DATABASE IF EXISTS ") + kDatabase);
    m_folder = testenv::ScratchDir("e2e_dtu");
    fs::create_directories(m_folder / "run");
    fs::create_directories(m_folder / "config");
    m_program = m_folder / "qorcore";
    fs::copy_file(QORCORE_BINARY, m_program, fs::copy_options::overwrite_existing);
    const testenv::ServerSettings& s = testenv::Servers();
    {
      // The enclosing block closes the stream, so the text is fully written before the permissions
      // are set and the program starts.
      std::ofstream ini(m_folder / "qorcore.ini", std::ios::trunc);
      ini << "[core]\nserver=" << s.mysqlHost << "\ndbbuild=1\nsitemode=1\ninterval=200\n"
          << "[zaftgateway]\ndelaywhenstart=" << kSetValueDelaySeconds << "\n"
          << "[testperiods]\ninitretryms=1000\nsignalcheckms=1000\nvpointcheckms=1000\nhousekeepingms=600000\n"
          << "instancepausems=300\npointbufferms=1000\n"
          << "[filetransfer]\nbindaddress=" << e2e::DownloadBindAddress() << "\nallowlist=127.0.0.1\n"
          << e2e::InstallSectionText(kProjectKey) << "enginepassword=" << kEnginePassword << "\n";
    }
    // The file holds the engine password, so only its owner may read or write it.
    fs::permissions(m_folder / "qorcore.ini", fs::perms::owner_read | fs::perms::owner_write);
    e2e::BuildProjectFile((m_folder / "qordb.s3db").string(), kProjectKey, kDatabase, kPoints);
    platform::console::SetEnabled(false);
  }

  // Also runs after a failed SetUp or an early end of the test, when m_sender and m_core may still
  // be null.
  void TearDown() override {
    if (m_sender) m_sender->Exit();
    m_sender.reset();
    m_centre.Stop();
    platform::console::SetEnabled(true);
    if (m_core) {
      if (m_core->Running()) {
        m_core->Signal(SIGTERM);
        int code = 0;
        // A program that ignores SIGTERM for 30 s is killed, so that it does not outlive the test
        // and hold the fixed download port.
        if (!m_core->WaitForExit(kStopMs, code)) m_core->Kill();
      }
      if (HasFailure()) {
        const std::string output = m_core->Output();
        // Prints at most the last 16000 characters: of 20000, the first 4000 are left out and
        // "..." marks the cut.
        std::cout << "---- output of qorcore ----\n"
                  << (output.size() <= 16000 ? output : "..." + output.substr(output.size() - 16000))
                  << "\n---- end of output ----" << std::endl;
      }
    }
    std::error_code ignored;
    // The copied program stays in the folder after a failure. The error_code overload keeps a
    // failed removal from throwing.
    if (!HasFailure()) fs::remove(m_program, ignored);
    m_db.Execute(std::string("DROP DATABASE IF EXISTS ") + kDatabase);
  }

  // Gives an empty optional while the point has no row, which the waits tell apart from a value.
  std::optional<std::string> InputValue(const std::string& point) {
    return m_db.QueryValue(std::string("SELECT pointvalue FROM ") + kDatabase +
                           ".realtimedata_input WHERE pointname = '" + m_db.Escape(point) + "'");
  }
  // What the DTU program sends: "name,value;" per point, as read from the input table.
  std::string ValuesText() {
    // A point without a value still takes its place, as in "e2e_dtu_flow,;".
    std::string text;
    for (const auto& point : kPoints) text += point.name + "," + InputValue(point.name).value_or("") + ";";
    return text;
  }

  e2e::CAdminSession m_db;
  fs::path m_folder;
  fs::path m_program;
  std::unique_ptr<e2e::CChildProcess> m_core;
  simtest::SimPeer m_centre{"dtu_centre.py", "e2e_dtu_centre"};
  std::unique_ptr<CDTUSender> m_sender;
};

TEST_F(LiveQorcoreDtuTest, PointValuesReachTheCentreAndItsCommandsReachThePoints) {
  m_core = std::make_unique<e2e::CChildProcess>();
  // Both directories were made in SetUp; they keep the program's runtime and configuration paths
  // inside the test's folder.
  ASSERT_TRUE(m_core->Start(m_program.string(), m_folder.string(), (m_folder / "qorcore.out").string(),
                            {{"XDG_RUNTIME_DIR", (m_folder / "run").string()},
                             {"XDG_CONFIG_HOME", (m_folder / "config").string()}}));
  ASSERT_TRUE(m_core->WaitForOutput(kStarted, kStartMs)) << "the engine did not start";
  const auto startedAt = std::chrono::steady_clock::now();
  // Both points need a row before ValuesText is called, or the package would carry empty values.
  ASSERT_TRUE(WaitUntil([&] { return InputValue("e2e_dtu_flow").has_value() && InputValue("e2e_dtu_setpoint"); },
                        kCycleMs));

  ASSERT_TRUE(m_centre.Start()) << m_centre.Output();
  m_sender = dtutest::MakeTcpSender(m_centre.Port());
  ASSERT_TRUE(m_sender->InitDTU());
  // One time stamp serves both the package and the expected frame, so a change of second between
  // them cannot cause a mismatch.
  const SystemTime now = platform::time::LocalNow();
  const std::string values = ValuesText();
  EXPECT_TRUE(Contains(values, "e2e_dtu_flow,0;e2e_dtu_setpoint,0;")) << values;
  ASSERT_TRUE(m_sender->SendData(now, values));
  // The frame holds the time, then the values as sent, then two DTU_P entries that are not in
  // ValuesText: the sender side adds them.
  EXPECT_TRUE(m_centre.WaitFor("frame pdp:time:" + SystemTimeToText(now) + ";" + values +
                                   "0,DTU_P_BASE,1;0,DTU_P_INDEX,0;",
                               1, 5000))
      << m_centre.Log();

  // The centre's command comes back as a row; the DTU program writes it to the output table.
  std::this_thread::sleep_until(startedAt + std::chrono::seconds(kSetValueDelaySeconds) + std::chrono::milliseconds(500));
  // In the raw string \n stays two characters, which JSON reads as a line break. The name before
  // the bar and the value after it become the two columns of the row expected below.
  dtutest::QueueCentreActions(m_centre.Folder(), R"([{"raw": "DTUServerCmd:e2e_dtu_setpoint|23.5;;\n"}])");
  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE(WaitUntil([&] { return m_sender->GetReceiveDTUServerEvent(rows); }, 10000));
  ASSERT_EQ(rows, (std::vector<std::vector<std::string>>{{"e2e_dtu_setpoint", "23.5"}}));
  // The sender only hands the command over; this insert is what passes it on to qorcore.
  ASSERT_TRUE(m_db.Execute(std::string("INSERT INTO ") + kDatabase +
                           ".realtimedata_output (pointname, pointvalue) VALUES ('" + m_db.Escape(rows[0][0]) +
                           "', '" + m_db.Escape(rows[0][1]) + "')"));
  // Compares only the beginning, so a VT_R4 value written with more digits, such as 23.500, also
  // passes.
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_dtu_setpoint").value_or("").rfind("23.5", 0) == 0; }, kCycleMs))
      << "value now: " << InputValue("e2e_dtu_setpoint").value_or("(none)");
}

}  // namespace
