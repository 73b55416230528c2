/*
 * Keeps one outgoing TCP link and reads it on a separate thread, which hands received blocks to
 * OnCommunication. Connect drops the previous link, opens a socket in non-blocking mode so that a
 * stop can cut the wait short, then makes it blocking, installs it and starts the reader.
 * Disconnect signals m_stopEvent, joins the reader and only then closes the socket.
 * m_lifecycleLock is taken before m_socketLock wherever both are held; senders need only the
 * latter.
 */
#include "dataengine/transport/tcp_client.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/log/debug_log.h"
#include "dataengine/transport/socket_io.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace sockio = fieldbus::sockio;

namespace {

// Waits and stop checks are cut into slices, so a stop is seen within this time.
constexpr int kSliceMs = 100;
// Pause after a failed receive, so a broken socket does not make the loop spin until the owner
// disconnects.
constexpr int kPauseAfterReceiveErrorMs = 200;
// Debug-log type and level of the transport's lines.
constexpr int kLogType = 2;
constexpr int kLogLevel = 4;

// Shared by all clients and read once per connect attempt, so a change affects later attempts
// only.
std::atomic<int> g_connectTimeoutMs{CTcpClient::kConnectTimeoutMs};

// Monotonic time, so setting the system clock does not move a connect deadline.
int64_t NowMs() { return platform::time::SystemClock().MonotonicMs(); }

bool StartsWithLetter(const std::string& host) {
  return !host.empty() && ((host[0] >= 'a' && host[0] <= 'z') || (host[0] >= 'A' && host[0] <= 'Z'));
}

}  // namespace

CTcpClient::CTcpClient() : m_socket(sockio::kNoSocket) {}

CTcpClient::~CTcpClient() { Disconnect(); }

void CTcpClient::SetConnectTimeoutMsForTesting(int ms) { g_connectTimeoutMs.store(ms > 0 ? ms : kConnectTimeoutMs); }

// Says that a descriptor is held, not that the link is up: after the peer closes, the socket stays
// until Disconnect or the next Connect.
bool CTcpClient::HasSocket() const {
  std::lock_guard<std::mutex> guard(m_socketLock);
  return m_socket != sockio::kNoSocket;
}

// The error is passed in because closing the socket could overwrite errno. The format must take
// exactly one int.
bool CTcpClient::FailConnect(int& fd, const wchar_t* format, int error) {
  CDebugLog::GetInstance()->DebugLog(kLogType, platform::text::FormatW(format, error), kLogLevel);
  sockio::ShutdownAndClose(fd);
  m_connected.store(false);
  return false;
}

bool CTcpClient::Connect(const std::string& host, uint16_t port) {
  Disconnect();  // a connection left open is closed, so no second receive thread reads it
  uint32_t address = 0;
  if (StartsWithLetter(host)) {
    if (!sockio::ResolveIPv4(host, address)) return false;
  } else if (!sockio::ParseIPv4(host, address)) {
    platform::console::WriteNarrow("ERROR: CTcpClient Connect: host '" + host +
                                   "' is neither a host name nor a dotted IPv4 address.\r\n");
    return false;
  }

  // The descriptor stays local until the connection stands, so Send and HasSocket cannot pick up a
  // half-open socket.
  int fd = sockio::CreateTcpSocket();
  if (fd == sockio::kNoSocket) {
    return FailConnect(fd, L"ERROE: Create the listener socket failed with error: %d.\n", sockio::LastError());
  }
  sockio::SetReuseAddress(fd);
  sockio::SetLingerZero(fd);
  if (!sockio::SetBlocking(fd, false)) {
    return FailConnect(fd, L"ERROE: Set the listener socket failed with error: %d.\n", sockio::LastError());
  }
  bool ready = sockio::StartConnect(fd, address, port);
  int error = ready ? 0 : sockio::LastError();
  if (ready) {
    // The wait runs in slices of at most 100 ms against one fixed deadline, with StopRequested
    // looked at between them.
    const int64_t deadline = NowMs() + g_connectTimeoutMs.load();
    sockio::WaitResult wait = sockio::WaitResult::kTimeout;
    while (wait == sockio::WaitResult::kTimeout && !StopRequested()) {
      const int64_t left = deadline - NowMs();
      if (left <= 0) break;
      wait = sockio::WaitWritable(fd, static_cast<int>(std::min<int64_t>(left, kSliceMs)));
    }
    if (wait == sockio::WaitResult::kReady) {
      // A refused connect makes the socket writable too, so the pending error decides.
      error = sockio::PendingError(fd);
    } else {
      // A stop also leaves wait at kTimeout and is therefore logged as a time-out.
      error = wait == sockio::WaitResult::kTimeout ? sockio::kWsaTimedOut : sockio::LastError();
    }
    ready = error == 0;
  }
  if (!ready) return FailConnect(fd, L"ERROE:connect time out: %d.\n", error);
  // The send time-out works only on a blocking socket. The reader is unaffected, as ReceiveSome
  // never blocks.
  if (!sockio::SetBlocking(fd, true)) {
    return FailConnect(fd, L"ERROE: Set the listener socket failed with error: %d.\n", sockio::LastError());
  }
  // Held through join, swap and start: assigning to a std::thread that is still joinable would
  // terminate the process.
  std::lock_guard<std::mutex> lifecycle(m_lifecycleLock);
  if (m_receiveThread.joinable()) {
    // Another thread connected meanwhile: its link gives way to this one.
    m_stopEvent.Set();
    m_receiveThread.join();
  }
  {
    std::lock_guard<std::mutex> guard(m_socketLock);
    sockio::ShutdownAndClose(m_socket);
    m_socket = fd;
  }
  // Reset after the old reader has ended, or it could miss its stop, and before the new one
  // starts, or that one would quit at once.
  m_stopEvent.Reset();
  // The reader gets its own copy of fd, so it need not wait for m_socketLock while a slow send
  // holds it.
  m_receiveThread = std::thread([this, fd] { ReceiveThread(fd); });
  m_receiveThreadId.store(m_receiveThread.get_id());
  m_connected.store(true);
  return true;
}

bool CTcpClient::Send(const unsigned char* data, int count) {
  if (!m_connected.load()) return false;
  if (count <= 0) return true;
  {
    std::lock_guard<std::mutex> guard(m_socketLock);
    if (m_socket != sockio::kNoSocket) {
      sockio::SetNoDelay(m_socket);
      sockio::SetSendTimeoutMs(m_socket, kSendTimeoutMs);
      // Any result that is not negative counts as success, even if only part of the block was
      // taken.
      if (sockio::SendOnce(m_socket, data, static_cast<std::size_t>(count)) >= 0) return true;
    }
  }
  platform::console::Write(L"ERROR: CTcpClient Send datas failed.  \r\n");
  CDebugLog::GetInstance()->SetErrCode(kErrSendFailed, true);
  return false;
}

bool CTcpClient::SendWhole(const unsigned char* data, int count) {
  if (!m_connected.load()) return false;
  if (count <= 0) return true;
  std::size_t sent = 0;
  const auto total = static_cast<std::size_t>(count);
  {
    // The lock spans all the partial sends, so another thread's block cannot land in the middle of
    // this one.
    std::lock_guard<std::mutex> guard(m_socketLock);
    if (m_socket != sockio::kNoSocket) {
      sockio::SetNoDelay(m_socket);
      sockio::SetSendTimeoutMs(m_socket, kSendTimeoutMs);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWholeSendDeadlineMs);
      while (sent < total && !StopRequested() && std::chrono::steady_clock::now() < deadline) {
        // If the first send takes 600 of 1000 bytes, the next offers the 400 from data + 600.
        const long n = sockio::SendOnce(m_socket, data + sent, total - sent);
        if (n < 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
  }
  // On failure the peer may already have the first part, so sending the whole block again would
  // repeat those bytes.
  if (sent == total) return true;
  platform::console::Write(platform::text::FormatW(L"ERROR: CTcpClient Send datas failed after %zu of %zu bytes.  \r\n",
                                                   sent, total));
  CDebugLog::GetInstance()->SetErrCode(kErrSendFailed, true);
  return false;
}

void CTcpClient::Disconnect() {
  // Cleared first, so new sends are refused while the reader winds down.
  m_connected.store(false);
  m_stopEvent.Set();
  // The receive thread cannot wait for itself; its loop ends once the callback returns.
  if (m_receiveThreadId.load() == std::this_thread::get_id()) return;
  std::lock_guard<std::mutex> lifecycle(m_lifecycleLock);
  if (m_receiveThread.joinable()) m_receiveThread.join();  // the loop sees the stop within a slice
  // Thread ids can be reused after a join; a stale one could make an unrelated thread look like
  // the reader and return early above.
  m_receiveThreadId.store(std::thread::id());
  std::lock_guard<std::mutex> guard(m_socketLock);
  sockio::ShutdownAndClose(m_socket);
}

void CTcpClient::ReceiveThread(int fd) {
  std::vector<unsigned char> buffer(kReceiveBufferBytes);
  if (fd == sockio::kNoSocket) return;
  while (!m_stopEvent.IsSet()) {
    const sockio::WaitResult wait = sockio::WaitReadable(fd, kSliceMs);
    if (wait == sockio::WaitResult::kTimeout) continue;
    const long count =
        wait == sockio::WaitResult::kReady ? sockio::ReceiveSome(fd, buffer.data(), buffer.size()) : -1;
    if (count > 0) {
      // Runs without either lock, so the callback may send; while it runs, nothing is received and
      // a Disconnect from another thread waits.
      OnCommunication(buffer.data(), static_cast<unsigned long>(count));
    } else if (count == 0) {
      m_connected.store(false);  // the peer closed the connection
      return;
    } else if (sockio::LastError() != sockio::kWsaWouldBlock) {
      m_connected.store(false);
      // Waiting on the stop event instead of sleeping lets Disconnect end the pause at once.
      m_stopEvent.Wait(kPauseAfterReceiveErrorMs);
    }
  }
}
