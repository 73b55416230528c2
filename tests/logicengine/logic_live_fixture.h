#pragma once
// Fixture of the logic engine's live database tests: a scratch program folder (log files,
// qorcore.ini), installation settings with the test server's administrator, short pauses, an
// administrator session and a database of the tests' own, created empty before and dropped after
// each test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/db/database_session.h"
#include "logicengine/dataaccess/database_session.h"

namespace logictest {

constexpr char kLiveDb[] = "qorlogic_test_access";

class LiveLogicDbFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void Admin(const std::string& sql);
  // Every row of a query as the administrator, NULL as "<NULL>".
  std::vector<std::vector<std::string>> AdminRows(const std::string& sql);
  std::string AdminValue(const std::string& sql);
  // Creates tables of the real-time schema in the test database.
  void CreateTables(const std::vector<std::string>& tables);
  // Connects a logic session as the administrator to the test database m_db, or to the named one
  // ("" for none).
  bool Connect(qorlogic::CDatabaseSeesion& session) { return Connect(session, m_db); }
  bool Connect(qorlogic::CDatabaseSeesion& session, const std::string& database);
  // The logic engine's MySQL error log of that day ("" when missing).
  std::string ErrorLog(int year, int month, int day) const;

  // The test database; a suite may name its own in its constructor.
  std::string m_db = kLiveDb;
  std::string m_folder;
  ::CDatabaseSeesion m_admin;
};

}  // namespace logictest
