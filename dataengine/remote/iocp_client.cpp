#include "dataengine/remote/iocp_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/settings/install_settings.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"

namespace {

using Project::Tools::ScopedLock;
using platform::text::Format;

void Pause(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The file's size; -1 when it does not exist.
int64_t FileSize(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int64_t>(info.st_size);
}

}  // namespace

CIocpClient::CIocpClient() {
  const std::wstring path = CToolsFunction::GetProgramFolder() + m_tools.ReadConfigFile() +
                            platform::text::Utf8ToWide(kQueueFileSuffix);
  m_queueFile = platform::text::WideToUtf8(path);
  m_queueFileCopy = m_queueFile;
  m_tools.SetTextFilePath(path);
  m_tools.SetLogFilePath();
  const int64_t cap = platform::text::WideToInt64(
      platform::ini::GetPrivateProfileString(L"upperlink", L"maxqueuebytes", L"", settings::CoreIniPath()));
  if (cap > 0) m_maxConnectedQueueBytes = static_cast<uint64_t>(cap);
  m_engine.SetNotification([this](uint32_t message, uint32_t id) { OnNotification(message, id); });
}

CIocpClient::~CIocpClient() {
  // The engine's notifications reach this object: stop them before it goes.
  m_engine.Shutdown();
  m_engine.SetNotification(nullptr);
}

void CIocpClient::OnNotification(uint32_t message, uint32_t) {
  ScopedLock lock(m_lock);
  if (message == MyClientIOCP::kConnectedMessage) m_connected = true;
  if (message == MyClientIOCP::kDisconnectedMessage) m_connected = m_engine.GetConnectionCount() > 0;
}

bool CIocpClient::IsConnected() {
  ScopedLock lock(m_lock);
  return m_connected;
}

bool CIocpClient::SendFile(const std::string& statement) {
  if (statement.empty()) return false;
  bool expected = false;
  if (!m_busy.compare_exchange_strong(expected, true)) return false;
  bool result = true;
  if (!IsConnected()) {
    QueueStatement(statement);
  } else if (FileSize(m_queueFile) >= 0) {
    result = SendQueueFile(statement);
  } else if (!m_engine.BuildPackageAndSend(m_engine.GetConnectionContext(), statement, IOCPS::kStatement)) {
    // The connection went away (a failed send disconnects): keep the statement for the next one.
    m_tools.WriteLogLine("Statement could not be sent to the upper machine; queued.  \r\n");
    QueueStatement(statement);
  }
  m_busy.store(false);
  return result;
}

void CIocpClient::QueueStatement(const std::string& statement) {
  const int64_t size = FileSize(m_queueFile);
  if (size > static_cast<int64_t>(kMaxQueueBytes)) {
    m_tools.WriteLogLine(Format("Statement queue %s dropped: %lld bytes of statements lost.  \r\n", m_queueFile.c_str(),
                                static_cast<long long>(size)));
    ::unlink(m_queueFile.c_str());
    Pause(m_pauseAfterRollOverMs);
  }
  m_tools.WriteLogText(statement);
}

void CIocpClient::TrimQueue(uint64_t room) {
  const int64_t size = FileSize(m_queueFile);
  if (size < 0 || static_cast<uint64_t>(size) + room <= m_maxConnectedQueueBytes) return;
  // Keep the newest half of the cap, from the first line that starts inside it.
  const uint64_t keep = m_maxConnectedQueueBytes / 2;
  std::ifstream in(m_queueFile, std::ios::binary);
  const uint64_t cut = static_cast<uint64_t>(size) > keep ? static_cast<uint64_t>(size) - keep : 0;
  in.seekg(static_cast<std::streamoff>(cut));
  if (cut > 0) {
    std::string partial;
    std::getline(in, partial);  // the rest of a line cut in two goes with the dropped ones
  }
  const std::streamoff from = in ? static_cast<std::streamoff>(in.tellg()) : static_cast<std::streamoff>(size);
  uint64_t droppedLines = 0;
  {
    std::ifstream count(m_queueFile, std::ios::binary);
    std::string line;
    while (count.tellg() < from && std::getline(count, line)) ++droppedLines;
  }
  const std::string temporary = m_queueFile + ".trim";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    in.clear();
    in.seekg(from);
    out << in.rdbuf();
  }
  if (::rename(temporary.c_str(), m_queueFile.c_str()) != 0) {
    ::unlink(temporary.c_str());
    ::unlink(m_queueFile.c_str());
  }
  m_tools.WriteLogLine(Format("Statement queue %s over %llu bytes while connected: %llu oldest statements (%lld bytes) "
                              "dropped.  \r\n",
                              m_queueFile.c_str(), static_cast<unsigned long long>(m_maxConnectedQueueBytes),
                              static_cast<unsigned long long>(droppedLines), static_cast<long long>(from)));
}

bool CIocpClient::SendQueueFile(const std::string& statement) {
  TrimQueue(statement.size() + 2);
  m_tools.WriteLogText(statement);
  ClientContext* context = m_engine.GetConnectionContext();
  m_engine.ResetTransferDone();
  if (!context || !m_engine.PrepareSendFile(context, m_queueFile)) {
    m_tools.WriteLogLine("Statement queue could not be sent; kept for later.  \r\n");
    return false;
  }
  const bool done = m_engine.WaitForTransferDone(m_transferTimeoutMs) && m_engine.TransferSucceeded();
  if (!done) {
    m_engine.CancelFileTransfer(IOCPS::SocketOf(context));
    m_engine.ResetTransferDone();
    m_engine.SetTransferActive(false);
    m_tools.WriteLogLine("Statement queue transfer not confirmed; kept for later.  \r\n");
    return false;
  }
  m_engine.SetTransferActive(false);
  Pause(m_pauseAfterTransferMs);
  ::unlink(m_queueFile.c_str());
  const std::string pathText = platform::text::WideToCp936(platform::text::Utf8ToWide(m_queueFile));
  return m_engine.BuildPackageAndSend(m_engine.GetConnectionContext(), pathText, IOCPS::kStatementFileSent);
}
