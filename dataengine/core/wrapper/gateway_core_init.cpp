// Start-up of the engine: Init with its settings from qorcore.ini and unit01, the database check of
// the first start, the transfer objects, and the unit01 records that Run writes after it.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "common/db/common_db_access.h"
#include "common/db/database_session.h"
#include "common/point/data_point_manager.h"
#include "common/settings/install_settings.h"
#include "common/tools/path_functions.h"
#include "common/tools/text_functions.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "dataengine/core/facade/zaft_data_access.h"
#include "dataengine/core/file_transfer/core_file_transfer.h"
#include "dataengine/core/version.h"
#include "dataengine/core/wrapper/facade_transfer_owner.h"
#include "dataengine/core/wrapper/gateway_core_wrapper.h"
#include "dataengine/core/wrapper/mysqladmin_password.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

using platform::text::FormatW;
using platform::text::Utf8ToWide;
using platform::text::WideToInt;
using platform::text::WideToUtf8;
using platform::time::OleDateTime;

constexpr wchar_t kCore[] = L"core";
constexpr wchar_t kGateway[] = L"zaftgateway";
constexpr wchar_t kMaster[] = L"zaftmaster";

// Texts shorter than this are no host address (an IPv4 address has at least 7 characters).
constexpr size_t kMinHostLength = 7;
constexpr int kDefaultLoopIntervalMs = 500;
constexpr int kMaxLoopIntervalMs = 5000;
// Schema versions compare equal within this.
constexpr double kVersionTolerance = 0.0001;
constexpr double kVersion22 = 2.2;
constexpr double kVersion23 = 2.3;
// A DTU type from this on means a separate DTU engine program is in charge.
constexpr int kSeparateDtuEngineType = 4;
constexpr int kRestartCountLimit = 1'000'000'000;
constexpr size_t kRestartTimeListLength = 2000;
constexpr int kDefaultLogicRecordReserveHours = 4;

bool SameVersion(double a, double b) { return std::fabs(a - b) < kVersionTolerance; }

bool IsOn(const std::wstring& value) { return value == L"1"; }

std::wstring DoubleBackslashes(const std::wstring& path) {
  std::wstring out;
  for (wchar_t c : path) {
    out += c;
    if (c == L'\\') out += c;
  }
  return out;
}

// The stop request of the start in progress, for the connects of the start.
std::atomic<const platform::signals::CStopRequest*> g_startStopRequest{nullptr};

bool StartStopRequested() {
  // The pointer is loaded once, so the null test and the call see the same request; with no start
  // in progress the answer is false.
  const platform::signals::CStopRequest* request = g_startStopRequest.load();
  return request != nullptr && request->StopRequested();
}

// While it lives, a database connect of the program gives up at once on a stop request, so a host
// that accepts and never answers does not hold a stop during the start for the connect time-out.
// Only the start: the orderly stop still connects to write what it must.
class StartConnectAbort {
 public:
  // The check takes no argument, so the request reaches it through the global. That allows one
  // such object at a time: a second one's end would also remove the first one's check.
  explicit StartConnectAbort(const platform::signals::CStopRequest* request) {
    g_startStopRequest.store(request);
    CDatabaseSeesion::SetConnectAbortCheck(&StartStopRequested);
  }
  ~StartConnectAbort() {
    CDatabaseSeesion::SetConnectAbortCheck(nullptr);
    g_startStopRequest.store(nullptr);
  }
  StartConnectAbort(const StartConnectAbort&) = delete;
  StartConnectAbort& operator=(const StartConnectAbort&) = delete;
};

}  // namespace

// Repeats Init until it works, pausing initRetryMs between attempts. False means the program is to
// stop, whether through m_exit, a stop request or a pause cut short; connectAbort covers the
// attempts and the pauses alike.
bool GatewayCoreWrapper::InitWithRetry(const std::wstring& projectFilePath) {
  const StartConnectAbort connectAbort(m_stopRequest);
  while (true) {
    if (Init(projectFilePath)) return true;
    if (m_exit.load() || StopRequested()) return false;
    // Init can fail with the core and the facade already built, as when LoadPoints finds no
    // points, so the engine is taken down before the next attempt.
    StopEngine();
    Print(L"ERROR: Init Loading qordb.4db Failed, Please check file exist or valid.\r\n");
    Print(L"ERROR: Init Loading qordb.4db Failed, Try again after 30 seconds automatic...\r\n");
    if (!PauseUnlessStopped(m_timing.initRetryMs)) return false;
  }
}

bool GatewayCoreWrapper::Init(std::wstring projectFilePath) {
  if (m_downloadTransfer && m_downloadTransfer->IsBusy()) return false;
  if (projectFilePath.empty()) return false;
  // The file in use: restarts initialise on it again.
  m_projectFilePath = projectFilePath;
  // The path is handed over only when a core is created; where m_core is reset below, the next
  // attempt builds a new one with the path it is given.
  if (!m_core) m_core = std::make_unique<DataEngineCore>(projectFilePath);
  if (m_core->GetProjectFilePath().empty()) {
    PrintLog(L"ERROR: None DB File Found.\r\n", true);
    m_core.reset();
    return false;
  }
  Print(FormatW(L"INFO : Reading DBFile:%ls\r\n", m_core->GetProjectFilePath().c_str()));

  std::wstring folder;
  GetModuleDirectory(folder);
  m_iniPath = folder + L"/qorcore.ini";
  m_watchLogPath = folder + L"/qorwatch.log";
  LoadTiming();

  DBConnectionSettings connection;
  // A failed read only logs. What ends the start is a missing host or user, tested before the ini
  // is read, so core/server can replace the project file's host but not stand in for an absent
  // one.
  if (!m_core->ReadProjectConfig(connection)) {
    PrintLog(L"ERROR: Read qordb.4db Config Failed, Please Check qordb.4db file!\r\n", true);
  }
  if (connection.host.empty() || connection.user.empty()) {
    PrintLog(L"ERROR: Read qordb.4db Info(IP,Name) Failed, Please Check the qordb.4db File.\r\n", true);
    m_core.reset();
    return false;
  }

  // One clock reading serves the whole start: servertime, starttime, dtusendtime and the set-value
  // reference all come from it and agree.
  m_cycleTime = platform::time::LocalNow();
  m_startTimeText = SystemTimeToWideText(m_cycleTime);
  // Changes the host and password in connection, so it has to come before SetHost, the database
  // check and ConnectDataAccess.
  ReadIniSettings(connection);
  // The core's sessions use the host settled here on every start, not only on the first one
  // (the project file names the host in two columns that may differ).
  m_core->SetHost(connection.host);

  if (m_firstStart && !CheckMySQLDatabase(Utf8ToWide(connection.host), Utf8ToWide(connection.commonDbName))) {
    PrintLog(L"ERROR: Check MySQL DB Failed, Please Check the MySQL installation.\r\n", true);
    m_core.reset();
    return false;
  }

  if (!ConnectDataAccess(connection)) return false;
  Zaftdatalink::CCommonDBAccess& common = m_dataAccess->GetCommonDBAccess();

  PrintLog(L"INFO : Write Saving Record Server Process Time\r\n", true);
  common.CreateCoreStatusTable();
  common.WriteUnit01(L"servertime", m_startTimeText);
  common.WriteUnit01(L"starttime", m_startTimeText);

  // The set-value delay and the discarding of the first cycle count from this start.
  m_setValueReference = OleDateTime(m_cycleTime);
  m_firstCycle = true;

  PrintLog(L"INFO : Init Check MySQL innodb_file_per_table\r\n", true);
  std::wstring filePerTable;
  // Reported only; the start goes on. With OFF, InnoDB keeps new tables in the shared system
  // tablespace, which does not shrink when tables are dropped.
  if (m_dataAccess->ReadMySQLVariable(L"innodb_file_per_table", filePerTable) && filePerTable == L"OFF") {
    PrintLog(L"ERROR : Check MySQL Setting(innodb_file_per_table(OFF))\r\n", true);
  }

  // COM security has no counterpart here; the key is kept for the other programs.
  PrintLog(L"INFO : Init Check Core Option: enableSecurity\r\n", true);
  m_dataAccess->ReadOrCreateUnit01(L"enableSecurity", L"0");

  // The order matters: WriteStartKeys zeroes flags that ReadManagerSettings sets again further
  // down, and ReadSiteMode settles the mode that LoadPoints and the OPC step ask for.
  WriteStartKeys();
  SetUpRedundancy();
  UpdateActiveAddress();
  common.WriteUnit01(L"reset", L"0");
  ReadSiteMode();

  m_core->Init(ReadManagerSettings());
  // The long parts of the start (the point buffer fill, the wait for the OPC engines) give up at a
  // stop request; the start then ends as a failed one and the program stops. The Redis writes of a
  // cycle end at a stop request too.
  if (CZAFTDataLinkManager* manager = Manager()) {
    manager->SetStartStopCheck([this] { return m_stopRequest->StopRequested(); });
    manager->SetStopCheck([this] { return m_stopRequest->StopRequested(); });
  }
  if (!m_core->ConnectDatabases()) {
    PrintLog(L"ERROR: InitDBConnection Failed.\r\n", true);
    return false;
  }
  if (!LoadPoints()) return false;
  // LoadPoints returns true even when a stop cut its unit04 rewrite short; this test turns that
  // into a failed start.
  if (StopRequested()) return false;

  PrintLog(L"INFO : Starting Engine...\r\n", true);
  if (!m_core->InitEngine()) {
    if (StopRequested()) return false;
    PrintLog(L"ERROR: InitEngine Failed!\r\n", true);
    return false;
  }
  CDataPointManager* table = m_core->GetPointManager();
  // The OPC list is spared here and cleared by ClearOPCList further down, after InitOPCEngine has
  // had its turn.
  table->ClearAllPointListExceptOPC();
  m_core->SetFacadeAccessObjects(&m_dataAccess->GetRealTimeDBAccess(), &m_dataAccess->GetCommonDBAccess());
  // The facade outlives the scan: every stop ends the core before the facade.
  m_core->SetDataAccess(m_dataAccess.get());
  m_core->SetWarningScanEnabled(true);
  m_core->ReadEquipmentOption();

  StartDownloadMonitoring();

  if (m_core->GetSiteMode() != 0 && !StopRequested()) {
    if (CZAFTDataLinkManager* manager = Manager()) manager->InitOPCEngine();
  }
  table->ClearOPCList();
  if (StopRequested()) return false;

  // Written last, so "free" replaces the "busy" of WriteStartKeys only when the steps that can
  // fail the start are behind it.
  common.WriteUnit01(L"corestatus", L"free");
  PrintLog(FormatW(L"INFO : %ls engine started successfully!\r\n",
                   OleDateTime::GetCurrentTime().Format(L"%Y-%m-%d %H:%M:%S ").c_str()),
           true);
  return true;
}

bool GatewayCoreWrapper::ReadIniSettings(DBConnectionSettings& connection) {
  const std::wstring server = IniValue(kCore, L"server");
  Print(FormatW(L"INFO : Reading DataBaseServer IP Config from ini(core/server):%ls\r\n", server.c_str()));
  if (server.size() >= kMinHostLength) connection.host = WideToUtf8(server);

  std::wstring delay = IniValue(kGateway, L"delaywhenstart");
  if (delay.empty()) delay = L"15";
  WriteIni(kGateway, L"delaywhenstart", delay);
  m_setValueDelay = WideToInt(delay);

  const std::wstring password = IniValue(kCore, L"dbpassword");
  // The default depends on connection.user, which the project file has already supplied. The
  // member is kept because RunRootPasswordCommand uses it as the new password.
  m_databasePassword = password.empty() ? settings::DefaultDatabasePassword(connection.user) : WideToUtf8(password);

  // An absent key leaves m_loopIntervalMs as it is. Otherwise the value ends between 1 and 5000:
  // "0" or "-5" gives 500, "8000" gives 5000.
  const std::wstring interval = IniValue(kCore, L"interval");
  if (!interval.empty()) {
    int value = WideToInt(interval);
    if (value <= 0) value = kDefaultLoopIntervalMs;
    if (value >= kMaxLoopIntervalMs) value = kMaxLoopIntervalMs;
    m_loopIntervalMs = value;
  }
  connection.password = m_databasePassword;
  return true;
}

// An existing facade is reused with the new settings. One that cannot connect is destroyed, and
// the transfer owner receives the pointer only after a successful connect, so the transfer threads
// are not handed an unconnected facade.
bool GatewayCoreWrapper::ConnectDataAccess(const DBConnectionSettings& connection) {
  if (!m_dataAccess) m_dataAccess = std::make_unique<CZAFTDataAccess>();
  m_dataAccess->SetConnectionSettings(connection);
  if (!m_dataAccess->ConnectDatabases()) {
    DestroyDataAccess();
    return false;
  }
  m_transferOwner->SetFacade(m_dataAccess.get());
  return true;
}

// Puts the board and the ini into a known state before the settings are read. The zeros in
// rundtuengine, runwatch, EnableCheckWatch and EnableCheckDTUEngine last only until
// ReadManagerSettings decides by DTU type; runlogic and EnableCheckLogic are not touched there.
void GatewayCoreWrapper::WriteStartKeys() {
  Zaftdatalink::CCommonDBAccess& common = m_dataAccess->GetCommonDBAccess();
  PrintLog(L"INFO : Write Saving Version Information\r\n", true);
  common.WriteUnit01(L"version", kCoreVersion);
  common.WriteUnit01(L"runs7", L"0");
  common.WriteUnit01(L"corestatus", L"busy");
  common.WriteUnit01(L"redundecymode", L"0");
  common.WriteUnit01(L"corefilepath", DoubleBackslashes(m_core->GetProjectFilePath()));
  common.WriteUnit01(L"runlogic", L"0");
  common.WriteUnit01(L"rundtuengine", L"0");
  common.WriteUnit01(L"runwatch", L"0");

  WriteIni(kMaster, L"EnableCheckWatch", L"0");
  WriteIni(kMaster, L"EnableCheckLogic", L"0");
  WriteIni(kMaster, L"EnableCheckDTUEngine", L"0");
}

void GatewayCoreWrapper::SetUpRedundancy() {
  const std::wstring peer = IniValue(kMaster, L"RedundencyIP");
  WriteIni(kGateway, L"RedundencyIP", peer);
  Print(FormatW(L"INFO : Check Redundency(IP: %ls)...\r\n", peer.c_str()));
  // Done before the length test, so an emptied RedundencyIP also replaces the peer address the
  // core had.
  m_core->SetRedundancyHost(WideToUtf8(peer));
  if (peer.size() < kMinHostLength) return;
  Print(L"INFO : Init Redundency Thread...\r\n");
  if (!m_redundancy) m_redundancy = std::make_unique<CoreRedundancyRecord>();
  m_core->SetRedundancyRecord(m_redundancy.get());
  m_core->SetRedundancyTexts(Utf8ToWide(m_core->GetSettings().host), peer);
}

// Leaves activeip alone while it still names one of this machine's addresses; otherwise the last
// address found is written. With addresses A and B and a stored C, B is written; with no address
// found nothing changes.
void GatewayCoreWrapper::UpdateActiveAddress() {
  std::wstring active;
  m_dataAccess->ReadUnit01(L"activeip", active);
  std::vector<std::string> addresses;
  LocalIPv4List(addresses);
  if (addresses.empty()) return;
  const std::string stored = WideToUtf8(active);
  if (std::find(addresses.begin(), addresses.end(), stored) != addresses.end()) return;
  m_dataAccess->GetCommonDBAccess().WriteUnit01(L"activeip", Utf8ToWide(addresses.back()));
}

// Both switches default to "1", so a new installation runs in site mode; ini "0" with board "1"
// also gives 1. The result is kept in the core, where LoadPoints and Init read it.
void GatewayCoreWrapper::ReadSiteMode() {
  const std::wstring boardValue = m_dataAccess->ReadOrCreateUnit01(L"sitemode", L"1");
  const std::wstring iniValue = platform::ini::ReadIniWithDefaultWhenEmpty(IniPath(), kCore, L"sitemode", L"1",
                                                                          platform::ini::IniFileMode::kOwnerOnly);
  // Simulation needs both switches at "0".
  const int siteMode = (iniValue == L"0" && boardValue == L"0") ? 0 : 1;
  m_core->SetSiteMode(siteMode);
  PrintLog(siteMode ? L"INFO : Init Engine(Site Mode)...\r\n" : L"INFO : Init Engine(Simulation Mode)...\r\n", true);
}

// Collects the DTU, TCP sender and Modbus settings from unit01, replaces unusable values by
// defaults and publishes the matching run flags as it goes. Missing keys are created on the way,
// so reading here also fills the board.
CoreManagerSettings GatewayCoreWrapper::ReadManagerSettings() {
  CZAFTDataAccess& access = *m_dataAccess;
  Zaftdatalink::CCommonDBAccess& common = access.GetCommonDBAccess();
  CoreManagerSettings s;

  const int dtuType = WideToInt(access.ReadOrCreateUnit01(L"DTUType", L"0"));
  // Type 4 and above hands over to the separate engine: rundtuengine 1, runwatch 0. Lower types
  // give the reverse. Each ini switch follows its unit01 flag, so the two must be changed
  // together.
  if (dtuType >= kSeparateDtuEngineType) {
    common.WriteUnit01(L"rundtuengine", L"1");
    common.WriteUnit01(L"runwatch", L"0");
    WriteIni(kMaster, L"EnableCheckWatch", L"0");
    WriteIni(kMaster, L"EnableCheckDTUEngine", L"1");
  } else {
    common.WriteUnit01(L"rundtuengine", L"0");
    common.WriteUnit01(L"runwatch", L"1");
    common.WriteUnit01(L"dtusendtime", m_startTimeText);
    WriteIni(kMaster, L"EnableCheckWatch", L"1");
    WriteIni(kMaster, L"EnableCheckDTUEngine", L"0");
  }

  std::wstring comPort = access.ReadUnit01OrInsertZero(L"DTUComPort");
  // ReadUnit01OrInsertZero puts "0" in for a missing key, so "0" means unset here; the default
  // replaces it and is written back.
  if (comPort.empty() || comPort == L"0") comPort = L"1";
  common.WriteUnit01(L"DTUComPort", comPort);
  std::wstring minType = access.ReadUnit01OrInsertZero(L"DTUMinType");
  if (minType.empty() || minType == L"0") minType = L"3";
  common.WriteUnit01(L"DTUMinType", minType);
  const bool dtuEnabled = IsOn(access.ReadUnit01OrInsertZero(L"DTUEnabled"));
  const bool dtuChecked = IsOn(access.ReadUnit01OrInsertZero(L"DTUChecked"));
  const bool dtuDisableSendAll = IsOn(access.ReadUnit01OrInsertZero(L"DTUDisableSendAll"));
  if (dtuEnabled) {
    Print(FormatW(dtuChecked ? L"INFO : DTU(With Receive And Check Fun) Setting Info: ComPort %ls,SendMinType %ls ...\r\n"
                             : L"INFO : DTU(With Receive Fun) Setting Info: ComPort %ls,SendMinType %ls ...\r\n",
                  comPort.c_str(), minType.c_str()));
  }

  bool tcpSenderEnabled = IsOn(access.ReadUnit01OrInsertZero(L"TcpSenderEnabled"));
  std::wstring tcpPort = access.ReadOrCreateUnit01(L"TcpSenderPort", L"9500");
  if (tcpPort.empty() || tcpPort == L"0") tcpPort = L"9500";
  std::wstring tcpAddress = access.ReadOrCreateUnit01(L"TcpSenderIP", L"");
  if (tcpAddress == L"0") tcpAddress.clear();
  const std::wstring tcpName = access.ReadOrCreateUnit01(L"TcpSenderName", L"");
  if (tcpSenderEnabled) {
    // A sender without a name is switched off for this start only; TcpSenderEnabled keeps its
    // stored value. A missing IP does not switch it off.
    if (tcpName.empty() || tcpName == L"0") {
      PrintLog(L"ERROR: TCPSender ERROR:TCPSender Name not valid, will not upload data...\r\n", true);
      tcpSenderEnabled = false;
    } else {
      Print(FormatW(L"INFO : TCPSender Setting Info: Name %ls,IP %ls,Port %ls ...\r\n", tcpName.c_str(),
                    tcpAddress.c_str(), tcpPort.c_str()));
    }
  }
  common.WriteUnit01(L"rundtu", (dtuEnabled || tcpSenderEnabled) ? L"1" : L"0");

  const bool oneByOne = IsOn(access.ReadOrCreateUnit01(L"modbusreadonebyone", L"0"));
  std::wstring readInterval = access.ReadOrCreateUnit01(L"ModbusReadIntervalMS", L"500");
  if (readInterval.empty() || readInterval == L"0") {
    readInterval = L"500";
    common.WriteUnit01(L"ModbusReadIntervalMS", readInterval);
  }
  const bool sendAll = IsOn(access.ReadOrCreateUnit01(L"sendall", L"1"));

  s.dtuEnabled = dtuEnabled;
  s.dtuEnabledAgain = dtuEnabled;
  s.dtuChecked = dtuChecked;
  s.dtuComPort = WideToInt(comPort);
  s.dtuMinType = WideToInt(minType);
  s.modbusReadOneByOne = oneByOne;
  s.modbusReadIntervalMs = WideToInt(readInterval);
  s.dtuDisableSendAll = dtuDisableSendAll;
  s.tcpSenderEnabled = tcpSenderEnabled;
  s.tcpSenderName = tcpName;
  s.tcpSenderIP = tcpAddress;
  s.tcpSenderPort = WideToInt(tcpPort);
  s.sendAll = sendAll ? 1 : 0;
  s.recordThread = dtuType >= kSeparateDtuEngineType;
  // Whole seconds, and at least one: 2500 ms gives 2, while 500 ms would give 0 and is raised to
  // 1.
  s.pointBufferStepSeconds = std::max(1, m_timing.pointBufferMs / 1000);
  return s;
}

// Fills the point table from the project file, reports the counts, copies the points to unit04 and
// then clears the table's full list. An unreadable or empty table fails the start; a failed copy
// to unit04 is only logged.
bool GatewayCoreWrapper::LoadPoints() {
  const std::wstring ignoreText = m_dataAccess->ReadUnit01OrInsertZero(L"point_ignore_list");
  std::vector<std::wstring> ignore;
  // The inserted "0" stands for no list; split like a real list it would give one entry, "0".
  if (ignoreText != L"0") SplitString(ignoreText, L',', ignore);
  Print(FormatW(L"INFO : Reading Ignore Points Count:%d...\r\n", static_cast<int>(ignore.size())));

  // The project file in use (qordb.s3db, or the plain qordb.4db), named by its file name.
  const std::wstring projectPath = m_core->GetProjectFilePath();
  const std::wstring projectFile = projectPath.substr(projectPath.find_last_of(L"/\\") + 1);
  Print(FormatW(L"INFO : Reading Points in %ls file...\r\n", projectFile.c_str()));
  CDataPointManager* table = m_core->GetPointManager();
  if (table == nullptr) {
    PrintLog(L"ERROR: Reading Points Failed...\r\n", true);
    return false;
  }
  table->SetFilePath(m_core->GetProjectFilePath());
  if (!table->Init(ignore)) {
    PrintLog(L"ERROR: Reading Points Failed...\r\n", true);
    return false;
  }
  if (m_core->GetSiteMode() == 0) table->SetAllPointTypeAsVirtual();
  const int count = table->GetAllPointCount();
  if (count == 0) {
    PrintLog(L"ERROR: qordb.4db Points List Empty.\r\n", true);
    return false;
  }

  const std::pair<const wchar_t*, int> kinds[] = {
      {L" OPC:", table->GetOPCPointCount()},           {L" Modbus:", table->GetModbusPointCount()},
      {L" Bacnet:", table->GetBacnetPointCount()},     {L" Virtual:", table->GetMemoryPointCount()},
      {L" Web:", table->GetWebPointCount()},           {L" MySQL:", table->GetMySQLPointCount()},
      {L" SqlServer:", table->GetSqlServerPointCount()}, {L" Protocol104:", table->GetProtocal104PointCount()},
      {L" SiemensTCP:", table->GetSiemensPointCount()}, {L" FCbus:", table->GetFCbusPointCount()},
      {L" Sqlite:", table->GetSqlitePointCount()},     {L" CO3P:", table->GetCO3PPointCount()},
  };
  std::wstring summary = L"INFO : Points List:";
  for (const auto& [label, number] : kinds) {
    if (number > 0) summary += label + std::to_wstring(number) + L",";
  }
  // Removes the last comma: 3 OPC and 2 Modbus points give "INFO : Points List: OPC:3, Modbus:2."
  summary.pop_back();
  summary += L".\r\n";
  PrintLog(summary, true);

  Zaftdatalink::CCommonDBAccess& common = m_dataAccess->GetCommonDBAccess();
  common.WriteUnit01(L"pointcount", std::to_wstring(count));
  if (common.ReplaceUnit04PointList(*table, [this] { return m_stopRequest->StopRequested(); })) {
    Print(L"INFO : Updating Online Points Success.\r\n");
  } else if (m_stopRequest->StopRequested()) {
    // The stop cut the rewrite short; unit04 keeps its rows and the start ends.
  } else {
    PrintLog(L"ERROR: Updating Online Points Failed.\r\n", true);
  }
  // Only after ReplaceUnit04PointList, which is given this table as its source.
  table->ClearAllPoint();
  return true;
}

// An existing transfer object is kept: each is created once, and the download listener is started
// together with its object. A later start only gives them their owner again and leaves the file
// path as it was.
bool GatewayCoreWrapper::StartDownloadMonitoring() {
  if (!m_downloadTransfer) {
    PrintLog(L"INFO : Starting Download Monitoring...\r\n", true);
    m_downloadTransfer = std::make_unique<CCoreFileTransfer>(m_downloadPort, m_transferOwner.get());
    if (m_core) m_downloadTransfer->SetFilePath(m_core->GetProjectFilePath());
    m_downloadTransfer->StartDownloadListener();
  } else {
    m_downloadTransfer->SetOwner(m_transferOwner.get());
  }
  if (!m_uploadTransfer) {
    m_uploadTransfer = std::make_unique<CCoreFileTransfer>(m_uploadPort, m_transferOwner.get());
  } else {
    m_uploadTransfer->SetOwner(m_transferOwner.get());
  }
  return true;
}

void GatewayCoreWrapper::AfterInit() {
  // Every engine start gets the queue consumers and the publisher again: a restart replaces the
  // manager that owned them.
  if (m_messageQueueMode && m_core) m_core->StartMessageQueue();
}

// Records this start on the board: time, version, counters and a list of start times. Without a
// facade nothing is written and m_logicRecordReserveHours keeps its value.
void GatewayCoreWrapper::WriteRestartRecords() {
  if (!m_dataAccess) return;
  CZAFTDataAccess& access = *m_dataAccess;
  Zaftdatalink::CCommonDBAccess& common = access.GetCommonDBAccess();
  const std::wstring now = SystemTimeToWideText(platform::time::LocalNow());

  common.WriteUnit01(L"core_reload_point_table", L"0");
  common.WriteUnit01(L"corestarttime", now);

  std::wstring text;
  access.ReadUnit01(L"corerestartcount", text);
  int64_t count = platform::text::WideToInt64(text) + 1;
  // The counter starts over: 999,999,999 plus one reaches the limit and is stored as 0.
  if (count >= kRestartCountLimit) count = 0;
  common.WriteUnit01(L"corerestartcount", std::to_wstring(count));

  // Cleared before each read, so a read that leaves text untouched yields the default of 4 hours
  // and not the restart count from above.
  text.clear();
  access.ReadUnit01(L"logic_record_reserve_hours", text);
  m_logicRecordReserveHours = text.empty() ? kDefaultLogicRecordReserveHours : WideToInt(text);

  common.WriteUnit01Property03(kCoreVersion, L"qorcore", L"version");
  common.WriteUnit01(L"version_qorcore", kCoreVersion);
  // Writing takes the value first, then key and property, while reading takes key, property, text.
  // Here the version itself is the property, so version_qorcore holds a start time under the
  // version that started.
  common.WriteUnit01Property03(now, L"version_qorcore", kCoreVersion);

  text.clear();
  access.ReadUnit01Property03(L"qorcore", L"restartCount", text);
  common.WriteUnit01Property03(std::to_wstring(platform::text::WideToInt64(text) + 1), L"qorcore", L"restartCount");

  text.clear();
  access.ReadUnit01Property03(L"qorcore", L"restartTimeList", text);
  std::wstring list = text + L"," + now;
  // The newest 2000 characters are kept: 1990 stored plus 20 added makes 2010, and the oldest 10
  // go, even in the middle of a time.
  if (list.size() >= kRestartTimeListLength) list = list.substr(list.size() - kRestartTimeListLength);
  common.WriteUnit01Property03(list, L"qorcore", L"restartTimeList");
}

// ---- database check

bool GatewayCoreWrapper::CheckMySQLDatabase(std::wstring host, std::wstring databaseName) {
  if (!m_core) return false;
  const std::wstring build = IniValue(kCore, L"dbbuild");
  WriteIni(kCore, L"dbbuild", build);
  Print(FormatW(L"INFO : Connect to MySQL Database: %ls\r\n", host.c_str()));
  bool exists = m_core->IsDatabaseExist(databaseName);
  // A missing database that this start is about to build (dbbuild=1) is no fault.
  const wchar_t* checkFormat = exists          ? L"INFO : Check MySQL Database: %ls...Success\r\n"
                               : build == L"1" ? L"INFO : Check MySQL Database: %ls...not there yet, building it\r\n"
                                               : L"INFO : Check MySQL Database: %ls...Failed\r\n";
  Print(FormatW(checkFormat, databaseName.c_str()));
  const double version = m_core->ReadZaftInfo(databaseName);

  if (build != L"1") {
    if (!exists) {
      PrintLog(FormatW(L"ERROR: DataBase:%ls Connect Failed or UnExist.\r\n", databaseName.c_str()), true);
      return false;
    }
  } else if (exists) {
    PrintLog(L"INFO : Database Check passed.\r\n", true);
  } else {
    PrintLog(L"INFO : Rebuild Database when check not found MySQL DB in the first starting...\r\n", true);
    m_core->CreateDatabase(databaseName);
    exists = m_core->IsDatabaseExist(databaseName);
    if (exists) {
      PrintLog(L"INFO : Rebuild MySQL Database Successfully and Check OK...\r\n", true);
    } else {
      // Between the two builds the administrator's password may be changed; when that is not
      // switched on, the second attempt is a plain repeat.
      RunRootPasswordCommand();
      PrintLog(L"INFO : Again Rebuild Database when check not found db in the first starting...\r\n", true);
      m_core->CreateDatabase(databaseName);
      exists = m_core->IsDatabaseExist(databaseName);
      if (!exists) {
        PrintLog(FormatW(L"ERROR: Again DataBase:%ls Rebuild Failed! Program will exit!\r\n", databaseName.c_str()),
                 true);
        return false;
      }
      PrintLog(L"INFO : Again Rebuild Database Successfully and Check OK...\r\n", true);
    }
  }

  if (SameVersion(version, kVersion22)) {
    PrintLog(L"INFO : Update Database From 2.2 To 2.3.\r\n", true);
    m_core->UpgradeDatabaseTo23(databaseName);
  }
  // The version is read again, so a database just brought from 2.2 to 2.3 goes on to 2.4 in the
  // same start.
  if (SameVersion(m_core->ReadZaftInfo(databaseName), kVersion23)) {
    PrintLog(L"INFO : Update Database From 2.3 To 2.4.\r\n", true);
    m_core->UpgradeDatabaseTo24(databaseName);
  }
  m_core->UpdateDatabaseSchema(databaseName);
  // Once a check has passed, dbbuild is "1" in the ini, so a later check that finds no database
  // builds one.
  if (exists) WriteIni(kCore, L"dbbuild", L"1");
  return true;
}

void GatewayCoreWrapper::RunRootPasswordCommand() {
  // Changing the administrator's password is the operator's decision: only with core/dbsetrootpassword=1.
  if (IniValue(kCore, L"dbsetrootpassword") != L"1" || !m_core) return;
  // The login comes from the installation settings and the new password from ReadIniSettings,
  // which Init runs before the database check.
  const settings::InstallSettings install = settings::Install();
  MysqladminPasswordChange change;
  change.host = m_core->GetSettings().host;
  change.port = m_core->GetSettings().port;
  change.user = install.adminUser;
  change.currentPassword = install.adminPassword;
  change.newPassword = m_databasePassword;
  change.timeoutMs = m_timing.mysqladminWaitMs;
  // A missing or failing tool is not reported; the second build shows whether it helped.
  ChangePasswordWithMysqladmin(change);
}
