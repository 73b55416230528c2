#pragma once
// The warning tables of the schema (warning_config and warningrecord with every column the schema
// adds later) as statements for the tests' own database.
#include <string>
#include <vector>

namespace dbtest {

std::vector<std::string> WarningTableStatements(const std::string& database);

}  // namespace dbtest
