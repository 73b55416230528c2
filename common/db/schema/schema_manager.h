#pragma once
// Builds, upgrades and updates the schema of the real-time database and `qorlog`, and reads its
// version. Each operation opens a temporary session of its own, closed before it returns. The
// statement-running operations log in as the MySQL administrator of the installation settings;
// `ReadZaftInfo` logs in with the engine account and, on "Access denied" only, with the
// administrator (the engine account does not exist before the first schema update; the session
// logs each such use); when the engine account may not read the database yet, the administrator
// reads the version. Statement failures are expected (what they create exists) and are not
// reported; LastFailures() keeps them for inspection. Blocking; start-up thread only.
#include <string>
#include <vector>

#include "common/db/schema/schema_plan.h"

struct SchemaConnection {
  std::string host = "localhost";
  int port = 3306;
  std::string engineUser = "qorcore";
  // Password of the engine account; the application accounts get the same. Never logged.
  std::string enginePassword;

  // Host and port as given, the engine user, and the engine password of the installation settings.
  static SchemaConnection FromInstallSettings(const std::string& host, int port);
};

class CSchemaManager {
 public:
  struct StatementFailure {
    std::string statement;  // with secrets replaced by "***"
    std::string error;
  };

  explicit CSchemaManager(SchemaConnection connection);

  // The target name of every operation must be 1..55 ASCII letters, digits, '_' or '$' (and not a
  // schema of the server itself); any other name is refused with a log line and nothing is sent.

  // True when the administrator can log in and the database exists.
  bool IsDatabaseExist(const std::wstring& name);
  // The version in `zaftinfo` as a number; 0 when no login, no table or no row.
  double ReadZaftInfo(const std::wstring& name);
  // The databases, base tables and first rows (version "2.3"). Always true.
  bool CreateDatabase(const std::wstring& name);
  // 2.2 -> 2.3 and 2.3 -> 2.4; the version row changes only after its group committed. Always true.
  bool UpgradeDatabaseTo23(const std::wstring& name);
  bool UpgradeDatabaseTo24(const std::wstring& name);
  // Every later table, column and account; version "4". Running it again changes nothing. Always true.
  bool UpdateDatabaseSchema(const std::wstring& name);

  // Database of the yearly logic push tables, which the companion applications read from
  // `zaftdata` whatever the target; default "zaftdata". Refused (kept) unless a plain name.
  bool SetYearlyDatabase(const std::string& name);
  const std::string& GetYearlyDatabase() const { return m_yearlyDatabase; }

  // Statements of the last statement-running operation that the server refused.
  const std::vector<StatementFailure>& LastFailures() const { return m_failures; }

 private:
  using PlanBuilder = schema::SchemaPlan (*)(const schema::PlanOptions&);

  // Logs in as the administrator and sends the plan; "INFO : Login To MySQL DB..." when announced.
  void RunStatements(const std::string& name, PlanBuilder build, bool announceLogin);

  // The name checked and as UTF-8; empty (with a log line) when refused.
  std::string CheckedName(const std::wstring& name, const char* operation);

  SchemaConnection m_connection;
  std::string m_yearlyDatabase = "zaftdata";
  std::vector<StatementFailure> m_failures;
};
