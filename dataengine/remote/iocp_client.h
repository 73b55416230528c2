#pragma once
// The IOCP client of the upper-machine link with its queue of SQL statements. A statement given to
// SendFile goes to the server as a type 7 text while the client is connected; while it is not, it
// is appended as a line to the queue file "<program folder><location>_UpdateSqlStatements.dat"
// (location from config/config.dat, section client). Once connected again, the next statement is
// appended to the queue and the whole file is sent, confirmed by the server (type 4), deleted and
// announced with a type 15 holding its path. A type 7 that cannot be sent (the connection went
// away) is queued instead. While disconnected the queue is dropped whole (and the drop logged)
// when it grows past 10,485,759 bytes; while connected (a server that never confirms the
// transfers) its oldest statements are dropped (and logged) once it would pass qorcore.ini
// [upperlink] maxqueuebytes (100 MiB by default), down to half of that. Connected follows the
// engine's notifications; busy is set while a file transfer runs. Log lines go to LogFile.dat
// beside the program.
#include <atomic>
#include <cstdint>
#include <string>

#include "common/tools/tools_function.h"
#include "dataengine/remote/my_client_iocp.h"
#include "platform/sync/mutex.h"

class CIocpClient {
 public:
  static constexpr uint64_t kMaxQueueBytes = 0x9FFFFF;  // 10,485,759
  static constexpr const char* kQueueFileSuffix = "_UpdateSqlStatements.dat";
  static constexpr int kTransferTimeoutMs = 60000;
  static constexpr int kPauseAfterTransferMs = 500;
  static constexpr int kPauseAfterRollOverMs = 200;
  static constexpr uint64_t kDefaultMaxConnectedQueueBytes = 100ull * 1024 * 1024;

  // Builds the engine (not started) and the queue file path; opens nothing.
  CIocpClient();
  virtual ~CIocpClient();
  CIocpClient(const CIocpClient&) = delete;
  CIocpClient& operator=(const CIocpClient&) = delete;

  // Sends or queues one statement (see above). False for an empty statement, while a transfer is
  // busy, when the queue transfer fails (the queue file is then kept) and when its announcement
  // cannot be sent.
  // Blocks during a queue transfer for at most the transfer time-out.
  bool SendFile(const std::string& statement);

  MyClientIOCP& GetEngine() { return m_engine; }
  bool IsConnected();
  bool IsBusy() const { return m_busy.load(); }
  // The queue file (UTF-8 path).
  const std::string& GetQueueFilePath() const { return m_queueFile; }

  // Tests shorten the waits.
  void SetTransferTimeoutMs(int ms) { m_transferTimeoutMs = ms; }
  void SetMaxConnectedQueueBytes(uint64_t bytes) { m_maxConnectedQueueBytes = bytes; }
  uint64_t GetMaxConnectedQueueBytes() const { return m_maxConnectedQueueBytes; }
  void SetPausesMs(int afterTransferMs, int afterRollOverMs) {
    m_pauseAfterTransferMs = afterTransferMs;
    m_pauseAfterRollOverMs = afterRollOverMs;
  }

 private:
  void OnNotification(uint32_t message, uint32_t connectionId);
  bool SendQueueFile(const std::string& statement);
  void QueueStatement(const std::string& statement);
  // Drops the oldest whole lines of the queue file so that room bytes more stay under the
  // connected cap; logs what went.
  void TrimQueue(uint64_t room);

  MyClientIOCP m_engine;
  CToolsFunction m_tools;  // statement lines to the queue file, log lines to LogFile.dat
  std::string m_queueFile;
  std::string m_queueFileCopy;  // the second path the system keeps; the same file
  bool m_connected = false;
  std::atomic<bool> m_busy{false};
  Project::Tools::Mutex m_lock;  // guards connected
  int m_transferTimeoutMs = kTransferTimeoutMs;
  int m_pauseAfterTransferMs = kPauseAfterTransferMs;
  int m_pauseAfterRollOverMs = kPauseAfterRollOverMs;
  uint64_t m_maxConnectedQueueBytes = kDefaultMaxConnectedQueueBytes;
};
