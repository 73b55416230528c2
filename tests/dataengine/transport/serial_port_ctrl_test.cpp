#include "dataengine/transport/serial_port_ctrl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/console/console.h"
#include "tests/dataengine/fieldbus/modbus_test_support.h"
#include "tests/dataengine/fieldbus/pty_pair.h"
#include "tests/support/test_env.h"

namespace {

using modbustest::Bytes;
using modbustest::Hex;

// Collects what the monitor thread hands over.
class RecordingPort : public CSerialPortCtrl {
 public:
  ~RecordingPort() override { StopMonitorThread(); }
  bool OnCommunication(const unsigned char* data, unsigned long count) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_received.insert(m_received.end(), data, data + count);
    return true;
  }
  std::vector<unsigned char> WaitFor(std::size_t count, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_received.size() >= count) return m_received;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> guard(m_lock);
    return m_received;
  }

 private:
  std::mutex m_lock;
  std::vector<unsigned char> m_received;
};

TEST(ComDevicePath, MapsByIniKeyElseTtyS) {
  const std::string folder = testenv::ScratchDir("com_path").string();
  const std::string ini = serialtest::WriteComMapping(folder, 3, "/tmp/line3");
  EXPECT_EQ(platform::serial::ComDevicePath(3, ini), "/tmp/line3");
  EXPECT_EQ(platform::serial::ComDevicePath(1, ini), "/dev/ttyS0");
  EXPECT_EQ(platform::serial::ComDevicePath(12, folder + "/missing.ini"), "/dev/ttyS11");
  EXPECT_EQ(platform::serial::ComDevicePath(0, ini), "");
}

class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::console::SetEnabled(false);
    m_folder = testenv::ScratchDir("serial").string();
    m_pair = std::make_unique<serialtest::PtyPair>(m_folder);
    ASSERT_TRUE(m_pair->Start());
    m_ini = serialtest::WriteComMapping(m_folder, 3, m_pair->EndA());
  }
  void TearDown() override { platform::console::SetEnabled(true); }

  std::string m_folder;
  std::string m_ini;
  std::unique_ptr<serialtest::PtyPair> m_pair;
};

TEST_F(SerialPortTest, WritesRequestsAndHandsOverReceivedBlocks) {
  RecordingPort port;
  port.SetSettingsPath(m_ini);
  ASSERT_EQ(port.OpenPort(3, 9600, 'E'), 1);
  EXPECT_EQ(port.GetErrorCount(), 0);
  ASSERT_TRUE(port.StartMonitorThread());
  serialtest::RawPeer peer(m_pair->EndB());
  ASSERT_TRUE(peer.IsOpen());

  const auto request = Bytes("01 03 00 00 00 02 C4 0B");
  ASSERT_TRUE(port.PlaceRequest(request.data(), request.size()));
  EXPECT_EQ(Hex(peer.Read(8, 30000)), Hex(request));
  peer.Write(Bytes("01 03 04 00 0A"));
  peer.Write(Bytes("00 14 DA 3E"));
  EXPECT_EQ(Hex(port.WaitFor(9, 30000)), "01 03 04 00 0A 00 14 DA 3E");
  EXPECT_EQ(port.GetErrorCount(), 0) << "a drained line is no read failure";

  // A second opener is refused while the port is held.
  RecordingPort other;
  other.SetSettingsPath(m_ini);
  EXPECT_EQ(other.OpenPort(3, 9600, 'N'), 0);
}

TEST_F(SerialPortTest, BadSettingsAreReportedAndThePortStaysOpen) {
  for (const auto& [baud, parity] : {std::pair{0, 'N'}, std::pair{9600, 'X'}}) {
    RecordingPort port;
    port.SetSettingsPath(m_ini);
    EXPECT_EQ(port.OpenPort(3, baud, parity), 1) << baud << parity;
    EXPECT_EQ(port.GetErrorCount(), 1);
    EXPECT_TRUE(port.IsOpen());
  }
  for (char parity : {'N', 'O', 'M', 'S'}) {
    RecordingPort port;
    port.SetSettingsPath(m_ini);
    EXPECT_EQ(port.OpenPort(3, 19200, parity), 1);
    EXPECT_EQ(port.GetErrorCount(), 0) << parity;
  }
  // A rate outside the usual list is no bad setting when the line's driver takes it.
  RecordingPort odd;
  odd.SetSettingsPath(m_ini);
  EXPECT_EQ(odd.OpenPort(3, 12345, 'N'), 1);
  EXPECT_EQ(odd.GetErrorCount(), 0);
}

TEST_F(SerialPortTest, MissingDeviceFailsAndReopenFindsItLater) {
  RecordingPort port;
  port.SetSettingsPath(serialtest::WriteComMapping(m_folder, 4, m_folder + "/later"));
  EXPECT_EQ(port.OpenPort(4, 9600, 'N'), 0);
  EXPECT_FALSE(port.IsOpen());
  EXPECT_FALSE(port.ReopenPort());
  serialtest::PtyPair later(m_folder + "/l");
  std::filesystem::create_directories(m_folder + "/l");
  ASSERT_TRUE(later.Start());
  std::filesystem::create_symlink(later.EndA(), m_folder + "/later");
  EXPECT_TRUE(port.ReopenPort());
  EXPECT_TRUE(port.IsOpen());
  ASSERT_TRUE(port.StartMonitorThread());
  serialtest::RawPeer peer(later.EndB());
  const auto request = Bytes("01");
  ASSERT_TRUE(port.PlaceRequest(request.data(), request.size()));
  EXPECT_EQ(Hex(peer.Read(1, 30000)), "01");
  peer.Write(Bytes("AA"));
  EXPECT_EQ(Hex(port.WaitFor(1, 30000)), "AA");
}

TEST_F(SerialPortTest, LineThatGoesAwayIsReportedOnceWithoutSpinning) {
  RecordingPort port;
  port.SetSettingsPath(m_ini);
  ASSERT_EQ(port.OpenPort(3, 9600, 'N'), 1);
  ASSERT_TRUE(port.StartMonitorThread());
  m_pair->Stop();
  // Noticed (however busy the machine), and then reported once only: the hang-up and the failing
  // reads that follow it are one loss of the line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (port.GetErrorCount() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(port.GetErrorCount(), 1);
  const auto start = std::chrono::steady_clock::now();
  port.ClosePort();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(SerialPortTest, StopEndsTheMonitorPromptly) {
  RecordingPort port;
  port.SetSettingsPath(m_ini);
  ASSERT_EQ(port.OpenPort(3, 9600, 'N'), 1);
  ASSERT_TRUE(port.StartMonitorThread());
  const auto start = std::chrono::steady_clock::now();
  port.ClosePort();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(port.IsMonitorRunning());
  EXPECT_FALSE(port.IsOpen());
}

}  // namespace
