#include "dataengine/transport/serial_port_ctrl.h"

#include <cstring>

#include "common/settings/install_settings.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

CSerialPortCtrl::CSerialPortCtrl() = default;

CSerialPortCtrl::~CSerialPortCtrl() {
  StopMonitorThread();
  m_serial.Close();
  platform::console::WriteNarrow("Thread ended\n");
}

std::string CSerialPortCtrl::DevicePath() const {
  return platform::serial::ComDevicePath(static_cast<int>(m_port),
                                         m_iniPath.empty() ? settings::CoreIniPath() : m_iniPath);
}

void CSerialPortCtrl::ReportError(const char* call) {
  ++m_errorCount;
  platform::console::WriteNarrow(platform::text::Format("ERROR: Modbus RTU(Port%u) Error:%s.\r\n", m_port, call));
}

bool CSerialPortCtrl::OpenDevice() {
  if (!m_serial.Open(DevicePath())) return false;
  // The first step that fails is reported; the port stays open all the same.
  if (!m_serial.SetTimeouts(kTimeoutMs)) {
    ReportError("SetCommTimeouts()");
  } else if (!m_serial.GetState()) {
    ReportError("GetCommState()");
  } else if (!m_serial.BuildState(m_baudRate, m_parity, m_dataBits, m_stopBits)) {
    ReportError("BuildCommDCB()");
  } else if (!m_serial.SetState()) {
    ReportError("SetCommState()");
  } else if (!m_serial.RaiseRts()) {
    ReportError("SetCommState()");
  }
  m_serial.Purge();
  return true;
}

int CSerialPortCtrl::OpenPort(unsigned int port, int baudRate, char parity) {
  StopMonitorThread();
  m_baudRate = baudRate;
  m_dataBits = 8;
  m_stopBits = 1;
  m_parity = parity;
  m_serial.ResetWrite();
  m_serial.ResetShutdown();
  Project::Tools::ScopedLock guard(m_lock);
  m_writeBuffer.assign(kWriteBufferBytes, 0);
  m_port = port;
  m_serial.Close();
  if (!OpenDevice()) return 0;
  m_open.store(true);
  return 1;
}

bool CSerialPortCtrl::ReopenPort() {
  platform::console::WriteNarrow(
      platform::text::Format("DEBUG: Modbus Closing Port(Com:%u,Code:%d)...\r\n", m_port, 4));
  m_open.store(false);
  m_errorCount.store(0);
  StopMonitorThread();
  m_serial.ResetWrite();
  m_serial.ResetShutdown();
  Project::Tools::ScopedLock guard(m_lock);
  m_serial.Close();
  if (m_writeBuffer.empty()) m_writeBuffer.assign(kWriteBufferBytes, 0);
  if (!OpenDevice()) return false;
  m_open.store(true);
  return true;
}

void CSerialPortCtrl::ClosePort() {
  m_open.store(false);
  m_errorCount.store(0);
  StopMonitorThread();
  Project::Tools::ScopedLock guard(m_lock);
  m_serial.Close();
}

bool CSerialPortCtrl::StartMonitorThread() {
  StopMonitorThread();
  m_serial.ResetShutdown();
  m_lineFailing = false;
  try {
    m_monitorRunning.store(true);
    m_monitor = std::thread([this] { MonitorThread(); });
  } catch (const std::exception&) {
    m_monitorRunning.store(false);
    return false;
  }
  return true;
}

void CSerialPortCtrl::StopMonitorThread() {
  if (!m_monitor.joinable()) return;
  m_serial.SignalShutdown();
  m_monitor.join();
  m_monitorRunning.store(false);
}

bool CSerialPortCtrl::PlaceRequest(const unsigned char* data, std::size_t count) {
  Project::Tools::ScopedLock guard(m_lock);
  if (!m_serial.IsOpen() || count == 0 || count > m_writeBuffer.size()) return false;
  std::memcpy(m_writeBuffer.data(), data, count);
  m_bytesToWrite = static_cast<int>(count);
  m_serial.SignalWrite();
  return true;
}

bool CSerialPortCtrl::OnCommunication(const unsigned char*, unsigned long) { return true; }

void CSerialPortCtrl::MonitorThread() {
  try {
    {
      Project::Tools::ScopedLock guard(m_lock);
      if (m_serial.IsOpen()) m_serial.Purge();
    }
    for (;;) {
      platform::serial::SerialPort::Event event;
      if (!m_serial.WaitEvents(-1, event)) continue;
      switch (event) {
        case platform::serial::SerialPort::Event::kShutdown:
          m_monitorRunning.store(false);
          return;
        case platform::serial::SerialPort::Event::kReceived:
          if (m_receiveEnabled.load()) {
            // A device that went away stays readable and fails every read: pause instead of spinning.
            if (!ReceiveChars() && m_serial.WaitForShutdown(100)) {
              m_monitorRunning.store(false);
              return;
            }
          } else {
            // Not read: drop it, or the wait would return at once for ever.
            Project::Tools::ScopedLock guard(m_lock);
            unsigned char scratch[kReadBlockBytes];
            while (m_serial.Read(scratch, sizeof scratch) > 0) {
            }
          }
          break;
        case platform::serial::SerialPort::Event::kWrite:
          WriteChars();
          break;
        case platform::serial::SerialPort::Event::kLineError:
          // A line that went away shows first as a hang-up and then as readable with failing
          // reads (or the other way round): one loss, one report, until data arrives again.
          if (!m_lineFailing) ReportError("WaitCommEvent()");
          m_lineFailing = true;
          break;
      }
    }
  } catch (const std::exception& e) {
    m_monitorRunning.store(false);
    platform::console::WriteNarrow(
        platform::text::Format("ERROR: Modbus RTU(Port%u) monitor ended: %s\r\n", m_port, e.what()));
  }
}

bool CSerialPortCtrl::ReceiveChars() {
  unsigned char block[kReadBlockBytes];
  bool received = false;
  for (;;) {
    long got;
    {
      Project::Tools::ScopedLock guard(m_lock);
      got = m_serial.Read(block, sizeof block);
    }
    // The line is read without a minimum count: once drained, a read ends with nothing, which the
    // port cannot tell from a hang-up. After data in this same wake-up it is the end of the data;
    // a line that went away is readable with nothing at the next wake-up and is reported then.
    if (got < 0 && received) return true;
    if (got < 0) {
      if (!m_lineFailing) ReportError("ReadFile()");
      m_lineFailing = true;
      return false;
    }
    if (got == 0) return true;
    received = true;
    m_lineFailing = false;
    OnCommunication(block, static_cast<unsigned long>(got));
  }
}

void CSerialPortCtrl::WriteChars() {
  m_serial.ResetWrite();
  Project::Tools::ScopedLock guard(m_lock);
  if (!m_serial.IsOpen()) return;
  // Anything received before the request went out belongs to an earlier exchange.
  m_serial.Write(m_writeBuffer.data(), static_cast<std::size_t>(m_bytesToWrite));
}
