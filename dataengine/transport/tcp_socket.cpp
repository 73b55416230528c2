/*
 * Runs a TCP endpoint in one of two roles chosen by m_type, with background threads that hand
 * received bytes to registered callbacks. As a server, CreateServer, then StartServer, lead to
 * ServerThread, which accepts clients into slots, and DataThread reads one slot each; Listen
 * followed by NewConnect fills a slot by hand. As a client, Connect, then StartReceiving, lead to
 * ClientThread, which reads the single link. The receive threads wait in short turns and recheck
 * their flags in between, so clearing m_running or a slot's active flag ends them without touching
 * the socket. The stop paths therefore clear the flag, join the thread and then close the
 * descriptor, in that order.
 */
#include "dataengine/transport/tcp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "dataengine/transport/socket_io.h"
#include "platform/text/text.h"

namespace sockio = fieldbus::sockio;

namespace {

// Uses the steady clock, so a change of the system time cannot stretch or cut the time-out
// measured in ReceiveWithWatch.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Leaves the descriptor open, so its number cannot be given to another socket while a different
// thread is still receiving on it.
void ShutdownOnly(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

CTCPSocket::CTCPSocket(int type) : m_type(type) { m_winsockReady.store(Initwinsock()); }

CTCPSocket::~CTCPSocket() {
  // The threads end first; only then do the sockets go.
  if (m_type.load() == 0) {
    StopServer();
  }
  Disconnect();
  for (int i = 0; i < kMaxClients; ++i) {
    JoinSlotThread(i);
    int fd = m_slots[i].socket.exchange(-1);
    sockio::ShutdownAndClose(fd);
  }
  // A connection accepted by Listen but not taken over by NewConnect belongs to no slot, so the
  // loop above does not reach it.
  int listened = m_listened.exchange(-1);
  sockio::ShutdownAndClose(listened);
  CloseClientSocket();
}

int CTCPSocket::Initwinsock() { return 1; }

int CTCPSocket::GetSocket() const {
  std::lock_guard<std::mutex> guard(m_socketLock);
  return m_socket < 0 ? 0 : m_socket;
}

int CTCPSocket::IsConnected(int socket) {
  // 0 stands for "no socket" here, matching what GetSocket returns when m_socket is negative.
  if (socket <= 0) return 0;
  return sockio::WaitReadable(socket, 0) == sockio::WaitResult::kTimeout ? 1 : 0;
}

std::string CTCPSocket::ConvertWideCharToMultiByte(const std::wstring& text) {
  try {
    return platform::text::WideToCp936(text);
  } catch (...) {
    return std::string();
  }
}

std::string CTCPSocket::AddressText(uint32_t networkAddress) {
  const auto* b = reinterpret_cast<const unsigned char*>(&networkAddress);
  char text[kAddressTextBytes + 8];
  std::snprintf(text, sizeof text, "%3d.%3d.%3d.%3d", b[0], b[1], b[2], b[3]);
  return std::string(text).substr(0, kAddressTextBytes - 1);
}

// ---------------------------------------------------------------- server

int CTCPSocket::CreateServer(int port, int backlog) {
  m_winsockReady.store(Initwinsock());
  // For a server m_connected means "listening socket in place", not that a client is there. A
  // second call is refused until StopServer or Disconnect has cleared it.
  if (!m_winsockReady.load() || m_type.load() != 0 || m_connected.load()) return 0;
  int fd = sockio::CreateTcpSocket();
  if (fd == sockio::kNoSocket) {
    StoreError(sockio::LastError());
    return 0;
  }
  sockio::SetReuseAddress(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
    StoreError(sockio::LastError());
    sockio::ShutdownAndClose(fd);
    return 0;
  }
  {
    std::lock_guard<std::mutex> guard(m_socketLock);
    m_socket = fd;
  }
  m_serverPort.store(port);
  m_connected.store(1);
  return 1;
}

int CTCPSocket::StartServer(TcpStatusCallback status, TcpServerDataCallback data, unsigned long userData) {
  if (!m_winsockReady.load() || m_type.load() != 0 || !m_connected.load() || m_running.load()) return 0;
  // The callbacks and m_running are set before the launch: the new thread tests m_running at once
  // and would leave its loop if it were still 0, and the first accepted client must find its
  // status callback.
  m_serverStatus.store(status);
  m_serverData.store(data);
  m_userData.store(userData);
  m_running.store(1);
  if (m_serverThread.joinable()) m_serverThread.join();
  if (Launch(m_serverThread, [this] { ServerThread(); })) return 1;
  m_running.store(0);
  return 0;
}

int CTCPSocket::StopServer() {
  if (!m_winsockReady.load() || m_type.load() != 0 || !m_connected.load() || !m_running.load()) return 0;
  m_running.store(0);
  m_serverStatus.store(nullptr);
  m_serverData.store(nullptr);
  // The server thread leaves its loop within about one turn of kTurnMs, unless a callback holds it
  // longer. Joining it before the listener is closed keeps it from waiting on a closed descriptor.
  // When StopServer is called from a callback on that thread, the join is skipped because a thread
  // cannot join itself.
  if (m_serverThread.joinable() && m_serverThread.get_id() != std::this_thread::get_id()) m_serverThread.join();
  {
    std::lock_guard<std::mutex> guard(m_socketLock);
    sockio::ShutdownAndClose(m_socket);
  }
  for (int i = 0; i < kMaxClients; ++i) {
    // ReleaseSlot joins the data thread, which ends by itself only when its connection does, so
    // the flag has to be false before the call.
    m_slots[i].active.store(false);
    ReleaseSlot(i);
  }
  // The slots were cleared without counting each one down, so the total is reset here once their
  // threads are joined.
  m_clientCount.store(0);
  m_connected.store(0);
  return 1;
}

void CTCPSocket::ServerThread() {
  int listener = -1;
  {
    std::lock_guard<std::mutex> guard(m_socketLock);
    listener = m_socket;
  }
  while (m_running.load()) {
    const sockio::WaitResult wait = sockio::WaitReadable(listener, kTurnMs);
    // A time-out is the normal idle case: the loop returns to its test of m_running, about every
    // 50 ms.
    if (wait == sockio::WaitResult::kTimeout) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // SOCK_CLOEXEC keeps the accepted socket from being inherited by a program this process starts
    // with exec. A failed wait takes the same path as a failed accept.
    const int fd = wait == sockio::WaitResult::kReady
                       ? ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC)
                       : -1;
    if (fd < 0) {
      StoreError(sockio::LastError());
      SleepMs(kAcceptPauseMs);  // a failing listener must not spin
      continue;
    }
    int free = -1;
    if (m_clientCount.load() < kMaxClients) {
      for (int i = 0; i < kMaxClients; ++i) {
        if (!m_slots[i].active.load()) {
          free = i;
          break;
        }
      }
    }
    if (free < 0) {
      ::close(fd);  // the eleventh client: closed and reported to nobody
      continue;
    }
    Slot& slot = m_slots[free];
    const std::string text = AddressText(peer.sin_addr.s_addr);
    std::memcpy(slot.address, text.c_str(), text.size() + 1);
    // Reported before the data thread starts, so no data callback for this client can precede its
    // connected report. The slot is not active yet during the callback, and SendServer or
    // ReceiveServer on it returns -2.
    if (TcpStatusCallback status = m_serverStatus.load()) {
      status(TCP_STATE_CONNECTED, slot.address, free, m_userData.load());
    }
    StartSlot(free, fd);
  }
}

bool CTCPSocket::StartSlot(int index, int fd) {
  Slot& slot = m_slots[index];
  // The old data thread has to be gone before its slot gets another socket. Assigning a new thread
  // to a std::thread that is still joinable would also terminate the process.
  JoinSlotThread(index);
  int old = slot.socket.exchange(fd);
  sockio::ShutdownAndClose(old);
  m_newestSlot.store(index);
  // Set before the launch, because DataThread tests it on entry and would otherwise end
  // immediately.
  slot.active.store(true);
  if (Launch(slot.thread, [this, index] { DataThread(index); })) {
    m_clientCount.fetch_add(1);
    return true;
  }
  slot.active.store(false);
  int failed = slot.socket.exchange(-1);
  sockio::ShutdownAndClose(failed);
  return false;
}

long CTCPSocket::ReceiveStep(int fd, char* buffer, int& error) {
  error = 0;
  const sockio::WaitResult wait = sockio::WaitReadable(fd, kTurnMs);
  if (wait == sockio::WaitResult::kTimeout) return kNothingYet;
  long count = -1;
  if (wait == sockio::WaitResult::kReady) {
    count = sockio::ReceiveSome(fd, buffer, kReceiveBytes);
    if (count < 0) error = sockio::LastError();
  } else {
    error = sockio::LastError();
  }
  // Would-block is treated like an idle turn, so the link survives it. kNothingYet is -2 and so
  // stays distinct from -1 for a failure and 0 for a closure by the peer.
  if (count < 0 && error == sockio::kWsaWouldBlock) return kNothingYet;
  return count;
}

void CTCPSocket::DataThread(int index) {
  Slot& slot = m_slots[index];
  // A receive fills at most 1024 of the 1025 bytes. A short block can be followed by remains of a
  // longer earlier one, so callbacks must go by the length they are given.
  std::vector<char> buffer(kReceiveBytes + 1);
  const int fd = slot.socket.load();
  while (slot.active.load()) {
    int error = 0;
    const long count = ReceiveStep(fd, buffer.data(), error);
    if (count == kNothingYet) continue;
    if (count > 0) {
      if (TcpServerDataCallback data = m_serverData.load()) {
        data(index, slot.address, buffer.data(), static_cast<int>(count), m_userData.load());
      }
      continue;
    }
    // The connection ends here, unless another thread ended it meanwhile.
    if (!slot.active.exchange(false)) return;
    int own = slot.socket.exchange(-1);
    sockio::ShutdownAndClose(own);
    m_clientCount.fetch_sub(1);
    if (count < 0) StoreError(error);
    // By now the slot is free, the count lowered and the error stored, so the callback sees the
    // final state through GetClientCount and GetError.
    if (TcpStatusCallback status = m_serverStatus.load()) {
      status(count < 0 ? TCP_STATE_ERROR : TCP_STATE_CLOSED, slot.address, index, m_userData.load());
    }
    return;
  }
}

// A data thread that gets here through its own callback is not joined, as it would wait for
// itself. Its handle stays joinable and is joined by a later call from another thread.
void CTCPSocket::JoinSlotThread(int index) {
  Slot& slot = m_slots[index];
  if (slot.thread.joinable() && slot.thread.get_id() != std::this_thread::get_id()) slot.thread.join();
}

// The slot must already be inactive; otherwise the join lasts until the connection ends by itself.
void CTCPSocket::ReleaseSlot(int index) {
  JoinSlotThread(index);
  int fd = m_slots[index].socket.exchange(-1);
  sockio::ShutdownAndClose(fd);
}

int CTCPSocket::Listen(char* addressBuffer) {
  if (!m_winsockReady.load() || m_type.load() != 0 || !m_connected.load()) return kInvalidSocket;
  int listener = -1;
  {
    std::lock_guard<std::mutex> guard(m_socketLock);
    listener = m_socket;
  }
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (fd < 0) {
    StoreError(sockio::LastError());
    return kInvalidSocket;
  }
  const std::string text = AddressText(peer.sin_addr.s_addr);
  std::memcpy(m_listenedAddress, text.c_str(), text.size() + 1);
  if (addressBuffer != nullptr) std::memcpy(addressBuffer, text.c_str(), text.size() + 1);
  // The socket waits here, with its address in m_listenedAddress, until NewConnect takes it.
  m_listened.store(fd);
  return fd;
}

int CTCPSocket::NewConnect(int index) {
  if (index < 0 || index >= kMaxClients) return 0;
  Slot& slot = m_slots[index];
  if (slot.active.load()) return 0;
  // The exchange hands the socket over once: a second NewConnect without another Listen finds -1
  // and returns 0. An occupied slot is rejected before this point, so the waiting socket is kept
  // for another try.
  const int fd = m_listened.exchange(-1);
  if (fd < 0) return 0;
  std::memcpy(slot.address, m_listenedAddress, kAddressTextBytes);
  return StartSlot(index, fd) ? 1 : 0;
}

int CTCPSocket::SendServer(int index, const char* data, int length) {
  // -2 means no active slot, apart from kSocketError (-1) for a send that failed. A negative
  // length is sent as 0.
  if (index < 0 || index >= kMaxClients || !m_slots[index].active.load()) return -2;
  const long sent = sockio::SendOnce(m_slots[index].socket.load(), data, length > 0 ? static_cast<std::size_t>(length) : 0);
  if (sent < 0) {
    StoreError(sockio::LastError());
    return kSocketError;
  }
  return static_cast<int>(sent);
}

int CTCPSocket::ReceiveServer(int index, char* buffer, int size, int timeoutS) {
  if (index < 0 || index >= kMaxClients || !m_slots[index].active.load()) return -2;
  return ReceiveWithWatch(m_slots[index].socket.load(), index, buffer, size, timeoutS);
}

int CTCPSocket::Disconnect(int index) {
  if (index < 0 || index >= kMaxClients) return 0;
  Slot& slot = m_slots[index];
  if (!slot.active.exchange(false)) return 0;
  if (slot.thread.joinable() && slot.thread.get_id() == std::this_thread::get_id()) {
    // From the slot's own callback: nothing else reads the socket any more.
    int fd = slot.socket.exchange(-1);
    sockio::ShutdownAndClose(fd);
  } else {
    ReleaseSlot(index);
  }
  m_clientCount.fetch_sub(1);
  return 1;
}

// The text is not cleared when a slot is freed, so an inactive slot still gives the address of its
// last client.
std::string CTCPSocket::GetClientAddress(int index) {
  if (index < 0 || index >= kMaxClients) return std::string();
  return m_slots[index].address;
}

// ---------------------------------------------------------------- client

int CTCPSocket::Connect(const std::wstring& host, int port) {
  // The converted string is a temporary that lives until the inner Connect has returned, so the
  // pointer stays valid throughout the call.
  return Connect(ConvertWideCharToMultiByte(host).c_str(), port);
}

int CTCPSocket::Connect(const char* host, int port) {
  m_winsockReady.store(Initwinsock());
  if (!m_winsockReady.load() || m_type.load() != 1 || host == nullptr) return 0;
  if (m_connected.load()) {
    // The receive thread may be reading this link: its descriptor stays until Disconnect.
    StoreError(sockio::kWsaIsConnected);
    return 0;
  }
  uint32_t address = 0;
  if (!sockio::ResolveIPv4(host, address)) {
    StoreError(sockio::kWsaHostUnreachable);
    return 0;
  }
  int fd = sockio::CreateTcpSocket();
  if (fd == sockio::kNoSocket) {
    StoreError(sockio::LastError());
    return 0;
  }
  // The connect is started non-blocking so that the wait below can be divided and abandoned.
  bool connected = sockio::SetBlocking(fd, false) && sockio::StartConnect(fd, address, static_cast<uint16_t>(port));
  int error = connected ? 0 : sockio::LastError();
  if (connected) {
    // In slices, so that an owner that stops is not held for the whole connect time-out.
    connected = sockio::WaitConnected(fd, kConnectTimeoutMs, kTurnMs, [this] { return ConnectAbandoned(); }) ==
                sockio::WaitResult::kReady;
    // A ready socket means the attempt is finished, not that it succeeded; the pending error tells
    // which. Success also needs the switch back to blocking mode, because ReceiveWithWatch relies
    // on a recv that waits.
    error = connected ? sockio::PendingError(fd) : sockio::kWsaTimedOut;
    connected = connected && error == 0 && sockio::SetBlocking(fd, true);
  }
  if (!connected) {
    // The fallback covers failures that left no number, such as a pending error of 0 followed by a
    // failed return to blocking mode.
    StoreError(error != 0 ? error : sockio::kWsaConnectionRefused);
    sockio::ShutdownAndClose(fd);
    std::lock_guard<std::mutex> guard(m_socketLock);
    m_socket = -1;
    return 0;
  }
  {
    std::lock_guard<std::mutex> guard(m_socketLock);
    sockio::ShutdownAndClose(m_socket);
    m_socket = fd;
  }
  m_connected.store(1);
  return 1;
}

int CTCPSocket::StartReceiving(TcpStatusCallback status, TcpClientDataCallback data, unsigned long userData) {
  if (!m_winsockReady.load() || m_type.load() != 1 || !m_connected.load() || m_running.load()) return 0;
  m_clientStatus.store(status);
  m_clientData.store(data);
  m_userData.store(userData);
  std::lock_guard<std::mutex> guard(m_clientLock);
  if (m_clientThread.joinable()) {
    // The previous thread may be the caller (a reconnect from its status callback): it ends when
    // its callback returns, and is joined later.
    if (m_clientThread.get_id() == std::this_thread::get_id()) {
      m_retired.push_back(std::move(m_clientThread));
    } else {
      m_clientThread.join();
    }
  }
  // Each start gets its own number. Suppose thread 1 reconnects from its data callback: m_running
  // is 1 again when the callback returns, but the generation is now 2, so thread 1 ends instead of
  // reading beside thread 2.
  const uint64_t generation = m_generation.fetch_add(1) + 1;
  m_running.store(1);
  if (Launch(m_clientThread, [this, generation] { ClientThread(generation); })) return 1;
  m_running.store(0);
  return 0;
}

// Ends the receive thread but leaves the link open and m_connected set, so SendClient,
// ReceiveClient and a new StartReceiving still work. No status callback reports this stop.
int CTCPSocket::StopReceiving() {
  if (!m_winsockReady.load() || m_type.load() != 1 || !m_connected.load() || !m_running.load()) return 0;
  m_running.store(0);
  m_clientStatus.store(nullptr);
  m_clientData.store(nullptr);
  std::lock_guard<std::mutex> guard(m_clientLock);
  if (m_clientThread.joinable() && m_clientThread.get_id() != std::this_thread::get_id()) m_clientThread.join();
  return 1;
}

void CTCPSocket::ClientThread(uint64_t generation) {
  std::vector<char> buffer(kReceiveBytes + 1, 0);
  int fd = -1;
  {
    std::lock_guard<std::mutex> guard(m_socketLock);
    fd = m_socket;
  }
  auto current = [&] { return m_running.load() && m_generation.load() == generation; };
  while (current()) {
    int error = 0;
    const long count = ReceiveStep(fd, buffer.data(), error);
    if (count == kNothingYet) continue;
    if (count > 0) {
      if (TcpClientDataCallback data = m_clientData.load()) data(buffer.data(), static_cast<int>(count), m_userData.load());
      OnCommunication(reinterpret_cast<const unsigned char*>(buffer.data()), static_cast<uint32_t>(count));
      continue;
    }
    // A stop or a newer generation makes this ending stale: it is neither reported nor allowed to
    // change m_running.
    if (!current()) return;
    // The link has ended: closed first, so that the status callback may connect again.
    {
      std::lock_guard<std::mutex> guard(m_socketLock);
      // Compares first, so that a socket put in place by a later Connect is not closed by this
      // thread.
      if (m_socket == fd) sockio::ShutdownAndClose(m_socket);
    }
    // Cleared before the callback because StartReceiving refuses while it is set. m_connected
    // stays 1, so a callback that reconnects calls Disconnect, Connect and StartReceiving in that
    // order.
    m_running.store(0);
    if (count < 0) StoreError(error);
    if (TcpStatusCallback status = m_clientStatus.load()) {
      status(count < 0 ? TCP_STATE_ERROR : TCP_STATE_CLOSED, buffer.data(), count < 0 ? -1 : 0, m_userData.load());
    }
    return;
  }
}

int CTCPSocket::SendClient(const char* data, int length) {
  if (m_type.load() != 1) return -3;
  // Held through the send, so the methods that close m_socket under this lock cannot close the
  // descriptor midway.
  std::lock_guard<std::mutex> guard(m_socketLock);
  if (!m_connected.load() || m_socket < 0) return -2;
  const long sent = sockio::SendOnce(m_socket, data, length > 0 ? static_cast<std::size_t>(length) : 0);
  if (sent < 0) {
    StoreError(sockio::LastError());
    return kSocketError;
  }
  return static_cast<int>(sent);
}

int CTCPSocket::ReceiveClient(char* buffer, int size, int timeoutS) {
  if (m_type.load() != 1) return -3;
  int fd = -1;
  {
    std::lock_guard<std::mutex> guard(m_socketLock);
    fd = m_socket;
  }
  if (!m_connected.load() || fd < 0) return -2;
  return ReceiveWithWatch(fd, -1, buffer, size, timeoutS);
}

// Performs one blocking recv while a second thread watches the clock. When time runs out the watch
// ends the receive thread and shuts the socket down, which makes recv return; this call then
// closes the socket. A slot of -1 selects the client link.
int CTCPSocket::ReceiveWithWatch(int fd, int slot, char* buffer, int size, int timeoutS) {
  struct WatchState {
    std::atomic<bool> returned{false};
    std::atomic<bool> timedOut{false};
  };
  auto state = std::make_shared<WatchState>();
  std::thread watch;
  try {
    watch = std::thread([this, state, fd, slot, timeoutS] {
      const int64_t start = NowMs();
      while (!state->returned.load()) {
        SleepMs(kTurnMs);
        if (state->returned.load()) break;
        // Checked once per turn and only a longer time counts. With timeoutS 2, a check at 2000 ms
        // continues and one at 2050 ms ends the connection.
        if (NowMs() - start <= static_cast<int64_t>(timeoutS) * 1000) continue;
        state->timedOut.store(true);
        // The receive thread is stopped before the shutdown, so it does not take the shutdown for
        // a closure by the peer and report it.
        if (slot >= 0) {
          if (m_slots[slot].active.exchange(false)) m_clientCount.fetch_sub(1);
          JoinSlotThread(slot);
        } else {
          m_running.store(0);
          std::lock_guard<std::mutex> guard(m_clientLock);
          if (m_clientThread.joinable()) m_clientThread.join();
          m_connected.store(0);
        }
        ShutdownOnly(fd);  // wakes the receive; the receiving call closes the socket
        break;
      }
    });
  } catch (const std::system_error&) {
    return -3;
  }
  const long count = ::recv(fd, buffer, size > 0 ? static_cast<std::size_t>(size) : 0, 0);
  // Taken at once, since later system calls could replace the last error.
  const int error = count < 0 ? sockio::LastError() : 0;
  // The watch notices this after its current sleep, so even a quick receive can take up to about
  // one turn to return.
  state->returned.store(true);
  watch.join();
  // Tested before the count: the shutdown can make recv return 0, which would otherwise pass for
  // an orderly closure. Bytes that arrive just as the time runs out are given up too.
  if (state->timedOut.load()) {
    if (slot >= 0) {
      int own = m_slots[slot].socket.exchange(-1);
      sockio::ShutdownAndClose(own);
    } else {
      std::lock_guard<std::mutex> guard(m_socketLock);
      if (m_socket == fd) sockio::ShutdownAndClose(m_socket);
    }
    StoreError(sockio::kWsaTimedOut);
    return kSocketError;
  }
  if (count < 0) {
    StoreError(error);
    return kSocketError;
  }
  return static_cast<int>(count);
}

void CTCPSocket::CloseClientSocket() {
  std::lock_guard<std::mutex> guard(m_socketLock);
  sockio::ShutdownAndClose(m_socket);
}

void CTCPSocket::ShutdownClientSocket() {
  std::lock_guard<std::mutex> guard(m_socketLock);
  ShutdownOnly(m_socket);
}

void CTCPSocket::JoinRetired() {
  std::vector<std::thread> retired;
  {
    std::lock_guard<std::mutex> guard(m_clientLock);
    for (auto it = m_retired.begin(); it != m_retired.end();) {
      // A thread cannot join itself, so its own handle stays in the list for a later call.
      if (it->get_id() == std::this_thread::get_id()) {
        ++it;
        continue;
      }
      retired.push_back(std::move(*it));
      it = m_retired.erase(it);
    }
  }
  // Joined after the lock is released, because a retired thread may still need m_clientLock to
  // finish its callback.
  for (std::thread& thread : retired) thread.join();
}

int CTCPSocket::Disconnect() {
  if (m_type.load() == 1) {
    // The callbacks are cleared along with the flag, so the receive thread starts no further ones
    // once it sees them null; a callback already running completes before the join returns.
    m_running.store(0);
    m_clientStatus.store(nullptr);
    m_clientData.store(nullptr);
    {
      std::lock_guard<std::mutex> guard(m_clientLock);
      if (m_clientThread.joinable() && m_clientThread.get_id() != std::this_thread::get_id()) m_clientThread.join();
    }
    JoinRetired();
    CloseClientSocket();
  } else {
    StopServer();
    CloseClientSocket();  // a listening socket that never served
  }
  m_connected.store(0);
  return 1;
}
