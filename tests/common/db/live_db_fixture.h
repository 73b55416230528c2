#pragma once
// Fixture of the live database tests: a scratch program folder (for the log files), installation
// settings with the test server's administrator, a short connect pause, an administrator session
// and a database of the tests' own that is created empty before and dropped after each test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/db/database_session.h"
#include "tests/support/test_env.h"

namespace dbtest {

// One database per test (see testenv::DatabaseName).
inline const char* const kTestDb = testenv::DatabaseName("qortest_dbaccess");
// How a NULL column shows in AdminRows.
constexpr char kNull[] = "<NULL>";

class LiveDbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs a statement as the administrator; a failure fails the test.
  void Admin(const std::string& sql);
  // Every row of a query as the administrator, columns as text (kNull for NULL).
  std::vector<std::vector<std::string>> AdminRows(const std::string& sql);
  // The first column of the first row ("" when none).
  std::string AdminValue(const std::string& sql);
  // Connects a session to the test database as the administrator.
  bool ConnectToTestDb(CDatabaseSeesion& session);
  // Content of the hourly error file of that hour ("" when missing).
  std::string HourlyErrorFile(int year, int month, int day, int hour) const;

  std::string m_folder;
  CDatabaseSeesion m_admin;
};

}  // namespace dbtest
