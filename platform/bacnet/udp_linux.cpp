// BSD sockets behind the BACnet/IP datalink.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>

#include "platform/bacnet/udp.h"

namespace platform::bacnet::udp {

namespace {

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = port;
  return a;
}

bool SetFlag(int fd, int level, int option) {
  const int on = 1;
  return ::setsockopt(fd, level, option, &on, sizeof on) == 0;
}

// One datagram from fd; with pktinfo, its destination address too.
Received ReadOne(int fd, void* buffer, std::size_t size, bool wantDestination, uint32_t& destination) {
  Received r;
  sockaddr_in from{};
  iovec io{buffer, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  if (wantDestination) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) {
    r.length = (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    return r;
  }
  destination = 0;
  if (wantDestination) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        destination = info.ipi_addr.s_addr;
      }
    }
  }
  // A datagram cut to the buffer is no whole frame.
  if (msg.msg_flags & MSG_TRUNC) return r;
  r.length = n;
  r.sourceAddress = from.sin_addr.s_addr;
  r.sourcePort = from.sin_port;
  return r;
}

}  // namespace

int LastOsError() { return errno; }

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

int Open() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

bool SetReuseAddress(int fd) { return SetFlag(fd, SOL_SOCKET, SO_REUSEADDR); }

bool SetBroadcast(int fd) { return SetFlag(fd, SOL_SOCKET, SO_BROADCAST); }

bool Bind(int fd, uint32_t address, uint16_t port) {
  const sockaddr_in a = MakeAddress(address, port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return a.sin_port;
}

void Close(int& fd) {
  if (fd < 0) return;
  ::close(fd);
  fd = kNoSocket;
}

int OpenBroadcastReceiver(uint16_t port) {
  int fd = Open();
  if (fd < 0) return kNoSocket;
  if (!SetReuseAddress(fd) || !SetFlag(fd, IPPROTO_IP, IP_PKTINFO) || !Bind(fd, htonl(INADDR_ANY), port)) {
    const int saved = errno;
    Close(fd);
    errno = saved;
    return kNoSocket;
  }
  return fd;
}

long SendTo(int fd, uint32_t address, uint16_t port, const void* data, std::size_t size) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  const sockaddr_in a = MakeAddress(address, port);
  for (;;) {
    const ssize_t n = ::sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    if (n >= 0 || errno != EINTR) return n;
  }
}

Received ReceiveFrom(int fd, int broadcastFd, uint32_t acceptedBroadcast, void* buffer, std::size_t size,
                     int timeoutMs) {
  pollfd entries[2];
  nfds_t count = 0;
  if (fd >= 0) entries[count++] = pollfd{fd, POLLIN, 0};
  if (broadcastFd >= 0) entries[count++] = pollfd{broadcastFd, POLLIN, 0};
  if (count == 0) {
    // No socket: the caller's receive loop still gets its pause instead of spinning.
    ::poll(nullptr, 0, timeoutMs < 0 ? 0 : timeoutMs);
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int rc = ::poll(entries, count, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (rc < 0 && errno != EINTR) return Received{-1};
    if (rc > 0) {
      for (nfds_t i = 0; i < count; ++i) {
        if (!(entries[i].revents & (POLLIN | POLLERR))) continue;
        const bool isBroadcastSocket = entries[i].fd == broadcastFd;
        uint32_t destination = 0;
        Received r = ReadOne(entries[i].fd, buffer, size, isBroadcastSocket, destination);
        if (r.length > 0 && isBroadcastSocket && destination != acceptedBroadcast &&
            destination != htonl(INADDR_BROADCAST))
          r.length = 0;
        if (r.length != 0) return r;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return {};
  }
}

}  // namespace platform::bacnet::udp
