#include "common/db/schema/schema_manager.h"

#include <optional>
#include <utility>

#include "common/db/database_session.h"
#include "common/db/query_result.h"
#include "common/settings/install_settings.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

using platform::text::Utf8ToWide;

constexpr wchar_t kNoDatabase[] = L"";
constexpr wchar_t kInformationSchema[] = L"information_schema";
// Longest piece of a refused name that goes into a log line.
constexpr std::size_t kShownNameLimit = 80;

// A refused name as it may appear in a log line: printable ASCII, other characters as '?'.
std::string Printable(const std::wstring& name) {
  std::string shown;
  for (wchar_t c : name) {
    if (shown.size() >= kShownNameLimit) {
      shown += "...";
      break;
    }
    shown += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  return shown;
}

bool ConnectAsAdministrator(CDatabaseSeesion& session, const SchemaConnection& connection,
                            const wchar_t* database) {
  const settings::InstallSettings install = settings::Install();
  return session.Connect(Utf8ToWide(connection.host), Utf8ToWide(install.adminUser),
                         Utf8ToWide(install.adminPassword), database, connection.port);
}

// The schema keeps its declared layout whatever the server's defaults: zero dates are accepted as
// column defaults (several tables declare '0000-00-00 00:00:00'), and a TIMESTAMP column declared
// without attributes is a plain nullable column rather than an auto-updated one.
void PrepareSchemaSession(CDatabaseSeesion& session) {
  CQueryResult result;
  if (session.Query("SELECT @@SESSION.sql_mode;", result) && result.Next()) {
    const std::string current = result.Text(0);
    const std::string allowed = schema::SqlModeAllowingZeroDates(current);
    if (allowed != current) session.Execute("SET SESSION sql_mode = '" + session.EscapeString(allowed) + "';");
  }
  session.Execute("SET SESSION explicit_defaults_for_timestamp = 1;");
}

}  // namespace

SchemaConnection SchemaConnection::FromInstallSettings(const std::string& host, int port) {
  SchemaConnection connection;
  connection.host = host;
  connection.port = port;
  connection.enginePassword = settings::Install().enginePassword;
  return connection;
}

CSchemaManager::CSchemaManager(SchemaConnection connection) : m_connection(std::move(connection)) {}

bool CSchemaManager::SetYearlyDatabase(const std::string& name) {
  if (!schema::IsPlainDatabaseName(name)) return false;
  m_yearlyDatabase = name;
  return true;
}

std::string CSchemaManager::CheckedName(const std::wstring& name, const char* operation) {
  const std::string narrow = platform::text::WideToUtf8(name);
  if (schema::IsPlainDatabaseName(narrow)) return narrow;
  const std::string reason = "database name '" + Printable(name) +
                             "' refused: a database name is 1 to 55 letters, digits, '_' or '$' and not a "
                             "schema of the server itself";
  platform::console::WriteErrorNarrow("ERROR: " + std::string(operation) + ": " + reason + "\r\n");
  CDatabaseSeesion logSession;
  logSession.LogError(operation, reason);
  return {};
}

bool CSchemaManager::IsDatabaseExist(const std::wstring& name) {
  const std::string database = CheckedName(name, "IsDatabaseExist");
  if (database.empty()) return false;
  CDatabaseSeesion session;
  if (!ConnectAsAdministrator(session, m_connection, kInformationSchema)) return false;
  CQueryResult result;
  const bool exists =
      session.Query("SELECT * FROM information_schema.SCHEMATA where SCHEMA_NAME = '" +
                        session.EscapeString(database) + "';",
                    result) &&
      result.RowCount() > 0;
  session.Close();
  return exists;
}

double CSchemaManager::ReadZaftInfo(const std::wstring& name) {
  const std::string database = CheckedName(name, "ReadZaftInfo");
  if (database.empty()) return 0;
  const std::string sql = "SELECT * FROM " + schema::QuoteDatabaseName(database) + ".zaftinfo;";
  // The value of the version row; nullopt when the query is refused (no table, or no rights).
  const auto readVersion = [&sql](CDatabaseSeesion& session) -> std::optional<double> {
    CQueryResult result;
    if (!session.Query(sql, result)) return std::nullopt;
    return result.Next() ? platform::text::WideToDouble(result.WideText(1)) : 0.0;
  };

  std::optional<double> version;
  {
    CDatabaseSeesion session;
    // Before the first schema update the engine account does not exist yet, and the version must
    // still be read to choose the upgrades; the session logs each use of the administrator.
    session.SetAdminFallbackAllowed(true);
    if (!session.Connect(Utf8ToWide(m_connection.host), Utf8ToWide(m_connection.engineUser),
                         Utf8ToWide(m_connection.enginePassword), kNoDatabase, m_connection.port)) {
      return 0;
    }
    version = readVersion(session);
    session.Close();
  }
  if (version) return *version;
  // The engine account can exist without rights on this database yet (an earlier installation or
  // another database on the server): they come with the schema update, after the upgrades this
  // version decides. The administrator reads it then.
  CDatabaseSeesion admin;
  if (!ConnectAsAdministrator(admin, m_connection, kNoDatabase)) return 0;
  version = readVersion(admin);
  admin.Close();
  return version.value_or(0.0);
}

void CSchemaManager::RunStatements(const std::string& name, PlanBuilder build, bool announceLogin) {
  CDatabaseSeesion session;
  if (announceLogin) {
    platform::console::Write(platform::text::FormatW(L"INFO : Login To MySQL DB: %ls With User:%ls\r\n",
                                                     Utf8ToWide(m_connection.host).c_str(),
                                                     Utf8ToWide(settings::Install().adminUser).c_str()));
  }
  if (!ConnectAsAdministrator(session, m_connection, kNoDatabase)) return;
  PrepareSchemaSession(session);

  const settings::InstallSettings install = settings::Install();
  schema::PlanOptions options;
  options.database = name;
  options.yearlyDatabase = m_yearlyDatabase;
  options.currentYear = platform::time::LocalNow().wYear;
  options.operatorUser = install.operatorUser;
  options.operatorPassword = install.operatorPassword;
  options.accountPassword = m_connection.enginePassword;
  options.grantAll = install.appGrantAll;
  options.escape = [&session](const std::string& value) { return session.EscapeString(value); };
  const schema::SchemaPlan plan = build(options);

  // A statement whose effect already exists fails; that is expected and the next one runs.
  auto send = [&](const schema::PlannedStatement& statement) {
    if (session.Execute(statement.sql)) return true;
    m_failures.push_back({statement.shown, session.GetLastError()});
    return false;
  };
  for (const schema::StatementGroup& group : plan) {
    if (group.transaction) send({"start transaction;", "start transaction;"});
    for (const schema::PlannedStatement& statement : group.statements) send(statement);
    const bool committed = !group.transaction || send({"commit;", "commit;"});
    if (!committed) continue;
    for (const schema::PlannedStatement& statement : group.afterCommit) send(statement);
  }
  session.Close();
}

bool CSchemaManager::CreateDatabase(const std::wstring& name) {
  m_failures.clear();
  const std::string database = CheckedName(name, "CreateDatabase");
  if (!database.empty()) RunStatements(database, schema::BuildCreateDatabasePlan, true);
  return true;
}

bool CSchemaManager::UpgradeDatabaseTo23(const std::wstring& name) {
  m_failures.clear();
  const std::string database = CheckedName(name, "UpgradeDatabaseTo23");
  if (!database.empty()) RunStatements(database, schema::BuildUpgradeTo23Plan, false);
  return true;
}

bool CSchemaManager::UpgradeDatabaseTo24(const std::wstring& name) {
  m_failures.clear();
  const std::string database = CheckedName(name, "UpgradeDatabaseTo24");
  if (!database.empty()) RunStatements(database, schema::BuildUpgradeTo24Plan, false);
  return true;
}

bool CSchemaManager::UpdateDatabaseSchema(const std::wstring& name) {
  m_failures.clear();
  const std::string database = CheckedName(name, "UpdateDatabaseSchema");
  if (!database.empty()) RunStatements(database, schema::BuildUpdateSchemaPlan, false);
  return true;
}
