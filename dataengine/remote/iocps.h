#pragma once
// A TCP engine for the upper-machine link: client contexts for its connections, a pool of
// 8192-byte buffers, logical worker threads with a job list, and length-prefixed packages and whole
// files sent and received over each connection.
//
// Linux form: every connection has a reader thread that cuts the stream into packages and hands
// each to OnPackageReceived, in order; after a file header has been accepted, the announced number
// of bytes that follow are the file's content. Sends are synchronous under the context's lock with
// a 2 s time-out; a failed send is logged and disconnects. Files are sent with sendfile.
//
// Nothing runs until Start: a constructed engine holds no socket and no thread. Shutdown (from the
// destructor of the most derived class, so its overrides are still there) stops every thread.
// Log lines go through WriteLog, which drops them here. Every operation is thread-safe.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dataengine/remote/iocp_buffer.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"

// One connection.
struct ClientContext {
  int socket = -1;  // -1 once disconnected
  Project::Tools::Mutex lock;
  int pendingCount = 0;  // the reader holds one; guarded by the engine lock
  std::string name;      // "socket>address_port" for log lines
  std::string lastText;  // the last text or file path received
  int receivedCount = 0;

  // The file being sent.
  int sendFile = -1;
  uint64_t sendFileSize = 0;
  uint64_t sendFileDone = 0;
  bool sendingFile = false;

  // The file being received: written to a temporary file beside the target, renamed over it when
  // complete.
  int receiveFile = -1;
  std::string receivePath;
  std::string receiveTempPath;
  uint64_t receiveFileSize = 0;
  uint64_t receiveFileDone = 0;
  bool receivingFile = false;

  uint32_t sendSequence = 0;
  uint32_t receiveSequence = 0;
  int clientField1 = 0;
  int clientField2 = 0;

  std::thread reader;               // reads the connection; closes the socket when it ends
  platform::sync::Event started;    // set once the connection has been announced
};

// A job for the logical workers.
struct JobItem {
  ClientContext* context = nullptr;
  std::string data;
};

class IOCPS {
 public:
  static constexpr int kMaxConnections = 1201;
  static constexpr std::size_t kMaxFreeContexts = 2;
  static constexpr std::size_t kMaxFreeBuffers = 32;
  static constexpr int kListenerSetting = 999;
  static constexpr uint32_t kSequenceModulo = 5001;
  static constexpr int kSendTimeoutMs = 2000;
  static constexpr int kConnectTimeoutMs = 10000;
  static constexpr int kMaxConnectionErrorLines = 10;
  static constexpr const char* kBanner = "IOCP Server/Client system.  \r\n";

  // Package types.
  enum PackageType : uint8_t {
    kText = 0,
    kFileHeader = 1,
    kReadyToReceive = 2,
    kRefused = 3,
    kTransferDone = 4,
    kStatement = 7,
    kEndOfTransfer = 10,
    kShowPopup = 13,
    kStatementFileSent = 15,
  };

  IOCPS();
  virtual ~IOCPS();
  IOCPS(const IOCPS&) = delete;
  IOCPS& operator=(const IOCPS&) = delete;

  // The job handler of the logical workers; does nothing here. The worker frees the job.
  virtual void ProcessJob(JobItem* job);
  // Called for every new context; stores it as the connection context.
  virtual void SetConnectionContext(ClientContext* context);
  virtual ClientContext* GetConnectionContext();
  virtual void SetTransferActive(bool active);
  virtual bool IsTransferActive();
  virtual void OnConnected(uint32_t connectionId);
  virtual void InitClientContext(ClientContext* context);
  virtual void OnDisconnected(uint32_t connectionId);
  // Sets the transfer-done event (TransferSucceeded tells how the transfer ended).
  virtual void SignalTransferDone();
  virtual void OnPackageReceived(CIOCPBuffer* buffer, ClientContext* context);
  // Hook: a context has been released.
  virtual void OnContextReleased(ClientContext* context);
  // Hook: a received file is complete at context->receivePath.
  virtual void OnFileReceived(ClientContext* context);
  virtual void WriteLog(const std::string& text);

  // Makes the engine run (connections may then be made). True also when it already runs.
  bool Start();
  bool IsRunning() const { return m_running.load(); }

  // Connects to a dotted IPv4 address, waiting at most 10 s; false when that fails (logged).
  bool Connect(const std::string& address, int port);
  // Takes a connected socket into a new context and starts its reader. False (socket closed) when
  // the engine does not run, is shutting down, is full or the context cannot be made.
  bool AssociateSocket(int socket);

  CIOCPBuffer* AllocateBuffer(CIOCPBuffer::Operation operation);
  bool ReleaseBuffer(CIOCPBuffer* buffer);

  // Opens the file and sends its header (type 1); the content follows on a type 2 from the peer.
  bool PrepareSendFile(ClientContext* context, const std::string& path);
  // Sends the prepared file whole.
  void StartSendFile(ClientContext* context);
  // Opens a temporary file beside path to receive size bytes; false when path names something
  // other than a file or the file cannot be made.
  bool PrepareReceiveFile(ClientContext* context, const std::string& path, uint64_t size);
  // Closes the file being sent on that socket and resets the transfer; false for an unknown socket.
  bool CancelFileTransfer(int socket);
  // Sends the buffer's package on the context and returns the buffer to the pool. False for a
  // closed context, one sending a file, or a failed send (which disconnects).
  bool ASend(ClientContext* context, CIOCPBuffer* buffer);

  void DisconnectClient(ClientContext* context);
  // Lowers the pending count; at 0 the context's files are closed and it goes back to the pool.
  void ReleaseClientContext(ClientContext* context);
  // Starts or stops logical workers until count run.
  void SetLogicalWorkers(int count);
  int GetLogicalWorkerCount();
  // Adds a job for the logical workers (the engine takes ownership).
  void AppendJob(JobItem* job);
  void Shutdown();

  // The Winsock name and a description for the common socket codes; the system's text otherwise.
  std::string ErrorText(int code);

  int GetConnectionCount();
  // The context's socket, read under its lock (-1 once disconnected).
  static int SocketOf(ClientContext* context);
  // The waiting side of the transfer-done event: true when it was set within timeoutMs.
  bool WaitForTransferDone(int timeoutMs) { return m_transferDone.Wait(timeoutMs); }
  // Clears the event before a new send transfer.
  void ResetTransferDone();
  // Whether the last finished send transfer was confirmed by the peer.
  bool TransferSucceeded() const { return m_transferOk.load(); }
  // Tests lower the connection cap.
  void SetMaxConnections(int count) { m_maxConnections = count; }
  void SetSequenceNumbering(bool on) { m_sequenceNumbering = on; }

 protected:
  // How a send transfer ended; wakes the waiting side.
  void FinishSendTransfer(bool ok);

 private:
  void ReaderLoop(ClientContext* context, int socket);
  // Writes received file bytes; completes the file when all have come.
  void WriteFileData(ClientContext* context, const uint8_t* data, std::size_t count);
  void CompleteReceiveFile(ClientContext* context);
  // Closes both files of the context; a partly received file is removed.
  static void CloseContextFiles(ClientContext* context);
  bool SendAll(ClientContext* context, const uint8_t* bytes, std::size_t count);
  bool SendFileHeader(ClientContext* context, uint32_t size, const std::string& name);
  ClientContext* TakeContext();
  void LogicalWorkerThread(std::shared_ptr<std::atomic<bool>> exit);

  std::atomic<bool> m_running{false};
  std::atomic<bool> m_acceptConnections{true};
  std::atomic<bool> m_shuttingDown{false};
  int m_maxConnections = kMaxConnections;
  bool m_sequenceNumbering = false;

  Project::Tools::Mutex m_engineLock;  // contexts, connection count, connection context
  std::map<int, ClientContext*> m_contexts;
  int m_connections = 0;
  ClientContext* m_connectionContext = nullptr;
  std::vector<std::unique_ptr<ClientContext>> m_allContexts;  // owned until shutdown
  std::vector<ClientContext*> m_freeContexts;

  std::mutex m_bufferLock;
  std::set<CIOCPBuffer*> m_buffersInUse;
  std::vector<CIOCPBuffer*> m_freeBuffers;

  std::mutex m_transferLock;
  bool m_transferActive = false;
  platform::sync::Event m_transferDone{platform::sync::Event::Mode::kAutoReset};
  std::atomic<bool> m_transferOk{false};
  std::atomic<bool> m_sendTransferPending{false};  // a file header went out; its outcome is awaited

  std::mutex m_jobLock;
  std::condition_variable m_jobChanged;
  std::deque<JobItem*> m_jobs;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> exit;
  };
  std::mutex m_workerLock;
  std::vector<Worker> m_workers;
};
