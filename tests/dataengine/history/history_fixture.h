#pragma once
// Fixtures of the history-writer and warning-scan tests: a scratch program folder, a fake clock,
// an HTTP stub standing in for the local web service (the installation's web port points at it),
// and for the live suites a database of these tests' own built by the schema manager.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/db/database_session.h"
#include "common/point/data_point_entry.h"
#include "platform/time/clock.h"
#include "platform/time/system_time.h"
#include "tests/support/http_stub.h"
#include "tests/support/test_env.h"

namespace histtest {

inline const char* const kTestDb = testenv::DatabaseName("qortest_history");  // one per test

using Rows = std::vector<std::vector<std::string>>;

// A point of the table: name, source-type text and store cycle.
DataPointEntry Point(const std::wstring& name, int storeCycle, const std::wstring& sourceType = L"vpoint");

// Console silenced, scratch program folder, fake clock installed, web port on the stub.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  platform::time::FakeClock m_clock{platform::time::MakeSystemTime(2024, 3, 5, 12, 0, 0)};
  testpeer::HttpStub m_web;
  std::string m_folder;
};

// HistoryTest plus the test database and an administrator session on it.
class LiveHistoryTest : public HistoryTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  void Admin(const std::string& sql);
  Rows AdminRows(const std::string& sql);
  std::string AdminValue(const std::string& sql);
  // Connects a session to the test database as the administrator.
  bool Connect(CDatabaseSeesion& session);
  bool TableExists(const std::string& table);
  // "time|pointname|value" of every row of a table of the test database, by time, then name.
  std::vector<std::string> TableRows(const std::string& table);

  CDatabaseSeesion m_admin;
};

}  // namespace histtest
