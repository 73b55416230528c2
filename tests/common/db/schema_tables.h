#pragma once
#include "tests/common/db/live_db_fixture.h"
#include "tests/support/schema_tables.h"

namespace dbtest {

// The tables in the shared live fixture's database.
inline bool CreateSchemaTables(CDatabaseSeesion& admin, const std::vector<std::string>& tables) {
  return CreateSchemaTables(admin, kTestDb, tables);
}

}  // namespace dbtest
