#include "dataengine/remote/serial_port.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "common/db/common_db_access.h"
#include "common/log/debug_log.h"
#include "common/settings/install_settings.h"
#include "common/tools/text_functions.h"
#include "dataengine/remote/dtu_package.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

constexpr int64_t kDayMs = 24LL * 3600 * 1000;
// The monitor looks at its events at least this often.
constexpr int kMonitorWaitMs = 1000;
// Write time-out of the port in ms.
constexpr int kWriteTimeoutMs = 1000;

int64_t NowMs() { return platform::time::ToEpochMs(platform::time::LocalNow()); }

uint32_t ToTimeout(const std::wstring& text, uint32_t fallback) {
  if (text == L"-1") return std::numeric_limits<uint32_t>::max();
  try {
    return static_cast<uint32_t>(std::stoul(text));
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

CSerialPort::CSerialPort() : m_lastSendMs(NowMs() - kDayMs) {}

CSerialPort::~CSerialPort() {
  StopMonitoring();
  platform::console::WriteNarrow("Thread ended\n");
}

void CSerialPort::ReadSettings() {
  std::wstring interval = L"1000", multiplier = L"1000", constant = L"1000", recLog = L"0", terminator = L"0",
               mode = L"0";
  if (m_access != nullptr) {
    interval = m_access->ReadOrCreateUnit01(L"ReadIntervalTimeout", interval);
    multiplier = m_access->ReadOrCreateUnit01(L"ReadTotalTimeoutMultiplier", multiplier);
    constant = m_access->ReadOrCreateUnit01(L"ReadTotalTimeoutConstant", constant);
    recLog = m_access->ReadOrCreateUnit01(L"RecLog", recLog);
    terminator = m_access->ReadOrCreateUnit01(L"CmdTerminator", terminator);
    mode = m_access->ReadOrCreateUnit01(L"SerialRMode", mode);
  }
  m_terminator = !(terminator.empty() || terminator == L"0");
  m_receiveMode = static_cast<int>(ToTimeout(mode, 0));
  m_printReceived = recLog != L"0";
  m_readInterval = ToTimeout(interval, 1000);
  m_readMultiplier = ToTimeout(multiplier, 1000);
  m_readConstant = ToTimeout(constant, 1000);
}

bool CSerialPort::Open(int portNumber, int baudRate) {
  StopMonitoring();
  Project::Tools::ScopedLock guard(m_portLock);
  m_serial.ResetWrite();
  m_serial.ResetShutdown();
  m_serial.Close();
  m_portNumber = portNumber;
  const std::string path =
      platform::serial::ComDevicePath(portNumber, m_iniPath.empty() ? settings::CoreIniPath() : m_iniPath);
  if (path.empty() || !m_serial.Open(path)) return false;
  ReadSettings();
  // A failing step skips the ones after it; the port stays open.
  if (m_serial.SetTimeouts(kWriteTimeoutMs) && m_serial.GetState() && m_serial.RaiseRts() &&
      m_serial.BuildState(baudRate, 'N', 8, 1)) {
    m_serial.SetState();
  }
  m_serial.Purge();
  return true;
}

bool CSerialPort::StartMonitoring(ReceiveCallback callback, void* user) {
  if (m_monitor.joinable()) return false;
  m_user = user;
  m_callback.store(callback);
  m_serial.ResetShutdown();
  try {
    m_monitor = std::thread([this] { MonitorThread(); });
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void CSerialPort::StopMonitoring() {
  m_callback.store(nullptr);
  if (m_monitor.joinable()) {
    m_serial.SignalShutdown();
    m_monitor.join();
  }
  m_alive.store(false);
  {
    std::lock_guard<std::mutex> guard(m_writeLock);
    m_pending.clear();
  }
  m_written.notify_all();
  Project::Tools::ScopedLock guard(m_portLock);
  m_serial.Close();
}

bool CSerialPort::Queue(std::string_view bytes) {
  if (!m_serial.IsOpen()) return false;
  std::unique_lock<std::mutex> guard(m_writeLock);
  // The frame before this one is written first; a modem that takes none is not waited for long.
  if (!m_written.wait_for(guard, std::chrono::milliseconds(kWriteWaitMs),
                          [this] { return m_pending.empty() || !m_serial.IsOpen(); })) {
    platform::console::Write(L"ERROR: DTU serial port busy, frame not written.\r\n");
    return false;
  }
  if (!m_serial.IsOpen()) return false;
  m_pending.assign(bytes);
  m_serial.SignalWrite();
  return true;
}

bool CSerialPort::WriteToPort(std::string_view text) {
  bool cut = false;
  std::string frame = dtu::WrapFrame(text, dtu::kModemTextLimit, cut);
  if (m_terminator) frame.push_back('\0');
  return Queue(frame);
}

bool CSerialPort::WriteRaw(std::string_view bytes) {
  return Queue(bytes.substr(0, std::min(bytes.size(), dtu::kModemRawLimit)));
}

void CSerialPort::MonitorThread() {
  {
    Project::Tools::ScopedLock guard(m_portLock);
    m_serial.Purge();
  }
  // Alive from here on: bytes that arrive now are read, not purged.
  m_alive.store(true);
  for (;;) {
    platform::serial::SerialPort::Event event;
    if (!m_serial.WaitEvents(kMonitorWaitMs, event)) continue;
    switch (event) {
      case platform::serial::SerialPort::Event::kShutdown:
        m_alive.store(false);
        return;
      case platform::serial::SerialPort::Event::kWrite:
        WriteChars();
        break;
      case platform::serial::SerialPort::Event::kReceived:
        if (m_receiveOn.load() && m_callback.load() != nullptr) {
          ReceiveChars();
        } else {
          // Bytes nobody reads are dropped, or the wait would return at once for ever.
          Project::Tools::ScopedLock guard(m_portLock);
          unsigned char scratch[kReadBlockBytes];
          while (m_serial.Read(scratch, sizeof scratch) > 0) {
          }
        }
        break;
      case platform::serial::SerialPort::Event::kLineError:
        break;
    }
  }
}

void CSerialPort::WriteChars() {
  m_serial.ResetWrite();
  std::string frame;
  {
    std::lock_guard<std::mutex> guard(m_writeLock);
    frame = m_pending;
  }
  if (frame.empty()) return;
  bool written;
  {
    Project::Tools::ScopedLock guard(m_portLock);
    m_serial.PurgeOutput();
    written = m_serial.Write(reinterpret_cast<const unsigned char*>(frame.data()), frame.size(), true);
  }
  if (written) {
    std::lock_guard<std::mutex> last(m_lastLock);
    m_lastSent.assign(frame.substr(0, frame.find('\0')));
  } else {
    platform::console::WriteNarrow("serial port writechar fail!...\r\n");
  }
  {
    std::lock_guard<std::mutex> guard(m_writeLock);
    m_pending.clear();
  }
  m_written.notify_all();
  if (written && m_callback.load() != nullptr) SaveSendTime();
}

void CSerialPort::ReceiveChars() {
  unsigned char block[kReadBlockBytes];
  for (;;) {
    long got;
    {
      Project::Tools::ScopedLock guard(m_portLock);
      if (m_serial.IsShutdownSignalled()) return;
      const int queued = m_serial.QueuedBytes();
      if (queued <= 0) return;
      if (m_printReceived) platform::console::WriteNarrow("DTU Reveive\n");
      std::size_t size = kReadBlockBytes;
      if (m_receiveMode == 0) {
        size = 1;
      } else if (m_receiveMode != 2) {
        size = std::min<std::size_t>(static_cast<std::size_t>(queued), kReadBlockBytes);
      }
      got = m_serial.Read(block, size);
    }
    if (got <= 0) return;
    if (m_received.size() + static_cast<std::size_t>(got) > kReceiveBufferBytes) {
      CDebugLog::GetInstance()->WriteDebugFile(
          platform::text::FormatW(L"DTU serial COM%d: %d bytes without a line feed dropped.\r\n", m_portNumber,
                                  static_cast<int>(m_received.size())));
      m_received.clear();
    }
    m_received.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(got));
    if (block[got - 1] == '\n') {
      const ReceiveCallback callback = m_callback.load();
      if (callback != nullptr) {
        callback(reinterpret_cast<const unsigned char*>(m_received.data()), static_cast<int32_t>(m_received.size()),
                 m_user);
      }
      m_received.clear();
    }
  }
}

bool CSerialPort::OnCommunication(const unsigned char* data, unsigned long count) {
  // The transport signature passes the buffer as const; here it is the caller's buffer to fill.
  auto* buffer = const_cast<unsigned char*>(data);
  if (buffer == nullptr) return false;
  std::memset(buffer, 0, count);
  const uint64_t total = static_cast<uint64_t>(m_readMultiplier) * count + m_readConstant;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::min<uint64_t>(total, std::numeric_limits<int32_t>::max()));
  unsigned long offset = 0;
  while (offset < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    const int64_t wait = std::min<int64_t>(left, offset == 0 ? left : static_cast<int64_t>(m_readInterval));
    if (wait <= 0) return false;
    platform::serial::SerialPort::Event event;
    if (!m_serial.WaitEvents(static_cast<int>(std::min<int64_t>(wait, std::numeric_limits<int32_t>::max())), event)) {
      return false;  // time-out
    }
    if (event == platform::serial::SerialPort::Event::kShutdown) return false;
    if (event != platform::serial::SerialPort::Event::kReceived) continue;
    Project::Tools::ScopedLock guard(m_portLock);
    const long got = m_serial.Read(buffer + offset, count - offset);
    if (got < 0) return false;
    offset += static_cast<unsigned long>(got);
  }
  return true;
}

bool CSerialPort::IsSendIdle(int seconds) const {
  const int64_t elapsedMs = NowMs() - m_lastSendMs.load();
  const int64_t elapsed = (elapsedMs + (elapsedMs >= 0 ? 500 : -500)) / 1000;
  return elapsed >= seconds;
}

std::string CSerialPort::GetLastSent() const {
  std::lock_guard<std::mutex> guard(m_lastLock);
  return m_lastSent;
}

bool CSerialPort::SaveSendTime() {
  m_lastSendMs.store(NowMs());
  if (m_access != nullptr) {
    m_access->WriteUnit01(L"dtusendtime", SystemTimeToWideText(platform::time::FromEpochMs(m_lastSendMs.load())));
  }
  return true;
}
