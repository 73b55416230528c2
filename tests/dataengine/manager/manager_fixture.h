#pragma once
// Fixtures of the data-link manager tests: a manager whose protected parts are open to the tests,
// point tables built in memory, and a live fixture with a database of the tests' own (built by the
// schema manager), connected access objects, a scratch program folder and the test servers'
// Redis as the local one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/db/common_db_access.h"
#include "common/db/database_session.h"
#include "common/db/log_db_access.h"
#include "common/db/realtime_db_access.h"
#include "common/point/data_point_manager.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "platform/time/system_time.h"
#include "tests/support/test_env.h"

namespace mgrtest {

inline const char* const kTestDb = testenv::DatabaseName("qortest_dlmanager");  // one per test
inline const char* const kPeerDb = testenv::DatabaseName("qortest_dlmanager_peer");

using Entry = Zaftdatalink::CRealTimeDataEntry;
using Entries = std::vector<Entry>;
using Rows = std::vector<std::vector<std::string>>;

// The manager with its protected members reachable, and a switch to replace the point value
// buffer restore (for a common access that is not connected).
class CTestManager : public CZAFTDataLinkManager {
 public:
  using CZAFTDataLinkManager::CZAFTDataLinkManager;
  using CZAFTDataLinkManager::ConnectDeepLogicRedis;
  using CZAFTDataLinkManager::m_recordThread;
  using CZAFTDataLinkManager::m_historyDataThread;
  using CZAFTDataLinkManager::m_historyTableThread;
  using CZAFTDataLinkManager::m_diagnose;
  using CZAFTDataLinkManager::m_hasKNX;
  using CZAFTDataLinkManager::m_hasModbusEquipment;
  using CZAFTDataLinkManager::m_hasSiemensTCP;

  bool skipPointBuffer = false;
  bool ReadPointBuffer() override { return skipPointBuffer || CZAFTDataLinkManager::ReadPointBuffer(); }
};

// A point of the table: name, source-type text and store cycle.
DataPointEntry Point(const std::wstring& name, const std::wstring& sourceType, int storeCycle = 0);
// A table holding the points, sorted.
std::unique_ptr<CDataPointManager> PointTable(const std::vector<DataPointEntry>& points);
Entry Row(const std::string& name, const std::wstring& value,
          const SystemTime& time = platform::time::MakeSystemTime(2024, 3, 5, 7, 8, 9));

// Base of every manager test: console silenced, scratch program folder.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string m_folder;
};

class LiveManagerTest : public ManagerTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the database with the schema manager (the yearly tables kept inside it).
  void BuildDatabase(const std::string& name);
  void Admin(const std::string& sql);
  Rows AdminRows(const std::string& sql);
  std::string AdminValue(const std::string& sql);
  // Connects a session to the database as the administrator.
  bool Connect(CDatabaseSeesion& session, const std::string& database);
  // The value of a unit01 key, or "<missing>".
  std::string Unit01(const std::string& key);
  // name -> value rows of a table of the test database, ordered by name.
  Rows NameValues(const std::string& table);
  // The contents of every hourly error file (of the sessions) or daily one (core error log) of the
  // program folder.
  std::string ErrorFiles(bool hourly = true) const;

  // A manager on the fixture's point table and access objects.
  std::unique_ptr<CTestManager> MakeManager(bool siteMode = true, bool recordThread = false);

  CDatabaseSeesion m_admin;
  Zaftdatalink::CRealTimeDBAccess m_realTime;
  Zaftdatalink::CCommonDBAccess m_common;
  Zaftdatalink::CLogDBAccess m_log;
  std::unique_ptr<CDataPointManager> m_points;
};

}  // namespace mgrtest
