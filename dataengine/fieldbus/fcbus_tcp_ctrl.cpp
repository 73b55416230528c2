#include "dataengine/fieldbus/fcbus_tcp_ctrl.h"

#include <algorithm>
#include <cmath>

#include "common/point/value_text.h"
#include "common/tools/text_functions.h"
#include "dataengine/transport/active_node.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

constexpr int kCountCap = 10000;
constexpr int64_t kIdleCycleMs = 100;

int DriveAddress(const DataPointEntry& point) { return platform::text::WideToInt(point.param3); }

// The low 32 bits of the value truncated toward zero; values beyond the 64-bit range saturate.
uint32_t ProcessData(double value) {
  if (std::isnan(value)) return 0;
  const double truncated = std::trunc(value);
  constexpr double kLimit = 9.2e18;
  const int64_t whole = static_cast<int64_t>(std::clamp(truncated, -kLimit, kLimit));
  return static_cast<uint32_t>(static_cast<uint64_t>(whole) & 0xFFFFFFFFu);
}

}  // namespace

CFCBusTcpCtrl::CFCBusTcpCtrl()
    : CTcpIpComm(ReceiveMode::kOwnerReads), m_lastReplyTime(platform::time::LocalNow()) {}

CFCBusTcpCtrl::~CFCBusTcpCtrl() { Exit(); }

void CFCBusTcpCtrl::SetAddress(const std::string& ipAddress, uint16_t port) {
  m_host = ipAddress;
  m_hostPort = port;
}

void CFCBusTcpCtrl::SetPeriodsForTesting(int cyclePauseMs, int reconnectCheckMs) {
  m_cyclePauseMs = cyclePauseMs > 0 ? cyclePauseMs : 2000;
  m_reconnectCheckMs = reconnectCheckMs > 0 ? reconnectCheckMs : 5000;
}

void CFCBusTcpCtrl::SetPointList(const std::vector<DataPointEntry>& points) {
  Project::Tools::ScopedLock guard(m_telegramLock);
  m_points = points;
}

std::vector<DataPointEntry> CFCBusTcpCtrl::GetPoints() {
  Project::Tools::ScopedLock guard(m_telegramLock);
  return m_points;
}

bool CFCBusTcpCtrl::Init() {
  {
    Project::Tools::ScopedLock guard(m_telegramLock);
    if (m_points.empty()) return false;
  }
  m_stop.store(false);
  m_stopEvent.Reset();
  const bool connected = Connect(m_host, m_hostPort);
  // Both threads run also after a failed first connect, so a drive that comes up later is read.
  m_pollThread = std::thread([this] { PollThread(); });
  m_reconnectThread = std::thread([this] { ReconnectThread(); });
  return connected;
}

bool CFCBusTcpCtrl::Exit() {
  m_stop.store(true);
  m_stopEvent.Set();
  Disconnect();
  JoinThreads();
  Disconnect();
  return true;
}

void CFCBusTcpCtrl::JoinThreads() {
  if (m_pollThread.joinable()) m_pollThread.join();
  if (m_reconnectThread.joinable()) m_reconnectThread.join();
}

bool CFCBusTcpCtrl::Pause(int64_t ms) {
  if (ms <= 0) return !m_stop.load();
  return !m_stopEvent.Wait(ms) && !m_stop.load();
}

bool CFCBusTcpCtrl::PauseReading(int64_t ms) {
  // Without a link to read (lost, or being rebuilt) the rest is a plain wait.
  return Pause(ReceiveFor(ms));
}

void CFCBusTcpCtrl::AddErrors(int count) {
  int current = m_errorCount.load();
  while (current < kCountCap && !m_errorCount.compare_exchange_weak(current, std::min(kCountCap, current + count))) {
  }
}

// ---- telegrams

bool CFCBusTcpCtrl::SendReadCmd(int address) {
  unsigned char telegram[kFCLongTelegramBytes];
  {
    Project::Tools::ScopedLock guard(m_telegramLock);
    BuildFCReadTelegram(static_cast<uint8_t>(address & 0xFF), telegram);
  }
  // Sent outside the telegram lock: a failed send pauses, and replies and the value set must not
  // wait for it.
  int error = 0;
  return Send(telegram, static_cast<int>(kFCLongTelegramBytes), &error);
}

bool CFCBusTcpCtrl::SendWriteCmd(int address, uint32_t value) {
  unsigned char telegram[kFCShortTelegramBytes];
  {
    Project::Tools::ScopedLock guard(m_telegramLock);
    BuildFCWriteTelegram(static_cast<uint8_t>(address & 0xFF), value, telegram);
  }
  int error = 0;
  return Send(telegram, static_cast<int>(kFCShortTelegramBytes), &error);
}

bool CFCBusTcpCtrl::SendControlCmd(int address, uint16_t reference, bool start) {
  unsigned char telegram[kFCShortTelegramBytes];
  {
    Project::Tools::ScopedLock guard(m_telegramLock);
    BuildFCControlTelegram(static_cast<uint8_t>(address & 0xFF), reference, start, telegram);
  }
  int error = 0;
  return Send(telegram, static_cast<int>(kFCShortTelegramBytes), &error);
}

DataPointEntry* CFCBusTcpCtrl::FindEntry(int address) {
  for (DataPointEntry& point : m_points) {
    if (DriveAddress(point) == address) return &point;
  }
  return nullptr;
}

bool CFCBusTcpCtrl::OnCommunication(const unsigned char* data, unsigned long count) {
  Project::Tools::ScopedLock guard(m_telegramLock);
  m_stream.Feed(data, count);
  bool updated = false;
  FCReply reply;
  while (m_stream.Next(reply)) {
    if (FindEntry(reply.address) == nullptr) continue;
    const SystemTime now = platform::time::LocalNow();
    // Every point of the drive, each with its own conversion.
    for (DataPointEntry& point : m_points) {
      if (DriveAddress(point) != reply.address) continue;
      point.SetDoubleValue(point.ConvertValue(true, static_cast<double>(reply.value)));
      point.updateTime = now;
      point.failCount = 0;
    }
    m_lastReplyTime = now;
    updated = true;
  }
  return updated;
}

// ---- values and writes

void CFCBusTcpCtrl::GetValueSet(DriverValueSet& values) {
  Project::Tools::ScopedLock guard(m_telegramLock);
  for (const DataPointEntry& point : m_points) {
    if (point.failCount < kReportAge) values.emplace_back(point.name, DoubleToWString(m_precision, point.value));
  }
  if (m_points.empty()) return;
  values.emplace_back(platform::text::FormatW(L"%ls%d", L"time_update_fcbus", m_engineIndex),
                      SystemTimeToWideText(m_lastReplyTime));
}

bool CFCBusTcpCtrl::SetValue(const std::wstring& pointName, double value) {
  int address = 0;
  uint32_t processData = 0;
  {
    Project::Tools::ScopedLock guard(m_telegramLock);
    const auto point = std::find_if(m_points.begin(), m_points.end(),
                                    [&](const DataPointEntry& p) { return p.name == pointName; });
    if (point == m_points.end()) return false;
    address = DriveAddress(*point);
    processData = ProcessData(point->ConvertValue(false, value));
  }
  // Without a link the write fails at once instead of waiting out a failed send's pause.
  if (IsConnected() && SendWriteCmd(address, processData)) return true;
  platform::console::Write(L"ERROR: FCBus write point send package failed.\r\n");
  AddErrors(1);
  return false;
}

bool CFCBusTcpCtrl::UpdatePointValue(const std::wstring& pointName, double value) {
  Project::Tools::ScopedLock guard(m_telegramLock);
  const auto point =
      std::find_if(m_points.begin(), m_points.end(), [&](const DataPointEntry& p) { return p.name == pointName; });
  if (point == m_points.end()) return false;
  point->SetDoubleValue(value);
  return true;
}

// ---- threads

int CFCBusTcpCtrl::RunCycle() {
  if (!transport::IsActiveNode()) return 0;
  Project::Tools::ScopedLock cycle(m_cycleLock);
  if (!HasSocket() || !IsConnected() || m_stop.load()) return 0;
  std::vector<int> addresses;
  {
    // A point ages by one each polled cycle; a reply brings it back to 0.
    Project::Tools::ScopedLock guard(m_telegramLock);
    for (DataPointEntry& point : m_points) {
      if (point.failCount <= kCountCap) ++point.failCount;
      addresses.push_back(DriveAddress(point));
    }
  }
  for (const int address : addresses) {
    // A link lost during the cycle is the reconnect thread's: every further send would fail.
    if (m_stop.load() || !IsConnected()) return 0;
    if (!SendReadCmd(address)) AddErrors(1);
    if (!PauseReading(m_requestGapMs)) return 0;
  }
  return 1;
}

void CFCBusTcpCtrl::PollThread() {
  try {
    while (!m_stop.load()) {
      RunCycle();
      if (!PauseReading(std::max<int64_t>(m_cyclePauseMs, kIdleCycleMs))) break;
    }
  } catch (const std::exception& e) {
    platform::console::Write(platform::text::FormatW(L"ERROR: FCBus poll thread(%ls:%d) ended: %ls\r\n",
                                                     platform::text::Utf8ToWide(m_host).c_str(), m_hostPort,
                                                     platform::text::Utf8ToWide(e.what()).c_str()));
  }
}

void CFCBusTcpCtrl::ReconnectThread() {
  try {
    while (!m_stop.load()) {
      // Also when the drive side closed the link, not only after failed sends.
      if (m_errorCount.load() >= kReconnectErrors || !IsConnected()) {
        Project::Tools::ScopedLock cycle(m_cycleLock);
        if (m_stop.load()) break;
        platform::console::Write(L"INFO : FCBbus reconnecting...\r\n");
        Disconnect();
        {
          Project::Tools::ScopedLock guard(m_telegramLock);
          m_stream.Clear();
        }
        if (Connect(m_host, m_hostPort)) {
          platform::console::Write(L"INFO : FCBbus reconnecting success!\r\n");
          m_errorCount.store(0);
        } else if (!m_stop.load()) {
          platform::console::Write(L"ERROR: FCBbus reconnecting failed!\r\n");
        }
      }
      if (!Pause(m_reconnectCheckMs)) break;
    }
  } catch (const std::exception& e) {
    platform::console::Write(platform::text::FormatW(L"ERROR: FCBus reconnect thread(%ls:%d) ended: %ls\r\n",
                                                     platform::text::Utf8ToWide(m_host).c_str(), m_hostPort,
                                                     platform::text::Utf8ToWide(e.what()).c_str()));
  }
}
