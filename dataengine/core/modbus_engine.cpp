#include "dataengine/core/modbus_engine.h"

#include "common/point/value_text.h"
#include "common/tools/text_functions.h"
#include "dataengine/fieldbus/modbus_tcp_ctrl.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

CModbusEngine::CModbusEngine(CZAFTDataLinkManager* manager)
    : m_tcpDriver(std::make_unique<CModbusTcpCtrl>()), m_manager(manager) {}

CModbusEngine::~CModbusEngine() {
  if (m_tcpDriver) m_tcpDriver->Exit();
  m_tcpDriver.reset();
  m_points.clear();
}

void CModbusEngine::ReadHosts(const std::vector<DataPointEntry>& points) {
  m_points = points;
  for (const DataPointEntry& point : m_points) {
    if (point.param5.empty()) continue;
    m_host = point.param5;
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
  // The save-log switch belongs to the serial master alone.
  (void)saveLog;
}

bool CModbusEngine::Init() {
  if (m_points.empty()) return true;
  if (m_tcp) {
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
  platform::console::Write(platform::text::FormatW(L"ERROR: Modbus RTU(COM%d) is not served by this build.\r\n",
                                                   platform::text::WideToInt(m_serialPort)));
  return false;
}

bool CModbusEngine::Exit() {
  if (m_tcp && m_tcpDriver) m_tcpDriver->Exit();
  return true;
}
