// Set-up of the data-link manager: construction, settings, Redis connections, engine creation,
// threads and the message-queue objects.
#include "dataengine/core/manager/datalink_manager.h"

#include <algorithm>
#include <cwchar>

#include "common/db/common_db_access.h"
#include "common/db/log_db_access.h"
#include "common/db/realtime_db_access.h"
#include "common/log/debug_log.h"
#include "common/settings/install_settings.h"
#include "common/tools/text_functions.h"
#include "dataengine/core/messaging/rabbitmq_publisher.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

// Port for a deep_logic_redis_address that names none, whether it holds only a host ("host") or
// leaves the port part blank ("host,,password").
constexpr int kDefaultRedisPort = 6379;
// One wait of a thread that has nothing to do but wait for the stop, which wakes it at once.
constexpr int64_t kIdleWaitMs = 3'600'000;

// One unit01 setting read by Init: key, default written back, and the member it sets.
struct SettingRow {
  const wchar_t* key;
  // Text used when unit01 gives an empty value. It can differ from the member's initial value in
  // Settings: opcmutilcount gets 1 from this table but stays at 20 when ReadSettings does not run.
  const wchar_t* defaultValue;
  // False keeps ReadSettings from writing the resulting value back to unit01 with WriteUnit01.
  bool writeBack;
  // Each row fills exactly one of intField and boolField and leaves the other null. ReadSettings
  // tests both, so a row with two nulls would be read and then dropped.
  int CZAFTDataLinkManager::Settings::*intField;
  bool CZAFTDataLinkManager::Settings::*boolField;
};

using S = CZAFTDataLinkManager::Settings;

// In the order they are read. opcclientmaxpoint also takes its default for "0".
constexpr SettingRow kSettingRows[] = {
    {L"opcclientmaxpoint", L"10000", true, &S::opcclientmaxpoint, nullptr},
    {L"opcclientthread", L"0", true, nullptr, &S::opcclientthread},
    {L"opcmutilcount", L"1", true, &S::opcmutilcount, nullptr},
    {L"opccmdsleep", L"500", true, &S::opccmdsleep, nullptr},
    {L"opcupdaterate", L"500", true, &S::opcupdaterate, nullptr},
    {L"opcasync20mode", L"0", true, nullptr, &S::opcasync20mode},
    {L"opcasync20interval", L"60", true, &S::opcasync20interval, nullptr},
    {L"opclanguageid", L"0", true, &S::opclanguageid, nullptr},
    {L"opcmultiadd", L"1000", true, &S::opcmultiadd, nullptr},
    {L"opccmdsleepfromdevice", L"500", true, &S::opccmdsleepfromdevice, nullptr},
    {L"opcpollsleep", L"60", true, &S::opcpollsleep, nullptr},
    {L"opcpollsleepfromdevice", L"60", true, &S::opcpollsleepfromdevice, nullptr},
    {L"opcreconnectignore", L"0", true, &S::opcreconnectignore, nullptr},
    {L"enableSecurity", L"0", true, nullptr, &S::enableSecurity},
    {L"disableCheckQuality", L"0", true, nullptr, &S::disableCheckQuality},
    {L"opcmainpollsleep", L"10", true, &S::opcmainpollsleep, nullptr},
    {L"precision", L"2", true, &S::precision, nullptr},
    {L"maxinsertlimit", L"10000", true, &S::maxinsertlimit, nullptr},
    {L"remotesetopc", L"0", true, &S::remotesetopc, nullptr},
    {L"remotesetmodbus", L"0", true, &S::remotesetmodbus, nullptr},
    {L"remotesetbacnet", L"0", true, &S::remotesetbacnet, nullptr},
    {L"remotesetsimens", L"0", true, &S::remotesetsimens, nullptr},
    {L"remotesetmysql", L"0", true, &S::remotesetmysql, nullptr},
    {L"remotesetsqlserver", L"0", true, &S::remotesetsqlserver, nullptr},
    {L"remotesetsqlite", L"0", true, &S::remotesetsqlite, nullptr},
    {L"debugopc", L"0", false, &S::debugopc, nullptr},
    {L"opcreconnect", L"30", false, &S::opcreconnect, nullptr},
    {L"opccheckreconnect", L"5", false, &S::opccheckreconnect, nullptr},
    {L"modbusmutilcount", L"99", true, &S::modbusmutilcount, nullptr},
    {L"modbusidinterval", L"500", true, &S::modbusidinterval, nullptr},
    {L"modbustimeout", L"5000", true, &S::modbustimeout, nullptr},
    {L"modbuspollinterval", L"5", true, &S::modbuspollinterval, nullptr},
    {L"remotesetinterval", L"20", true, &S::remotesetinterval, nullptr},
    {L"modbusdissingleread", L"0", true, nullptr, &S::modbusdissingleread},
    {L"modbussavelog", L"0", true, nullptr, &S::modbussavelog},
    {L"co3pcmdinterval", L"500", true, &S::co3pcmdinterval, nullptr},
    {L"co3ptimeout", L"5000", true, &S::co3ptimeout, nullptr},
    {L"co3prollinterval", L"60", true, &S::co3prollinterval, nullptr},
};

// Whether the sorted table holds points of that kind (counted, not copied).
bool HasPoints(CDataPointManager& table, PointSourceType kind) { return table.GetPointCountOfKind(kind) > 0; }

}  // namespace

CZAFTDataLinkManager::CZAFTDataLinkManager(CDataPointManager* pointTable, Zaftdatalink::CRealTimeDBAccess* realTimeAccess,
                                           bool siteMode, bool dtuEnabled, bool dtuChecked, bool dtuEnabled2,
                                           int dtuMinType, int dtuComPort, bool modbusReadOneByOne,
                                           int modbusReadIntervalMs, bool dtuDisableSendAll, bool tcpSenderEnabled,
                                           std::wstring tcpSenderName, std::wstring tcpSenderIP, int tcpSenderPort,
                                           int sendAll, bool recordThread)
    : m_siteMode(siteMode),
      m_modbusReadOneByOne(modbusReadOneByOne),
      m_modbusReadIntervalMs(modbusReadIntervalMs),
      m_recordThreadEnabled(recordThread),
      m_pointTable(pointTable),
      m_realTimeAccess(realTimeAccess),
      m_historyLevel(dtuMinType) {
  m_startup.dtuEnabled = dtuEnabled;
  m_startup.dtuChecked = dtuChecked;
  m_startup.dtuEnabled2 = dtuEnabled2;
  m_startup.dtuMinType = dtuMinType;
  m_startup.dtuComPort = dtuComPort;
  m_startup.dtuDisableSendAll = dtuDisableSendAll;
  m_startup.tcpSenderEnabled = tcpSenderEnabled;
  // Both strings are by-value parameters and are moved from here, so the constructor must not read
  // them again below.
  m_startup.tcpSenderName = std::move(tcpSenderName);
  m_startup.tcpSenderIP = std::move(tcpSenderIP);
  m_startup.tcpSenderPort = tcpSenderPort;
  m_startup.sendAll = sendAll;
  // One clock reading serves both members, so the minute pass and the BACnet start time count from
  // the same instant.
  const SystemTime now = platform::time::LocalNow();
  m_lastMinuteTime = now;
  m_bacnetStartTime = now;
}

// The steps build on each other: the point buffer comes first, then Redis and the settings, then
// the engines and the virtual-point store that use them, then the seeding, and last the history
// threads. Every return of false comes before this method starts a thread.
bool CZAFTDataLinkManager::Init() {
  if (m_pointTable == nullptr) return false;

  AddLog(L"INFO : Init Realtime DB Input Datas...\r\n");
  if (!ReadPointBuffer()) {
    // ReadPointBuffer also returns false when a stop interrupts it. Testing the stop first keeps
    // an ordinary shutdown from being logged as a database error.
    if (StartStopRequested()) return false;  // the stop cut it short
    AddLog(L"ERROR: Init Realtime DB Input Datas Failed, Please Check Buffer Size of MySQL.");
    return false;
  }
  // The stop may also arrive just as the buffer finishes loading, so it is tested again before any
  // connection or engine is made.
  if (StartStopRequested()) return false;

  if (!m_redis.CheckConnection()) {
    // A server that is not there yet is retried by the run time.
    const settings::InstallSettings install = settings::Install();
    // The password is set before Init, which needs it to connect; ConnectDeepLogicRedis keeps the
    // same order.
    m_redis.SetPassword(install.redisPassword);
    m_redis.Init(platform::text::Utf8ToWide(install.redisHost), install.redisPort);
  }

  AddLog(L"INFO : Update Core Status Once...\r\n");
  // The common access arrives through a setter after construction, so it can still be null here.
  if (m_commonAccess != nullptr) m_commonAccess->UpdateCoreStatus();

  // When this is skipped, the engines run with the initial values of Settings and IsSettingsLoaded
  // stays false.
  if (m_commonAccess != nullptr && m_commonAccess->IsConnected()) ReadSettings();

  // Engines, in their fixed order. Kinds whose adapter has not joined this build keep an empty
  // engine map; their points are not served.
  m_pointTable->ParsePointlist();
  // The engines take their intervals and limits from m_settings, so no engine may be created
  // before ReadSettings has run.
  CreateModbusEngines();
  CreateFCbusEngines();
  CreateBacnetEngine();
  CreateProtocol104Engines();
  CreateWebEngines();
  CreateDatabaseEngines();  // MySQL, SQL Server, SQLite
  CreateCO3PEngines();
  std::vector<CDataPointManager::PointRecord> memoryPoints;
  m_pointTable->GetMemoryPointRecords(memoryPoints);
  // The store exists even without virtual points, so points added at run time (vpoint_add_del)
  // get their value cells; an empty store adds nothing to a cycle.
  if (!memoryPoints.empty()) AddLog(L"INFO : Init Memory Engine...\r\n");
  // The store must exist before SeedEngineValues, which discards the held start values when there
  // is none.
  m_memoryLink = std::make_unique<CMemoryLink>(this);
  // The records are moved into the store; memoryPoints must not be read after this, which is why
  // the log line tests it earlier.
  m_memoryLink->SetPointRecords(std::move(memoryPoints));
  m_memoryLink->Init();

  CDataPointManager& table = *m_pointTable;
  // These flags record whether a kind has points at this moment, so the count must follow the
  // loading of the point list.
  m_hasModbusEquipment = HasPoints(table, POINTTYPE_MODBUSEQUIPMENT);
  m_hasCoreStation = HasPoints(table, POINTTYPE_CORESTATION);
  m_hasKNX = HasPoints(table, POINTTYPE_KNX);
  m_hasDLT645 = HasPoints(table, POINTTYPE_DLT645);
  m_hasThirdParty = HasPoints(table, POINTTYPE_THIRDPARTY);
  m_hasPersagyController = HasPoints(table, POINTTYPE_PERSAGYCONTROLLER);
  m_hasObix = HasPoints(table, POINTTYPE_OBIX);
  m_hasLogix = HasPoints(table, POINTTYPE_LOGIX);
  m_hasABSLC = HasPoints(table, POINTTYPE_ABSLC);
  m_hasDCIM = HasPoints(table, POINTTYPE_DCIM);
  m_hasMoxaTCPServer = HasPoints(table, POINTTYPE_MOXATCPSERVER);
  m_hasOPCUA = HasPoints(table, POINTTYPE_OPCUA);
  m_hasBacnetPy = HasPoints(table, POINTTYPE_BACNETPY);
  m_hasMitsublishPLC = HasPoints(table, POINTTYPE_MITSUBISHIPLC);
  m_hasMQTTEquipment = HasPoints(table, POINTTYPE_MQTTEQUIPMENT);
  // Two point kinds share this one flag, so either of them is enough to have the Siemens TCP table
  // read.
  m_hasSiemensTCP = HasPoints(table, POINTTYPE_SIEMENS1200TCP) || HasPoints(table, POINTTYPE_SIEMENS300TCP);

  AddLog(L"INFO : Init Diagnose Engine...\r\n");
  // An existing object is kept because it contains the thread itself. Its commonAccess is copied
  // once here, so a later SetCommonDBAccess does not reach it.
  if (!m_diagnose) {
    m_diagnose = std::make_unique<CDiagnose>();
    m_diagnose->manager = this;
    m_diagnose->commonAccess = m_commonAccess;
  }
  if (!m_diagnose->thread.Running()) {
    // The thread works on the CDiagnose object and its own stop flag, not on m_stopThreads, so the
    // reset below does not affect it although it already runs.
    CDiagnose* diagnose = m_diagnose.get();
    m_diagnose->thread.Start([diagnose] { ThreadFuncDiagnose(diagnose); });
  }

  // Both are cleared before the record and history threads start. A flag left set would make
  // WaitForThreadStop report a stop at once, and the manual-reset event, left signalled, would end
  // every pause immediately.
  m_stopThreads.store(false);
  m_stopEvent.Reset();
  if (m_siteMode && m_recordThreadEnabled && !m_recordThread.Running()) {
    m_recordThread.Start([this] { ThreadFuncSaveRecords(this); });
  }

  // Seeding needs the engines and the store, and it comes before the history threads so that they
  // do not start ahead of the restored values.
  SeedEngineValues();

  StartThreads();
  return true;
}

// Requires a non-null m_commonAccess, which is dereferenced without a test; Init calls this only
// with a connected one.
void CZAFTDataLinkManager::ReadSettings() {
  Zaftdatalink::CCommonDBAccess& common = *m_commonAccess;
  for (const SettingRow& row : kSettingRows) {
    std::wstring value = common.ReadOrCreateUnit01(row.key, row.defaultValue);
    // The row is recognised by its member pointer rather than its key text. Rows for bool members
    // have a null intField and therefore never match.
    const bool zeroMeansDefault = row.intField == &S::opcclientmaxpoint;
    // The default is put in before the write-back, so unit01 receives the corrected text:
    // opcclientmaxpoint stored as "0" is used as 10000 and written back as "10000". For other rows
    // "0" is a valid value and stays.
    if (value.empty() || (zeroMeansDefault && value == L"0")) value = row.defaultValue;
    if (row.writeBack) common.WriteUnit01(row.key, value);
    const int number = platform::text::WideToInt(value);
    if (row.intField != nullptr) m_settings.*row.intField = number;
    // Any number other than 0 turns the setting on, so "2" counts as true just like "1".
    if (row.boolField != nullptr) m_settings.*row.boolField = number != 0;
    // The flag goes up as soon as opcmainpollsleep is stored. The rows after it, from precision
    // on, are read later, so a reader on another thread must not take the flag to mean that those
    // are in place.
    if (row.intField == &S::opcmainpollsleep) m_settingsLoaded.store(true);
  }
  // Not written back: an empty value means "no second server".
  m_settings.deep_logic_redis_address = common.ReadOrCreateUnit01(L"deep_logic_redis_address", L"");
  // An empty address returns at once and leaves the second connection unconfigured.
  ConnectDeepLogicRedis(m_settings.deep_logic_redis_address);
}

// Splits the address at commas: "host" gives port 6379 and no password, "host,6380,pw" gives port
// 6380 and password "pw". Parts after the third are ignored. The text may contain a password, so
// it must not be logged.
void CZAFTDataLinkManager::ConnectDeepLogicRedis(const std::wstring& address) {
  if (address.empty()) return;
  std::vector<std::wstring> parts;
  SplitString(address, L',', parts);
  if (parts.size() == 1) parts.push_back(std::to_wstring(kDefaultRedisPort));
  // Guards the reads of parts[0] and parts[1] against a split that yields nothing.
  if (parts.size() < 2) return;
  // "host,,password": a missing port is the standard one.
  const int port = parts[1].empty() ? kDefaultRedisPort : platform::text::WideToInt(parts[1]);
  // Without a third part an empty password is passed explicitly, rather than leaving whatever was
  // set before.
  m_deepLogicRedis.SetPassword(parts.size() >= 3 ? platform::text::WideToUtf8(parts[2]) : std::string());
  // A server that does not answer now is reconnected by the run time.
  m_deepLogicRedis.Init(parts[0], port);
}

// InitOPCEngine is in datalink_manager_opc.cpp.

void CZAFTDataLinkManager::UpdateMasterMode() {}

bool CZAFTDataLinkManager::ParseCommandNumber(const std::wstring& text, double& number) {
  // The leading :: selects the free function. Without it the name would resolve to this member,
  // which would call itself endlessly.
  return ::ParseCommandNumber(text, number);
}

int CZAFTDataLinkManager::GetMasterMode() const {
  // m_masterMode is a plain int, so reads and writes both go through this lock. The caller gets a
  // copy, which another thread may outdate right after the return.
  Project::Tools::ScopedLock guard(m_masterLock);
  return m_masterMode;
}

void CZAFTDataLinkManager::SetMasterMode(int mode) {
  Project::Tools::ScopedLock guard(m_masterLock);
  m_masterMode = mode;
}

// The console level is derived from the text itself, so the wording of a message affects how it is
// shown; the other overload takes the level directly.
void CZAFTDataLinkManager::AddLog(const std::wstring& text) { AddLog(platform::console::LevelOfText(text), text); }

void CZAFTDataLinkManager::AddLog(platform::console::Level level, const std::wstring& text) {
  // Until SetLogDBAccess has been called, lines go only to the debug log.
  if (m_logAccess != nullptr) m_logAccess->WriteCoreErrLog(text);
  CDebugLog::GetInstance()->WriteDebugFile(text, level);
}

// Hands one stop test to both Redis connections and to the real-time access. It is separate from
// the test of SetStartStopCheck, which only the start-up work consults.
void CZAFTDataLinkManager::SetStopCheck(const std::function<bool()>& stopped) {
  m_redis.SetStopCheck(stopped);
  m_deepLogicRedis.SetStopCheck(stopped);
  if (m_realTimeAccess != nullptr) m_realTimeAccess->SetWriteStopCheck(stopped);
}

// Works in two ways: the first call after ReadPointBuffer uses the values it held, while a call
// with nothing held reads realtimedata_input and sorts each row to its engine by point kind.
void CZAFTDataLinkManager::SeedEngineValues() {
  if (m_startValuesHeld) {
    // Virtual points only, each known to the table: no look-up of its kind. A name with a blank
    // gets no stored value, as it gets no row.
    m_startValuesHeld = false;
    Entries values;
    // The swap empties the member, so the held list is released when this method returns, even if
    // there is no store to take it.
    values.swap(m_startValues);
    if (!m_memoryLink) return;
    std::wstring name;
    for (const Zaftdatalink::CRealTimeDataEntry& row : values) {
      if (row.m_name.find(' ') != std::string::npos) continue;
      platform::text::Utf8ToWideInto(row.m_name, name);
      m_memoryLink->SetValue(name, row.m_value);
    }
    // The table holds nothing beyond these rows at this point, so reading it would add nothing.
    return;
  }
  if (m_realTimeAccess == nullptr || m_pointTable == nullptr) return;
  Entries rows;
  m_realTimeAccess->ReadRealTimeData_Input(rows);
  for (const Zaftdatalink::CRealTimeDataEntry& row : rows) {
    const std::wstring name = platform::text::Utf8ToWide(row.m_name);
    const DataPointEntry point = m_pointTable->GetEntry(name);
    // An empty name marks a row whose point is not in the point table, for example one removed
    // from the project; its value has nowhere to go.
    if (point.name.empty()) continue;
    switch (point.GetPointSourceType()) {
      case POINTTYPE_VPOINT:
        if (m_memoryLink) m_memoryLink->SetValue(name, row.m_value);
        break;
      case POINTTYPE_MODBUS:
        SeedModbusEngines(name, row.m_value);
        break;
      case POINTTYPE_FCBUS:
        SeedFCbusEngines(name, row.m_value);
        break;
      case POINTTYPE_BACNET:
        SeedBacnetEngine(name, row.m_value);
        break;
      // Other kinds are not seeded; their stored rows are passed over.
      default:
        break;
    }
  }
}

void CZAFTDataLinkManager::StartMessageQueue() {
  // The queue objects take the point table by reference, so they cannot be started without one.
  if (m_pointTable == nullptr) return;
  // The old publisher goes with the old objects: withdraw it first.
  if (m_realTimeAccess != nullptr) m_realTimeAccess->SetPublisher(nullptr);
  m_messageQueue.Start(*this, *m_pointTable);
  // Start may have made a new publisher, so the pointer is fetched again rather than reused from
  // before the restart.
  if (m_realTimeAccess != nullptr) m_realTimeAccess->SetPublisher(m_messageQueue.Publisher());
}

CRabbitMQPublisher* CZAFTDataLinkManager::GetMessagePublisher() const { return m_messageQueue.Publisher(); }

// ---- threads

void CZAFTDataLinkManager::StartThreads() {
  // The Running tests let this be called again without starting a second thread. The threads
  // capture this, so they must be joined before the manager's members go.
  if (!m_historyDataThread.Running()) m_historyDataThread.Start([this] { ThreadFuncHistoryData(this); });
  if (!m_historyTableThread.Running()) m_historyTableThread.Start([this] { ThreadFuncUpdateHistoryTable(this); });
}

bool CZAFTDataLinkManager::WaitForThreadStop(int64_t ms) {
  if (m_stopThreads.load()) return true;
  // The event only shortens the wait; the flag decides the result. It is read again afterwards
  // because the wait also ends on timeout, so with ms = 1000 and no stop the call returns false
  // after about a second.
  m_stopEvent.Wait(ms);
  return m_stopThreads.load();
}

bool CZAFTDataLinkManager::AnyThreadRunning() const {
  return m_recordThread.Running() || m_historyDataThread.Running() || m_historyTableThread.Running() ||
         (m_diagnose && m_diagnose->thread.Running());
}

void CZAFTDataLinkManager::ThreadFuncDiagnose(CDiagnose* diagnose) {
  // A null object has no stop flag to wait on, so the thread simply ends.
  if (diagnose == nullptr) return;
  // Nothing to do until the stop, which ends the wait at once.
  while (!diagnose->thread.StopRequested()) diagnose->thread.SleepFor(kIdleWaitMs);
}

// The record thread is in datalink_manager_records.cpp.
// The two history threads are in datalink_manager_history.cpp.
