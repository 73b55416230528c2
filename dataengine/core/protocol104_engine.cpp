#include "dataengine/core/protocol104_engine.h"

#include "dataengine/fieldbus/protocol104_ctrl.h"
#include "platform/text/text.h"

CProtocol104Engine::CProtocol104Engine(CZAFTDataLinkManager* manager)
    : m_driver(std::make_unique<CProtocol104Ctrl>()), m_manager(manager) {}

CProtocol104Engine::~CProtocol104Engine() {
  if (m_driver) m_driver->Exit();
  m_driver.reset();
}

bool CProtocol104Engine::Init() {
  if (m_points.empty()) return true;
  for (const DataPointEntry& point : m_points) {
    if (point.param1.empty()) continue;
    m_driver->SetHost(platform::text::WideToCp936(point.param1));
    m_driver->SetPointList(m_points);
    return m_driver->Init();
  }
  return false;
}

bool CProtocol104Engine::Exit() { return m_driver ? m_driver->Exit() : true; }
