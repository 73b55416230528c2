#include "s7engine/core/data_engine_core.h"

#include "common/log/debug_log.h"
#include "common/settings/install_settings.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "s7engine/core/datalink_manager.h"
#include "s7engine/core/gateway_core_wrapper.h"
#include "s7engine/db/data_access.h"
#include "s7engine/db/s7_db_access.h"
#include "s7engine/point/data_point_manager.h"

namespace s7engine {

namespace {

using platform::text::FormatW;
using platform::text::Utf8ToWide;

constexpr wchar_t kConnectFailed[] = L"ERROR: Database connect failed.\r\n";
constexpr wchar_t kOnlineUserType[] = L"dataengine";
// A redundancy peer address shorter than this is no address.
constexpr std::size_t kMinPeerHostLength = 7;
// Messages of the limit warnings are formatted into a buffer of this many characters.
constexpr std::size_t kMessageLimit = 1023;
constexpr int kLevelHigh = 2;
constexpr int kLevelHighest = 3;

std::wstring NowText() {
  const SystemTime now = platform::time::LocalNow();
  return FormatW(L"%04d-%02d-%02d %02d:%02d:%02d", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                 now.wSecond);
}

std::wstring Message(const std::wstring& given, const wchar_t* format, const std::wstring& name) {
  std::wstring text = given.empty() ? FormatW(format, name.c_str()) : given;
  if (text.size() > kMessageLimit) text.resize(kMessageLimit);
  return text;
}

}  // namespace

DataEngineCore::DataEngineCore(const std::wstring& projectFilePath) : m_projectFilePath(projectFilePath) {
  if (!m_projectFilePath.empty()) m_settings = ReadDatabaseConfig(m_projectFilePath);
}

DataEngineCore::~DataEngineCore() {
  StopThreads();
  m_manager.reset();
  if (m_debugLogHasCommonAccess) {
    // ExitEngine did not run: the debug log must not keep a pointer to the object freed below.
    CDebugLog::GetInstance()->SetCommonDBAccess(nullptr);
  }
  m_points.reset();
  m_realTime.reset();
  m_common.reset();
  m_redundancy.reset();
  m_log.reset();
}

bool DataEngineCore::Init() {
  if (m_manager) return true;
  m_points = std::make_unique<CDataPointManager>();
  m_points->SetFilePath(m_projectFilePath);
  m_realTime = std::make_unique<CRealTimeDBAccess>();
  m_common = std::make_unique<CCommonDBAccess>();
  m_redundancy = std::make_unique<CRealTimeDBAccess>();
  m_log = std::make_unique<CLogDBAccess>();
  m_manager = std::make_unique<CZAFTDataLinkManager>(m_points.get(), m_realTime.get());
  m_manager->SetCommonDBAccess(m_common.get());
  m_manager->SetReconnectPauseMs(m_reconnectPauseMs);
  m_manager->SetStopCheck(m_stopCheck);
  CDebugLog::GetInstance()->SetCommonDBAccess(m_common.get());
  m_debugLogHasCommonAccess = true;
  if (m_settings.redundancyHost.size() >= kMinPeerHostLength) m_manager->SetRedundancyDBAccess(m_redundancy.get());
  m_manager->SetLogDBAccess(m_log.get());
  return true;
}

bool DataEngineCore::Connect(CDatabaseSeesion& session, const std::string& host) {
  return session.Connect(Utf8ToWide(host), Utf8ToWide(m_settings.user), Utf8ToWide(m_settings.password),
                         Utf8ToWide(m_settings.dbName), m_settings.port);
}

bool DataEngineCore::ConnectDatabases() {
  if (!m_realTime || !m_common || !m_log || !Connect(*m_realTime, m_settings.host) ||
      !Connect(*m_common, m_settings.host)) {
    platform::console::Write(kConnectFailed);
    return false;
  }
  if (m_settings.redundancyHost.size() >= kMinPeerHostLength && !Connect(*m_redundancy, m_settings.redundancyHost)) {
    platform::console::Write(L"ERROR: Redundency Database connect failed.\r\n");
  }
  if (!Connect(*m_log, m_settings.host)) {
    platform::console::Write(kConnectFailed);
    return false;
  }
  return true;
}

bool DataEngineCore::InitPointList(const std::vector<std::wstring>& skip, int processNumber) {
  if (!m_points) return false;
  m_points->SetFilePath(m_projectFilePath);
  const bool result = m_points->Init(skip, processNumber);
  const std::wstring text = m_points->GetLastError();
  if (!text.empty() && m_owner != nullptr) m_owner->PrintLog(text, true);
  return result;
}

bool DataEngineCore::InitEngine() {
  if (!m_manager || !m_manager->Init()) return false;
  if (!m_warningThread.Running() && !m_exit.load()) {
    m_warningThreadEnded = false;
    m_warningThread.Start([this] { ThreadFuncScanWarning(this); });
  }
  return true;
}

void DataEngineCore::StopThreads() {
  m_exit = true;
  m_warningThread.RequestStop();
  m_warningThread.Join();
}

bool DataEngineCore::ExitEngine() {
  if (!m_points) return true;
  m_points->Clear();
  if (m_log && m_log->IsConnected()) m_log->WriteCoreErrLog(L"data engine exit!");
  platform::console::Write(L"INFO : Exit Datalink ");
  if (m_manager) {
    m_manager->Exit();
    // The manager's exit released the debug log, and with it the lent object.
    m_debugLogHasCommonAccess = false;
  }
  platform::console::Write(L"Success.\r\n");
  if (m_common && m_common->IsConnected()) {
    m_common->DeleteUserOnline(Utf8ToWide(settings::Install().adminUser), kOnlineUserType);
  }
  return true;
}

void DataEngineCore::ThreadFuncScanWarning(DataEngineCore* engine) {
  while (engine->m_warningThread.SleepFor(kWarningScanPeriodMs) && !engine->m_exit) {
    engine->ScanWarningsOnce();
  }
  engine->m_warningThreadEnded = true;
}

void DataEngineCore::ScanWarningsOnce() {
  CZAFTDataAccess* access = m_dataAccess.load();
  if (!m_warningScanEnabled || access == nullptr) return;
  std::vector<CWarningConfigEntry> rows;
  access->GetCommonDBAccess().ReadWarningConfig(rows);
  for (const CWarningConfigEntry& row : rows) {
    if (m_exit) return;
    std::wstring value;
    if (!access->GetStringValue(row.pointName, value)) continue;
    if (row.boolWarning == 0 || row.boolWarning == 2) {
      CheckLimits(row, value);
    } else if (row.boolWarning == 1) {
      CheckBoolean(row, value);
    }
  }
}

void DataEngineCore::Raise(const CWarningConfigEntry& row, int level, const std::wstring& info,
                           const std::wstring& detail, const std::wstring& limitText, const std::wstring& value) {
  CZAFTDataAccess* access = m_dataAccess.load();
  if (access == nullptr) return;
  access->AddWarning(level, info, row.pointName, row.id, row.ofPosition, row.ofSystem, row.ofDepartment, row.ofGroup,
                     row.tag, detail, limitText, value, row.unitproperty03, row.unitproperty04, row.unitproperty05);
}

void DataEngineCore::CheckLimits(const CWarningConfigEntry& row, const std::wstring& value) {
  const double x = platform::text::WideToDouble(value);
  const std::wstring now = NowText();
  const wchar_t* name = row.pointName.c_str();
  if (row.hhEnable && x >= row.hhLimit) {
    Raise(row, kLevelHighest, Message(row.hhWarningInfo, L"Higer Warning %ls", row.pointName),
          FormatW(L"发生时刻:%ls, 检测到对象点名%ls的值(该时刻为%.2f), 高于最高限(%.2f)，触发本报警", now.c_str(), name, x,
                  row.hhLimit),
          FormatW(L"<%.2f", row.hhLimit), value);
  } else if (row.hEnable && x >= row.hLimit) {
    Raise(row, kLevelHigh, Message(row.hWarningInfo, L"High Warning %ls", row.pointName),
          FormatW(L"发生时刻:%ls, 检测到对象点名%ls的值(该时刻为%.2f), 高于高限(%.2f)，触发本报警", now.c_str(), name, x,
                  row.hLimit),
          FormatW(L"<%.2f", row.hLimit), value);
  }
  if (row.llEnable && x <= row.llLimit) {
    Raise(row, kLevelHighest, Message(row.llWarningInfo, L"Lower Warning %ls", row.pointName),
          FormatW(L"发生时刻:%ls, 检测到对象点名%ls的值(该时刻为%.2f), 低于最低限(%.2f)，触发本报警", now.c_str(), name, x,
                  row.llLimit),
          FormatW(L">%.2f", row.llLimit), value);
  } else if (row.lEnable && x <= row.lLimit) {
    Raise(row, kLevelHigh, Message(row.lWarningInfo, L"Low Warning %ls", row.pointName),
          FormatW(L"发生时刻:%ls, 检测到对象点名%ls的值(该时刻为%.2f), 低于低限(%.2f)，触发本报警", now.c_str(), name, x,
                  row.lLimit),
          FormatW(L">%.2f", row.lLimit), value);
  }
}

void DataEngineCore::CheckBoolean(const CWarningConfigEntry& row, const std::wstring& value) {
  if (platform::text::WideToInt(value) != 1) return;
  std::wstring info = row.boolWarningInfo;
  if (info.empty()) info = Message(L"", L"%ls Warning", row.pointName);
  Raise(row, kLevelHighest, info,
        FormatW(L"发生时刻:%ls, 检测到对象点名%ls的值为1，触发本报警", NowText().c_str(), row.pointName.c_str()), L"0",
        value);
}

}  // namespace s7engine
