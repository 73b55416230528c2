#include "s7engine/net/ping.h"

#include "s7engine/driver/s7_udp_ctrl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/console/console.h"
#include "s7engine/link/siemens_link.h"

#include "common/settings/install_settings.h"
#include "platform/files/files.h"
#include "tests/dataengine/fieldbus/s7/s7_peer.h"
#include "tests/support/http_stub.h"
#include "tests/support/tcp_test_peer.h"
#include "tests/support/test_env.h"

namespace {

using testpeer::HttpStub;
using testpeer::HttpStubReply;

class PingTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    m_dir = testenv::ScratchDir("s7_ping_" + name).string();
    platform::files::SetProgramFolderForTesting(m_dir);
  }
  void TearDown() override {
    platform::files::SetProgramFolderForTesting("");
    settings::ReloadInstallSettings();
  }
  void UseWebService(int port) {
    settings::InstallSettings install;
    install.webHost = "127.0.0.1";
    install.webPort = port;
    settings::SetInstallSettingsForTesting(install);
  }
  std::string m_dir;
  s7engine::CPingIcmp m_ping;
};

TEST_F(PingTest, WebServiceAnswerDecidesTheResult) {
  HttpStub stub;
  ASSERT_TRUE(stub.Listening());
  UseWebService(stub.Port());
  const std::vector<std::pair<std::string, int>> cases = {
      {R"({"err": 0, "data": 1})", 1},
      {R"({"data": 0})", 0},
      {R"({"err": 1, "data": 1})", -1},
      {R"({"err": "1", "data": 1})", 1},
      {R"({"err": 0, "data": "1"})", -1},
      {"", -1},
      {"[1]", -1},
      {"/* up */ {\"data\": 1}", 1},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    HttpStubReply reply;
    reply.body = body;
    stub.SetReply(reply);
    EXPECT_EQ(m_ping.PingV3("10.0.0.5"), expected);
  }
  const auto requests = stub.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/network/ping");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_NE(requests[0].body.find("\"server\" : \"10.0.0.5\""), std::string::npos) << requests[0].body;
  EXPECT_NE(requests[0].body.find("\"timeout\" : 2"), std::string::npos);
  EXPECT_NE(requests[0].body.find("\"count\" : 1"), std::string::npos);
}

TEST_F(PingTest, WebServiceDownGivesMinusOne) {
  testpeer::TcpTestPeer closed;
  const uint16_t port = closed.Port();
  closed.StopListening();
  UseWebService(port);
  EXPECT_EQ(m_ping.PingV3("10.0.0.5"), -1);
}

TEST_F(PingTest, PortTestConnectsOnlyToAnOpenDottedAddress) {
  testpeer::TcpTestPeer peer;
  ASSERT_TRUE(peer.Listening());
  EXPECT_TRUE(m_ping.test_tcp_ip_port("127.0.0.1", peer.Port()));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(m_ping.test_tcp_ip_port("localhost", peer.Port()));  // never resolved
  const uint16_t port = peer.Port();
  peer.StopListening();
  EXPECT_FALSE(m_ping.test_tcp_ip_port("127.0.0.1", port));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("test_tcp_ip_port: socket connect Failed\r\n"), std::string::npos) << out;
}

// A port on a loopback address whose connects never complete: a listener that never accepts, its
// accept queue filled, so that further SYNs are dropped (not refused) as a controller whose SYNs
// vanish would have them.
class UnansweredPort {
 public:
  UnansweredPort(const std::string& address, uint16_t port) : m_peer(address, port, 0) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(m_peer.Port());
    ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    for (int& fd : m_fillers) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd >= 0) ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
    }
    // The fillers' handshakes complete at once on loopback; give them a moment to queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~UnansweredPort() {
    for (int fd : m_fillers) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool Listening() const { return m_peer.Listening(); }
  uint16_t Port() const { return m_peer.Port(); }

 private:
  testpeer::TcpTestPeer m_peer;
  int m_fillers[3] = {-1, -1, -1};
};

int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The port test waits up to 21 s for a controller whose SYNs vanish, but gives up within a slice
// of the stop.
TEST_F(PingTest, PortTestGivesUpOnTheStop) {
  UnansweredPort port("127.0.0.1", 0);
  ASSERT_TRUE(port.Listening());
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(m_ping.test_tcp_ip_port("127.0.0.1", port.Port(), [&] { return stop.load(); }));
  testing::internal::GetCapturedStdout();
  const int64_t took = MsSince(start);
  stopper.join();
  EXPECT_GE(took, 450);   // it did wait for the connect
  EXPECT_LT(took, 5000);  // not the 21 s
}

// The S7 edition's link, its controller's port 102 unanswered: a stop during the start-up's port
// test and one during the reconnect thread's end well within 10 s (the port test alone would
// take 21 s).
TEST_F(PingTest, LinkStopsWithinSecondsWhileThePortTestWaits) {
  constexpr char kPlc[] = "127.0.0.4";
  ASSERT_TRUE(s7test::PortFree(kPlc, 102)) << "port 102 of " << kPlc << " is in use; the S7 tests need it";
  testpeer::TcpTestPeer web;
  const uint16_t closed = web.Port();
  web.StopListening();
  UseWebService(closed);  // the web service's ping cannot be asked: the port test decides
  platform::console::SetEnabled(false);
  const std::vector<s7address::S7PlcEntry> plcs = {{L"127.0.0.4", 0, 1}};
  std::vector<DataPointEntry> points(1);
  points[0].name = L"p";
  points[0].param1 = L"DB1,BYTE0";
  points[0].param3 = L"127.0.0.4";

  {
    SCOPED_TRACE("start-up");
    UnansweredPort port(kPlc, 102);
    ASSERT_TRUE(port.Listening());
    s7engine::SiemensLink link(nullptr, nullptr, plcs);
    link.m_pointList = points;
    std::atomic<bool> stop{false};
    link.SetStopCheck([&] { return stop.load(); });
    std::thread starter([&] { link.Init(L""); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // into the port test
    const auto start = std::chrono::steady_clock::now();
    stop = true;
    starter.join();
    EXPECT_LT(MsSince(start), 5000);
    link.Exit();
  }
  {
    SCOPED_TRACE("reconnect thread");
    s7engine::SiemensLink link(nullptr, nullptr, plcs);
    link.m_pointList = points;
    link.SetReconnectPauseMs(200);
    link.Init(L"");  // nothing listens yet: refused at once, left to the reconnect thread
    EXPECT_FALSE(link.Controllers().at(L"127.0.0.4")->GetConnectSuccess());
    UnansweredPort port(kPlc, 102);
    ASSERT_TRUE(port.Listening());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a pass is in the port test
    const auto start = std::chrono::steady_clock::now();
    link.Exit();
    EXPECT_LT(MsSince(start), 5000);
  }
  platform::console::SetEnabled(true);
}

TEST_F(PingTest, SystemPingRunsWithoutShell) {
  const std::string record = m_dir + "/argv.txt";
  const std::string script = m_dir + "/ping";
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" << record << "'; done\n"
                        << "[ \"$6\" = \"10.0.0.5\" ]\n";
  ::chmod(script.c_str(), 0755);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (m_dir + ":" + oldPath).c_str(), 1);
  testing::internal::CaptureStdout();
  const bool reached = m_ping.PingV2("10.0.0.5");
  const bool other = m_ping.PingV2("10.0.0.6; touch " + m_dir + "/owned");
  const std::string out = testing::internal::GetCapturedStdout();
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_TRUE(reached);
  EXPECT_FALSE(other);
  EXPECT_NE(out.find("Ping ping -c 1 -W 2 -- 10.0.0.5 success.  \r\n"), std::string::npos) << out;
  std::string recorded;
  platform::files::ReadWholeFile(record, recorded);
  EXPECT_EQ(recorded, "-c\n1\n-W\n2\n--\n10.0.0.5\n-c\n1\n-W\n2\n--\n10.0.0.6; touch " + m_dir + "/owned\n");
  EXPECT_FALSE(std::filesystem::exists(m_dir + "/owned"));

  s7engine::CPingIcmp::SetPingProgramForTesting(m_dir + "/missing-ping");
  EXPECT_FALSE(m_ping.PingV2("10.0.0.5"));
  s7engine::CPingIcmp::SetPingProgramForTesting("");
}

TEST_F(PingTest, ReplyCheckNeedsHeaderPlusEightBytesOfEchoReply) {
  std::vector<uint8_t> reply(28, 0);
  reply[0] = 0x45;  // IPv4, 20-byte header
  EXPECT_TRUE(m_ping.DecodeResp(reply.data(), 28));
  EXPECT_FALSE(m_ping.DecodeResp(reply.data(), 27));
  reply[20] = 3;  // destination unreachable
  EXPECT_FALSE(m_ping.DecodeResp(reply.data(), 28));
}

}  // namespace

namespace {

// Each point's address starts from fresh outputs: an address form that sets neither DB nor byte
// does not take them from the point before.
TEST_F(PingTest, DriverTablesAreBuiltEvenWhenThePortTestFails) {
  testpeer::TcpTestPeer closed;
  const uint16_t port = closed.Port();
  closed.StopListening();
  UseWebService(port);  // no web service: ping result -1, the port test decides
  std::vector<DataPointEntry> points(2);
  points[0].name = L"a";
  points[0].param1 = L"DB5,REAL8";
  points[1].name = L"b";
  points[1].param1 = L"DB1.DBD4";
  s7engine::CS7UDPCtrl driver(L"127.0.0.9", 0, 1);
  driver.SetPointList(points);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(driver.Init());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("S7UDPCtrl: Test 102 Port of 127.0.0.9 Failed. Controller Passed.\r\n"), std::string::npos)
      << out;
  EXPECT_EQ(driver.DbNumbers(), (std::vector<int>{5, 0}));
  EXPECT_EQ(driver.StartBytes(), (std::vector<int>{8, 0}));
  EXPECT_EQ(driver.Types()[0], VT_R4);
}

}  // namespace
