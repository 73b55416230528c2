#include "tests/support/schema_tables.h"

#include <gtest/gtest.h>

#include "common/db/schema/schema_plan.h"

namespace dbtest {

bool CreateSchemaTables(CDatabaseSeesion& admin, const std::string& database, const std::vector<std::string>& tables) {
  schema::PlanOptions options;
  options.database = database;
  options.escape = [&admin](const std::string& text) { return admin.EscapeString(text); };
  std::vector<std::string> creates;
  for (auto build : {&schema::BuildCreateDatabasePlan, &schema::BuildUpdateSchemaPlan}) {
    for (const schema::StatementGroup& group : build(options)) {
      for (const schema::PlannedStatement& statement : group.statements) {
        if (statement.sql.rfind("CREATE TABLE", 0) == 0) creates.push_back(statement.sql);
      }
    }
  }
  bool ok = true;
  for (const std::string& table : tables) {
    const std::string marker = schema::QuoteDatabaseName(database) + ".`" + table + "` (";
    bool found = false;
    for (const std::string& sql : creates) {
      if (sql.find(marker) == std::string::npos) continue;
      found = true;
      EXPECT_TRUE(admin.Execute(sql)) << sql << ": " << admin.GetLastError();
      break;
    }
    EXPECT_TRUE(found) << "no CREATE TABLE for " << table;
    ok = ok && found;
  }
  return ok;
}

}  // namespace dbtest
