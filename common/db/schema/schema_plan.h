#pragma once
// The statements of each schema operation, ready to send: placeholders of the fixed texts filled,
// identifiers quoted, values escaped, grouped into transactions. Pure: no connection, no clock.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace schema {

struct PlannedStatement {
  std::string sql;    // what is sent (UTF-8)
  std::string shown;  // the same with every secret replaced by "***": safe for logs and reports
};

struct StatementGroup {
  bool transaction = true;  // wrapped in "start transaction;" ... "commit;"
  std::vector<PlannedStatement> statements;
  // Sent after the commit, and only when the commit succeeded (the version row of an upgrade).
  std::vector<PlannedStatement> afterCommit;
};

using SchemaPlan = std::vector<StatementGroup>;

struct PlanOptions {
  std::string database;                    // target; must satisfy IsPlainDatabaseName
  std::string yearlyDatabase = "zaftdata"; // home of the yearly logic push tables
  int currentYear = 2000;                  // first year of the yearly tables
  std::string operatorUser;                // default operator user of zaftuser
  std::string operatorPassword;
  std::string accountPassword;             // password of the application accounts
  bool grantAll = false;                   // application accounts get ALL on *.*
  // Escapes a value for use between single quotes (the session's EscapeString).
  std::function<std::string(const std::string&)> escape;
};

// Longest target name accepted, in bytes.
constexpr std::size_t kMaxDatabaseNameBytes = 55;

// True for 1..55 bytes of ASCII letters, digits, '_' and '$', and not one of the server's own
// schemas (mysql, information_schema, performance_schema, sys; any case).
bool IsPlainDatabaseName(std::string_view name);
// The name as a backtick-quoted identifier (backticks inside doubled).
std::string QuoteDatabaseName(std::string_view name);

// Replaces "{token}" placeholders in one pass; replacement texts are never scanned again. A brace
// that does not open a known token is copied as it is.
std::string FillPlaceholders(std::string_view text,
                             const std::vector<std::pair<std::string_view, std::string>>& values);

// A session sql_mode without the modes that refuse zero dates as column defaults. TRADITIONAL goes
// too: the server lists it beside its parts and it would bring NO_ZERO_DATE back.
std::string SqlModeAllowingZeroDates(std::string_view mode);

SchemaPlan BuildCreateDatabasePlan(const PlanOptions& options);
SchemaPlan BuildUpgradeTo23Plan(const PlanOptions& options);
SchemaPlan BuildUpgradeTo24Plan(const PlanOptions& options);
SchemaPlan BuildUpdateSchemaPlan(const PlanOptions& options);

}  // namespace schema
