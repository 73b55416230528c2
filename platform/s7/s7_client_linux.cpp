// Sockets of the S7 client: connect with a deadline, whole-frame send and receive with poll.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/s7/s7_client.h"

namespace platform::s7 {

namespace {

using SteadyClock = std::chrono::steady_clock;

int RemainingMs(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

SteadyClock::time_point DeadlineIn(int64_t timeoutUs) {
  return SteadyClock::now() + std::chrono::microseconds(timeoutUs < 0 ? 0 : timeoutUs);
}

// Waits until the socket is ready for events; kOk, kErrTimeout or kErrClosed.
int WaitFor(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, RemainingMs(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return kErrClosed;
    }
    if (n == 0) return kErrTimeout;
    if (p.revents & (events | POLLHUP | POLLERR)) return kOk;
  }
}

class SocketLink final : public IS7Link {
 public:
  explicit SocketLink(int fd) : m_fd(fd) {}

  int Send(std::span<const uint8_t> frame, int64_t timeoutUs) override {
    if (m_fd < 0) return kErrClosed;
    const auto deadline = DeadlineIn(timeoutUs);
    std::size_t sent = 0;
    while (sent < frame.size()) {
      const ssize_t n = ::send(m_fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const int code = WaitFor(m_fd, POLLOUT, deadline);
        if (code == kErrTimeout && sent > 0) {
          // The controller would take the rest of this frame as the start of the next one.
          Close();
          return kErrClosed;
        }
        if (code != kOk) return code;
        continue;
      }
      return kErrClosed;
    }
    return kOk;
  }

  int Receive(std::vector<uint8_t>& frame, int64_t timeoutUs) override {
    if (m_fd < 0) return kErrClosed;
    const auto deadline = DeadlineIn(timeoutUs);
    frame.resize(kTpktHeaderSize);
    std::size_t got = 0;
    // The answer is not there yet right after a request: wait before the first read.
    int code = ReadExact(frame.data(), kTpktHeaderSize, deadline, true, got);
    if (code == kOk) {
      const int length = TpktLength(frame);
      if (length < 0) {
        // No frame boundary can be found again in this stream.
        Close();
        return length;
      }
      frame.resize(static_cast<std::size_t>(length));
      std::size_t body = 0;
      code = ReadExact(frame.data() + kTpktHeaderSize, frame.size() - kTpktHeaderSize, deadline, false, body);
      got += body;
    }
    // The rest of a cut-off frame would be read as the start of the next one.
    if (code == kErrTimeout && got > 0) {
      Close();
      return kErrClosed;
    }
    return code;
  }

  void Close() override {
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
    m_fd = -1;
  }

 private:
  int ReadExact(uint8_t* at, std::size_t count, SteadyClock::time_point deadline, bool waitFirst, std::size_t& got) {
    got = 0;
    if (waitFirst && count > 0) {
      const int code = WaitFor(m_fd, POLLIN, deadline);
      if (code != kOk) return code;
    }
    while (got < count) {
      const ssize_t n = ::recv(m_fd, at + got, count - got, MSG_DONTWAIT);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) return kErrClosed;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        const int code = WaitFor(m_fd, POLLIN, deadline);
        if (code != kOk) return code;
        continue;
      }
      return kErrClosed;
    }
    return kOk;
  }

  int m_fd;
};

}  // namespace

int OpenSocket(uint16_t port, const std::string& host, int timeoutMs) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    int error = 0;
    socklen_t length = sizeof error;
    if (WaitFor(fd, POLLOUT, deadline) != kOk || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

void CloseSocket(int socket) {
  if (socket >= 0) ::close(socket);
}

std::unique_ptr<IS7Link> MakeSocketLink(int socket) { return std::make_unique<SocketLink>(socket); }

}  // namespace platform::s7
