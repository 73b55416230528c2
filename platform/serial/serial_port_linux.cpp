#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/serial/serial_port.h"
#include "platform/serial/serial_rate_linux.h"

namespace platform::serial {

namespace {

static_assert(sizeof(termios) <= 128, "termios does not fit the state buffer");

termios& State(unsigned char* buffer) { return *reinterpret_cast<termios*>(buffer); }

bool SpeedOf(int baudRate, speed_t& speed) {
  switch (baudRate) {
    case 110: speed = B110; return true;
    case 300: speed = B300; return true;
    case 600: speed = B600; return true;
    case 1200: speed = B1200; return true;
    case 2400: speed = B2400; return true;
    case 4800: speed = B4800; return true;
    case 9600: speed = B9600; return true;
    case 19200: speed = B19200; return true;
    case 38400: speed = B38400; return true;
    case 57600: speed = B57600; return true;
    case 115200: speed = B115200; return true;
    case 230400: speed = B230400; return true;
    case 460800: speed = B460800; return true;
    case 921600: speed = B921600; return true;
    default: return false;
  }
}

void SetEvent(int fd) {
  if (fd < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

void ResetEvent(int fd) {
  if (fd < 0) return;
  uint64_t value = 0;
  while (::read(fd, &value, sizeof value) > 0) {
  }
}

// Raw 8-bit data at the rate the line has: the state of a line none of whose settings could be
// made yet. A device that is no terminal has no line settings to change.
bool MakeRaw(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return errno == ENOTTY;
  ::cfmakeraw(&t);
  t.c_cflag |= CREAD | CLOCAL;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

bool IsEventSet(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace

SerialPort::SerialPort()
    : m_writeEvent(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), m_shutdownEvent(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

SerialPort::~SerialPort() {
  Close();
  if (m_writeEvent >= 0) ::close(m_writeEvent);
  if (m_shutdownEvent >= 0) ::close(m_shutdownEvent);
}

bool SerialPort::Open(const std::string& path) {
  Close();
  if (path.empty()) return false;
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    m_lastError = errno;
    return false;
  }
  // Not shared: a second opener (of this or another process) is refused.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    m_lastError = errno;
    ::close(fd);
    return false;
  }
  ::ioctl(fd, TIOCEXCL);
  // A terminal starts in canonical mode, which holds bytes back until a line end, maps CR, takes
  // some bytes as line editing and echoes: never used that way, whatever the set-up does later.
  if (!MakeRaw(fd)) {
    m_lastError = errno;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return false;
  }
  m_fd = fd;
  m_haveState = false;
  m_anyRate = 0;
  return true;
}

void SerialPort::Close() {
  if (m_fd < 0) return;
  ::flock(m_fd, LOCK_UN);
  ::close(m_fd);
  m_fd = -1;
  m_haveState = false;
}

bool SerialPort::SetTimeouts(int ms) {
  if (m_fd < 0) return false;
  m_timeoutMs = ms;
  return true;
}

bool SerialPort::GetState() {
  if (m_fd < 0 || ::tcgetattr(m_fd, &State(m_state)) != 0) {
    m_lastError = m_fd < 0 ? EBADF : errno;
    return false;
  }
  m_haveState = true;
  return true;
}

bool SerialPort::BuildState(int baudRate, char parity, int dataBits, int stopBits) {
  speed_t speed = B0;
  const bool listed = SpeedOf(baudRate, speed);
  if (!m_haveState || baudRate <= 0 || dataBits != 8 || (stopBits != 1 && stopBits != 2)) {
    m_lastError = EINVAL;
    return false;
  }
  tcflag_t parityFlags = 0;
  switch (parity) {
    case 'N': case 'n': parityFlags = 0; break;
    case 'E': case 'e': parityFlags = PARENB; break;
    case 'O': case 'o': parityFlags = PARENB | PARODD; break;
    case 'M': case 'm': parityFlags = PARENB | PARODD | CMSPAR; break;
    case 'S': case 's': parityFlags = PARENB | CMSPAR; break;
    default:
      m_lastError = EINVAL;
      return false;
  }
  termios t = State(m_state);
  ::cfmakeraw(&t);
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
#ifdef CIBAUD
  // The input rate follows the output rate (an earlier rate set through termios2 leaves its own).
  t.c_cflag &= ~CIBAUD;
#endif
  t.c_cflag |= CS8 | CREAD | CLOCAL | parityFlags | (stopBits == 2 ? CSTOPB : 0);
  t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  if (parityFlags != 0) t.c_iflag |= INPCK;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  // A rate outside the list keeps the line's rate here; SetState sets it afterwards.
  if (listed && ::cfsetspeed(&t, speed) != 0) {
    m_lastError = errno;
    return false;
  }
  State(m_state) = t;
  m_anyRate = listed ? 0 : baudRate;
  return true;
}

bool SerialPort::SetState() {
  if (m_fd < 0 || !m_haveState || ::tcsetattr(m_fd, TCSANOW, &State(m_state)) != 0) {
    m_lastError = m_fd < 0 ? EBADF : errno;
    return false;
  }
  if (m_anyRate != 0 && !detail::SetAnyRate(m_fd, m_anyRate)) {
    m_lastError = errno;
    return false;
  }
  return true;
}

int SerialPort::BaudRate() const { return m_fd < 0 ? 0 : detail::ReadRate(m_fd); }

bool SerialPort::RaiseRts() {
  if (m_fd < 0) return false;
  int bits = TIOCM_RTS;
  if (::ioctl(m_fd, TIOCMBIS, &bits) == 0) return true;
  // A pseudo-terminal has no modem lines.
  if (errno == ENOTTY || errno == EINVAL) return true;
  m_lastError = errno;
  return false;
}

void SerialPort::Purge() {
  if (m_fd >= 0) ::tcflush(m_fd, TCIOFLUSH);
}

bool SerialPort::WaitEvents(int timeoutMs, Event& event) {
  pollfd fds[3] = {{m_shutdownEvent, POLLIN, 0}, {m_fd, POLLIN, 0}, {m_writeEvent, POLLIN, 0}};
  const int ready = ::poll(fds, 3, timeoutMs);
  if (ready <= 0) {
    if (ready < 0) m_lastError = errno;
    return false;
  }
  if (fds[0].revents & POLLIN) {
    event = Event::kShutdown;
    return true;
  }
  if (fds[1].revents & POLLIN) {
    event = Event::kReceived;
    return true;
  }
  if (fds[2].revents & POLLIN) {
    event = Event::kWrite;
    return true;
  }
  if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
    // A hung-up line stays readable for poll: wait a little for the events alone so that the
    // caller does not spin.
    m_lastError = EIO;
    pollfd events[2] = {{m_shutdownEvent, POLLIN, 0}, {m_writeEvent, POLLIN, 0}};
    ::poll(events, 2, 100);
    event = Event::kLineError;
    return true;
  }
  return false;
}

int SerialPort::QueuedBytes() const {
  int queued = 0;
  if (m_fd < 0 || ::ioctl(m_fd, FIONREAD, &queued) != 0) return 0;
  return queued;
}

long SerialPort::Read(unsigned char* data, std::size_t size) {
  if (m_fd < 0) {
    m_lastError = EBADF;
    return -1;
  }
  const ssize_t got = ::read(m_fd, data, size);
  if (got > 0) return static_cast<long>(got);
  if (got == 0) {
    // A non-blocking tty says "nothing yet" with EAGAIN; end of file means the line hung up.
    if (size == 0) return 0;
    m_lastError = EIO;
    return -1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  m_lastError = errno;
  return -1;
}

bool SerialPort::Write(const unsigned char* data, std::size_t count, bool keepInput) {
  if (m_fd < 0) {
    m_lastError = EBADF;
    return false;
  }
  // What came in before the request belongs to an earlier exchange. It is dropped before the
  // request goes out, not after: the device may answer as soon as the last byte has left, and on a
  // busy machine that can be before this thread runs again, so a flush after the write would drop
  // the answer with the leftovers.
  if (!keepInput) ::tcflush(m_fd, TCIFLUSH);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(m_timeoutMs + static_cast<int64_t>(count) * m_timeoutMs);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t written = ::write(m_fd, data + done, count - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      m_lastError = errno;
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      m_lastError = ETIMEDOUT;
      return false;
    }
    pollfd p[2] = {{m_fd, POLLOUT, 0}, {m_shutdownEvent, POLLIN, 0}};
    ::poll(p, 2, static_cast<int>(left.count()));
    if (p[1].revents & POLLIN) {
      m_lastError = ECANCELED;
      return false;
    }
  }
  ::tcdrain(m_fd);
  return true;
}

void SerialPort::PurgeOutput() {
  if (m_fd >= 0) ::tcflush(m_fd, TCOFLUSH);
}

void SerialPort::SignalWrite() { SetEvent(m_writeEvent); }
void SerialPort::ResetWrite() { ResetEvent(m_writeEvent); }
void SerialPort::SignalShutdown() { SetEvent(m_shutdownEvent); }
void SerialPort::ResetShutdown() { ResetEvent(m_shutdownEvent); }
bool SerialPort::IsShutdownSignalled() const { return IsEventSet(m_shutdownEvent); }

bool SerialPort::WaitForShutdown(int timeoutMs) const {
  if (m_shutdownEvent < 0) return false;
  pollfd p{m_shutdownEvent, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace platform::serial
