#include "dataengine/remote/iocps.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/text/text.h"

namespace {

using Project::Tools::ScopedLock;
using platform::text::Format;

// Connection errors are logged this often in the life of the process.
std::atomic<int> g_connectionErrorLines{0};

// Mode of a received file once it is complete.
constexpr mode_t kReceivedFileMode = 0644;

void SetLingerOff(int socket) {
  linger off{1, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

std::string PeerName(int socket) {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  char dotted[INET_ADDRSTRLEN] = "?";
  int port = 0;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size) == 0) {
    ::inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
    port = ntohs(peer.sin_port);
  }
  return Format("%d>%s_%d", socket, dotted, port);
}

std::string BaseName(const std::string& path) {
  const std::size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string FolderOf(const std::string& path) {
  const std::size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

// Back to the state of a new connection; the lock and the reader thread stay.
void ResetContext(ClientContext* context) {
  context->socket = -1;
  context->pendingCount = 0;
  context->name.clear();
  context->lastText.clear();
  context->receivedCount = 0;
  context->sendFile = -1;
  context->sendFileSize = context->sendFileDone = 0;
  context->sendingFile = false;
  context->receiveFile = -1;
  context->receivePath.clear();
  context->receiveTempPath.clear();
  context->receiveFileSize = context->receiveFileDone = 0;
  context->receivingFile = false;
  context->sendSequence = context->receiveSequence = 0;
  context->clientField1 = context->clientField2 = 0;
  context->started.Reset();
}

}  // namespace

IOCPS::IOCPS() = default;

IOCPS::~IOCPS() {
  Shutdown();
  std::lock_guard<std::mutex> guard(m_bufferLock);
  for (CIOCPBuffer* buffer : m_freeBuffers) delete buffer;
  for (CIOCPBuffer* buffer : m_buffersInUse) delete buffer;
  m_freeBuffers.clear();
  m_buffersInUse.clear();
}

void IOCPS::ProcessJob(JobItem*) {}

void IOCPS::SetConnectionContext(ClientContext* context) {
  ScopedLock lock(m_engineLock);
  m_connectionContext = context;
}

ClientContext* IOCPS::GetConnectionContext() {
  ScopedLock lock(m_engineLock);
  return m_connectionContext;
}

void IOCPS::SetTransferActive(bool active) {
  std::lock_guard<std::mutex> guard(m_transferLock);
  m_transferActive = active;
}

bool IOCPS::IsTransferActive() {
  std::lock_guard<std::mutex> guard(m_transferLock);
  return m_transferActive;
}

void IOCPS::OnConnected(uint32_t) {}
void IOCPS::InitClientContext(ClientContext*) {}
void IOCPS::OnDisconnected(uint32_t) {}
void IOCPS::SignalTransferDone() { m_transferDone.Set(); }
void IOCPS::OnPackageReceived(CIOCPBuffer*, ClientContext*) {}
void IOCPS::OnContextReleased(ClientContext*) {}
void IOCPS::OnFileReceived(ClientContext*) {}
void IOCPS::WriteLog(const std::string&) {}

void IOCPS::FinishSendTransfer(bool ok) {
  if (!m_sendTransferPending.exchange(false)) return;
  m_transferOk.store(ok);
  SignalTransferDone();
}

void IOCPS::ResetTransferDone() {
  m_transferDone.Reset();
  m_transferOk.store(false);
  m_sendTransferPending.store(false);
}

bool IOCPS::Start() {
  if (m_running.load()) return true;
  m_shuttingDown.store(false);
  m_acceptConnections.store(true);
  m_running.store(true);
  WriteLog(kBanner);
  return true;
}

bool IOCPS::Connect(const std::string& address, int port) {
  if (m_shuttingDown.load() || !m_acceptConnections.load()) return false;
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    WriteLog(Format("Connect()->socket() Could not create  socket: %d.  \r\n", errno));
    return false;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  int error = 0;
  if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &server.sin_addr) != 1) {
    error = EINVAL;
  } else {
    const int flags = ::fcntl(socket, F_GETFL);
    ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        pollfd entry{socket, POLLOUT, 0};
        int ready;
        do {
          ready = ::poll(&entry, 1, kConnectTimeoutMs);
        } while (ready < 0 && errno == EINTR);
        socklen_t size = sizeof error;
        if (ready == 0) {
          error = ETIMEDOUT;
        } else if (ready < 0 || ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
          error = errno;
        }
      }
    }
    ::fcntl(socket, F_SETFL, flags);
  }
  if (error != 0) {
    if (g_connectionErrorLines.fetch_add(1) < kMaxConnectionErrorLines) {
      WriteLog(Format("Connection Error: %d.  \r\n", error));
    }
    ::close(socket);
    return false;
  }
  return AssociateSocket(socket);
}

ClientContext* IOCPS::TakeContext() {
  ClientContext* context = nullptr;
  if (!m_freeContexts.empty()) {
    context = m_freeContexts.back();
    m_freeContexts.pop_back();
  } else {
    m_allContexts.push_back(std::make_unique<ClientContext>());
    context = m_allContexts.back().get();
  }
  // The context's previous reader has released it and is ending.
  if (context->reader.joinable()) {
    if (context->reader.get_id() == std::this_thread::get_id()) {
      context->reader.detach();
    } else {
      context->reader.join();
    }
  }
  ResetContext(context);
  return context;
}

bool IOCPS::AssociateSocket(int socket) {
  if (!m_running.load() || m_shuttingDown.load() || !m_acceptConnections.load()) {
    if (!m_running.load()) WriteLog(Format("AssociateSocketWithCompletionPort Failed: %s.  \r\n", "engine not started"));
    ::close(socket);
    return false;
  }
  ClientContext* context = nullptr;
  {
    ScopedLock lock(m_engineLock);
    // Checked again under the lock that Shutdown takes to stop accepting, so a socket is either
    // refused or in the map that Shutdown disconnects.
    if (!m_acceptConnections.load()) {
      ::close(socket);
      return false;
    }
    if (m_connections >= m_maxConnections) {
      SetLingerOff(socket);
      ::close(socket);
      WriteLog("Maximum number of Connection is reached.  \r\n");
      return false;
    }
    context = TakeContext();
    context->socket = socket;
    context->name = PeerName(socket);
    InitClientContext(context);

    const int on = 1;
    if (::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
      WriteLog(Format("setsockopt() error: %s.  \r\n", ErrorText(errno).c_str()));
      context->socket = -1;
      m_freeContexts.push_back(context);
      ::close(socket);
      return false;
    }
    timeval timeout{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    if (m_contexts.count(socket) != 0) {
      WriteLog("Dublicate Key! Disconnecting incoming client.  \r\n");
      context->socket = -1;
      m_freeContexts.push_back(context);
      ::close(socket);
      return false;
    }
    m_contexts[socket] = context;
    ++m_connections;
    SetConnectionContext(context);

    context->pendingCount = 1;
    try {
      context->reader = std::thread(&IOCPS::ReaderLoop, this, context, socket);
    } catch (const std::exception& error) {
      WriteLog(Format("ERROR Could not allocate memory for buffer in Acceptincoming: %s.  \r\n", error.what()));
      m_contexts.erase(socket);
      --m_connections;
      if (m_connectionContext == context) m_connectionContext = nullptr;
      context->socket = -1;
      m_freeContexts.push_back(context);
      ::close(socket);
      return false;
    }
  }
  // The reader waits for this, so the connection is announced before anything it receives.
  OnConnected(static_cast<uint32_t>(socket));
  context->started.Set();
  return true;
}

CIOCPBuffer* IOCPS::AllocateBuffer(CIOCPBuffer::Operation operation) {
  std::lock_guard<std::mutex> guard(m_bufferLock);
  CIOCPBuffer* buffer = nullptr;
  if (!m_freeBuffers.empty()) {
    buffer = m_freeBuffers.back();
    m_freeBuffers.pop_back();
  } else {
    buffer = new CIOCPBuffer();
  }
  buffer->SetOperation(operation);
  buffer->SetSequenceNumber(0);
  buffer->Reset();
  m_buffersInUse.insert(buffer);
  return buffer;
}

bool IOCPS::ReleaseBuffer(CIOCPBuffer* buffer) {
  if (!buffer) return false;
  std::unique_lock<std::mutex> guard(m_bufferLock);
  if (m_buffersInUse.erase(buffer) == 0) {
    guard.unlock();
    WriteLog(Format("FATAL ERROR pBuff->GetPosition(); returned NULL in ReleaseBuffer: %s.  \r\n", "not in use"));
    return false;
  }
  if (m_freeBuffers.size() < kMaxFreeBuffers) {
    m_freeBuffers.push_back(buffer);
  } else {
    delete buffer;
  }
  return true;
}

bool IOCPS::SendAll(ClientContext* context, const uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t sent = ::send(context->socket, bytes, count, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += sent;
    count -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool IOCPS::ASend(ClientContext* context, CIOCPBuffer* buffer) {
  if (!context || !buffer) return false;
  bool sent = false;
  bool failed = false;
  int error = 0;
  {
    ScopedLock lock(context->lock);
    if (context->socket != -1 && !context->sendingFile) {
      if (m_sequenceNumbering) {
        buffer->SetSequenceNumber(context->sendSequence);
        context->sendSequence = (context->sendSequence + 1) % kSequenceModulo;
      }
      sent = SendAll(context, buffer->GetBuffer(), buffer->GetUsed());
      failed = !sent;
      error = errno;
    }
  }
  const std::string name = context->name;
  ReleaseBuffer(buffer);
  if (failed) {
    WriteLog(Format("Send failed on %s: %s.  \r\n", name.c_str(), ErrorText(error).c_str()));
    DisconnectClient(context);
  }
  return sent;
}

bool IOCPS::SendFileHeader(ClientContext* context, uint32_t size, const std::string& name) {
  CIOCPBuffer* header = AllocateBuffer(CIOCPBuffer::Operation::kWrite);
  bool ok = header->CreatePackage(size, name);
  if (!ok) {
    WriteLog("Error CreatePackage(1,iFileSize,sFileName) FAILED..  \r\n");
  } else {
    ok = SendAll(context, header->GetBuffer(), header->GetUsed());
  }
  ReleaseBuffer(header);
  return ok;
}

bool IOCPS::PrepareSendFile(ClientContext* context, const std::string& path) {
  if (!context) return false;
  bool sendFailed = false;
  {
    ScopedLock lock(context->lock);
    if (context->socket == -1) return false;
    context->sendingFile = true;
    if (context->sendFile >= 0) ::close(context->sendFile);
    context->sendFile = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (context->sendFile < 0 || ::fstat(context->sendFile, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) > UINT32_MAX) {
      WriteLog(Format("File %s cannot be sent.  \r\n", path.c_str()));
      if (context->sendFile >= 0) ::close(context->sendFile);
      context->sendFile = -1;
      context->sendingFile = false;
      return false;
    }
    context->sendFileSize = static_cast<uint64_t>(info.st_size);
    context->sendFileDone = 0;
    // The peer takes names in the system code page.
    const std::string name = platform::text::WideToCp936(platform::text::Utf8ToWide(BaseName(path)));
    m_sendTransferPending.store(true);
    if (!SendFileHeader(context, static_cast<uint32_t>(context->sendFileSize), name)) {
      ::close(context->sendFile);
      context->sendFile = -1;
      context->sendingFile = false;
      m_sendTransferPending.store(false);
      sendFailed = context->socket != -1;
      if (!sendFailed) return false;
    }
  }
  if (sendFailed) {
    WriteLog(Format("Could not send the file header on %s.  \r\n", context->name.c_str()));
    DisconnectClient(context);
    return false;
  }
  return true;
}

void IOCPS::StartSendFile(ClientContext* context) {
  bool failed = false;
  int error = 0;
  {
    ScopedLock lock(context->lock);
    if (context->sendFile < 0 || context->socket == -1) {
      WriteLog("Ready to receive, but no file is prepared.  \r\n");
      return;
    }
    context->sendingFile = true;
    off_t offset = 0;
    while (static_cast<uint64_t>(offset) < context->sendFileSize) {
      const ssize_t sent = ::sendfile(context->socket, context->sendFile, &offset,
                                      static_cast<std::size_t>(context->sendFileSize - static_cast<uint64_t>(offset)));
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) {
        // 0: the file became shorter than announced; the peer would wait for the rest.
        error = sent == 0 ? EIO : errno;
        failed = true;
        break;
      }
    }
    context->sendFileDone = static_cast<uint64_t>(offset);
    ::close(context->sendFile);
    context->sendFile = -1;
    context->sendingFile = false;
  }
  if (failed) {
    if (error != ENOTSOCK) WriteLog(Format("Error in On TransmitFile..: %s.  \r\n", ErrorText(error).c_str()));
    DisconnectClient(context);
  }
}

bool IOCPS::CancelFileTransfer(int socket) {
  ScopedLock engineLock(m_engineLock);
  auto found = m_contexts.find(socket);
  if (found == m_contexts.end()) return false;
  ClientContext* context = found->second;
  ScopedLock lock(context->lock);
  if (context->sendFile >= 0) ::close(context->sendFile);
  context->sendFile = -1;
  context->sendFileSize = context->sendFileDone = 0;
  context->sendingFile = false;
  return true;
}

bool IOCPS::PrepareReceiveFile(ClientContext* context, const std::string& path, uint64_t size) {
  if (!context) return false;
  bool completeNow = false;
  {
    ScopedLock lock(context->lock);
    CloseContextFiles(context);
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return false;
    std::string temp = FolderOf(path) + "/." + BaseName(path) + ".XXXXXX";
    const int file = ::mkostemp(temp.data(), O_CLOEXEC);
    if (file < 0) return false;
    ::fchmod(file, kReceivedFileMode);
    context->receiveFile = file;
    context->receivePath = path;
    context->receiveTempPath = temp;
    context->receiveFileSize = size;
    context->receiveFileDone = 0;
    context->receivingFile = true;
    if (size == 0) {
      CompleteReceiveFile(context);
      completeNow = true;
    }
  }
  if (completeNow) OnFileReceived(context);
  return true;
}

void IOCPS::CompleteReceiveFile(ClientContext* context) {
  const bool written = context->receiveFile >= 0;
  if (written && ::close(context->receiveFile) == 0 &&
      ::rename(context->receiveTempPath.c_str(), context->receivePath.c_str()) == 0) {
    WriteLog(Format("File %s received (%llu bytes).  \r\n", context->receivePath.c_str(),
                    static_cast<unsigned long long>(context->receiveFileSize)));
  } else {
    WriteLog(Format("File %s could not be stored.  \r\n", context->receivePath.c_str()));
    if (!context->receiveTempPath.empty()) ::unlink(context->receiveTempPath.c_str());
  }
  context->receiveFile = -1;
  context->receiveTempPath.clear();
  context->receivingFile = false;
}

void IOCPS::WriteFileData(ClientContext* context, const uint8_t* data, std::size_t count) {
  bool complete = false;
  {
    ScopedLock lock(context->lock);
    if (!context->receivingFile) return;
    while (context->receiveFile >= 0 && count > 0) {
      const ssize_t written = ::write(context->receiveFile, data, count);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        WriteLog(Format("Writing %s failed: %s.  \r\n", context->receivePath.c_str(), ErrorText(errno).c_str()));
        ::close(context->receiveFile);
        ::unlink(context->receiveTempPath.c_str());
        context->receiveFile = -1;
        context->receiveTempPath.clear();
        break;
      }
      data += written;
      count -= static_cast<std::size_t>(written);
      context->receiveFileDone += static_cast<uint64_t>(written);
    }
    context->receiveFileDone += count;  // bytes dropped after a failed write still belong to the file
    if (context->receiveFileDone >= context->receiveFileSize) {
      complete = context->receiveFile >= 0;
      CompleteReceiveFile(context);
    }
  }
  if (complete) OnFileReceived(context);
}

void IOCPS::CloseContextFiles(ClientContext* context) {
  if (context->sendFile >= 0) ::close(context->sendFile);
  context->sendFile = -1;
  context->sendingFile = false;
  if (context->receiveFile >= 0) ::close(context->receiveFile);
  if (!context->receiveTempPath.empty()) ::unlink(context->receiveTempPath.c_str());
  context->receiveFile = -1;
  context->receiveTempPath.clear();
  context->receivingFile = false;
}

void IOCPS::ReaderLoop(ClientContext* context, int socket) {
  try {
    context->started.Wait();
    auto assembler = std::make_unique<CPackageAssembler>();
    std::vector<uint8_t> chunk(CIOCPBuffer::kBufferBytes);
    CIOCPBuffer* package = AllocateBuffer(CIOCPBuffer::Operation::kRead);
    while (!m_shuttingDown.load()) {
      const ssize_t received = ::recv(socket, chunk.data(), chunk.size(), 0);
      if (received < 0 && errno == EINTR) continue;
      if (received <= 0) break;
      std::size_t offset = 0;
      while (offset < static_cast<std::size_t>(received)) {
        std::size_t consumed = 0;
        const uint8_t* fileData = nullptr;
        std::size_t fileCount = 0;
        const CPackageAssembler::Result result = assembler->Feed(
            chunk.data() + offset, static_cast<std::size_t>(received) - offset, consumed, *package, fileData, fileCount);
        offset += consumed;
        if (result == CPackageAssembler::Result::kPackage) {
          OnPackageReceived(package, context);
          ScopedLock lock(context->lock);
          // A file header was just accepted: its content follows.
          if (context->receivingFile && assembler->FileBytesLeft() == 0) {
            assembler->ExpectFileData(context->receiveFileSize - context->receiveFileDone);
          }
        } else if (result == CPackageAssembler::Result::kIgnored) {
          WriteLog(Format("Package of length %u ignored on %s.  \r\n", assembler->IgnoredLength(),
                          context->name.c_str()));
        } else if (result == CPackageAssembler::Result::kFileData) {
          WriteFileData(context, fileData, fileCount);
        }
      }
    }
    ReleaseBuffer(package);
  } catch (const std::exception& error) {
    WriteLog(Format("Reader of %s stopped: %s.  \r\n", context->name.c_str(), error.what()));
  }
  DisconnectClient(context);
  ::close(socket);
  ReleaseClientContext(context);
}

void IOCPS::DisconnectClient(ClientContext* context) {
  if (!context) return;
  int socket = -1;
  {
    ScopedLock engineLock(m_engineLock);
    ScopedLock lock(context->lock);
    if (context->socket == -1) return;
    socket = context->socket;
    m_contexts.erase(socket);
    --m_connections;
    if (m_connectionContext == context) m_connectionContext = nullptr;
    SetLingerOff(socket);
    // Wakes the reader, which closes the descriptor when it ends.
    ::shutdown(socket, SHUT_RDWR);
    context->socket = -1;
  }
  FinishSendTransfer(false);
  OnDisconnected(static_cast<uint32_t>(socket));
}

void IOCPS::ReleaseClientContext(ClientContext* context) {
  if (!context) return;
  {
    ScopedLock engineLock(m_engineLock);
    if (--context->pendingCount > 0) return;
  }
  OnContextReleased(context);
  {
    ScopedLock lock(context->lock);
    CloseContextFiles(context);
    context->lastText.clear();
  }
  ScopedLock engineLock(m_engineLock);
  // Contexts beyond the pool stay owned by the engine until shutdown, so a pointer a caller still
  // holds never dangles.
  if (m_freeContexts.size() < kMaxFreeContexts) m_freeContexts.push_back(context);
}

void IOCPS::AppendJob(JobItem* job) {
  if (!job) return;
  {
    std::lock_guard<std::mutex> guard(m_jobLock);
    m_jobs.push_front(job);
  }
  m_jobChanged.notify_one();
}

void IOCPS::LogicalWorkerThread(std::shared_ptr<std::atomic<bool>> exit) {
  for (;;) {
    JobItem* job = nullptr;
    {
      std::unique_lock<std::mutex> guard(m_jobLock);
      m_jobChanged.wait(guard, [&] { return exit->load() || !m_jobs.empty(); });
      if (exit->load()) return;
      job = m_jobs.back();
      m_jobs.pop_back();
    }
    try {
      ProcessJob(job);
    } catch (const std::exception& error) {
      WriteLog(Format("Job failed: %s.  \r\n", error.what()));
    }
    delete job;
  }
}

void IOCPS::SetLogicalWorkers(int count) {
  std::lock_guard<std::mutex> guard(m_workerLock);
  count = std::max(count, 0);
  while (static_cast<int>(m_workers.size()) < count) {
    Worker worker;
    worker.exit = std::make_shared<std::atomic<bool>>(false);
    worker.thread = std::thread(&IOCPS::LogicalWorkerThread, this, worker.exit);
    m_workers.push_back(std::move(worker));
  }
  while (static_cast<int>(m_workers.size()) > count) {
    Worker& worker = m_workers.back();
    {
      std::lock_guard<std::mutex> jobGuard(m_jobLock);
      worker.exit->store(true);
    }
    m_jobChanged.notify_all();
    if (worker.thread.joinable()) worker.thread.join();
    m_workers.pop_back();
  }
}

int IOCPS::GetLogicalWorkerCount() {
  std::lock_guard<std::mutex> guard(m_workerLock);
  return static_cast<int>(m_workers.size());
}

int IOCPS::SocketOf(ClientContext* context) {
  if (!context) return -1;
  ScopedLock lock(context->lock);
  return context->socket;
}

int IOCPS::GetConnectionCount() {
  ScopedLock lock(m_engineLock);
  return m_connections;
}

void IOCPS::Shutdown() {
  if (!m_running.load()) return;
  WriteLog("Shutdown initialized.  \r\n");
  {
    ScopedLock lock(m_engineLock);
    m_acceptConnections.store(false);
  }

  WriteLog("Sending shutdown signal to logical worker threads.  \r\n");
  SetLogicalWorkers(0);
  {
    std::lock_guard<std::mutex> guard(m_jobLock);
    for (JobItem* job : m_jobs) delete job;
    m_jobs.clear();
  }

  WriteLog("Disconnecting all the Connections...  \r\n");
  std::vector<ClientContext*> connected;
  std::vector<std::string> names;
  {
    ScopedLock lock(m_engineLock);
    for (const auto& [socket, context] : m_contexts) {
      connected.push_back(context);
      names.push_back(context->name);
    }
  }
  for (ClientContext* context : connected) DisconnectClient(context);

  WriteLog("Sending shutdown signal to IO worker threads.  \r\n");
  m_shuttingDown.store(true);
  std::vector<ClientContext*> all;
  {
    ScopedLock lock(m_engineLock);
    for (const auto& context : m_allContexts) all.push_back(context.get());
  }
  for (ClientContext* context : all) {
    context->started.Set();
    if (context->reader.joinable() && context->reader.get_id() != std::this_thread::get_id()) context->reader.join();
  }

  WriteLog("Closing Completion port..  \r\n");
  if (kListenerSetting > 0) WriteLog("Closing listner thread.  \r\n");

  WriteLog("Deallocate memory used for Clients.  \r\n");
  for (const std::string& name : names) WriteLog(Format("Removed Client=%s.  \r\n", name.c_str()));
  {
    ScopedLock lock(m_engineLock);
    for (auto& context : m_allContexts) {
      if (context->reader.joinable()) context->reader.detach();
    }
    m_freeContexts.clear();
    m_allContexts.clear();
    m_contexts.clear();
    m_connections = 0;
    m_connectionContext = nullptr;
  }

  WriteLog("Deallocate memory used for Buffers.  \r\n");
  {
    std::lock_guard<std::mutex> guard(m_bufferLock);
    for (CIOCPBuffer* buffer : m_freeBuffers) delete buffer;
    m_freeBuffers.clear();
  }
  m_running.store(false);
}

std::string IOCPS::ErrorText(int code) {
  struct Entry {
    int code;
    const char* text;
  };
  static constexpr Entry kTexts[] = {
      {10004, "WSAEINTR\tInterrupted function call.."},
      {10014, "WSAEFAULT\tBad address.."},
      {10022, "WSAEINVAL\tInvalid argument.."},
      {10035, "WSAEWOULDBLOCK\tResource temporarily unavailable.."},
      {10036, "WSAEINPROGRESS\tOperation now in progress.."},
      {10038, "WSAENOTSOCK\tSocket operation on nonsocket.."},
      {10040, "WSAEMSGSIZE\tMessage too long.."},
      {10045, "WSAEOPNOTSUPP\tOperation not supported.."},
      {10050, "WSAENETDOWN\tNetwork is down.."},
      {10052, "WSAENETRESET\tNetwork dropped connection on reset.."},
      {10053, "WSAECONNABORTED\tSoftware caused connection abort.."},
      {10054, "WSAECONNRESET\tConnection dropped.."},
      {10057, "WSAENOTCONN\tSocket is not connected.."},
      {10058, "WSAESHUTDOWN\tCannot send after socket shutdown.."},
      {10060, "WSAETIMEDOUT\tConnection timed out.."},
      {10093, "WSANOTINITIALISED\tSuccessful WSAStartup not yet performed.."},
  };
  for (const Entry& entry : kTexts) {
    if (entry.code == code) return entry.text;
  }
  char text[256] = {};
  return std::string(::strerror_r(code, text, sizeof text));
}
