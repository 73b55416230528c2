// qorcore with Modbus TCP points, against Debian's pymodbus server on a free port and the live
// MariaDB, Redis and RabbitMQ servers: values and heart-beats reach realtimedata_input and Redis,
// and a realtimedata_output row and a modbus_point_command message each change a register. The same
// map is served as Modbus RTU on COM3, a socat pty pair, for the program's serial points. The same
// program with CO3P and FC-protocol points against their simulators.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/dataengine/fieldbus/iec104_station.h"
#include "tests/dataengine/fieldbus/modbus_test_support.h"
#include "tests/dataengine/fieldbus/pty_pair.h"
#include "tests/dataengine/fieldbus/sim_peer.h"
#include "tests/support/core_installation.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

// Each test in this file uses this one database, and the program also listens on a fixed port, so
// the tests must run one after another, not in parallel.
constexpr char kDatabase[] = "qore2e_modbus";
// Goes both to the installation and to BuildProjectFile; the two must receive the same key.
constexpr char kProjectKey[] = "e2e.modbus-key.4";
constexpr int kStartMs = 90000;
// Limit for each single wait, not for a whole test; a test with several failing waits can take
// several times as long.
constexpr int kValueMs = 20000;
constexpr int kStopMs = 30000;
// Writes wait for the set-value delay (delaywhenstart=2); the command consumers' start window is
// shortened to nothing (commandwindowms=0).
constexpr int kSetValueDelayMs = 2500;

using e2e::WaitUntil;

e2e::ProjectPoint Modbus(const std::string& name, const std::string& host, const std::string& address,
                         const std::string& type, const std::string& count = "") {
  return {name, "modbus", {{1, "1"}, {2, address}, {3, "3"}, {5, host}, {6, type}, {7, count}}, 1};
}

// Base for the CO3P, FC-protocol and IEC 104 tests too, which inherit its set-up unchanged and
// differ only in their simulators and points.
class LiveQorcoreModbusTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the program is not launched; TearDown
  // still runs.
  void SetUp() override {
    // qorcore listens for project files on this fixed port.
    ASSERT_TRUE(e2e::DownloadPortIsFree()) << e2e::DownloadPortTakenMessage();
    ASSERT_TRUE(m_db.Connected());
    m_install.WriteIni("commandwindowms=0\n");
  }

  void TearDown() override {
    if (HasFailure()) m_install.PrintOutput();
  }

  // Starts the program; fails the test when it does not start.
  void StartCore() { ASSERT_TRUE(m_install.Start({}, kStartMs)); }
  // EXPECT rather than ASSERT, so a bad exit status or an overrun is recorded and the checks after
  // the stop still run.
  void StopCore() { EXPECT_EQ(m_install.Stop(kStopMs), 0); }
  std::optional<std::string> InputValue(const std::string& point) { return m_install.InputValue(point); }
  static bool RedisHolds(const std::string& point, const std::string& value) {
    return e2e::CCoreInstallation::RedisHolds(point, value);
  }

  e2e::CCoreInstallation m_install{QORCORE_BINARY, "e2e_modbus", kDatabase, kProjectKey};
  // These references point into m_install, so m_install must stay declared above them: members are
  // initialised in declaration order.
  e2e::CAdminSession& m_db = m_install.Db();
  e2e::CChildProcess& m_core = m_install.Core();
  const fs::path& m_folder = m_install.Folder();
};

TEST_F(LiveQorcoreModbusTest, ReadsRegistersAndWritesFromTheOutputTableAndTheCommandQueue) {
  fs::create_directories(m_folder / "line");
  // Declared before the peer, so it is destroyed after it and the serial line outlives its user.
  serialtest::PtyPair line((m_folder / "line").string());
  ASSERT_TRUE(line.Start());
  // Written again because the pty's name is known only once the pair has started. It has to happen
  // before StartCore, and it repeats commandwindowms=0 beside the new serial section.
  m_install.WriteIni("commandwindowms=0\n", "[serial]\nCOM3=" + line.EndA() + "\n");
  modbustest::ModbusPeer peer("e2e");
  peer.SetSerialDevice(line.EndB());
  ASSERT_TRUE(peer.Start()) << peer.Output();
  const std::string host = "127.0.0.1/" + std::to_string(peer.Port());
  const std::string com = "3/9600/N";
  // Point addresses count from one and the peer's registers from zero: address 31 is read back
  // below as register 30, 32 as 31 and 34 as 33. e2e_mb_invalid lacks property 2, the address.
  e2e::BuildProjectFile(m_install.ProjectFile(), kProjectKey, kDatabase,
                        {Modbus("e2e_mb_word", host, "1", "1"), Modbus("e2e_mb_float", host, "9", "6", "2"),
                         Modbus("e2e_mb_out", host, "31", "0"), Modbus("e2e_mb_queue", host, "32", "0"),
                         {"e2e_mb_invalid", "modbus", {{1, "1"}, {3, "3"}, {5, host}}, 1},
                         Modbus("e2e_rtu_word", com, "2", "1"), Modbus("e2e_rtu_out", com, "34", "0")});

  StartCore();
  // An ASSERT inside StartCore leaves only that helper, so the test has to check for the failure
  // itself and return.
  if (HasFatalFailure()) return;
  // Taken after the start has succeeded, so the wait for the set-value delay counts from no
  // earlier than the real start.
  const auto startedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(m_core.CountInOutput("ERROR: Modbus Point : e2e_mb_invalid Invalid"), 1);
  EXPECT_EQ(m_core.CountInOutput("Init Modbus Engine index 0 ip(" + host + ")"), 1);

  // A point without a row gives an empty optional, which equals no string, so the wait simply goes
  // on until the value arrives.
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_mb_word") == "65535"; }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_mb_float") == "12.5"; }, kValueMs));
  const std::string beat = "modbusTCP_127_0_0_1_" + std::to_string(peer.Port()) + "_heart_beat_time";
  // A missing row is read as "2000", so it counts as not yet beating. The wait ends only when a
  // row exists and its value no longer begins with 2000.
  EXPECT_TRUE(WaitUntil([&] { return InputValue(beat).value_or("2000").rfind("2000", 0) != 0; }, kValueMs))
      << InputValue(beat).value_or("(none)");
  EXPECT_TRUE(WaitUntil([&] { return RedisHolds("e2e_mb_word", "65535"); }, kValueMs));
  // Checked after the valid points have arrived; earlier, a missing row would prove nothing.
  EXPECT_FALSE(InputValue("e2e_mb_invalid").has_value());
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_rtu_word") == "8"; }, kValueMs))
      << InputValue("e2e_rtu_word").value_or("(none)");
  EXPECT_TRUE(WaitUntil([&] { return InputValue("modbusRTU_COM3_heart_beat_time").has_value(); }, kValueMs));

  std::this_thread::sleep_until(startedAt + std::chrono::milliseconds(kSetValueDelayMs));
  ASSERT_TRUE(m_db.Execute(std::string("INSERT INTO ") + kDatabase +
                           ".realtimedata_output (pointname, pointvalue) VALUES ('e2e_mb_out', '77')"));
  // Reads the register from the peer itself, which shows that the write left the program; the next
  // check shows the value coming back into the input table.
  EXPECT_TRUE(WaitUntil([&] { return peer.Read("hr", 30, 1) == std::vector<int>{77}; }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_mb_out") == "77"; }, kValueMs));
  ASSERT_TRUE(m_db.Execute(std::string("INSERT INTO ") + kDatabase +
                           ".realtimedata_output (pointname, pointvalue) VALUES ('e2e_rtu_out', '55')"));
  EXPECT_TRUE(WaitUntil([&] { return peer.Read("hr", 33, 1) == std::vector<int>{55}; }, kValueMs));

  const testenv::ServerSettings& s = testenv::Servers();
  std::string output;
  // Published by a separate process, so the command takes the real broker path. The body maps the
  // point name to its new value.
  ASSERT_TRUE(e2e::RunTool({"/usr/bin/amqp-publish", "--server=" + s.brokerHost, "--port=" + std::to_string(s.brokerPort),
                            "--username=" + s.brokerUser, "--password=" + s.brokerPassword,
                            "--routing-key=modbus_point_command", "--body={\"e2e_mb_queue\":\"88\"}"},
                           output))
      << output;
  EXPECT_TRUE(WaitUntil([&] { return peer.Read("hr", 31, 1) == std::vector<int>{88}; }, kValueMs));

  // The simulators are locals of the test, so they are still running while the program stops.
  StopCore();
}

// The same installation, with CO3P and FC-protocol devices.
class LiveQorcoreCO3PFCTest : public LiveQorcoreModbusTest {};

TEST_F(LiveQorcoreCO3PFCTest, ValuesAndTimePointsOfBothSimulatorsReachTheTableAndRedis) {
  simtest::SimPeer co3p("co3p_peer.py", "e2e_co3p");
  // The bytes 12, 34 and 50 are expected back as 1234.5, two decimal digits to a byte. The number
  // and the bit point read this same data and differ only in property 7.
  co3p.SetScript(R"({"1.2.3.4": {"data": [0, 12, 34, 50, 0, 0]}})");
  ASSERT_TRUE(co3p.Start()) << co3p.Output();
  simtest::SimPeer fc("fcbus_peer.py", "e2e_fc");
  // Only drive 1 is scripted; the point on drive 9 gets no value.
  fc.SetScript(R"({"1": {"value": 500}})");
  ASSERT_TRUE(fc.Start()) << fc.Output();
  const std::string co3pHost = "127.0.0.1/" + std::to_string(co3p.Port());
  const std::string fcPort = std::to_string(fc.Port());
  e2e::BuildProjectFile(
      m_install.ProjectFile(), kProjectKey, kDatabase,
      {{"e2e_co3p_number", "CO3P", {{1, co3pHost}, {2, "1"}, {3, "2"}, {4, "3"}, {5, "4"}, {6, "3.2"}, {7, "5.1"}}},
       {"e2e_co3p_bit", "CO3P", {{1, co3pHost}, {2, "1"}, {3, "2"}, {4, "3"}, {5, "4"}, {6, "3.2"}, {7, "4_0"}}},
       {"e2e_fc_speed", "DanfossFCProtocol", {{1, "127.0.0.1"}, {2, fcPort}, {3, "1"}}, 1},
       {"e2e_fc_mute", "DanfossFCProtocol", {{1, "127.0.0.1"}, {2, fcPort}, {3, "9"}}, 1}});

  StartCore();
  if (HasFatalFailure()) return;
  // The output is counted at once, without waiting, so these lines must have been printed by the
  // time the start returns.
  EXPECT_EQ(m_core.CountInOutput("INFO : Init FCbus..."), 1);
  EXPECT_EQ(m_core.CountInOutput("INFO : Init CO3P Engine..."), 1);
  EXPECT_EQ(m_core.CountInOutput("ERROR: Init CO3P Engine"), 0);
  EXPECT_EQ(m_core.CountInOutput("ERROR: Init FCbus Engine"), 0);

  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_co3p_number") == "1234.5"; }, kValueMs))
      << InputValue("e2e_co3p_number").value_or("(none)");
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_co3p_bit") == "1"; }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_fc_speed") == "500"; }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return InputValue("time_update_co3p0").has_value(); }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return InputValue("time_update_fcbus0").has_value(); }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return RedisHolds("e2e_co3p_number", "1234.5"); }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return RedisHolds("e2e_fc_speed", "500"); }, kValueMs));
  // Without a poll on record, the missing row checked next would prove nothing.
  EXPECT_GE(fc.Count("read 9"), 1) << "the silent drive is polled";
  EXPECT_FALSE(InputValue("e2e_fc_mute").has_value()) << "and never reported";

  StopCore();
}

// The same installation with IEC 104 points, against the station simulator on the drivers' fixed
// port 2404 of a loopback address of its own.
class LiveQorcoreIec104Test : public LiveQorcoreModbusTest {};

TEST_F(LiveQorcoreIec104Test, StationValuesAndTheirTimeReachTheInputTable) {
  iec104test::Station station("iec104_station.py",
                              {"--address", "127.0.104.2", "--port", "2404", "--points", "500:21.5,501:-3.25"});
  // The points carry only an address and no port, so the station must really have got 2404.
  ASSERT_EQ(station.Port(), 2404) << station.Transcript();
  // The divisor goes into property 6: -3.25 with 0.5 becomes -6.5, while an empty one leaves 21.5
  // as it is. Address 599 is not among the station's points.
  auto point = [](const std::string& name, const std::string& address, const std::string& divisor) {
    return e2e::ProjectPoint{name, "protocol104", {{1, "127.0.104.2"}, {3, "6"}, {4, address}, {5, "0"}, {6, divisor}}};
  };
  e2e::BuildProjectFile(m_install.ProjectFile(), kProjectKey, kDatabase,
                        {point("e2e_m104_temp", "500", ""), point("e2e_m104_scaled", "501", "0.5"),
                         point("e2e_m104_silent", "599", "")});
  StartCore();
  if (HasFatalFailure()) return;
  EXPECT_EQ(m_core.CountInOutput("INFO : Init Protocol-104 Engine..."), 1);
  EXPECT_EQ(m_core.CountInOutput("ERROR: Init Protocol-104 Engine"), 0);
  EXPECT_TRUE(station.Take("GI 0 0", kValueMs)) << station.Transcript();

  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_m104_temp") == "21.5"; }, kValueMs))
      << InputValue("e2e_m104_temp").value_or("(none)");
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_m104_scaled") == "-6.5"; }, kValueMs));
  // A missing row is read as an empty text, which does not begin with "20", so the wait continues
  // until a time of this century is stored.
  EXPECT_TRUE(WaitUntil([&] { return InputValue("time_update_m104").value_or("").rfind("20", 0) == 0; }, kValueMs))
      << InputValue("time_update_m104").value_or("(none)");
  // The table already holds 21.5, so only the newly sent value can end the next wait.
  station.Command("SPONT 500 22.25");
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_m104_temp") == "22.25"; }, kValueMs));
  // A point the station never reports is not stored as 0.
  EXPECT_FALSE(InputValue("e2e_m104_silent").has_value());

  StopCore();
  // The station outlives the program and so can report that the stop closed the link.
  EXPECT_TRUE(station.Take("CLOSED", 5000)) << station.Transcript();
}

}  // namespace
