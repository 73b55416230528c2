#include "dataengine/transport/tcp_ip_comm.h"

#include <algorithm>
#include <vector>

#include "dataengine/transport/socket_io.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace sockio = fieldbus::sockio;

namespace {

// Waits and stop checks are cut into slices, so a stop is seen within this time.
constexpr int kSliceMs = 100;
// The receive thread's wait for data ends on the stop wake; this is only its safety net.
constexpr int kReceiveSliceMs = 10000;
// ReceivePending reads at most this many blocks, so that a peer that floods cannot hold it.
constexpr int kPendingBlocks = 16;

std::atomic<int> g_pauseAfterBlockMs{CTcpIpComm::kPauseAfterBlockMs};
std::atomic<int> g_pauseAfterFailureMs{CTcpIpComm::kPauseAfterFailureMs};

int64_t NowMs() { return platform::time::SystemClock().MonotonicMs(); }

std::wstring Wide(const std::string& text) { return platform::text::Utf8ToWide(text); }

}  // namespace

CTcpIpComm::CTcpIpComm(ReceiveMode mode)
    : m_socket(sockio::kNoSocket), m_mode(mode), m_stopWake(sockio::CreateWakeHandle()) {}

CTcpIpComm::~CTcpIpComm() {
  Disconnect();
  {
    std::lock_guard<std::mutex> guard(m_socketLock);
    m_ipAddress.clear();
  }
  sockio::CloseWakeHandle(m_stopWake);
}

void CTcpIpComm::SetPausesForTesting(int afterBlockMs, int afterFailureMs) {
  g_pauseAfterBlockMs.store(afterBlockMs < 0 ? 0 : afterBlockMs > 0 ? afterBlockMs : kPauseAfterBlockMs);
  g_pauseAfterFailureMs.store(afterFailureMs < 0 ? 0 : afterFailureMs > 0 ? afterFailureMs : kPauseAfterFailureMs);
}

bool CTcpIpComm::HasSocket() const {
  std::lock_guard<std::mutex> guard(m_socketLock);
  return m_socket != sockio::kNoSocket;
}

std::string CTcpIpComm::GetIPAddress() const {
  std::lock_guard<std::mutex> guard(m_socketLock);
  return m_ipAddress;
}

int CTcpIpComm::GetPort() const {
  std::lock_guard<std::mutex> guard(m_socketLock);
  return m_port;
}

bool CTcpIpComm::Connect(const std::string& ipAddress, uint16_t port) {
  // A connection left open by the owner is closed here, so no second receive thread reads it.
  Disconnect();
  {
    std::lock_guard<std::mutex> guard(m_socketLock);
    m_ipAddress = ipAddress;
    m_port = port;
  }
  int fd = sockio::CreateTcpSocket();
  if (fd == sockio::kNoSocket) {
    m_connected.store(false);
    return false;
  }
  uint32_t address = 0;
  bool connected = sockio::ParseIPv4(ipAddress, address) && sockio::SetBlocking(fd, false) &&
                   sockio::StartConnect(fd, address, port);
  if (connected) {
    const sockio::WaitResult wait =
        sockio::WaitConnected(fd, kConnectTimeoutMs, kSliceMs, [this] { return StopRequested(); });
    connected = wait == sockio::WaitResult::kReady && sockio::PendingError(fd) == 0 && sockio::SetBlocking(fd, true);
  }
  if (connected) {
    // For every send of the link: no delay, and a send that cannot go out in time fails.
    sockio::SetNoDelay(fd);
    sockio::SetSendTimeoutMs(fd, kSendTimeoutMs);
  }
  if (!connected) {
    sockio::ShutdownAndClose(fd);
    platform::console::Write(
        platform::text::FormatW(L"ERROR: TcpIpComm Cannot connect to %ls:%d...\r\n", Wide(ipAddress).c_str(), port));
    m_connected.store(false);
    return false;
  }
  std::lock_guard<std::mutex> lifecycle(m_lifecycleLock);
  if (m_receiveThread.joinable()) {
    // Another thread connected meanwhile: its link gives way to this one.
    SignalStop();
    m_receiveThread.join();
  }
  {
    std::lock_guard<std::mutex> guard(m_socketLock);
    sockio::ShutdownAndClose(m_socket);
    m_socket = fd;
  }
  m_stopEvent.Reset();
  sockio::ClearWake(m_stopWake);
  m_readableAt.store(0);
  // Set before the receive thread starts: a peer that resets at once clears it again.
  m_connected.store(true);
  if (m_mode == ReceiveMode::kOwnerReads) return true;
  m_receiveThread = std::thread([this, fd] { ReceiveThread(fd); });
  m_receiveThreadId.store(m_receiveThread.get_id());
  return true;
}

bool CTcpIpComm::Send(const unsigned char* data, int count, int* errorCode) {
  int error = 0;
  {
    std::lock_guard<std::mutex> guard(m_socketLock);
    if (m_socket == sockio::kNoSocket) {
      error = sockio::kWsaNotSocket;
    } else {
      if (sockio::SendOnce(m_socket, data, count > 0 ? static_cast<std::size_t>(count) : 0) >= 0) return true;
      error = sockio::LastError();
      // Under the socket lock: a connection the owner makes afterwards is not the one that failed.
      if (sockio::IsLinkLost(error)) m_connected.store(false);
    }
  }
  if (errorCode) *errorCode = error;
  platform::console::Write(platform::text::FormatW(L"ERROR: TcpIpComm Send datas failed. Code:%d  \r\n", error));
  Pause(g_pauseAfterFailureMs.load(), false);
  return false;
}

void CTcpIpComm::ReceivePending() {
  for (int blocks = 0; blocks < kPendingBlocks; ++blocks) {
    if (ReceiveUntil(NowMs()) != ReceiveResult::kData) return;
  }
}

bool CTcpIpComm::WaitOutPause(int64_t deadlineMs) {
  const int64_t now = NowMs();
  const int64_t pauseLeft = m_readableAt.load() - now;
  if (pauseLeft <= 0) return true;
  const int64_t left = deadlineMs - now;
  if (left <= 0 || m_stopEvent.Wait(std::min(pauseLeft, left))) return false;
  return pauseLeft <= left && !StopRequested();
}

int64_t CTcpIpComm::ReceiveFor(int64_t ms) {
  if (ms <= 0) return 0;
  const int64_t deadline = NowMs() + ms;
  ReceiveResult result = ReceiveResult::kData;
  while (result == ReceiveResult::kData) result = ReceiveUntil(deadline);
  return result == ReceiveResult::kTimeout ? 0 : std::max<int64_t>(0, deadline - NowMs());
}

void CTcpIpComm::SignalStop() {
  m_stopEvent.Set();
  sockio::Wake(m_stopWake);
}

void CTcpIpComm::WaitForReceiveThread() {
  // The receive thread cannot wait for itself; its loop ends once the callback returns.
  if (m_receiveThreadId.load() == std::this_thread::get_id()) return;
  std::lock_guard<std::mutex> lifecycle(m_lifecycleLock);
  if (m_receiveThread.joinable()) m_receiveThread.join();
  m_receiveThreadId.store(std::thread::id());
}

void CTcpIpComm::CloseSocket() {
  // Never under the receive thread's feet: the socket goes only once that thread has ended.
  if (m_receiveThreadId.load() == std::this_thread::get_id()) return;
  std::lock_guard<std::mutex> lifecycle(m_lifecycleLock);
  if (m_receiveThread.joinable()) return;
  // Nor under a reading owner's: its wait ends on the stop signalled before this.
  std::lock_guard<std::mutex> reading(m_readLock);
  std::lock_guard<std::mutex> guard(m_socketLock);
  sockio::ShutdownAndClose(m_socket);
}

void CTcpIpComm::Disconnect() {
  m_connected.store(false);
  SignalStop();
  WaitForReceiveThread();
  CloseSocket();
}

void CTcpIpComm::Pause(int ms, bool stopEvent) {
  const int64_t deadline = NowMs() + ms;
  for (;;) {
    if (StopRequested()) return;
    const int64_t left = deadline - NowMs();
    if (left <= 0) return;
    if (stopEvent) {
      // The stop event ends this wait at once; the receive thread, the one that pauses on it,
      // ends on nothing else.
      if (m_stopEvent.Wait(static_cast<int>(left))) return;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, kSliceMs)));
  }
}

void CTcpIpComm::MarkLinkLost(int fd) {
  // Only the connection that failed: a new one the owner has made meanwhile stays up.
  std::lock_guard<std::mutex> guard(m_socketLock);
  if (m_socket == fd) m_connected.store(false);
}

void CTcpIpComm::ReceiveThread(int fd) {
  std::vector<unsigned char> buffer(kReceiveBufferBytes);
  if (fd == sockio::kNoSocket || m_stopEvent.IsSet()) return;
  // After each block the transport pauses: what arrives meanwhile is read once the pause is over.
  // The pause is taken when data is there, so a link with nothing to read sleeps through it.
  int64_t readableAt = 0;
  while (!m_stopEvent.IsSet()) {
    // The receive time-out passes silently; only the stop check follows it. Without a wake
    // handle the stop is looked for in short slices.
    const sockio::WaitResult wait =
        sockio::WaitReadableOrWake(fd, m_stopWake, m_stopWake == sockio::kNoSocket ? kSliceMs : kReceiveSliceMs);
    if (wait == sockio::WaitResult::kTimeout) continue;
    long count = -1;
    int error = 0;
    if (wait == sockio::WaitResult::kReady) {
      const int64_t pauseLeft = readableAt - NowMs();
      if (pauseLeft > 0) {
        Pause(static_cast<int>(pauseLeft), true);
        if (m_stopEvent.IsSet()) break;
      }
      count = sockio::ReceiveSome(fd, buffer.data(), buffer.size());
      if (count < 0) error = sockio::LastError();
    } else {
      // The wait itself failed: the socket cannot be watched any more.
      error = sockio::LastError();
      if (!sockio::IsLinkLost(error)) error = sockio::kWsaNotSocket;
    }
    if (count > 0) {
      OnCommunication(buffer.data(), static_cast<unsigned long>(count));
      readableAt = NowMs() + g_pauseAfterBlockMs.load();
      continue;
    }
    if (count == 0) {
      MarkLinkLost(fd);  // the peer closed the connection
      return;
    }
    if (error == sockio::kWsaWouldBlock) continue;
    if (ReceiveFailed(fd, error)) return;
    Pause(g_pauseAfterBlockMs.load(), true);
  }
}

bool CTcpIpComm::ReceiveFailed(int fd, int error) {
  platform::console::Write(platform::text::FormatW(
      L"TcpIpComm(%ls:%d) recv failed with error: %d(%ls).  \r\n", Wide(GetIPAddress()).c_str(), GetPort(), error,
      error == sockio::kWsaConnectionReset ? L"connection reset" : L""));
  if (!sockio::IsLinkLost(error)) return false;
  // A reset, a time-out or an unreachable peer ends the connection as a close does: reported
  // once, and the owner's reconnect takes over.
  MarkLinkLost(fd);
  return true;
}

CTcpIpComm::ReceiveResult CTcpIpComm::ReceiveUntil(int64_t deadlineMs) {
  if (m_mode != ReceiveMode::kOwnerReads) return ReceiveResult::kNoLink;
  unsigned char buffer[kReceiveBufferBytes];
  long count = -1;
  {
    std::unique_lock<std::mutex> reading(m_readLock);
    int fd = sockio::kNoSocket;
    {
      std::lock_guard<std::mutex> guard(m_socketLock);
      fd = m_socket;
    }
    if (fd == sockio::kNoSocket || !m_connected.load()) return ReceiveResult::kNoLink;
    for (;;) {
      if (m_stopEvent.IsSet() || StopRequested()) return ReceiveResult::kStopped;
      // A deadline that has passed still looks once for data that is there.
      int64_t left = std::max<int64_t>(0, deadlineMs - NowMs());
      // The stop wake ends the wait; without one, the stop is looked for in short slices.
      const int slice =
          static_cast<int>(std::min<int64_t>(left, m_stopWake == sockio::kNoSocket ? kSliceMs : kReceiveSliceMs));
      const sockio::WaitResult wait = sockio::WaitReadableOrWake(fd, m_stopWake, slice);
      if (wait == sockio::WaitResult::kTimeout) {
        if (NowMs() >= deadlineMs) return ReceiveResult::kTimeout;
        continue;
      }
      int error = 0;
      if (wait == sockio::WaitResult::kReady) {
        // The pause after the last block holds what came meanwhile back; it ends on the stop.
        const int64_t pauseLeft = m_readableAt.load() - NowMs();
        if (pauseLeft > 0) {
          left = deadlineMs - NowMs();
          if (left <= 0) return ReceiveResult::kTimeout;
          if (m_stopEvent.Wait(std::min(pauseLeft, left))) return ReceiveResult::kStopped;
          if (pauseLeft > left) return ReceiveResult::kTimeout;
          if (StopRequested()) return ReceiveResult::kStopped;
        }
        count = sockio::ReceiveSome(fd, buffer, sizeof buffer);
        if (count > 0) break;
        if (count == 0) {
          MarkLinkLost(fd);  // the peer closed the connection
          return ReceiveResult::kNoLink;
        }
        error = sockio::LastError();
        if (error == sockio::kWsaWouldBlock) continue;
      } else {
        // The wait itself failed: the socket cannot be watched any more.
        error = sockio::LastError();
        if (!sockio::IsLinkLost(error)) error = sockio::kWsaNotSocket;
      }
      if (ReceiveFailed(fd, error)) return ReceiveResult::kNoLink;
      m_readableAt.store(NowMs() + g_pauseAfterBlockMs.load());
    }
  }
  // Handed on without the read lock: a Disconnect from the callback closes the socket at once.
  OnCommunication(buffer, static_cast<unsigned long>(count));
  m_readableAt.store(NowMs() + g_pauseAfterBlockMs.load());
  return ReceiveResult::kData;
}
