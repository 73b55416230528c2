/*
 * Gives tests control over both ends of a collection cycle: scripted driver values go in through
 * CIoManager, and the statements and packages that come out are kept for comparison. MakeManager
 * builds the point table first and then the manager that points into it. The live fixture adds a
 * scratch database, with one session to prepare and read tables and a second one, with the
 * recorder attached, for the manager under test.
 */
#include "tests/dataengine/manager/manager_io_fixture.h"

#include <json/json.h>

#include "common/db/schema/schema_plan.h"
#include "platform/text/text.h"
#include "tests/support/admin_queries.h"
#include "tests/support/test_env.h"

namespace mgriotest {

using platform::text::Utf8ToWide;
using platform::text::WideToUtf8;

bool CPackageRecorder::AddPackage(std::string queue, std::string field1, std::string, std::string, std::string,
                                  std::string) {
  // Other queues are accepted but leave no trace, so packages.size() counts only real-time value
  // messages.
  if (queue != "rtdata_pv") return true;
  Json::Value root;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(field1, root)) << field1;
  std::map<std::string, std::string> values;
  if (root.isObject()) {
    for (const std::string& name : root.getMemberNames()) values[name] = root[name].asString();
  }
  // Text that is not a JSON object still adds an empty map, which keeps the package count right.
  packages.push_back(values);
  return true;
}

bool CPackageRecorder::AddPackageW(std::wstring queue, std::wstring field1, std::wstring, std::wstring, std::wstring,
                                   std::wstring) {
  // Both entry points fill the same list; the four dropped arguments are ones AddPackage ignores.
  return AddPackage(WideToUtf8(queue), WideToUtf8(field1), "", "", "", "");
}

bool CScriptedRealTimeAccess::RunStatement(const std::string& sql) {
  if (!IsConnected()) {
    // Recorded before the outcome is decided, so statements refused by failAll are listed too.
    // failPrefix has no effect offline.
    offlineStatements.push_back(sql);
    return !failAll;
  }
  // rfind at position 0 is a starts-with test. An empty prefix would match every statement, hence
  // the check before it.
  if (failAll || (!failPrefix.empty() && sql.rfind(failPrefix, 0) == 0)) return false;
  return CRealTimeDBAccess::RunStatement(sql);
}

void CIoManager::GetModbusValueLists(std::vector<const std::vector<DriverValueRef>*>& lists) {
  // The refs point into modbusPairs and the caller gets a pointer to modbusRefs, so neither may
  // change while the cycle reads the list.
  modbusRefs.clear();
  for (const auto& [name, value] : modbusPairs) modbusRefs.push_back({&name, &value});
  lists.push_back(&modbusRefs);
  if (modbusChanges) m_modbusChanges.push_back(modbusChanges);
}

void CIoManager::GetBacnetValueSets(ValueSet& values) {
  int count = 0;
  // With {2, 0} the first call adds bacnet_0 and bacnet_1, the second adds nothing, and so do
  // later ones.
  if (!bacnetCounts.empty()) {
    count = bacnetCounts.front();
    bacnetCounts.erase(bacnetCounts.begin());
  }
  for (int i = 0; i < count; ++i) values.emplace_back(L"bacnet_" + std::to_wstring(i), L"1");
}

void CIoManager::UseVirtualPoints(const std::vector<DataPointEntry>& points) {
  m_memoryLink = std::make_unique<CMemoryLink>(this);
  m_memoryLink->SetPointList(points);
  m_memoryLink->Init();
}

std::map<std::string, std::wstring> CIoManager::Latest() const {
  Entries entries;
  CopyLatestValues(entries);
  std::map<std::string, std::wstring> out;
  // For a repeated name the last entry wins.
  for (const Entry& entry : entries) out[entry.m_name] = entry.m_value;
  return out;
}

DataPointEntry PointWith(const std::wstring& name, const std::wstring& sourceType,
                         const std::vector<std::wstring>& params) {
  DataPointEntry point = mgrtest::Point(name, sourceType);
  // Parameter indexes start at 0, so param1 is index 0.
  for (size_t i = 0; i < params.size(); ++i) point.SetParam(params[i], static_cast<int>(i));
  return point;
}

void ManagerIoTest::SetUp() {
  mgrtest::ManagerTest::SetUp();
  platform::time::SetClock(&m_clock);
}

void ManagerIoTest::TearDown() { mgrtest::ManagerTest::TearDown(); }

std::unique_ptr<CIoManager> ManagerIoTest::MakeManager(const std::vector<DataPointEntry>& points,
                                                       Zaftdatalink::CRealTimeDBAccess* access, bool siteMode) {
  // The fixture owns the table and the manager gets a bare pointer. A second call frees the
  // earlier table, so a manager made before it must no longer be used.
  m_points = mgrtest::PointTable(points);
  auto manager = std::make_unique<CIoManager>(m_points.get(), access, siteMode);
  std::vector<DataPointEntry> virtualPoints;
  m_points->GetMemoryPointList(virtualPoints);
  if (!virtualPoints.empty()) manager->UseVirtualPoints(virtualPoints);
  return manager;
}

void LiveManagerIoTest::SetUp() {
  ManagerIoTest::SetUp();
  CDatabaseSeesion::SetRetryPauseMsForTesting(10);
  const testenv::ServerSettings& servers = testenv::Servers();
  // No database is named because it does not exist yet. A failed assertion leaves SetUp here, but
  // TearDown still runs.
  ASSERT_TRUE(m_admin.RealConnect(servers.mysqlHost, servers.adminUser, servers.adminPassword, "", servers.mysqlPort))
      << "the MySQL server of scripts/services.sh is not reachable: " << m_admin.GetLastError();
  // Clears what an interrupted run may have left behind.
  Admin("drop database if exists " + m_database);
  Admin("create database " + m_database + " default character set utf8");
  // The schema's own statements for the real-time tables; nothing else of the schema.
  schema::PlanOptions options;
  options.database = m_database;
  options.escape = [this](const std::string& text) { return m_admin.EscapeString(text); };
  for (const auto build : {schema::BuildCreateDatabasePlan, schema::BuildUpdateSchemaPlan}) {
    for (const schema::StatementGroup& group : build(options)) {
      for (const schema::PlannedStatement& statement : group.statements) {
        // The backtick ties the match to the start of a quoted name.
        if (statement.sql.find("`realtimedata_") != std::string::npos) Admin(statement.sql);
      }
    }
  }
  ASSERT_TRUE(m_access.Connect(Utf8ToWide(servers.mysqlHost), Utf8ToWide(servers.adminUser),
                               Utf8ToWide(servers.adminPassword), Utf8ToWide(m_database), servers.mysqlPort));
  m_access.SetPublisher(&m_publisher);
}

void LiveManagerIoTest::TearDown() {
  // m_publisher is destroyed before m_access, so the pointer is taken back first.
  m_access.SetPublisher(nullptr);
  if (m_admin.IsConnected()) m_admin.Execute("drop database if exists " + m_database);
  CDatabaseSeesion::SetRetryPauseMsForTesting(3000);
  ManagerIoTest::TearDown();
}

void LiveManagerIoTest::Admin(const std::string& sql) { dbtest::Execute(m_admin, sql); }

Rows LiveManagerIoTest::AdminRows(const std::string& sql) {
  return dbtest::QueryRows(m_admin, sql);
}

Rows LiveManagerIoTest::NameValues(const std::string& table) {
  // The binary cast sorts by bytes whatever the column's collation: K1, Sa, V1, then names outside
  // ASCII. Expected rows must be listed in that order.
  return AdminRows("select pointname, pointvalue from " + m_database + "." + table +
                   " order by cast(pointname as binary)");
}

}  // namespace mgriotest
