/*
 * Owns the database access objects, the point manager, the data link manager and two background
 * threads, and takes them from start to shutdown. Init creates the objects and has to come first:
 * ConnectDatabases fails without them and InitEngine without the manager. StartMessageQueue then
 * hands the manager's publisher to the facades, and ExitEngine takes it back before the manager
 * exits. The threads share m_exit and the access objects with the rest, so the destructor joins
 * them before it frees anything. The schema functions at the end depend on the settings alone.
 */
#include "dataengine/core/data_engine_core.h"

#include <json/json.h>

#include <optional>
#include <utility>

#include "common/db/common_db_access.h"
#include "common/db/log_db_access.h"
#include "common/db/realtime_db_access.h"
#include "common/db/redundancy_config.h"
#include "common/db/schema/schema_manager.h"
#include "common/log/debug_log.h"
#include "common/point/data_point_manager.h"
#include "common/project/sqlite_access.h"
#include "common/settings/install_settings.h"
#include "dataengine/core/facade/zaft_data_access.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "dataengine/core/manager/datalink_manager_redundancy.h"
#include "dataengine/core/messaging/rabbitmq_publisher.h"
#include "dataengine/remote/network_comm.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/ini/ini_file.h"
#include "platform/sync/mutex.h"
#include "platform/text/text.h"
#include "platform/json/guarded_json.h"

namespace {

using platform::text::Utf8ToWide;
using namespace project_config;

// A redundancy peer address shorter than this is no address.
constexpr size_t kMinPeerHostLength = 7;

constexpr wchar_t kOnlineUserType[] = L"dataengine";

}  // namespace

// m_manager may hold the redundancy manager, so this delete through the base class relies on a
// virtual destructor.
void DataEngineCore::ManagerDeleter::operator()(CZAFTDataLinkManager* manager) const { delete manager; }

DataEngineCore::DataEngineCore(const std::wstring& projectFilePath)
    : m_projectFilePath(projectFilePath), m_onlineUserName(Utf8ToWide(settings::Install().adminUser)) {
  // With an empty path no configuration is read and m_settings keeps its initial values.
  if (!m_projectFilePath.empty()) m_settings = ReadDatabaseConfig();
}

DataEngineCore::~DataEngineCore() {
  // Nothing a thread uses may go before the thread has ended.
  StopThreads();
  // The facades must let go of the publisher before the manager it came from is destroyed.
  WithdrawPublisher();
  // The manager holds raw pointers to the point manager and the access objects, so it goes before
  // them.
  m_manager.reset();
  if (m_debugLogHasCommonAccess) {
    // ExitEngine did not run: the debug log must not keep a pointer to the object freed below.
    CDebugLog::GetInstance()->SetCommonDBAccess(nullptr);
    m_debugLogHasCommonAccess = false;
  }
  m_pointManager.reset();
  m_realTimeAccess.reset();
  m_commonAccess.reset();
  m_redundancyAccess.reset();
  m_logAccess.reset();
}

// The leading :: reaches the free function, which the member of the same name would otherwise
// hide.
CoreDBSettings DataEngineCore::ReadDatabaseConfig() { return ::ReadDatabaseConfig(m_projectFilePath); }

// Returns true when the table gave at least one row. Each row overwrites the one before, so the
// last one counts, and without rows target stays as it was.
bool DataEngineCore::ReadProjectConfig(DBConnectionSettings& target) {
  std::unique_ptr<CSqliteAcess> file = OpenProjectFile(m_projectFilePath);
  if (!file) return false;
  bool anyRow = false;
  if (file->SqlQuery("select * from project_config;") == 0) {
    while (file->SqlStep() == kSqliteRow) {
      anyRow = true;
      ColumnText(*file, kColumnSpareDbName, target.realTimeDbName);
      ColumnText(*file, kColumnDbName, target.commonDbName);
      ColumnText(*file, kColumnUser, target.user);
      target.projectValue1 = file->getColumn_Int(kColumnValue1);
      target.projectValue2 = file->getColumn_Int(kColumnValue2);
      target.projectValue3 = file->getColumn_Int(kColumnValue3);
      // Set before the column is read and checked again afterwards, so that both an unwritten and
      // an empty host end as localhost. host2 is copied only after that and gets the same default.
      target.host = "localhost";
      ColumnText(*file, kColumnProjectHost, target.host);
      if (target.host.empty()) target.host = "localhost";
      target.host2 = target.host;
      target.port = file->getColumn_Int(kColumnPort);
    }
  }
  file->SqlFinalize();
  return anyRow;
}

// Adds the equipment options of the project file to the manager, so it has an effect only after
// Init. Each member of the stored JSON object is one option: {"x": {"type": "a", "value": "b"}}
// gives the key x with type a and value b.
void DataEngineCore::ReadEquipmentOption() {
  if (!m_manager) return;
  std::unique_ptr<CSqliteAcess> file = OpenProjectFile(m_projectFilePath);
  if (!file) return;
  if (file->SqlQuery("select content from local_config where name = 'option_equipment_enable'") == 0) {
    while (file->SqlStep() == kSqliteRow) {
      const char* content = file->getColumn_Text(0);
      if (!content) continue;
      Json::Value root;
      // A row that cannot be parsed is passed over and the following ones are still read. The
      // object test has to come before getMemberNames, which does not accept other kinds of values
      // such as a string.
      if (!platform::json::Parse(content, root) || !root.isObject()) continue;
      for (const std::string& member : root.getMemberNames()) {
        const Json::Value& option = root[member];
        // The test for an object comes first because looking up a member by name is an error on a
        // number or a string. An option lacking either text is left out as a whole.
        if (!option.isObject() || !option["type"].isString() || !option["value"].isString()) continue;
        EquipmentOption entry;
        entry.name.clear();
        entry.type = Utf8ToWide(option["type"].asString());
        entry.value = Utf8ToWide(option["value"].asString());
        m_manager->EquipmentOptions().insert({Utf8ToWide(member), entry});
      }
    }
  }
  file->SqlFinalize();
}

void DataEngineCore::MarkActiveNode() { CNetworkComm::GetInstance()->MarkActiveNode(); }

// The listener is registered only when the real-time access exists, so a call before Init stores
// the pointer and nothing more. Null withdraws the listener again.
void DataEngineCore::SetDataAccess(CZAFTDataAccess* dataAccess) {
  m_dataAccess.store(dataAccess);
  if (m_realTimeAccess) {
    m_realTimeAccess->SetInputWrittenListener(dataAccess ? dataAccess->CycleRowsListener() : nullptr);
  }
}

// Creates the objects and links them by raw pointers, without connecting to a database. m_manager
// also marks that this has been done, so a second call changes nothing and ignores its settings.
bool DataEngineCore::Init(const CoreManagerSettings& s) {
  // Once per object: the threads may already use the access objects of the first call.
  if (m_manager) return true;
  m_pointManager = std::make_unique<CDataPointManager>();
  m_pointManager->SetFilePath(m_projectFilePath);

  m_realTimeAccess = std::make_unique<Zaftdatalink::CRealTimeDBAccess>();
  m_commonAccess = std::make_unique<Zaftdatalink::CCommonDBAccess>();
  m_redundancyAccess = std::make_unique<Zaftdatalink::CRealTimeDBAccess>();
  m_logAccess = std::make_unique<Zaftdatalink::CLogDBAccess>();

  // The redundancy flag is read once, here; changing it later does not exchange the manager.
  if (CRedundancyConfig::GetInstance()->GetRedundancyManagerFlag() != 0) {
    // Its master flag follows the active-node flag that the redundancy hand-over sets.
    m_manager.reset(new CZAFTDataLinkManager_Redundacy(m_pointManager.get(), m_realTimeAccess.get(), m_siteMode != 0));
    m_manager->UpdateMasterMode();
  } else {
    m_manager.reset(new CZAFTDataLinkManager(
        m_pointManager.get(), m_realTimeAccess.get(), m_siteMode != 0, s.dtuEnabled, s.dtuChecked,
        s.dtuEnabledAgain, s.dtuMinType, s.dtuComPort, s.modbusReadOneByOne, s.modbusReadIntervalMs,
        s.dtuDisableSendAll, s.tcpSenderEnabled, s.tcpSenderName, s.tcpSenderIP, s.tcpSenderPort, s.sendAll,
        s.recordThread));
    // Without redundancy there is no hand-over to wait for, so this node becomes the active one
    // immediately.
    MarkActiveNode();
  }
  m_manager->SetPointBufferStepSeconds(s.pointBufferStepSeconds);

  m_manager->SetCommonDBAccess(m_commonAccess.get());
  CDebugLog::GetInstance()->SetCommonDBAccess(m_commonAccess.get());
  // Tells the destructor that the debug log still holds this pointer. ExitEngine clears the flag
  // once the manager has withdrawn it.
  m_debugLogHasCommonAccess = true;
  if (!m_settings.redundancyHost.empty()) m_manager->SetRedundancyRealTimeDBAccess(m_redundancyAccess.get());
  m_manager->SetLogDBAccess(m_logAccess.get());
  return true;
}

// Uses the same user, password, database name and port for every session; only the host differs
// between the main database and the peer.
bool DataEngineCore::ConnectSession(CDatabaseSeesion& session, const std::string& host) {
  return session.Connect(Utf8ToWide(host), Utf8ToWide(m_settings.user), Utf8ToWide(m_settings.password),
                         Utf8ToWide(m_settings.dbName), m_settings.port);
}

// Connects the main sessions and, if configured, the one to the redundancy peer. A failing main
// session ends the call with false, leaving sessions opened before it as they are. A failing peer
// is only reported and left to the reconnect thread, so the engine can run without it.
bool DataEngineCore::ConnectDatabases() {
  constexpr wchar_t kConnectFailed[] = L"ERROR: Database connect failed.\r\n";
  if (!m_realTimeAccess || !m_commonAccess || !m_logAccess) {
    platform::console::Write(kConnectFailed);
    return false;
  }
  if (!ConnectSession(*m_realTimeAccess, m_settings.host) || !ConnectSession(*m_commonAccess, m_settings.host)) {
    platform::console::Write(kConnectFailed);
    return false;
  }
  if (m_settings.redundancyHost.size() >= kMinPeerHostLength && m_redundancyAccess) {
    bool connected = false;
    {
      // The manager and the reconnect thread can use this same access object, so connecting
      // happens under its statement lock. The inner block releases the lock before the console
      // output and the thread start.
      Project::Tools::ScopedLock lock(m_redundancyAccess->GetStatementLock());
      connected = ConnectSession(*m_redundancyAccess, m_settings.redundancyHost);
    }
    if (!connected) {
      platform::console::Write(L"ERROR: Redundency Database connect failed.\r\n");
      // One reconnect thread per object, however often the connect is asked for.
      if (m_reconnectThreadStarts == 0 && !m_exit.load()) {
        // Only a successful start is counted, so after a failed one the next call may try again.
        if (m_reconnectThread.Start([this] { ThreadFuncReconnectRedundancyDB(); })) ++m_reconnectThreadStarts;
      }
    }
  }
  if (!ConnectSession(*m_logAccess, m_settings.host)) {
    platform::console::Write(kConnectFailed);
    return false;
  }
  // The process-wide common access is a separate object from m_commonAccess and needs a connection
  // of its own.
  if (!ConnectSession(*Zaftdatalink::CCommonDBAccess::GetInstance(), m_settings.host)) {
    platform::console::Write(kConnectFailed);
    return false;
  }
  return true;
}

// Runs after a failed peer connection and tries again after each period until it succeeds or is
// told to stop.
void DataEngineCore::ThreadFuncReconnectRedundancyDB() {
  // Waits first, because ConnectDatabases has only just failed to connect.
  if (m_reconnectThread.SleepFor(m_reconnectPeriodMs) && !m_exit.load()) {
    while (true) {
      if (m_redundancyAccess) {
        // Held for the attempt only. The block ends before the sleep, so other users of the peer
        // session are not kept waiting for a whole period.
        Project::Tools::ScopedLock lock(m_redundancyAccess->GetStatementLock());
        if (ConnectSession(*m_redundancyAccess, m_settings.redundancyHost)) break;
      }
      if (!m_reconnectThread.SleepFor(m_reconnectPeriodMs) || m_exit.load()) break;
    }
  }
  // Reached on success and on stop alike, so it tells that the thread is done, not that the peer
  // is connected.
  m_threadFinished.store(true);
}

// Starts the manager and then the warning scan, in this order, so a manager that fails to
// initialise leaves no scan thread behind.
bool DataEngineCore::InitEngine() {
  if (!m_manager || !m_manager->Init()) return false;
  if (m_realTimeAccess) m_realTimeAccess->ClearRealTimeData_Output();
  // A repeated call finds the thread running and does not start a second one. After SetExitFlag
  // none is started.
  if (!m_warningScanThread.Running() && !m_exit.load()) {
    m_warningScanThread.Start([this] { ThreadFuncScanWarning(); });
  }
  return true;
}

// Only asks the threads to end and does not wait for them. The flag is set before the stop
// requests, so a thread woken by one already sees it.
void DataEngineCore::SetExitFlag() {
  m_exit.store(true);
  m_warningScanThread.RequestStop();
  m_reconnectThread.RequestStop();
}

// Both threads are asked to stop before the first join, so they wind down at the same time instead
// of one after the other.
void DataEngineCore::StopThreads() {
  SetExitFlag();
  m_warningScanThread.Join();
  m_reconnectThread.Join();
}

// Shuts the engine down but keeps the objects made by Init, which the destructor frees. The
// messages and log entry come before the manager's exit, because that releases the log.
bool DataEngineCore::ExitEngine() {
  // Without a point manager Init has not run, and there is nothing to shut down.
  if (!m_pointManager) return true;
  m_pointManager->Clear();
  if (m_manager && m_realTimeAccess) m_realTimeAccess->ClearRealTimeData_Output();
  if (m_logAccess && m_logAccess->IsConnected()) m_logAccess->WriteCoreErrLog(L"data engine exit!\r\n");
  platform::console::Write(L"INFO : Exit Datalink \r\n");
  if (m_manager) {
    // Exit frees the message-queue objects: nobody may keep the publisher beyond it.
    WithdrawPublisher();
    m_manager->Exit();
    // Exit withdrew the common access from the debug log and released the log.
    m_debugLogHasCommonAccess = false;
  }
  platform::console::Write(L"Success.\r\n");
  // The common access belongs to this object and outlives the manager's exit, so the online entry
  // can be removed last. Without a connection this is skipped and the result is still true.
  if (m_commonAccess && m_commonAccess->IsConnected()) {
    m_commonAccess->DeleteUserOnline(m_onlineUserName, kOnlineUserType);
  }
  return true;
}

void DataEngineCore::StartMessageQueue() {
  if (!m_manager) return;
  m_manager->StartMessageQueue();
  // Asked for after the queue has been started. Should it be null, the facades are left in the
  // same state as after WithdrawPublisher.
  IMessagePublisher* publisher = m_manager->GetMessagePublisher();
  if (m_facadeRealTime) m_facadeRealTime->SetPublisher(publisher);
  if (m_facadeCommon) m_facadeCommon->SetPublisher(publisher);
}

// Can be repeated without effect, which matters because the destructor calls it again after
// ExitEngine.
void DataEngineCore::WithdrawPublisher() {
  if (m_facadeRealTime) m_facadeRealTime->SetPublisher(nullptr);
  if (m_facadeCommon) m_facadeCommon->SetPublisher(nullptr);
}

// Stores both texts in the record, when there is one, and in the process-wide configuration, then
// marks this node active. m_settings is not changed, so ConnectDatabases goes on using the peer
// host read at construction.
bool DataEngineCore::SetRedundancyTexts(const std::wstring& databaseHost, const std::wstring& peerAddress) {
  if (m_redundancyRecord) {
    m_redundancyRecord->databaseHost = databaseHost;
    m_redundancyRecord->peerAddress = peerAddress;
  }
  CRedundancyConfig* config = CRedundancyConfig::GetInstance();
  config->SetDatabaseHost(databaseHost);
  config->SetPeerAddress(peerAddress);
  MarkActiveNode();
  return true;
}

namespace {

// Only the host and port of the settings are passed on; the user, password and database name in
// them are not used here.
CSchemaManager SchemaFor(const CoreDBSettings& s) {
  return CSchemaManager(SchemaConnection::FromInstallSettings(s.host, s.port));
}

}  // namespace

// This and the functions below build a new schema manager for each call and take nothing but
// m_settings, so they can be used before Init and ConnectDatabases. The database concerned is
// given by name and need not be the one in the settings.
double DataEngineCore::ReadZaftInfo(const std::wstring& name) { return SchemaFor(m_settings).ReadZaftInfo(name); }
bool DataEngineCore::IsDatabaseExist(const std::wstring& name) { return SchemaFor(m_settings).IsDatabaseExist(name); }
bool DataEngineCore::CreateDatabase(const std::wstring& name) { return SchemaFor(m_settings).CreateDatabase(name); }
bool DataEngineCore::UpgradeDatabaseTo23(const std::wstring& name) {
  return SchemaFor(m_settings).UpgradeDatabaseTo23(name);
}
bool DataEngineCore::UpgradeDatabaseTo24(const std::wstring& name) {
  return SchemaFor(m_settings).UpgradeDatabaseTo24(name);
}
bool DataEngineCore::UpdateDatabaseSchema(const std::wstring& name) {
  return SchemaFor(m_settings).UpdateDatabaseSchema(name);
}
