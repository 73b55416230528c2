#pragma once
// Creates single tables of the real-time schema in a test database, exactly as the schema build and
// update create them, without the rest of the schema (accounts, other databases).
#include <string>
#include <vector>

#include "common/db/database_session.h"

namespace dbtest {

// Runs, on the administrator session, the CREATE TABLE statement of each named table of the
// schema plans for database. False (with a test failure) when a table has no such statement or the
// server refuses it.
bool CreateSchemaTables(CDatabaseSeesion& admin, const std::string& database, const std::vector<std::string>& tables);

}  // namespace dbtest
