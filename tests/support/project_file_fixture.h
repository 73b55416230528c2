#pragma once
// The list_point table of a project file as the configuration tools lay it out (the loader reads it
// by column position), and SQL to fill it, for building project files with the sqlcipher tool.
#include <string>
#include <utility>
#include <vector>

namespace testproject {

// Column positions the loader reads, and the columns that hold them in this layout.
//  1 name, 7 unit, 8 ch_description, 10 R_W, 14-23 Param1-Param10, 24 SourceType,
//  26 Param13 (limit 1), 27 Param14 (limit 3), 28 Param15 (numeric attribute),
//  29 Param11 (store cycle), 34 Param20, 35 Param21, 36 Param22 (extension texts 2, 1, 3).
std::string ListPointSchemaSql();

struct PointRow {
  int id = 0;
  std::string nameSql;  // an SQL expression: a quoted text, NULL, CAST(X'..' AS TEXT)
  std::string sourceType;
  std::vector<std::string> params;                           // Param1, Param2, … as texts
  std::vector<std::pair<std::string, std::string>> extra;  // further column -> SQL expression
};

std::string InsertPointSql(const PointRow& row);

}  // namespace testproject
