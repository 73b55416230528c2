#include "dataengine/core/engines/protocol104_engine.h"

#include "common/settings/install_settings.h"
#include "dataengine/fieldbus/protocol104_ctrl.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"

namespace {

// The link supervision times t1 and t3 (15 s and 20 s), which tests shorten in section
// [testperiods] of qorcore.ini: iec104t1ms, iec104t3ms. A missing key or one of 0 or less keeps
// the default.
iec104::LinkTiming ReadLinkTiming() {
  const std::string ini = settings::CoreIniPath();
  iec104::LinkTiming timing;
  const int t1 = platform::ini::GetPrivateProfileInt(L"testperiods", L"iec104t1ms", 0, ini);
  const int t3 = platform::ini::GetPrivateProfileInt(L"testperiods", L"iec104t3ms", 0, ini);
  if (t1 > 0) timing.t1Ms = t1;
  if (t3 > 0) timing.t3Ms = t3;
  return timing;
}

}  // namespace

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
    m_driver->SetLinkTimingForTesting(ReadLinkTiming());
    return m_driver->Init();
  }
  return false;
}

bool CProtocol104Engine::Exit() { return m_driver ? m_driver->Exit() : true; }
