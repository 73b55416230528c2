/*
 * Starts the driver of one FC host from the first point that carries address data, handing over
 * address, points and log access before the driver's Init.
 */
#include "dataengine/core/engines/fcbus_engine.h"

#include "common/tools/text_functions.h"
#include "dataengine/fieldbus/fcbus_tcp_ctrl.h"
#include "platform/text/text.h"

CFCbusEngine::CFCbusEngine(CZAFTDataLinkManager* manager)
    : m_driver(std::make_unique<CFCBusTcpCtrl>()), m_manager(manager) {}

CFCbusEngine::~CFCbusEngine() {
  if (m_driver) m_driver->Exit();
  m_driver.reset();
  m_points.clear();
}

bool CFCbusEngine::Init() {
  if (m_points.empty()) return true;
  for (const DataPointEntry& point : m_points) {
    if (point.param1.empty() && point.param2.empty()) continue;
    // A half-filled address ends the search; later points with both texts are not tried.
    if (point.param1.empty() || point.param2.empty()) return false;
    // The mask keeps the low 16 bits of the port: 70000 becomes 4464.
    m_driver->SetAddress(WideToAnsi(point.param1),
                         static_cast<uint16_t>(platform::text::WideToInt(point.param2) & 0xFFFF));
    m_driver->SetPointList(m_points);
    m_driver->SetLogSession(m_logSession);
    return m_driver->Init();
  }
  return false;
}
