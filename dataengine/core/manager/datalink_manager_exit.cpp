// Exit and destruction of the data-link manager. Every thread is ended and waited for before
// anything it uses is freed.
#include "common/db/realtime_db_access.h"
#include "common/log/debug_log.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "dataengine/core/messaging/rabbitmq_publisher.h"
#include "dataengine/core/watchdog/dog_tcp_ctrl.h"
#include "dataengine/remote/dtu_sender.h"

void CZAFTDataLinkManager::StopThreads() {
  // All are told first, so their ends overlap; each waits at most one pause step.
  m_stopThreads.store(true);
  m_stopEvent.Set();
  m_historyDataThread.RequestStop();
  m_historyTableThread.RequestStop();
  m_recordThread.RequestStop();
  if (m_diagnose) m_diagnose->thread.RequestStop();
  m_historyDataThread.Join();
  m_historyTableThread.Join();
  m_recordThread.Join();
  if (m_diagnose) m_diagnose->thread.Join();
}

bool CZAFTDataLinkManager::Exit() {
  // 1. The stop flag of the history and record threads.
  m_stopThreads.store(true);
  m_stopEvent.Set();

  // 2. The command consumers, which write into the engines. The publisher stays until the
  //    manager goes: the access objects may still queue packages.
  m_messageQueue.StopConsumers();

  // 3. The manager's threads, in order: history data, 5-second history, record saving.
  m_historyDataThread.RequestStop();
  m_historyTableThread.RequestStop();
  m_recordThread.RequestStop();
  m_historyDataThread.Join();
  m_historyTableThread.Join();
  m_recordThread.Join();

  // 3a. What the point buffer still holds (virtual-point writes since the last round, and the
  //     rest of a round the stop cut), so that the next start does not restore older values.
  WriteFinalPointBufferRound();

  // 4. The engines. The maps of the kinds whose adapter has not joined this build are empty.
  ExitModbusEngines();
  ExitCO3PEngines();
  ExitFCbusEngines();
  ExitProtocol104Engines();
  ExitDatabaseEngines();
  ExitWebEngines();
  ExitOPCEngines();
  if (m_memoryLink) m_memoryLink->Exit();
  if (m_diagnose) {
    m_diagnose->thread.RequestStop();
    m_diagnose->thread.Join();
  }
  ExitBacnetEngine();
  // A DTU sender held in the slot stops, then goes.
  if (m_dtuSender != nullptr) {
    m_dtuSender->Exit();
    delete m_dtuSender;
    m_dtuSender = nullptr;
  }

  // 5. The process-wide debug log: detached from the common access, then released (its writer
  //    files what it holds and ends). A later use creates a new one.
  CDebugLog::GetInstance()->SetCommonDBAccess(nullptr);
  CDebugLog::ReleaseInstance();

  // 6. The watchdog client, when one runs.
  CDogTcpCtrl::ReleaseInstance();

  // 7. The lists; engines, engine maps and the 5-second buffers stay until destruction.
  m_valueChangeTimes.clear();
  m_co3pHosts.clear();
  m_protocol104Hosts.clear();
  m_sqlServerKeys.clear();
  m_sqliteKeys.clear();
  m_fcbusKeys.clear();
  m_opcKeys.clear();
  m_mysqlKeys.clear();
  m_outputList.clear();
  m_minuteHistory.clear();
  m_hourHistory.clear();
  {
    Project::Tools::ScopedLock guard(m_latestLock);
    m_latestList.clear();
    m_latestValues.clear();
  }
  {
    // Dropped without writing: the buffer keeps what the last periodic run stored.
    Project::Tools::ScopedLock guard(m_pointBufferLock);
    m_pointBuffer.clear();
  }
  return true;
}

CZAFTDataLinkManager::~CZAFTDataLinkManager() {
  // Nothing may call into the manager while it is taken apart: the threads first, then the
  // consumers (which call ChangeValue_*), then the publisher, withdrawn from the access object
  // that was given it.
  StopThreads();
  CRabbitMQPublisher* publisher = m_messageQueue.Publisher();
  if (publisher != nullptr && m_realTimeAccess != nullptr &&
      m_realTimeAccess->GetPublisher() == static_cast<IMessagePublisher*>(publisher)) {
    m_realTimeAccess->SetPublisher(nullptr);
  }
  m_messageQueue.StopAll();

  // The engines, map by map; each adapter stops its driver before it goes.
  m_modbusEngines.clear();
  m_co3pEngines.clear();
  m_fcbusEngines.clear();
  m_protocol104Engines.clear();
  m_mysqlEngines.clear();
  m_webEngines.clear();
  m_sqlServerEngines.clear();
  m_opcEngines.clear();
  m_sqliteEngines.clear();
  m_opcEngine.reset();
  m_memoryLink.reset();
  m_diagnose.reset();
  m_bacnetEngine.reset();
  delete m_dtuSender;
  m_dtuSender = nullptr;
}

void CZAFTDataLinkManager::SetDTUSender(CDTUSender* sender) {
  if (sender == m_dtuSender) return;
  delete m_dtuSender;
  m_dtuSender = sender;
}
