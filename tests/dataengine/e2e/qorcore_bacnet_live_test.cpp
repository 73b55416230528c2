// qorcore with BACnet points against the node-bacnet device on 127.0.0.3:47808 (ours on
// 127.0.0.2:47808) and the live MariaDB, Redis and RabbitMQ servers: values and the engine's time
// point reach realtimedata_input and Redis, a realtimedata_output row reaches the device as a
// WriteProperty, and the port check names the device's process.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "platform/bacnet/udp.h"
#include "tests/dataengine/fieldbus/bacnet/bacnet_peer.h"
#include "tests/platform/bacnet/hex.h"
#include "tests/support/core_installation.h"

namespace {

// Runs the real qorcore program against a simulated BACnet device and watches it from the outside,
// through its database tables, Redis and console output. Each test starts the device, builds the
// database and project file, and only then starts qorcore, which reads its settings at start. The
// first test follows values in both directions; the second keeps sending forged announcements and
// measures whether the readings stall.
constexpr char kDatabase[] = "qore2e_bacnet";
constexpr char kProjectKey[] = "e2e.bacnet-key.4";
constexpr int kStartMs = 90000;
constexpr int kValueMs = 20000;
constexpr int kStopMs = 40000;

using e2e::WaitUntil;

// Parameter 1 is the device's instance number and must match the one given to m_device.Start(),
// here 1234. The second test uses device 1001 and so writes its point out by hand.
e2e::ProjectPoint Bacnet(const std::string& name, const std::string& type, const std::string& instance) {
  return {name, "bacnet", {{1, "1234"}, {2, type}, {3, instance}}, 1};
}

class LiveQorcoreBacnetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Checked before anything is started, so that a port already in use is reported as such and
    // not as a missing value much later.
    ASSERT_TRUE(bacnettest::BacnetPortIsFree(why)) << why;
    ASSERT_TRUE(m_db.Connected());
    m_install.WriteIni();
  }

  void TearDown() override {
    if (HasFailure()) m_install.PrintOutput();
    m_device.Stop();
  }

  std::optional<std::string> InputValue(const std::string& point) { return m_install.InputValue(point); }
  std::optional<std::string> Unit01(const std::string& key) { return m_install.Unit01(key); }
  static bool RedisHolds(const std::string& point, const std::string& value) {
    return e2e::CCoreInstallation::RedisHolds(point, value);
  }

  // Must stay the first member: m_db and m_core are references into it, and members are
  // initialised in the order of their declaration.
  e2e::CCoreInstallation m_install{QORCORE_BINARY, "e2e_bacnet", kDatabase, kProjectKey};
  e2e::CAdminSession& m_db = m_install.Db();
  e2e::CChildProcess& m_core = m_install.Core();
  bacnettest::BacnetDevicePeer m_device;
};

TEST_F(LiveQorcoreBacnetTest, ReadsTheDeviceAndWritesFromTheOutputTable) {
  ASSERT_TRUE(m_device.Start("127.0.0.3", 47808, 1234, 1476, "127.255.255.255")) << m_device.Output();
  // The database with the settings the BACnet engine reads at start.
  ASSERT_TRUE(m_install.BuildDatabase());
  // The write priority set here comes back in the device's log line below as "priority 8", which
  // shows that the setting was used.
  ASSERT_TRUE(m_db.Execute(std::string("INSERT INTO ") + kDatabase +
                           ".unit01 (unitproperty01, unitproperty02) VALUES ('readinterval', '1'), "
                           "('writepriority', '8')"));
  e2e::BuildProjectFile(m_install.ProjectFile(), kProjectKey, kDatabase,
                        {Bacnet("e2e_bn_ai", "AI", "1"), Bacnet("e2e_bn_av", "AV", "1"), Bacnet("e2e_bn_mv", "MV", "1")});

  ASSERT_TRUE(m_install.Start(
      {{"BACNET_IFACE", "127.0.0.2"}, {"BACNET_BROADCAST_IP", "127.0.0.3"}, {"BACNET_APDU_TIMEOUT", "0"}}, kStartMs));
  // The device holds 47808 on 127.0.0.3, we bind 127.0.0.2: no clash, and 127.0.0.2 is local.
  EXPECT_EQ(m_core.CountInOutput("is occupied"), 0);
  EXPECT_EQ(m_core.CountInOutput("ERROR: BACNET_IFACE(127.0.0.2) is not Local IP."), 0);
  EXPECT_EQ(m_core.CountInOutput("INFO: BACNET_IFACE(127.0.0.2) found in Local IPList."), 1);
  // The row must exist and be empty. A missing row would give std::nullopt, which does not equal
  // "".
  EXPECT_EQ(Unit01("BacnetPortOccupy"), "");

  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_bn_ai") == "12.5"; }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_bn_av") == "21.5"; }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_bn_mv") == "3"; }, kValueMs));
  // The time itself changes, so only its length is checked: a full date and time such as
  // "2000-01-02 03:04:05" has 19 characters. A missing point gives length 0 and fails.
  EXPECT_EQ(InputValue("time_update_bacnet").value_or("").size(), 19u);
  EXPECT_TRUE(WaitUntil([&] { return RedisHolds("e2e_bn_ai", "12.5"); }, kValueMs));

  // A row in the output table is the request to write; the test sends nothing to the device
  // itself.
  ASSERT_TRUE(m_db.Execute(std::string("INSERT INTO ") + kDatabase +
                           ".realtimedata_output (pointname, pointvalue) VALUES ('e2e_bn_av', '23.5')"));
  const std::string write = m_device.WaitFor("write 2:1", kValueMs);
  // In BACnet, object type 2 is an analog value and application tag 4 a REAL, so "2:1 ... tag 4"
  // is AV 1 written as a floating-point number.
  EXPECT_EQ(write, "write 2:1 value 23.5 tag 4 priority 8") << m_device.Output();
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_bn_av") == "23.5"; }, kValueMs));

  EXPECT_EQ(m_install.Stop(kStopMs), 0);
}

// Device 1001 moves its values; its I-Am is forged from 127.0.0.6:47808 once, then once a second
// for 60 s: the point keeps moving in realtimedata_input and qorcore stays up.
TEST_F(LiveQorcoreBacnetTest, ForgedIAmsLeaveTheDeviceReadAndTheProgramUp) {
  namespace udp = platform::bacnet::udp;
  ::setenv("BACNET_DEVICE_MODE", "demo", 1);
  // The result is kept and checked only after the variable is cleared; an ASSERT here could return
  // with the demo mode still set for later tests.
  const bool started = m_device.Start("127.0.0.3", 47808, 1001, 1476, "127.255.255.255");
  ::unsetenv("BACNET_DEVICE_MODE");
  ASSERT_TRUE(started) << m_device.Output();
  ASSERT_TRUE(m_install.BuildDatabase());
  ASSERT_TRUE(m_db.Execute(std::string("INSERT INTO ") + kDatabase +
                           ".unit01 (unitproperty01, unitproperty02) VALUES ('readinterval', '1')"));
  e2e::BuildProjectFile(m_install.ProjectFile(), kProjectKey, kDatabase,
                        {{"e2e_bn_step", "bacnet", {{1, "1001"}, {2, "MV"}, {3, "1"}}, 1}});
  ASSERT_TRUE(m_install.Start(
      {{"BACNET_IFACE", "127.0.0.2"}, {"BACNET_BROADCAST_IP", "127.0.0.3"}, {"BACNET_APDU_TIMEOUT", "0"}}, kStartMs));
  // The measurement needs a point that is already being read, or the start-up time would count as
  // a gap.
  ASSERT_TRUE(WaitUntil([&] { return InputValue("e2e_bn_step").value_or("") != ""; }, kValueMs));

  int forger = udp::Open();
  ASSERT_GE(forger, 0);
  // Only the sender's address differs from the real device's; the port is the same. Address reuse
  // is requested because other sockets hold this port on other loopback addresses.
  ASSERT_TRUE(udp::SetReuseAddress(forger) && udp::Bind(forger, ::inet_addr("127.0.0.6"), htons(47808)));
  const std::vector<uint8_t> forged = bacnettest::Hex("810a001401001000c4020003e92205c491032107");
  using Clock = std::chrono::steady_clock;
  std::string value = InputValue("e2e_bn_step").value_or("");
  Clock::time_point lastChange = Clock::now();
  long longestGapMs = 0;
  int sent = 0;
  // One datagram at once and one more for each of 60 seconds gives 61. The loop ends early if
  // qorcore stops, and the count then falls short.
  for (int second = 0; second < 61 && m_core.Running(); ++second) {
    if (udp::SendTo(forger, ::inet_addr("127.0.0.2"), htons(47808), forged.data(), forged.size()) > 0) ++sent;
    // Four polls of 250 ms set the pace of about one datagram a second.
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const std::string now = InputValue("e2e_bn_step").value_or("");
      if (now != value) value = now, lastChange = Clock::now();
      // Updated at every poll and not only when the value changes, so a stall that lasts until the
      // end of the loop is counted too.
      longestGapMs = std::max<long>(
          longestGapMs, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastChange).count());
    }
  }
  udp::Close(forger);
  std::cout << "forged I-Am: " << sent << ", longest time without a new value: " << longestGapMs << " ms\n";
  EXPECT_EQ(sent, 61);
  EXPECT_TRUE(m_core.Running());
  // With a step every 5 s, the limit allows about three missed steps before the point counts as
  // stalled.
  EXPECT_LT(longestGapMs, 20000) << "the point steps every 5 s";
  EXPECT_EQ(m_core.CountInOutput("will quit application"), 0);
  EXPECT_EQ(m_install.Stop(kStopMs), 0);
}

}  // namespace
