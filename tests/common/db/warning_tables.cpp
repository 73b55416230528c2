#include "tests/common/db/warning_tables.h"

#include "common/db/schema/schema_plan.h"
#include "common/db/schema/schema_statements.h"

namespace dbtest {

std::vector<std::string> WarningTableStatements(const std::string& database) {
  const std::vector<std::pair<std::string_view, std::string>> values{{"db", schema::QuoteDatabaseName(database)}};
  std::vector<std::string> statements;
  for (const char* text : schema::kCreateBaseTables) {
    const std::string_view sql(text);
    if (sql.find("`warning_config` (") != std::string_view::npos ||
        sql.find("`warningrecord` (") != std::string_view::npos) {
      statements.push_back(schema::FillPlaceholders(sql, values));
    }
  }
  for (const schema::StatementList& list :
       {schema::kWarningColumns, schema::kUpdateStep3, schema::kUpdateStep9Warning}) {
    for (const char* text : list) statements.push_back(schema::FillPlaceholders(text, values));
  }
  return statements;
}

}  // namespace dbtest
