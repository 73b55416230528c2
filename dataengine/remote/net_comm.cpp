#include "dataengine/remote/net_comm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/text/text.h"

namespace {

// Senders remembered for the once-per-sender log line; beyond this, drops are no longer logged.
constexpr std::size_t kMaxLoggedSenders = 1024;

bool ParseAddress(const std::string& text, in_addr& address) {
  return !text.empty() && ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

void CloseSocket(int& socket) {
  if (socket > 0) ::close(socket);
  socket = 0;
}

}  // namespace

CNetComm::CNetComm() { m_tools.SetLogFilePath(); }

CNetComm::~CNetComm() {
  CloseSocket(m_boundSocket);
  CloseSocket(m_broadcastSocket);
}

int CNetComm::NewDatagramSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd == 0) {
    // 0 stands for "closed" in this class: move the socket off descriptor 0.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    ::close(fd);
    fd = moved;
  }
  return fd < 0 ? 0 : fd;
}

void CNetComm::SetPeerAddress(const std::string& address) {
  m_peerAddress = address.substr(0, std::min(address.size(), kMaxPeerAddressChars));
}

int CNetComm::Open() {
  if (m_boundSocket != 0) return m_boundSocket;
  int fd = NewDatagramSocket();
  if (fd == 0) return 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(m_port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    m_tools.WriteLogLine(kBindFailedLine);
    CloseSocket(fd);
    return 0;
  }
  // As the system does, after the bind: a later socket on the port may share it.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  m_boundSocket = fd;
  return m_boundSocket;
}

int CNetComm::OpenOnAddress(const std::string& localAddress) {
  if (m_broadcastSocket != 0) return m_broadcastSocket;
  int fd = NewDatagramSocket();
  if (fd == 0) return 0;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  const bool addressOk = localAddress.empty() || ParseAddress(localAddress, local.sin_addr);
  if (!addressOk || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    m_tools.WriteLogLine(kBindFailedLine);
    CloseSocket(fd);
    return 0;
  }
  m_broadcastSocket = fd;
  return m_broadcastSocket;
}

int CNetComm::SendDatagram(int socket, const std::string& address, const char* bytes, std::size_t count) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(m_port);
  if (!ParseAddress(address, to.sin_addr)) return -1;
  const ssize_t sent = ::sendto(socket, bytes, count, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return static_cast<int>(sent);
}

int CNetComm::SendTo(int socket, const std::string& text) {
  // The text and its terminating zero byte.
  return SendDatagram(socket, m_peerAddress, text.c_str(), text.size() + 1);
}

int CNetComm::Broadcast(int socket, const std::string& text) {
  return SendDatagram(socket, m_broadcastAddress, text.data(), text.size());
}

int CNetComm::ReceiveFrom(int socket, char* buffer, int size) {
  if (!buffer || size <= 0) return -1;
  size = std::min(size, kMaxDatagramBytes);
  in_addr peer{};
  const bool havePeer = ParseAddress(m_peerAddress, peer);
  for (;;) {
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t received =
        ::recvfrom(socket, buffer, static_cast<std::size_t>(size), 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (received < 0) {
      if (errno == EINTR) continue;
      return (errno == EAGAIN || errno == EWOULDBLOCK) ? kTimedOut : -1;
    }
    if (havePeer && from.sin_family == AF_INET && from.sin_addr.s_addr == peer.s_addr) {
      return static_cast<int>(received);
    }
    // Anyone can send to the port: only the peer is heard.
    const uint32_t sender = from.sin_addr.s_addr;
    if (m_loggedSenders.size() < kMaxLoggedSenders && m_loggedSenders.insert(sender).second) {
      char dotted[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, dotted, sizeof dotted);
      m_tools.WriteLogLine(platform::text::Format("UDP datagram from %s dropped: not the peer.  \r\n", dotted));
    }
  }
}
