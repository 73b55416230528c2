#pragma once
// Live fixture of the core-object tests: a database of the tests' own built by the schema manager
// (which also creates the engine account the core logs in with), a project file pointing the core
// at it, helpers to start and stop a core as the start-up code does, and an independent Redis
// reader. The engine accounts are dropped again at the end when they did not exist before.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/db/database_session.h"
#include "dataengine/core/data_engine_core.h"
#include "platform/time/clock.h"

namespace coretest {

constexpr char kLiveDb[] = "qortest_coreobject";

using Rows = std::vector<std::vector<std::string>>;

class LiveCoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void Admin(const std::string& sql);
  Rows AdminRows(const std::string& sql);
  std::string AdminValue(const std::string& sql);
  // pointname, pointvalue of a table of the test database, ordered by name.
  Rows NameValues(const std::string& table);
  static std::string Table(const std::string& name) { return std::string(kLiveDb) + "." + name; }

  // Writes the project file (encrypted with the installation's key): project_config naming the
  // test database on the test server, then the statements (list_point rows and the like).
  std::wstring WriteProject(const std::vector<std::string>& pointStatements, const std::string& file = "project.s3db");
  // As the start-up code: construct, Init, ConnectDatabases, load the point table, InitEngine.
  // Fails the test (and returns what it has) when a step fails.
  std::unique_ptr<DataEngineCore> StartCore(const std::wstring& project);
  // As the start-up code's stop: threads ended, ExitEngine, deleted.
  static void StopCore(std::unique_ptr<DataEngineCore>& core);

  // Redis, read with a client of its own ("" when the key is missing).
  std::string RedisGet(const std::string& key);
  void RedisDelete(const std::vector<std::string>& keys);

  std::string m_folder;
  CDatabaseSeesion m_admin;
  bool m_accountsExisted = false;
};

}  // namespace coretest
