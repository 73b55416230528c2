#include "logicengine/dataaccess/data_engine_core.h"

#include <sqlite3.h>

#include <chrono>

#include "common/settings/install_settings.h"
#include "logicengine/dataaccess/sqlite_access.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

namespace qorlogic {

namespace {

constexpr int kSqliteRow = 100;
constexpr int kSqliteOk = 0;

// project_config columns by position.
constexpr int kColumnHost = 6;
constexpr int kColumnProjectText = 7;
constexpr int kColumnDatabase = 8;
constexpr int kColumnUser = 9;
constexpr int kColumnValue1 = 10;
constexpr int kColumnValue2 = 11;
constexpr int kColumnValue3 = 12;
constexpr int kColumnPort = 14;

// A redundancy host must be longer than this to be connected.
constexpr size_t kMinRedundancyHostLength = 6;
constexpr wchar_t kOnlineUserType[] = L"dataengine";
constexpr wchar_t kExitLogText[] = L"data engine exit!";

std::atomic<int> g_reconnectPeriodMs{5000};
// A redundancy host that does not answer holds an attempt (and so the stop) this long at most.
constexpr unsigned kRedundancyConnectTimeoutSeconds = 5;

// A text column into field; NULL leaves it.
void TextColumn(const ::CSqliteAcess& file, int column, std::string& field) {
  if (const char* text = file.getColumn_Text(column))
    field.assign(text, static_cast<size_t>(file.getColumn_Bytes(column)));
}

std::wstring Wide(const std::string& cp936) { return platform::text::Cp936ToWide(cp936); }

}  // namespace

DataEngineCore::DataEngineCore(const std::wstring& projectFile) : m_projectFile(projectFile) {
  if (!m_projectFile.empty()) m_settings = ReadDatabaseConfig();
}

DataEngineCore::~DataEngineCore() {
  StopReconnectThread();
  // The runtime closes its thread at unload; one it left running is not waited for here.
  if (m_runtimeThread.joinable()) m_runtimeThread.detach();
  m_pointManager.reset();
  m_realTimeAccess.reset();
  m_commonAccess.reset();
  m_redundancyAccess.reset();
  m_logAccess.reset();
  m_projectFile.clear();
}

std::string DataEngineCore::ProjectFileUtf8() const { return platform::text::WideToUtf8(m_projectFile); }

ProjectDBConfig DataEngineCore::ReadDatabaseConfig() {
  ProjectDBConfig config;
  {
    CSqliteAcess file(ProjectFileUtf8(), settings::Install().projectKey);
    if (file.SqlQuery("select * from project_config;") == kSqliteOk) {
      while (file.SqlStep() == kSqliteRow) {
        TextColumn(file, kColumnHost, config.host);
        TextColumn(file, kColumnProjectText, config.projectText);
        TextColumn(file, kColumnDatabase, config.database);
        TextColumn(file, kColumnUser, config.user);
        config.value1 = file.getColumn_Int(kColumnValue1);
        config.value2 = file.getColumn_Int(kColumnValue2);
        config.value3 = file.getColumn_Int(kColumnValue3);
        config.port = file.getColumn_Int(kColumnPort);
      }
    }
    file.SqlFinalize();
  }
  ReadCoreIni(config);
  return config;
}

bool DataEngineCore::ReadCoreIni(ProjectDBConfig& config) { return ApplyCoreIni(config, settings::CoreIniPath()); }

void DataEngineCore::ReadProjectConfig(DBConnectionSettings& target, const std::wstring& databaseName) {
  CSqliteAcess file(ProjectFileUtf8(), settings::Install().projectKey);
  bool anyRow = false;
  if (file.SqlQuery("select * from project_config;") == kSqliteOk) {
    while (file.SqlStep() == kSqliteRow) {
      anyRow = true;
      TextColumn(file, kColumnHost, target.host);
      TextColumn(file, kColumnProjectText, target.projectText);
      TextColumn(file, kColumnDatabase, target.database);
      TextColumn(file, kColumnUser, target.user);
      target.port = file.getColumn_Int(kColumnPort);
      target.value1 = file.getColumn_Int(kColumnValue1);
      target.value2 = file.getColumn_Int(kColumnValue2);
      target.value3 = file.getColumn_Int(kColumnValue3);
    }
  }
  file.SqlFinalize();
  if (anyRow) target.database = platform::text::WideToCp936(databaseName);
}

bool DataEngineCore::LoadPointTable() {
  const bool first = !m_pointManager;
  if (first) {
    m_pointManager = std::make_unique<CDataPointManager>();
    m_pointManager->SetFilePath(ProjectFileUtf8());
  }
  if (!m_pointManager->Init()) {
    // A table that was never read is no table: the next use reads it again.
    if (first) m_pointManager.reset();
    return false;
  }
  m_pointManager->ParsePointlist();
  if (m_siteMode == 0) m_pointManager->SetAllPointTypeAsVirtual();
  return true;
}

bool DataEngineCore::InitPointManager() {
  if (m_pointManager) {
    if (m_siteMode == 0) m_pointManager->SetAllPointTypeAsVirtual();
    return true;
  }
  return LoadPointTable();
}

bool DataEngineCore::CreateSessions() {
  m_realTimeAccess = std::make_unique<Zaftdatalink::CRealTimeDBAccess>();
  m_commonAccess = std::make_unique<Zaftdatalink::CCommonDBAccess>();
  m_redundancyAccess = std::make_unique<Zaftdatalink::CCommonDBAccess>();
  m_logAccess = std::make_unique<Zaftdatalink::CLogDBAccess>();
  return true;
}

bool DataEngineCore::ConnectDatabases() {
  const std::wstring host = Wide(m_settings.host);
  const std::wstring user = Wide(m_settings.user);
  const std::wstring password = Wide(m_settings.password);
  const std::wstring database = Wide(m_settings.database);
  const int port = m_settings.port;
  const auto failed = [] {
    platform::console::Write(L"ERROR: Database connect failed.\r\n");
    return false;
  };
  if (!m_realTimeAccess || !m_realTimeAccess->Connect(host, user, password, database, port)) return failed();
  if (!m_commonAccess || !m_commonAccess->Connect(host, user, password, database, port)) return failed();
  if (m_settings.redundancyHost.size() > kMinRedundancyHostLength && m_redundancyAccess) {
    if (!m_redundancyAccess->Connect(Wide(m_settings.redundancyHost), user, password, database, port)) {
      platform::console::Write(L"ERROR: Redundency Database connect failed.\r\n");
      if (!m_reconnectThread.joinable()) {
        m_reconnectFinished = 0;
        m_redundancyAccess->SetConnectTimeoutSeconds(kRedundancyConnectTimeoutSeconds);
        m_redundancyAccess->SetStopFlag(&m_stop);
        m_reconnectThread = std::thread(&DataEngineCore::ThreadFuncReconnectRedundancyDB, this);
      }
    }
  }
  if (!m_logAccess || !m_logAccess->Connect(host, user, password, database, port)) return failed();
  if (!Zaftdatalink::CCommonDBAccess::GetInstance()->Connect(host, user, password, database, port)) return failed();
  return true;
}

unsigned DataEngineCore::ThreadFuncReconnectRedundancyDB(DataEngineCore* core) {
  try {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(core->m_stopLock);
        core->m_stopSignal.wait_for(lock, std::chrono::milliseconds(g_reconnectPeriodMs.load()),
                                    [core] { return core->m_stop.load() != 0; });
      }
      if (core->m_stop) break;
      if (!core->m_redundancyAccess) continue;
      const ProjectDBConfig& s = core->m_settings;
      if (core->m_redundancyAccess->Connect(Wide(s.redundancyHost), Wide(s.user), Wide(s.password), Wide(s.database),
                                            s.port)) {
        break;
      }
    }
  } catch (...) {
    // A thread entry point lets nothing through; the engine runs on without the peer.
  }
  core->m_reconnectFinished = 1;
  return 0;
}

void DataEngineCore::StopReconnectThread() {
  {
    std::lock_guard<std::mutex> lock(m_stopLock);
    m_stop = 1;
  }
  m_stopSignal.notify_all();
  if (m_reconnectThread.joinable()) m_reconnectThread.join();
}

bool DataEngineCore::AddPointCommand(const std::wstring& name, const std::wstring& description) {
  std::lock_guard<std::mutex> guard(m_addPointLock);
  if (!m_pointManager && !LoadPointTable()) return false;
  if (m_pointManager->GetPointExist(name)) {
    platform::console::Write(
        platform::text::FormatW(L"Recv Add Point Command (%ls) failed for this point exist.\r\n", name.c_str()));
    return false;
  }
  platform::console::Write(platform::text::FormatW(L"Recv Add Point Command (%ls) act.\r\n", name.c_str()));
  if (!m_pointManager->InsertVirtualPointToSqlite(name, description)) return false;
  LoadPointTable();
  return true;
}

std::wstring DataEngineCore::ReadLocalConfig(const std::wstring& name) {
  CSqliteAcess file(ProjectFileUtf8(), settings::Install().projectKey);
  std::wstring content;
  // The name is bound, so no quote in it can change the statement.
  if (file.SqlQuery("select content from local_config where name = ?;") == kSqliteOk) {
    const std::string key = platform::text::WideToCp936(name);
    sqlite3_bind_text(file.GetDataSet(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    while (file.SqlStep() == kSqliteRow) {
      if (const char* text = file.getColumn_Text(0)) {
        content = platform::text::Cp936ToWide(std::string(text, static_cast<size_t>(file.getColumn_Bytes(0))));
      }
    }
  }
  file.SqlFinalize();
  return content;
}

bool DataEngineCore::ExitEngine() {
  if (!m_pointManager) return true;
  m_pointManager->Clear();
  if (m_logAccess && m_logAccess->IsConnected()) m_logAccess->AddLogText(kExitLogText);
  platform::console::Write(L"Exit Datalink ");
  platform::console::Write(L"Success.\r\n");
  if (m_commonAccess && m_commonAccess->IsConnected()) {
    m_commonAccess->DeleteUserOnline(platform::text::Utf8ToWide(settings::Install().adminUser), kOnlineUserType);
  }
  return true;
}

void DataEngineCore::SetReconnectPeriodMsForTesting(int ms) { g_reconnectPeriodMs.store(ms < 0 ? 0 : ms); }

}  // namespace qorlogic
