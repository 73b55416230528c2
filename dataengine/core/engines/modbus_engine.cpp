/*
 * Runs one Modbus line over either TCP or serial, with a driver for each created up front.
 * ReadHosts parses the connection text of the points and sets m_tcp, which then decides which
 * driver the debug level, the read mode, Init and Exit reach. ReadHosts therefore comes before
 * those calls, and the choice must not change between Init and Exit, since Exit stops only the
 * selected driver.
 */
#include "dataengine/core/engines/modbus_engine.h"

#include "common/point/value_text.h"
#include "common/tools/text_functions.h"
#include "dataengine/fieldbus/modbus_rtu_ctrl.h"
#include "dataengine/fieldbus/modbus_tcp_ctrl.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

CModbusEngine::CModbusEngine(CZAFTDataLinkManager* manager)
    : m_tcpDriver(std::make_unique<CModbusTcpCtrl>()), m_rtuDriver(std::make_unique<CModbusRTUCtrl>()), m_manager(manager) {}

CModbusEngine::~CModbusEngine() {
  // Every thread of a driver ends before the driver is freed.
  Exit();
  m_tcpDriver.reset();
  m_rtuDriver.reset();
  m_points.clear();
}

IFieldDriver* CModbusEngine::GetActiveDriver() const {
  if (m_tcp) return m_tcpDriver.get();
  return m_rtuDriver.get();
}

void CModbusEngine::SetDebugLevel(int level) {
  if (m_tcp) {
    if (m_tcpDriver) m_tcpDriver->SetDebugLevel(level);
  } else if (m_rtuDriver) {
    m_rtuDriver->SetDebugLevel(level);
  }
}

// Reaches only the driver selected at the time of the call; a later change of transport does not
// carry the setting over.
void CModbusEngine::SetReadOneByOne(bool on) {
  if (m_tcp) {
    if (m_tcpDriver) m_tcpDriver->SetReadOneByOne(on);
  } else if (m_rtuDriver) {
    m_rtuDriver->SetReadOneByOne(on);
  }
}

void CModbusEngine::ReadHosts(const std::vector<DataPointEntry>& points) {
  m_points = points;
  for (const DataPointEntry& point : m_points) {
    if (point.param5.empty()) continue;
    m_host = point.param5;
    // The pause is taken only from the point that supplied the host; a negative value leaves the
    // earlier pause in place.
    if (!point.param10.empty()) {
      const double pause = platform::text::WideToDouble(point.param10);
      if (pause >= 0.0) {
        m_extraPause = pause;
        m_tcpDriver->SetExtraPause(pause);
      }
    }
    break;
  }
  m_tcpHost = m_host;
  if (m_host.empty()) return;
  std::vector<std::wstring> parts;
  SplitString(m_host, L'/', parts);
  const bool ipAddress = !parts.empty() && IsValidIPv4(platform::text::WideToUtf8(parts[0]));
  switch (parts.size()) {
    case 1:
    case 2:
      if (ipAddress) {
        m_tcp = true;
        m_tcpHost = parts[0];
        m_tcpPort = parts.size() == 2 ? parts[1] : L"502";
      } else {
        m_tcp = false;
        m_serialPort = parts[0];
        m_baudRate = parts.size() == 2 ? parts[1] : L"9600";
      }
      break;
    case 3:
      m_tcp = false;
      m_serialPort = parts[0];
      m_baudRate = parts[1];
      m_parity = parts[2];
      break;
    default:
      m_tcp = true;
      m_tcpHost = m_host;
      m_tcpPort = L"502";
      break;
  }
}

// Both drivers get the values, so this may run before or after ReadHosts.
void CModbusEngine::SetOptions(int readIntervalMs, int multiCount, int idIntervalMs, bool disableSingleRead,
                               int timeoutMs, int pollIntervalS, int precision, bool saveLog) {
  CModbusTcpCtrl& tcp = *m_tcpDriver;
  tcp.SetReadInterval(readIntervalMs);
  tcp.SetMultiCount(multiCount);
  tcp.SetIdInterval(idIntervalMs);
  tcp.SetDisableSingleRead(disableSingleRead);
  tcp.SetTimeout(timeoutMs);
  tcp.SetPollInterval(pollIntervalS);
  tcp.SetPrecision(precision);
  CModbusRTUCtrl& rtu = *m_rtuDriver;
  rtu.SetReadInterval(readIntervalMs);
  rtu.SetMultiCount(multiCount);
  rtu.SetIdInterval(idIntervalMs);
  rtu.SetDisableSingleRead(disableSingleRead);
  rtu.SetTimeout(timeoutMs);
  rtu.SetPollInterval(pollIntervalS);
  rtu.SetPrecision(precision);
  // The save-log switch belongs to the serial master alone.
  rtu.SetSaveLog(saveLog);
}

bool CModbusEngine::Init() {
  if (m_points.empty()) return true;
  if (m_tcp) {
    // The host is empty here when no point had a param5.
    if (m_tcpHost.empty()) {
      platform::console::Write(L"ERROR: Modbus TCP Host Empty!\r\n");
      return false;
    }
    m_tcpDriver->SetAddress(WideToAnsi(m_tcpHost),
                            static_cast<uint16_t>(platform::text::WideToInt(m_tcpPort) & 0xFFFF));
    m_tcpDriver->SetPointList(m_points);
    m_tcpDriver->SetLogSession(m_logSession);
    return m_tcpDriver->Init();
  }
  if (m_serialPort.empty()) {
    platform::console::Write(L"ERROR: Modbus RTU Com Empty!\r\n");
    return false;
  }
  m_rtuDriver->SetComPort(platform::text::WideToInt(m_serialPort));
  m_rtuDriver->SetBaudRate(platform::text::WideToInt(m_baudRate));
  // Only the first character counts: "Even" gives 'E', an empty text 'N', and a non-ASCII
  // character '?'.
  m_rtuDriver->SetParityLetter(m_parity.empty() ? 'N' : (m_parity[0] < 0x80 ? static_cast<char>(m_parity[0]) : '?'));
  m_rtuDriver->SetPointList(m_points);
  m_rtuDriver->SetLogSession(m_logSession);
  // Set before the driver's Init, so that Exit also stops a driver whose Init failed.
  m_rtuStarted = true;
  return m_rtuDriver->Init();
}

bool CModbusEngine::Exit() {
  if (m_tcp) {
    if (m_tcpDriver) m_tcpDriver->Exit();
  } else if (m_rtuDriver && m_rtuStarted) {
    m_rtuDriver->Exit();
    m_rtuStarted = false;
  }
  return true;
}
