#include "dataengine/sources/db/sqlserver_ctrl.h"

#include <thread>

#include "common/settings/install_settings.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

// Statements with bound values on the engine's ODBC connection.
class CSqlServerCtrl::Runner : public IDbStatementRunner {
 public:
  explicit Runner(CSqlServerCtrl& engine) : m_engine(engine) {}
  bool Connected() override { return m_engine.m_connection.IsOpen(); }
  std::string Literal(const std::wstring& value) override {
    m_parameters.push_back(value);
    return "?";
  }
  bool Run(const std::string& sql, std::vector<DbRow>& rows) override {
    std::vector<std::wstring> parameters;
    parameters.swap(m_parameters);
    rows.clear();
    if (sql.empty()) return false;
    return m_engine.m_connection.Query(sql, parameters, rows, m_engine.m_settings.queryTimeoutMs);
  }
  bool RunEach(const std::string& sql, const std::function<void(DbRow&)>& onRow) override {
    std::vector<std::wstring> parameters;
    parameters.swap(m_parameters);
    if (sql.empty()) return false;
    return m_engine.m_connection.QueryEach(sql, parameters, onRow, m_engine.m_settings.queryTimeoutMs);
  }
  void Pause() override {
    if (m_engine.m_statementPauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_engine.m_statementPauseMs));
  }

 private:
  CSqlServerCtrl& m_engine;
  std::vector<std::wstring> m_parameters;
};

SqlServerSettings SqlServerSettings::ReadFromIni(const std::string& path) {
  SqlServerSettings s;
  using platform::ini::GetPrivateProfileInt;
  using platform::ini::GetPrivateProfileString;
  s.odbcDriver = platform::text::WideToUtf8(GetPrivateProfileString(L"sqlserver", L"odbcdriver", L"FreeTDS", path));
  s.connectExtra = platform::text::WideToUtf8(GetPrivateProfileString(L"sqlserver", L"connectextra", L"", path));
  s.dialect = GetPrivateProfileString(L"sqlserver", L"dialect", L"mssql", path) == L"mysql" ? SqlDialect::MySql
                                                                                           : SqlDialect::MsSql;
  s.loginTimeoutMs = GetPrivateProfileInt(L"sqlserver", L"logintimeoutms", 15000, path);
  s.queryTimeoutMs = GetPrivateProfileInt(L"sqlserver", L"querytimeoutms", 30000, path);
  return s;
}

std::string CSqlServerCtrl::DefaultIniPath() { return settings::CoreIniPath(); }

CSqlServerCtrl::CSqlServerCtrl(SqlServerSettings settings) : m_settings(std::move(settings)) {}

CSqlServerCtrl::~CSqlServerCtrl() {
  Exit();
}

std::string CSqlServerCtrl::ConnectionString(const std::wstring& server, const std::wstring& user,
                                             const std::wstring& password, const std::wstring& database) const {
  using platform::odbc::BraceValue;
  using platform::text::WideToUtf8;
  // The driver's name always in braces (names hold blanks), "}" doubled.
  std::string driver;
  for (char c : m_settings.odbcDriver) driver += c == '}' ? std::string("}}") : std::string(1, c);
  std::string text = "DRIVER={" + driver + "}" + ";SERVER=" + BraceValue(WideToUtf8(server)) +
                     ";DATABASE=" + BraceValue(WideToUtf8(database)) + ";UID=" + BraceValue(WideToUtf8(user)) +
                     ";PWD=" + BraceValue(WideToUtf8(password)) + ";";
  if (!m_settings.connectExtra.empty()) text += m_settings.connectExtra + ";";
  return text;
}

bool CSqlServerCtrl::ConnectSqlDB(const std::wstring& server, const std::wstring& user, const std::wstring& password,
                                  const std::wstring& database) {
  Project::Tools::ScopedLock lock(m_connectionLock);
  return m_connection.Open(ConnectionString(server, user, password, database), m_settings.loginTimeoutMs);
}

bool CSqlServerCtrl::IsConnected() {
  Project::Tools::ScopedLock lock(m_connectionLock);
  return m_connection.IsOpen();
}

bool CSqlServerCtrl::ReConnect() {
  if (IsConnected()) return true;
  const bool connected = ConnectSqlDB(m_server, m_user, m_password, m_sourceDatabase);
  if (connected) m_rediscover = true;
  return connected;
}

void CSqlServerCtrl::ExitConnect() {
  Project::Tools::ScopedLock lock(m_connectionLock);
  m_connection.Close();
}

bool CSqlServerCtrl::Init() {
  std::vector<DataPointEntry> points = GetPointList();
  if (points.empty()) return false;
  Gather();
  const DataPointEntry& first = points.front();
  m_server = first.param3;
  m_user = first.param4;
  m_password = first.param5;
  m_sourceDatabase = first.param8;
  const bool connected = ConnectSqlDB(m_server, m_user, m_password, m_sourceDatabase);
  m_valueThread.Start([this] { ThreadUpdateValueFunc(this); });
  m_pointThread.Start([this] { ThreadUpdatePointFunc(this); });
  m_checkThread.Start([this] { ThreadCheckAndRetryConnection(this); });
  return connected;
}

bool CSqlServerCtrl::QueryTableColumn0() {
  Project::Tools::ScopedLock lock(m_connectionLock);
  Runner runner(*this);
  DiscoverColumns(runner, m_settings.dialect);
  return true;
}

void CSqlServerCtrl::UpdateValue() {
  Project::Tools::ScopedLock lock(m_connectionLock);
  SetReadTime(platform::time::LocalNow());
  Runner runner(*this);
  ReadCycle(runner, m_settings.dialect);
}

int CSqlServerCtrl::ThreadUpdateValueFunc(CSqlServerCtrl* engine) {
  if (!engine) return 0;
  // The first turn comes right after Init, whose failed connect the check loop repeats.
  bool first = true;
  while (!engine->m_exit && !engine->m_valueThread.StopRequested()) {
    // A connection that a cycle found dead (or none) is made again at the next turn, so a source
    // that comes back is read within one value period, whatever the check loop's period.
    if (!first) engine->ReConnect();
    first = false;
    if (engine->m_exit) break;
    // Discovery once per connection: at the start and after every reconnect.
    if (engine->m_rediscover.exchange(false)) engine->QueryTableColumn0();
    engine->UpdateValue();
    if (!engine->m_valueThread.SleepFor(engine->m_valuePeriodMs)) break;
  }
  return 0;
}

int CSqlServerCtrl::ThreadUpdatePointFunc(CSqlServerCtrl* engine) {
  if (!engine) return 0;
  while (!engine->m_exit && !engine->m_pointThread.StopRequested()) {
    engine->UpdatePoint();
    if (!engine->m_pointThread.SleepFor(engine->m_pointPeriodMs)) break;
  }
  return 0;
}

int CSqlServerCtrl::ThreadCheckAndRetryConnection(CSqlServerCtrl* engine) {
  if (!engine) return 0;
  while (!engine->m_exit && !engine->m_checkThread.StopRequested()) {
    engine->ReConnect();
    if (!engine->m_checkThread.SleepFor(engine->m_checkPeriodMs)) break;
  }
  return 0;
}

bool CSqlServerCtrl::SetValue(const std::wstring& /*name*/, const std::wstring& /*value*/) { return false; }

void CSqlServerCtrl::TerminateUpdateValueThread() {
  m_valueThread.RequestStop();
  m_valueThread.Join();
}

void CSqlServerCtrl::TerminateUpdatePointThread() {
  m_pointThread.RequestStop();
  m_pointThread.Join();
}

bool CSqlServerCtrl::Exit() {
  m_exit = true;
  m_valueThread.RequestStop();
  m_pointThread.RequestStop();
  m_checkThread.RequestStop();
  m_valueThread.Join();
  m_pointThread.Join();
  m_checkThread.Join();
  ExitConnect();
  return true;
}
