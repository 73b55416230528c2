/*
 * Derives a CO3P device's connection from its points and keeps it as text for the getters; the
 * driver is created with the engine and stopped before it is freed.
 */
#include "dataengine/core/engines/co3p_engine.h"

#include "common/point/value_text.h"
#include "common/tools/text_functions.h"
#include "dataengine/fieldbus/co3p_tcp_ctrl.h"
#include "platform/text/text.h"

CCO3PEngine::CCO3PEngine(CZAFTDataLinkManager* manager)
    : m_driver(std::make_unique<CCKECO3PTcpCtrl>()), m_manager(manager) {}

CCO3PEngine::~CCO3PEngine() {
  if (m_driver) m_driver->Exit();
  m_driver.reset();
  m_points.clear();
}

void CCO3PEngine::ReadHosts(const std::vector<DataPointEntry>& points) {
  m_points = points;
  for (const DataPointEntry& point : m_points) {
    if (point.param1.empty()) continue;
    m_host = point.param1;
    break;
  }
  m_tcpHost = m_host;
  if (m_host.empty()) return;
  std::vector<std::wstring> parts;
  SplitString(m_host, L'/', parts);
  switch (parts.size()) {
    case 2:
      if (IsValidIPv4(platform::text::WideToUtf8(parts[0]))) {
        m_tcp = true;
        m_tcpHost = parts[0];
        m_tcpPort = parts[1];
      } else {
        m_tcp = false;
        m_serialPort = parts[0];
        m_baudRate = parts[1];
      }
      break;
    case 3:
      m_tcp = false;
      m_serialPort = parts[0];
      m_baudRate = parts[1];
      m_parity = parts[2];
      break;
    default:
      // One part (an address without a port) or any other count: TCP to the whole text.
      m_tcp = true;
      m_tcpHost = m_host;
      m_tcpPort = L"502";
      break;
  }
}
