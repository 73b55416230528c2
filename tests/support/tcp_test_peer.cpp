#include "tests/support/tcp_test_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace testpeer {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool WaitReadable(int fd, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    const int rc = ::poll(&entry, 1, static_cast<int>(left));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

TcpTestPeer::TcpTestPeer(const std::string& address, uint16_t port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return;
  }
  socklen_t size = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  m_port = ntohs(local.sin_port);
  m_listener = fd;
}

TcpTestPeer::~TcpTestPeer() {
  Close();
  StopListening();
}

bool TcpTestPeer::Accept(int timeoutMs) {
  Close();
  if (m_listener < 0 || !WaitReadable(m_listener, NowMs() + timeoutMs)) return false;
  m_connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
  m_pending.clear();
  return m_connection >= 0;
}

bool TcpTestPeer::Send(const std::string& bytes) {
  if (m_connection < 0) return false;
  return ::send(m_connection, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string TcpTestPeer::Receive(std::size_t count, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  std::string got = std::move(m_pending);
  m_pending.clear();
  char buffer[4096];
  while (got.size() < count && m_connection >= 0 && WaitReadable(m_connection, deadline)) {
    const ssize_t n = ::recv(m_connection, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  if (got.size() > count) {
    m_pending = got.substr(count);
    got.resize(count);
  }
  return got;
}

std::string TcpTestPeer::ReceiveUntil(const std::string& suffix, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  std::string got;
  for (;;) {
    const std::size_t end = (got + m_pending).find(suffix);
    if (end != std::string::npos) {
      std::string all = got + m_pending;
      m_pending = all.substr(end + suffix.size());
      return all.substr(0, end + suffix.size());
    }
    got += m_pending;
    m_pending.clear();
    char buffer[4096];
    if (m_connection < 0 || !WaitReadable(m_connection, deadline)) return std::string();
    const ssize_t n = ::recv(m_connection, buffer, sizeof buffer, 0);
    if (n <= 0) return std::string();
    m_pending.assign(buffer, static_cast<std::size_t>(n));
  }
}

bool TcpTestPeer::WaitForClose(int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  char buffer[4096];
  while (m_connection >= 0 && WaitReadable(m_connection, deadline)) {
    const ssize_t n = ::recv(m_connection, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
  return false;
}

void TcpTestPeer::Close() { CloseFd(m_connection); }

void TcpTestPeer::Reset() {
  if (m_connection < 0) return;
  linger value{};
  value.l_onoff = 1;
  value.l_linger = 0;
  ::setsockopt(m_connection, SOL_SOCKET, SO_LINGER, &value, sizeof value);
  CloseFd(m_connection);
}

void TcpTestPeer::StopListening() { CloseFd(m_listener); }

BacklogFiller::BacklogFiller(uint16_t port, int connections) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
  for (int i = 0; i < connections && i < 8; ++i) {
    m_sockets[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_sockets[i] >= 0) ::connect(m_sockets[i], reinterpret_cast<sockaddr*>(&target), sizeof target);
  }
}

BacklogFiller::~BacklogFiller() {
  for (int& fd : m_sockets) CloseFd(fd);
}

}  // namespace testpeer
