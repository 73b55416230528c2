#include "tests/support/project_file_fixture.h"

#include "tests/support/sqlcipher_cli.h"

namespace testproject {

std::string ListPointSchemaSql() {
  std::string sql =
      "CREATE TABLE list_point (id INTEGER, name TEXT, type INTEGER, SubType TEXT, high DOUBLE, "
      "highhigh DOUBLE, low DOUBLE, unit TEXT, ch_description TEXT, lowlow DOUBLE, R_W TEXT, "
      "Param28 TEXT, Param29 TEXT, Param30 TEXT";
  for (int n = 1; n <= 10; ++n) sql += ", Param" + std::to_string(n) + " TEXT";
  sql += ", SourceType TEXT, Param12 TEXT, Param13 TEXT, Param14 TEXT, Param15 TEXT, Param11 TEXT";
  for (int n = 16; n <= 27; ++n) sql += ", Param" + std::to_string(n) + " TEXT";
  return sql + ");";
}

std::string InsertPointSql(const PointRow& row) {
  std::string columns = "id, name, SourceType";
  std::string values = std::to_string(row.id) + ", " + row.nameSql + ", " + testcli::Quote(row.sourceType);
  for (size_t i = 0; i < row.params.size(); ++i) {
    columns += ", Param" + std::to_string(i + 1);
    values += ", " + testcli::Quote(row.params[i]);
  }
  for (const auto& [column, value] : row.extra) {
    columns += ", " + column;
    values += ", " + value;
  }
  return "INSERT INTO list_point (" + columns + ") VALUES (" + values + ");";
}

}  // namespace testproject
