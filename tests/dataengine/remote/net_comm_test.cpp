// The UDP link on free loopback ports.
#include "dataengine/remote/net_comm.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files/files.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

// A UDP socket bound to address:port (port 0: a free one), closed with the object.
class UdpSocket {
 public:
  UdpSocket(const char* address, uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &local.sin_addr);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(m_fd);
      m_fd = -1;
      return;
    }
    socklen_t size = sizeof local;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &size);
    m_port = ntohs(local.sin_port);
    SetReceiveTimeout(m_fd, 2000);
  }
  ~UdpSocket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  static void SetReceiveTimeout(int fd, int ms) {
    timeval timeout{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  int Fd() const { return m_fd; }
  uint16_t Port() const { return m_port; }
  // One datagram; empty after the time-out.
  std::string Receive() {
    char buffer[256];
    const ssize_t count = ::recv(m_fd, buffer, sizeof buffer, 0);
    return count < 0 ? std::string() : std::string(buffer, static_cast<size_t>(count));
  }
  void SendTo(const char* address, uint16_t port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

class NetCommTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = testenv::ScratchDir("net_comm");
    platform::files::SetProgramFolderForTesting(m_folder.string());
  }
  void TearDown() override { platform::files::SetProgramFolderForTesting(""); }
  std::string Log() {
    std::ifstream in(m_folder / "LogFile.dat", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::path m_folder;
};

TEST_F(NetCommTest, SendToAddsTheZeroByteBroadcastDoesNot) {
  UdpSocket receiver("0.0.0.0", 0);
  ASSERT_GE(receiver.Fd(), 0);
  CNetComm link;
  link.SetPort(receiver.Port());
  link.SetPeerAddress("127.0.0.1");
  link.SetBroadcastAddress("127.255.255.255");
  const int socket = link.OpenOnAddress("127.0.0.1");
  ASSERT_GT(socket, 0);
  EXPECT_EQ(link.OpenOnAddress(""), socket) << "opened once";

  EXPECT_EQ(link.SendTo(socket, "abc"), 4);
  EXPECT_EQ(receiver.Receive(), std::string("abc\0", 4));
  EXPECT_EQ(link.Broadcast(socket, "abc"), 3);
  EXPECT_EQ(receiver.Receive(), "abc");
}

TEST_F(NetCommTest, ReceivesOnlyFromThePeerAndTimesOutWith10060) {
  CNetComm link;
  {
    UdpSocket probe("0.0.0.0", 0);  // a free port for the link
    link.SetPort(probe.Port());
  }
  link.SetPeerAddress("127.0.0.2");
  const int socket = link.Open();
  ASSERT_GT(socket, 0);
  UdpSocket::SetReceiveTimeout(socket, 300);
  UdpSocket stranger("127.0.0.3", 0);
  UdpSocket peer("127.0.0.2", 0);
  stranger.SendTo("127.0.0.1", link.GetPort(), "not for you");
  stranger.SendTo("127.0.0.1", link.GetPort(), "again");
  peer.SendTo("127.0.0.1", link.GetPort(), "hello");

  char buffer[64] = {};
  ASSERT_EQ(link.ReceiveFrom(socket, buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(link.ReceiveFrom(socket, buffer, sizeof buffer), CNetComm::kTimedOut);
  const std::string log = Log();
  const std::string dropped = "UDP datagram from 127.0.0.3 dropped: not the peer.";
  ASSERT_NE(log.find(dropped), std::string::npos) << log;
  EXPECT_EQ(log.find(dropped, log.find(dropped) + 1), std::string::npos) << "logged once per sender";
}

TEST_F(NetCommTest, ATakenPortGivesTheBindLineAndZero) {
  UdpSocket taker("0.0.0.0", 0);
  ASSERT_GE(taker.Fd(), 0);
  CNetComm link;
  link.SetPort(taker.Port());
  EXPECT_EQ(link.Open(), 0);
  EXPECT_EQ(link.GetBoundSocket(), 0);
  EXPECT_NE(Log().find("Can't bind socket to local port! Program stop.  \r\n"), std::string::npos);
}

}  // namespace
