#include "dataengine/remote/tcp_data_sender.h"

#include <algorithm>
#include <vector>

#include "common/db/common_db_access.h"
#include "common/log/debug_log.h"
#include "common/tools/text_functions.h"
#include "dataengine/remote/dtu_package.h"
#include "dataengine/remote/dtu_server_frames.h"
#include "platform/console/console.h"
#include "platform/time/clock.h"

namespace {

constexpr int64_t kDayMs = 24LL * 3600 * 1000;
// Debug-log types and level of the transport's lines.
constexpr int kWriteLogType = 10;
constexpr int kReceiveLogType = 12;
constexpr int kLogLevel = 4;

int64_t NowMs() { return platform::time::ToEpochMs(platform::time::LocalNow()); }

}  // namespace

CTCPDataSender::CTCPDataSender() : m_lastSendMs(NowMs() - kDayMs) {}

CTCPDataSender::~CTCPDataSender() {
  m_stop.store(true);
  m_reconnectThread.RequestStop();
  m_reconnectThread.Join();
  Disconnect();
}

void CTCPDataSender::SetReceiveCallback(ReceiveCallback callback, void* user) {
  Project::Tools::ScopedLock guard(m_receiveLock);
  m_callback = callback;
  m_user = user;
}

bool CTCPDataSender::Init(const std::string& host, uint16_t port, const std::string& secondAddress,
                          int reconnectSeconds, int number) {
  Project::Tools::ScopedLock guard(m_connectionLock);
  m_host = host;
  m_port = port;
  m_secondAddress = secondAddress;
  m_reconnectSeconds = reconnectSeconds > 0 ? reconnectSeconds : 1;
  m_failures.store(0);
  if (m_linkUp.load()) {
    m_linkUp.store(false);
    Disconnect();
  }
  m_number = number;
  if (Connect(m_host, m_port)) {
    m_linkUp.store(true);
    return true;
  }
  platform::console::Write(L"ERROR: TCPDataSender connecting failed!\r\n");
  CDebugLog::GetInstance()->SetErrCode(kErrConnectFailed, true);
  return false;
}

bool CTCPDataSender::StartReconnectThread() {
  m_stop.store(false);
  return m_reconnectThread.Start([this] { ReconnectThread(); });
}

void CTCPDataSender::ReconnectThread() {
  while (!m_stop.load() && !m_reconnectThread.StopRequested()) {
    if (!m_linkUp.load() || !IsConnected() || m_failures.load() >= kMaxFailedSends) {
      Project::Tools::ScopedLock connection(m_connectionLock);
      // Writes wait meanwhile, so a frame goes either to the old connection or to the new one.
      Project::Tools::ScopedLock send(m_sendLock);
      if (m_linkUp.load()) {
        m_linkUp.store(false);
        m_failures.store(0);
        Disconnect();
      }
      if (Connect(m_host, m_port)) {
        m_linkUp.store(true);
        m_failures.store(0);
        CDebugLog::GetInstance()->WriteDebugFile(L"TCPDataSender reconnecting success!\r\n");
      } else if (!m_stop.load()) {
        platform::console::Write(L"ERROR: TCPDataSender reconnecting failed!\r\n");
        CDebugLog::GetInstance()->SetErrCode(kErrReconnectFailed, true);
      }
    }
    if (!m_reconnectThread.SleepSeconds(m_reconnectSeconds)) break;
  }
}

bool CTCPDataSender::Send(std::string_view frame) {
  Project::Tools::ScopedLock guard(m_sendLock);
  if (!m_linkUp.load()) return false;
  const std::size_t n = std::min(frame.size(), dtu::kTcpTextLimit + 2);
  CDebugLog::GetInstance()->DebugLog(kWriteLogType, L"Run WriteToPort(Size:" + std::to_wstring(n) + L").\n", kLogLevel);
  // A frame counts as sent only when all of it went out: a part would put the centre's stream out of step.
  const bool sent = CTcpClient::SendWhole(reinterpret_cast<const unsigned char*>(frame.data()), static_cast<int>(n));
  m_lastSendMs.store(NowMs());
  SaveSendTime();
  if (sent) {
    Project::Tools::ScopedLock last(m_lastSentLock);
    const std::string_view kept = frame.substr(0, n);
    m_lastSent.assign(kept.substr(0, kept.find('\0')));
    m_failures.store(0);
  } else {
    ++m_failures;
  }
  CDebugLog::GetInstance()->DebugLog(kWriteLogType, L"Exit WriteToPort.\n", kLogLevel);
  return sent;
}

bool CTCPDataSender::WriteToPort(std::string_view text) {
  bool cut = false;
  return Send(dtu::WrapFrame(text, dtu::kTcpTextLimit, cut));
}

bool CTCPDataSender::WriteRawToPort(std::string_view bytes) { return Send(bytes); }

bool CTCPDataSender::OnCommunication(const unsigned char* data, unsigned long count) {
  Project::Tools::ScopedLock guard(m_receiveLock);
  HandleRecData(data, count);
  return true;
}

bool CTCPDataSender::HandleRecData(const unsigned char* data, unsigned long count) {
  if (data == nullptr) return false;
  Project::Tools::ScopedLock guard(m_receiveLock);
  CDebugLog::GetInstance()->DebugLog(kReceiveLogType, L"DEBUG:Run HandleRecData.\n", kLogLevel);
  const std::string_view block(reinterpret_cast<const char*>(data), count);
  if (m_assembly.size() + block.size() > dtu::kAssemblyBytes) m_assembly.clear();
  m_assembly.append(block.substr(0, std::min(block.size(), dtu::kAssemblyBytes)));
  const bool complete = !m_assembly.empty() && m_assembly.back() == '\n';
  std::vector<std::string> records = dtu::SplitFrames(m_assembly);
  std::string kept;
  if (!complete && !records.empty()) {
    kept = std::move(records.back());
    records.pop_back();
  }
  m_assembly = std::move(kept);
  for (const std::string& record : records) {
    if (!record.empty() && m_callback != nullptr) {
      m_callback(reinterpret_cast<const unsigned char*>(record.data()), static_cast<int32_t>(record.size()), m_user);
    }
  }
  CDebugLog::GetInstance()->DebugLog(kReceiveLogType, L"DEBUG:Exit HandleRecData.\n", kLogLevel);
  return true;
}

bool CTCPDataSender::IsSendIdle(int seconds) const {
  const int64_t elapsedMs = NowMs() - m_lastSendMs.load();
  const int64_t elapsed = (elapsedMs + (elapsedMs >= 0 ? 500 : -500)) / 1000;
  return elapsed >= seconds;
}

std::string CTCPDataSender::GetLastSent() const {
  Project::Tools::ScopedLock guard(m_lastSentLock);
  return m_lastSent;
}

bool CTCPDataSender::SaveSendTime() {
  if (m_access != nullptr) {
    m_access->WriteUnit01(L"dtusendtime", SystemTimeToWideText(platform::time::FromEpochMs(m_lastSendMs.load())));
  }
  return true;
}

bool CTCPDataSender::Exit() {
  m_stop.store(true);
  m_linkUp.store(false);
  m_reconnectThread.RequestStop();
  Disconnect();
  m_reconnectThread.Join();
  return true;
}
