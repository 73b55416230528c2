#include "dataengine/core/messaging/message_queue_links.h"

#include "common/settings/install_settings.h"
#include "platform/ini/ini_file.h"

namespace {

// Tests shorten the consumers' start window: [testperiods] commandwindowms of qorcore.ini
// (absent or negative: the 10 s window).
int CommandWindowMs() {
  return platform::ini::GetPrivateProfileInt(L"testperiods", L"commandwindowms", -1, settings::CoreIniPath());
}

}  // namespace

CMessageQueueLinks::~CMessageQueueLinks() { StopAll(); }

void CMessageQueueLinks::Start(ICommandSink& owner, const CDataPointManager& pointTable,
                               const BrokerSettings& settings) {
  StopAll();
  m_publisher = std::make_unique<CRabbitMQPublisher>(settings);
  m_publisher->Connect(true);  // a broker that is not there yet shows up as publish failures
  m_publisher->Start();
  m_vpoint = std::make_unique<CRabbitMQConsumer>(owner, pointTable, L"vpoint", settings);
  m_modbus = std::make_unique<CRabbitMQConsumer>(owner, pointTable, L"modbus", settings);
  if (const int windowMs = CommandWindowMs(); windowMs >= 0) {
    m_vpoint->SetStartWindowMs(windowMs);
    m_modbus->SetStartWindowMs(windowMs);
  }
  m_vpoint->Start();
  m_modbus->Start();
}

void CMessageQueueLinks::StopConsumers() {
  // Both are told first, so their graceful ends overlap.
  if (m_vpoint) m_vpoint->SignalStop();
  if (m_modbus) m_modbus->SignalStop();
  if (m_vpoint) m_vpoint->Stop();
  if (m_modbus) m_modbus->Stop();
  m_vpoint.reset();
  m_modbus.reset();
}

void CMessageQueueLinks::StopAll() {
  if (m_publisher) m_publisher->SignalStop();
  StopConsumers();
  if (m_publisher) m_publisher->Stop();
  m_publisher.reset();
}
