// BSD sockets behind the TCP transports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "dataengine/transport/socket_io.h"

namespace fieldbus::sockio {

namespace {

// The address arrives in network byte order, as inet_aton and getaddrinfo deliver it, and is
// stored unchanged; only the port is in host order and gets swapped.
sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = address;
  target.sin_port = htons(port);
  return target;
}

// A negative timeoutMs means one look without waiting, whereas poll itself would take it as no
// limit. A negative fd is refused first because poll skips such entries and would merely report a
// time-out.
WaitResult Wait(int fd, short events, int timeoutMs) {
  if (fd < 0) return WaitResult::kError;
  pollfd entry{fd, events, 0};
  for (;;) {
    const int rc = ::poll(&entry, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (rc > 0) {
      // A hang-up or an error counts as ready: the next receive or connect check reports it.
      if (entry.revents & POLLNVAL) return WaitResult::kError;
      return WaitResult::kReady;
    }
    if (rc == 0) return WaitResult::kTimeout;
    if (errno != EINTR) return WaitResult::kError;
  }
}

}  // namespace

// Several errno values share one code, such as EMFILE and ENFILE, so callers compare against a
// single set of kWsa constants.
int ToWinsockError(int osError) {
  switch (osError) {
    case EINTR: return kWsaInterrupted;
    case EACCES:
    case EPERM: return kWsaAccessDenied;
    case EINVAL: return kWsaInvalidArgument;
    case EMFILE:
    case ENFILE: return kWsaTooManySockets;
    case EAGAIN: return kWsaWouldBlock;  // also EWOULDBLOCK
    case EINPROGRESS: return kWsaInProgress;
    case EBADF:
    case ENOTSOCK: return kWsaNotSocket;
    case EMSGSIZE: return kWsaMessageSize;
    case EADDRINUSE: return kWsaAddressInUse;
    case EADDRNOTAVAIL: return kWsaAddressNotAvailable;
    case ENETDOWN: return kWsaNetworkDown;
    case ENETUNREACH: return kWsaNetworkUnreachable;
    case ECONNABORTED: return kWsaConnectionAborted;
    // Linux answers a send on a connection the peer has reset with EPIPE where Windows says 10054.
    case EPIPE:
    case ECONNRESET: return kWsaConnectionReset;
    case ENOBUFS:
    case ENOMEM: return kWsaNoBuffers;
    case EISCONN: return kWsaIsConnected;
    case ENOTCONN: return kWsaNotConnected;
    case ESHUTDOWN: return kWsaShutdown;
    case ETIMEDOUT: return kWsaTimedOut;
    case ECONNREFUSED: return kWsaConnectionRefused;
    case EHOSTDOWN: return kWsaHostDown;
    case EHOSTUNREACH: return kWsaHostUnreachable;
    // An unlisted value passes through as the plain errno number, and 0 stays 0.
    default: return osError;
  }
}

// Must be read right after the failing call, since a later library call may overwrite errno.
int LastError() { return ToWinsockError(errno); }

// Expects a translated code, not a raw errno. A send that runs into its time-out fails with
// EAGAIN, becomes kWsaWouldBlock here and so leaves the link up; an unknown code counts as lost.
bool IsLinkLost(int error) {
  return error != 0 && error != kWsaWouldBlock && error != kWsaInterrupted && error != kWsaNoBuffers;
}

int CreateTcpSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return fd < 0 ? kNoSocket : fd;
}

// Resetting the caller's variable keeps it from naming a descriptor number that the system may
// soon hand out again.
void ShutdownAndClose(int& fd) {
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  fd = kNoSocket;
}

bool ParseIPv4(const std::string& text, uint32_t& address) {
  in_addr parsed{};
  if (::inet_aton(text.c_str(), &parsed) == 0) return false;
  address = parsed.s_addr;
  return true;
}

// Uses only the first address found. The lookup blocks and has no time-out of its own here.
bool ResolveIPv4(const std::string& host, uint32_t& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) {
    if (list) ::freeaddrinfo(list);
    return false;
  }
  // The AF_INET hint makes this cast valid; the value is copied out before the list is freed.
  address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(list);
  return true;
}

// True means connected or still under way. The outcome is known only once the socket turns
// writable and PendingError returns 0.
bool StartConnect(int fd, uint32_t address, uint16_t port) {
  const sockaddr_in target = MakeAddress(address, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) return true;
  // An interrupted connect carries on in the background, so it is waited for like EINPROGRESS and
  // not started again.
  return errno == EINPROGRESS || errno == EINTR;
}

// Reading SO_ERROR also clears it, so a second call no longer reports the same failure.
int PendingError(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return LastError();
  return error == 0 ? 0 : ToWinsockError(error);
}

// Changes just the O_NONBLOCK bit, keeps the other flags, and skips the second call when the mode
// is already right.
bool SetBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

bool SetNoDelay(int fd) {
  const int on = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

// 1500 ms becomes 1 s and 500000 µs, keeping tv_usec below one million. Zero means no time-out.
bool SetSendTimeoutMs(int fd, int ms) {
  timeval value{};
  value.tv_sec = ms / 1000;
  value.tv_usec = (ms % 1000) * 1000;
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

bool SetReuseAddress(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

// Linger switched on with zero seconds makes close discard unsent data and abort the connection.
bool SetLingerZero(int fd) {
  linger value{};
  value.l_onoff = 1;
  value.l_linger = 0;
  return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0;
}

WaitResult WaitReadable(int fd, int timeoutMs) { return Wait(fd, POLLIN, timeoutMs); }

WaitResult WaitWritable(int fd, int timeoutMs) { return Wait(fd, POLLOUT, timeoutMs); }

// Non-blocking, so that clearing an unsignalled handle or waking a full one returns at once.
int CreateWakeHandle() {
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return wake < 0 ? kNoSocket : wake;
}

void Wake(int wake) {
  if (wake < 0) return;
  const uint64_t one = 1;
  // A full counter is signalled already.
  while (::write(wake, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

// One read takes the whole count: after three Wake calls a single ClearWake leaves the handle
// unsignalled. At zero the read fails with EAGAIN, which ends the loop.
void ClearWake(int wake) {
  if (wake < 0) return;
  uint64_t count = 0;
  while (::read(wake, &count, sizeof(count)) < 0 && errno == EINTR) {
  }
}

void CloseWakeHandle(int& wake) {
  if (wake < 0) return;
  ::close(wake);
  wake = kNoSocket;
}

// A wake is reported as kTimeout and is not consumed, so the caller must check its stop flag after
// each time-out, and later waits return at once until ClearWake. If data and wake come together,
// the data wins.
WaitResult WaitReadableOrWake(int fd, int wake, int timeoutMs) {
  if (wake < 0) return WaitReadable(fd, timeoutMs);
  if (fd < 0) return WaitResult::kError;
  pollfd entries[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(entries, 2, timeoutMs < 0 ? 0 : timeoutMs);
    if (rc > 0) {
      if (entries[0].revents & POLLNVAL) return WaitResult::kError;
      // A hang-up or an error counts as ready: the next receive reports it.
      if (entries[0].revents != 0) return WaitResult::kReady;
      return WaitResult::kTimeout;
    }
    if (rc == 0) return WaitResult::kTimeout;
    if (errno != EINTR) return WaitResult::kError;
  }
}

// The deadline is fixed once, so slices cannot add up past it: 250 ms in slices of 100 waits 100,
// 100 and at most 50. Abandoning returns kTimeout, and kReady only says that the attempt has
// ended, perhaps in failure.
WaitResult WaitConnected(int fd, int timeoutMs, int sliceMs, const std::function<bool()>& abandoned) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  WaitResult wait = WaitResult::kTimeout;
  while (wait == WaitResult::kTimeout && !abandoned()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    wait = WaitWritable(fd, static_cast<int>(std::min<long long>(left, sliceMs)));
  }
  return wait;
}

long ReceiveSome(int fd, void* buffer, std::size_t size) {
  ssize_t rc;
  do {
    // MSG_DONTWAIT keeps this from blocking on a blocking socket when poll reported data that is
    // then not there. Zero means the peer closed.
    rc = ::recv(fd, buffer, size, MSG_DONTWAIT);
  } while (rc < 0 && errno == EINTR);
  return static_cast<long>(rc);
}

long SendOnce(int fd, const void* data, std::size_t count) {
  ssize_t rc;
  do {
    // Without MSG_NOSIGNAL, a send on a broken connection would raise SIGPIPE, which by default
    // ends the process. The result may be less than count.
    rc = ::send(fd, data, count, MSG_NOSIGNAL);
  } while (rc < 0 && errno == EINTR);
  return static_cast<long>(rc);
}

}  // namespace fieldbus::sockio
