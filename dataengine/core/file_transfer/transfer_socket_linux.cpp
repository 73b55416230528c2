#include "dataengine/core/file_transfer/transfer_socket.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace file_transfer::sock {
namespace {

// Longest single wait inside a call, so a cancel request is seen quickly.
constexpr int kWaitStepMs = 200;

bool SetNonBlocking(int fd, bool nonBlocking) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

sockaddr_in MakeAddress(uint32_t address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

}  // namespace

int OpenListener(uint32_t address, int port, int backlog) {
  if (port < 0 || port > 0xFFFF) return kNoSocket;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  const sockaddr_in sa = MakeAddress(address, port);
  // Non-blocking, so that an accept after a peer gave up returns instead of waiting for the next.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, backlog) != 0 ||
      !SetNonBlocking(fd, true)) {
    close(fd);
    return kNoSocket;
  }
  return fd;
}

int LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t length = sizeof(sa);
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return 0;
  return ntohs(sa.sin_port);
}

WaitResult WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (n > 0) return (p.revents & POLLNVAL) ? WaitResult::kError : WaitResult::kReady;
    if (n == 0) return WaitResult::kTimeout;
    if (errno != EINTR) return WaitResult::kError;
  }
}

WaitResult WaitReadable(int fd, int timeoutMs, int waker) {
  if (waker == kNoSocket) return WaitReadable(fd, timeoutMs);
  pollfd p[2] = {{fd, POLLIN, 0}, {waker, POLLIN, 0}};
  for (;;) {
    const int n = poll(p, 2, timeoutMs < 0 ? 0 : timeoutMs);
    if (n > 0) {
      if (p[1].revents & POLLIN) {
        uint64_t count = 0;
        while (read(waker, &count, sizeof(count)) < 0 && errno == EINTR) {
        }
        return WaitResult::kWoken;
      }
      if ((p[0].revents | p[1].revents) & POLLNVAL) return WaitResult::kError;
      return WaitResult::kReady;
    }
    if (n == 0) return WaitResult::kTimeout;
    if (errno != EINTR) return WaitResult::kError;
  }
}

int OpenWaker() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd < 0 ? kNoSocket : fd;
}

void SignalWaker(int waker) {
  if (waker == kNoSocket) return;
  const uint64_t one = 1;
  while (write(waker, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

AcceptResult Accept(int listenFd, int& clientFd, uint32_t& peerAddress) {
  sockaddr_in sa{};
  socklen_t length = sizeof(sa);
  clientFd = accept4(listenFd, reinterpret_cast<sockaddr*>(&sa), &length, SOCK_CLOEXEC);
  if (clientFd < 0) {
    clientFd = kNoSocket;
    switch (errno) {
      // The connection went away between the wait and the accept; the listener stays usable.
      case EAGAIN:
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        return AcceptResult::kNothing;
      default:
        return AcceptResult::kFailed;
    }
  }
  SetNonBlocking(clientFd, false);
  peerAddress = sa.sin_family == AF_INET ? ntohl(sa.sin_addr.s_addr) : 0;
  return AcceptResult::kAccepted;
}

long Receive(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = recv(fd, buffer, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

bool SendAll(int fd, const void* data, std::size_t size, int idleTimeoutMs, const CancelCheck& cancelled) {
  const char* bytes = static_cast<const char*>(data);
  int idleMs = 0;
  while (size > 0) {
    const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes += n;
      size -= static_cast<std::size_t>(n);
      idleMs = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // The peer's window is full: wait for room in short steps, so a stop is seen meanwhile.
    if (idleMs >= idleTimeoutMs || (cancelled && cancelled())) return false;
    pollfd p{fd, POLLOUT, 0};
    const int step = std::min(kWaitStepMs, idleTimeoutMs - idleMs);
    const int ready = poll(&p, 1, step);
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0) idleMs += step;
  }
  return true;
}

int Connect(uint32_t address, int port, int timeoutMs, const CancelCheck& cancelled) {
  if (port <= 0 || port > 0xFFFF) return kNoSocket;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  const sockaddr_in sa = MakeAddress(address, port);
  bool connected = false;
  if (SetNonBlocking(fd, true)) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0) {
      connected = true;
    } else if (errno == EINPROGRESS) {
      int waitedMs = 0;
      while (waitedMs < timeoutMs && !(cancelled && cancelled())) {
        pollfd p{fd, POLLOUT, 0};
        const int step = std::min(kWaitStepMs, timeoutMs - waitedMs);
        const int ready = poll(&p, 1, step);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready > 0) {
          int error = 0;
          socklen_t length = sizeof(error);
          connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
          break;
        }
        waitedMs += step;
      }
    }
  }
  if (!connected || !SetNonBlocking(fd, false)) {
    close(fd);
    return kNoSocket;
  }
  return fd;
}

void Close(int& fd) {
  if (fd == kNoSocket) return;
  close(fd);
  fd = kNoSocket;
}

}  // namespace file_transfer::sock
