#include "s7engine/net/ping.h"

#include "s7engine/driver/s7_udp_ctrl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/settings/install_settings.h"
#include "platform/files/files.h"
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
